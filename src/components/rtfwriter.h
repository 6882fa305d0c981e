#pragma once

#include <QByteArray>
#include <QStringView>

class QTextDocument;

// Writes rich text as an RTF 1.x document: one RTF paragraph per block, the
// fonts, sizes and bold/italic/underline/strike-out runs of the text. The
// output is plain 7-bit ASCII whatever the text holds: "\", "{" and "}" are
// escaped and every other character above 0x7E goes out as \uN with a
// one-character ASCII fallback, so no text can smuggle markup into the file.
// Half a surrogate pair, which no reader can show, goes out as U+FFFD.
namespace RtfWriter {

QByteArray write(const QTextDocument &document);

// One piece of text, escaped for the body of an RTF document (\uc1 in force).
QByteArray escapeText(QStringView text);

} // namespace RtfWriter
