/*
 * Finds one value in INI text in a single pass over its lines. ReadPrivateProfileString opens the
 * file and hands at most kMaxProfileFileSize bytes to ReadProfileStringFromBytes, which decodes
 * them, tracks with one flag whether the wanted section is open, and returns at the first matching
 * key. Nothing is kept between calls, so a lookup reads and decodes afresh.
 */
#include "components/inifile.h"

#include <QFile>
#include <QStringConverter>
#include <QStringDecoder>

namespace {

constexpr qsizetype kMaxValueLength = 2047;

// The two mark bytes choose the decoder and are cut off before decoding, so they cannot end up in
// front of the first "[".
QString decode(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder dec(QStringConverter::Utf16LE);
        return dec.decode(bytes.mid(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder dec(QStringConverter::Utf16BE);
        return dec.decode(bytes.mid(2));
    }
    return QString::fromLocal8Bit(bytes);
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && (isBlank(s[e - 1]) || s[e - 1] == QLatin1Char('\r')))
        --e;
    return s.mid(b, e - b).toString();
}

// At most kMaxValueLength UTF-16 units, never half of a surrogate pair.
QString cutValue(const QString &value)
{
    if (value.size() <= kMaxValueLength)
        return value;
    qsizetype n = kMaxValueLength;
    // value.at(n) exists because the size is above n here. When the units at 2046 and 2047 form a
    // pair, 2046 units are kept.
    if (value.at(n - 1).isHighSurrogate() && value.at(n).isLowSurrogate())
        --n;
    return value.left(n);
}

} // namespace

QString ReadProfileStringFromBytes(const QString &section, const QString &key,
                                   const QString &defaultValue, const QByteArray &contents)
{
    const QString text = decode(contents);
    bool inSection = false;
    const auto lines = QStringView(text).split(QLatin1Char('\n'));
    for (QStringView rawLine : lines) {
        const QString line = trimBlanks(rawLine);
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Only the first section of that name is read: keys in a later
            // section of the same name are not seen.
            if (inSection)
                break;
            const qsizetype close = line.indexOf(QLatin1Char(']'));
            // Without a "]" the rest of the line is the name, so "[Main" still opens Main.
            const QString name = trimBlanks(QStringView(line).mid(1, close < 0 ? -1 : close - 1));
            inSection = name.compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (!inSection)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        // A leading ";" stays part of the name, so ";Port=1" does not match the key "Port".
        const QString name = trimBlanks(QStringView(line).left(eq));
        if (name.compare(key, Qt::CaseInsensitive) != 0)
            continue;
        QString value = trimBlanks(QStringView(line).mid(eq + 1));
        // Blanks were trimmed first, so those inside the quotes survive. A value that is one lone
        // quote mark is too short to be a pair and stays as it is.
        if (value.size() >= 2) {
            const QChar first = value.front();
            if ((first == QLatin1Char('"') || first == QLatin1Char('\'')) && value.back() == first)
                value = value.mid(1, value.size() - 2);
        }
        return cutValue(value);
    }
    return cutValue(defaultValue);
}

QString ReadPrivateProfileString(const QString &section, const QString &key,
                                 const QString &defaultValue, const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return defaultValue;
    return ReadProfileStringFromBytes(section, key, defaultValue, file.read(kMaxProfileFileSize));
}
