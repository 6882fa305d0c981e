// The RTF report: any text in, a file that a reader shows as that text.
//
// Input: the text as UTF-16 units, little-endian (any units: halves of
// surrogate pairs and control characters too).
//
// Checked: the output is 7-bit ASCII; text opens and closes no group, and
// the document's group closes only at its end; read back the way a reader
// does (escapes, \uN and its one fallback character, \tab, \~, \line, \par)
// it gives the text again: characters whole, half pairs as U+FFFD, control
// characters gone. No \uN stands for half a pair, which would make a reader
// drop the character after it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>

#include "components/rtfwriter.h"
#include "fuzzcheck.h"

namespace {

// What a reader shows for the text.
QString shown(QStringView text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += text[i];
            out += text[++i];
        } else if (QChar::isSurrogate(c)) {
            out += QChar(QChar::ReplacementCharacter);
        } else if (c == 0x2028 || c == 0x2029) {
            out += QLatin1Char('\n');
        } else if (c == '\t' || (c >= 0x20 && c != 0x7F && c != 0xFFFC)) {
            out += QChar(c);
        }
    }
    return out;
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads the text of RTF as a reader does (\uc1 in force). Groups are
// followed but not needed, except the font table, which holds no text.
QString readBack(const QByteArray &rtf, bool groupsAllowed)
{
    QString out;
    int depth = 0, fontTableDepth = 0;
    const qsizetype n = rtf.size();
    for (qsizetype i = 0; i < n;) {
        const char c = rtf[i];
        FUZZ_CHECK(uchar(c) < 0x80);
        const bool inFontTable = fontTableDepth > 0 && depth >= fontTableDepth;
        if (c == '{' || c == '}') {
            FUZZ_CHECK(groupsAllowed);
            depth += c == '{' ? 1 : -1;
            FUZZ_CHECK(depth >= 0);
            // The document's group ends the file.
            FUZZ_CHECK(depth > 0 || rtf.mid(i + 1).trimmed().isEmpty());
            if (fontTableDepth > depth)
                fontTableDepth = 0;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            if (!inFontTable)
                out += QLatin1Char(c);
            ++i;
            continue;
        }
        FUZZ_CHECK(i + 1 < n);
        const char next = rtf[i + 1];
        if (next == '\\' || next == '{' || next == '}' || next == '~') {
            if (!inFontTable)
                out += next == '~' ? QChar(0x00A0) : QChar(QLatin1Char(next));
            i += 2;
            continue;
        }
        FUZZ_CHECK(isLetter(next));
        qsizetype j = i + 1;
        while (j < n && isLetter(rtf[j]))
            ++j;
        const QByteArray word = rtf.mid(i + 1, j - i - 1);
        const qsizetype numberAt = j;
        if (j < n && rtf[j] == '-')
            ++j;
        while (j < n && isDigit(rtf[j]))
            ++j;
        const QByteArray number = rtf.mid(numberAt, j - numberAt);
        if (word == "u") {
            bool ok = false;
            const int value = number.toInt(&ok);
            FUZZ_CHECK(ok && value >= -32768 && value <= 32767);
            // The fallback a reader without \u shows, and one that a reader
            // with it skips: one printable character that cannot be read as
            // more of the number, its delimiter or markup.
            FUZZ_CHECK(j < n);
            const char fallback = rtf[j];
            FUZZ_CHECK(fallback > 0x20 && fallback < 0x7F && !isDigit(fallback) &&
                       fallback != '-' && fallback != '\\' && fallback != '{' && fallback != '}' &&
                       fallback != ';');
            if (!inFontTable)
                out += QChar(char16_t(quint16(qint16(value))));
            i = j + 1;
            continue;
        }
        if (j < n && rtf[j] == ' ')
            ++j; // the delimiter belongs to the control word
        if (word == "fonttbl")
            fontTableDepth = depth;
        else if (!inFontTable && word == "tab")
            out += QLatin1Char('\t');
        else if (!inFontTable && (word == "line" || word == "par"))
            out += QLatin1Char('\n');
        i = j;
    }
    FUZZ_CHECK(depth == 0);
    // Every half of a pair is followed or preceded by its partner.
    for (qsizetype k = 0; k < out.size(); ++k) {
        if (out[k].isHighSurrogate()) {
            FUZZ_CHECK(k + 1 < out.size() && out[k + 1].isLowSurrogate());
            ++k;
        } else {
            FUZZ_CHECK(!out[k].isLowSurrogate());
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Fonts and text documents want the GUI side of Qt, not a screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text += QChar(char16_t(data[i] | data[i + 1] << 8));

    const QByteArray escaped = RtfWriter::escapeText(text);
    FUZZ_CHECK(readBack(escaped, false) == shown(text));

    QTextDocument document;
    document.setPlainText(text);
    QString expected;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        expected += shown(block.text());
        if (block.next().isValid())
            expected += QLatin1Char('\n');
    }
    const QByteArray rtf = RtfWriter::write(document);
    FUZZ_CHECK(rtf.startsWith("{\\rtf1"));
    FUZZ_CHECK(readBack(rtf, true) == expected);
    return 0;
}
