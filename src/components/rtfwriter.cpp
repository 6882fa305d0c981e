#include "components/rtfwriter.h"

#include <cmath>

#include <QFont>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QTextFragment>

namespace RtfWriter {

namespace {

// The character a reader that does not know \uN shows instead: the base
// letter or sign where the character decomposes to one ("u" for "ü"), else
// "?". Never a digit, "-" or blank, which a reader would take as part of the
// \uN number or as its delimiter, nor a character that is special in RTF or
// in the font table.
char asciiFallback(char16_t unit)
{
    if (QChar::isSurrogate(unit))
        return '?';
    const QString decomposed = QString(QChar(unit)).normalized(QString::NormalizationForm_KD);
    if (!decomposed.isEmpty()) {
        const char16_t first = decomposed.at(0).unicode();
        const bool safe = first > 0x20 && first < 0x7F && !(first >= '0' && first <= '9') &&
                          first != '-' && first != '\\' && first != '{' && first != '}' &&
                          first != ';';
        if (safe)
            return char(first);
    }
    return '?';
}

// RTF wants each UTF-16 unit as a signed 16-bit number; a surrogate pair is
// two of them.
void appendUnit(QByteArray &out, char16_t unit)
{
    out += "\\u";
    out += QByteArray::number(static_cast<qint16>(unit));
    out += asciiFallback(unit);
}

void appendEscaped(QByteArray &out, QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t c = text[i].unicode();
        if (QChar::isSurrogate(c)) {
            // A surrogate goes out only with its partner: a reader that
            // meets half a pair drops the character after it.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                appendUnit(out, c);
                appendUnit(out, text[++i].unicode());
                continue;
            }
            c = QChar::ReplacementCharacter;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '{':
            out += "\\{";
            break;
        case '}':
            out += "\\}";
            break;
        case '\t':
            out += "\\tab ";
            break;
        case 0x00A0: // no-break space
            out += "\\~";
            break;
        case 0x2028: // line break inside a paragraph (Shift+Enter)
        case 0x2029:
            out += "\\line ";
            break;
        case 0xFFFC: // an embedded object; pictures are not written
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += char(c);
            } else if (c < 0x20 || c == 0x7F) {
                // other control characters have no visible form
            } else {
                appendUnit(out, c);
            }
        }
    }
}

QString fontName(QString family)
{
    // ";" ends a name in the font table; nothing else is special there.
    family.remove(QLatin1Char(';'));
    return family.isEmpty() ? QStringLiteral("Arial") : family;
}

// Half-points, as \fs wants them.
int halfPoints(const QFont &font)
{
    qreal points = font.pointSizeF();
    if (points <= 0 && font.pixelSize() > 0)
        points = font.pixelSize() * 72.0 / 96.0;
    if (points <= 0)
        points = 12;
    return qMax(1, int(std::lround(points * 2)));
}

class FontTable
{
public:
    int indexOf(const QString &family)
    {
        const QString name = fontName(family);
        qsizetype i = m_names.indexOf(name);
        if (i < 0) {
            m_names.append(name);
            i = m_names.size() - 1;
        }
        return int(i);
    }
    QByteArray rtf() const
    {
        QByteArray out = "{\\fonttbl";
        for (qsizetype i = 0; i < m_names.size(); ++i) {
            out += "{\\f" + QByteArray::number(i) + "\\fnil\\fcharset0 ";
            appendEscaped(out, m_names.at(i));
            out += ";}";
        }
        out += "}";
        return out;
    }

private:
    QStringList m_names;
};

QByteArray alignment(Qt::Alignment align)
{
    if (align & Qt::AlignHCenter)
        return "\\qc";
    if (align & Qt::AlignJustify)
        return "\\qj";
    if (align & Qt::AlignRight)
        return "\\qr";
    return {};
}

} // namespace

QByteArray escapeText(QStringView text)
{
    QByteArray out;
    appendEscaped(out, text);
    return out;
}

QByteArray write(const QTextDocument &document)
{
    const QFont base = document.defaultFont();
    FontTable fonts;
    const int baseFont = fonts.indexOf(base.family()); // \f0: the control's own font
    const int baseSize = halfPoints(base);
    const QByteArray plain =
        "\\pard\\plain\\f" + QByteArray::number(baseFont) + "\\fs" + QByteArray::number(baseSize);

    QByteArray body;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const bool last = !block.next().isValid();
        body += plain + alignment(block.blockFormat().alignment()) + ' ';
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            const QFont font = fragment.charFormat().font().resolve(base);
            QByteArray controls;
            const int f = fonts.indexOf(font.family());
            if (f != baseFont)
                controls += "\\f" + QByteArray::number(f);
            const int size = halfPoints(font);
            if (size != baseSize)
                controls += "\\fs" + QByteArray::number(size);
            if (font.bold())
                controls += "\\b";
            if (font.italic())
                controls += "\\i";
            if (font.underline())
                controls += "\\ul";
            if (font.strikeOut())
                controls += "\\strike";
            if (controls.isEmpty()) {
                appendEscaped(body, fragment.text());
            } else {
                body += '{' + controls + ' ';
                appendEscaped(body, fragment.text());
                body += '}';
            }
        }
        // Every block but the last ends its paragraph; the last one is where
        // the text ends (usually the empty line after the final break).
        if (!last)
            body += "\\par";
        body += '\n';
    }

    QByteArray out = "{\\rtf1\\ansi\\ansicpg1252\\deff" + QByteArray::number(baseFont) + "\\uc1\n";
    out += fonts.rtf() + '\n';
    out += "\\viewkind4\n";
    out += body;
    out += "}\n";
    return out;
}

} // namespace RtfWriter
