#pragma once

#include <QString>
#include <QStringList>

// Reads RTF files back with a real word processor (the office suite's
// headless converter), so tests check what a reader shows, not what our
// writer meant to write.
namespace TestOffice {

// The converter's program, or empty when it is not installed.
QString program();

// Converts every file in one run of the converter into outDir, e.g. with
// target "txt:Text (encoded):UTF8" or "html". The output of a.rtf is
// outDir/a.<extension of target>. False with the converter's output in *log.
bool convert(const QStringList &files, const QString &target, const QString &outDir,
             QString *log = nullptr);

// Paragraphs of a text: a leading byte-order mark and one final line end
// dropped, split at line ends. The converter's text output ends every
// paragraph with a line end, and the text of a document's last, empty
// paragraph is empty too, so both sides compare line by line this way.
QStringList paragraphs(QString text);

// The paragraphs of a UTF-8 text file; an empty list when it cannot be read.
QStringList readParagraphs(const QString &path);

} // namespace TestOffice
