#pragma once

#include <QByteArray>
#include <QString>

// Reads one value from an INI file the way the classic private-profile reader
// does: section and key names match without regard to case, the value is the
// text after the first "=" with surrounding blanks removed and one pair of
// enclosing quotes taken off, at most 2047 characters; a key present with an
// empty value gives the empty string. Only the first section of the name is
// read; keys in a later section of the same name are not seen. The file is
// UTF-16 when it starts with a byte-order mark, else the system's 8-bit
// encoding. A missing or unreadable file, section or key gives defaultValue.
// The file is never written.
QString ReadPrivateProfileString(const QString &section, const QString &key,
                                 const QString &defaultValue, const QString &fileName);

// The same lookup on file contents already read (for tests and callers that
// hold the bytes).
QString ReadProfileStringFromBytes(const QString &section, const QString &key,
                                   const QString &defaultValue, const QByteArray &contents);

// Largest settings file we read; the rest of a bigger one is ignored.
constexpr qint64 kMaxProfileFileSize = 1024 * 1024;
