// The settings file, as the program reads its four keys from it, in the
// system's 8-bit encoding and in UTF-16 of both byte orders.
//
// Input: one control byte (0: the bytes as they are; 1, 2: the bytes read as
// 8-bit text, written again as UTF-16 LE or BE with a byte-order mark), then
// the file.
//
// Checked: a value is at most 2047 UTF-16 units, never ends in half of a
// surrogate pair that the file held whole, and is a piece of the file's
// text or the default; the same text reads the same in every encoding.

#include <cstddef>
#include <cstdint>

#include <QStringEncoder>

#include "components/inifile.h"
#include "fuzzcheck.h"

namespace {

const QString kDefault = QStringLiteral("<default>");
const char *const kKeys[] = {"vservername", "vservername_ip", "ApplicationName", "ntphost"};

QByteArray asUtf16(const QString &text, bool bigEndian)
{
    QStringEncoder encoder(bigEndian ? QStringConverter::Utf16BE : QStringConverter::Utf16LE);
    const QByteArray bom = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    return bom + QByteArray(encoder.encode(text));
}

// The text as the reader sees it.
QString decoded(const QByteArray &file)
{
    if (file.startsWith("\xFF\xFE"))
        return QStringDecoder(QStringConverter::Utf16LE).decode(file.mid(2));
    if (file.startsWith("\xFE\xFF"))
        return QStringDecoder(QStringConverter::Utf16BE).decode(file.mid(2));
    return QString::fromLocal8Bit(file);
}

void checkValue(const QString &value, const QString &text)
{
    FUZZ_CHECK(value.size() <= 2047);
    if (value == kDefault)
        return;
    FUZZ_CHECK(!value.contains(QLatin1Char('\n')));
    const qsizetype at = text.indexOf(value);
    FUZZ_CHECK(at >= 0);
    // Cut at the limit: never between the two halves of a pair.
    if (value.size() == 2047 && value.back().isHighSurrogate()) {
        for (qsizetype i = at; i >= 0; i = text.indexOf(value, i + 1))
            FUZZ_CHECK(i + 2047 >= text.size() || !text.at(i + 2047).isLowSurrogate());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t control = in.byte() % 3;
    QByteArray file = in.rest();
    if (control != 0)
        file = asUtf16(QString::fromLocal8Bit(file), control == 2);
    if (file.size() > kMaxProfileFileSize)
        file.truncate(kMaxProfileFileSize); // as much as the reader takes from a file

    const QString text = decoded(file);
    for (const char *key : kKeys) {
        const QString value = ReadProfileStringFromBytes(QStringLiteral("GENERAL"),
                                                         QString::fromLatin1(key), kDefault, file);
        checkValue(value, text);
        // The same text in the other encodings reads the same.
        for (bool bigEndian : {false, true}) {
            if (text.startsWith(QChar(0xFEFF)))
                continue; // a mark of its own at the start would be taken as a second one
            const QString again =
                ReadProfileStringFromBytes(QStringLiteral("GENERAL"), QString::fromLatin1(key),
                                           kDefault, asUtf16(text, bigEndian));
            FUZZ_CHECK(again == value);
        }
    }
    return 0;
}
