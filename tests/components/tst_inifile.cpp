/*
 * Checks ReadPrivateProfileString against INI files written on the spot. A data row gives the raw
 * bytes of a file, a key and the expected value; the test body writes the bytes into a fresh
 * temporary directory, reads the key from section GENERAL and compares. A lookup that finds
 * nothing has to return the caller's default, so the rows use a marker text that none of the files
 * contains. The last slot covers paths where there is no file to read.
 */
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include "components/inifile.h"

class TestIniFile : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test ties this slot to the one of the same name without _data and runs that one once per
    // row, so the two names have to change together.
    void readsLikeThePrivateProfileReader_data();
    void readsLikeThePrivateProfileReader();
    void missingOrUnreadableFileGivesDefault();
};

namespace {
QByteArray utf16le(const QString &text)
{
    // QStringEncoder writes no byte-order mark by default, so FF FE is put in front by hand;
    // without it the reader could not tell these bytes from 8-bit text.
    QStringEncoder enc(QStringConverter::Utf16LE);
    return QByteArray("\xFF\xFE", 2) + QByteArray(enc.encode(text));
}
} // namespace

void TestIniFile::readsLikeThePrivateProfileReader_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    // Has to stay the same text as the default passed in readsLikeThePrivateProfileReader(), or
    // the rows that expect the default fail.
    const QString def = QStringLiteral("<default>");
    QTest::newRow("plain") << QByteArray("[GENERAL]\r\nvservername=vpn.example.test\r\n")
                           << "vservername"
                           << "vpn.example.test";
    QTest::newRow("missing section")
        << QByteArray("[OTHER]\nvservername=x\n") << "vservername" << def;
    QTest::newRow("missing key") << QByteArray("[GENERAL]\nother=x\n") << "vservername" << def;
    // The search stops at the next section header, so the key under [X] does not count for
    // GENERAL.
    QTest::newRow("key in a later section only")
        << QByteArray("[GENERAL]\na=1\n[X]\nvservername=x\n") << "vservername" << def;
    // A key that is present with nothing after the = counts as found; falling back to the default
    // here would hide a value that was emptied on purpose.
    QTest::newRow("empty value is empty, not the default")
        << QByteArray("[GENERAL]\nApplicationName=\n") << "ApplicationName"
        << "";
    QTest::newRow("mixed case names")
        << QByteArray("[general]\nVServerName_IP = 198.51.100.9 \n") << "vservername_ip"
        << "198.51.100.9";
    QTest::newRow("blanks around value and name")
        << QByteArray("  [ GENERAL ]\n\t vservername \t=  a b  \n") << "vservername"
        << "a b";
    QTest::newRow("double quotes removed") << QByteArray("[GENERAL]\nk=\"quoted value\"\n") << "k"
                                           << "quoted value";
    QTest::newRow("single quotes removed") << QByteArray("[GENERAL]\nk='q'\n") << "k"
                                           << "q";
    // Only the outermost pair goes: ""x"" becomes "x" with one pair left.
    QTest::newRow("only one pair removed") << QByteArray("[GENERAL]\nk=\"\"x\"\"\n") << "k"
                                           << "\"x\"";
    QTest::newRow("unbalanced quote kept") << QByteArray("[GENERAL]\nk=\"abc\n") << "k"
                                           << "\"abc";
    QTest::newRow("value after the first =") << QByteArray("[GENERAL]\nk=a=b\n") << "k"
                                             << "a=b";
    QTest::newRow("first occurrence wins") << QByteArray("[GENERAL]\nk=1\nk=2\n") << "k"
                                           << "1";
    // A repeated section: only the first block of that name is read.
    QTest::newRow("key only in a second block of the section")
        << QByteArray("[GENERAL]\nvservername=first\n[GENERAL]\nApplicationName=second\n")
        << "ApplicationName" << def;
    QTest::newRow("first block wins over a second one")
        << QByteArray("[GENERAL]\nk=1\n[Other]\nk=x\n[general]\nk=2\n") << "k"
        << "1";
    QTest::newRow("empty first block hides the second")
        << QByteArray("[GENERAL]\n[GENERAL]\nk=2\n") << "k" << def;
    QTest::newRow("blocks of other sections before the first one")
        << QByteArray("[Other]\nk=0\n[Other]\nk=00\n[GENERAL]\nk=1\n") << "k"
        << "1";
    QTest::newRow("utf-16 with byte-order mark")
        << utf16le(QStringLiteral("[GENERAL]\r\nApplicationName=Grüße VPN\r\n"))
        << "ApplicationName" << QStringLiteral("Grüße VPN");
    // The limit shortens the value and does not reject it: 5000 characters in, the first 2047 out.
    QTest::newRow("over-long value cut at 2047")
        << QByteArray("[GENERAL]\nk=") + QByteArray(5000, 'x') + "\n"
        << "k" << QString(2047, QLatin1Char('x'));
    // A cut at the limit that would fall between the two halves of a pair
    // takes the whole character off.
    const QString pairAtLimit = QString(2046, QLatin1Char('a')) + QStringLiteral("😀 tail");
    // The pair takes UTF-16 units 2047 and 2048. A plain cut at 2047 would leave its first half
    // alone at the end, so the value stops at 2046.
    QTest::newRow("cut before a pair at the limit, UTF-16")
        << utf16le(QStringLiteral("[GENERAL]\r\nk=") + pairAtLimit + QStringLiteral("\r\n")) << "k"
        << QString(2046, QLatin1Char('a'));
    // A file without a byte-order mark is read in the system's 8-bit
    // encoding: UTF-8 on Linux, the ANSI code page on Windows (as Windows' own
    // reader does), where the same bytes are four characters and no pair.
    if (QString::fromLocal8Bit("\xF0\x9F\x98\x80") == QStringLiteral("😀")) {
        // The limit counts UTF-16 units after decoding, not bytes of the file, so the four-byte
        // UTF-8 form gives the same 2046 as the row above.
        QTest::newRow("cut before a pair at the limit, 8-bit")
            << QByteArray("[GENERAL]\nk=") + pairAtLimit.toUtf8() + "\n"
            << "k" << QString(2046, QLatin1Char('a'));
        // The counterpart: 2045 letters and the two units of the pair make exactly 2047, so the
        // pair stays and only " tail" is lost.
        QTest::newRow("pair ending at the limit kept")
            << QByteArray("[GENERAL]\nk=") + QByteArray(2045, 'a') + "😀 tail\n"
            << "k" << QString(2045, QLatin1Char('a')) + QStringLiteral("😀");
    }
    // The length is given because the first byte is NUL, which would otherwise end the array at
    // once. 20 counts the 19 bytes written and the literal's own terminating NUL.
    QTest::newRow("binary garbage")
        << QByteArray("\x00\x01\xff[GEN\x00RAL]\n=\x02\x03==\n", 20) << "vservername" << def;
    QTest::newRow("no newline at end") << QByteArray("[GENERAL]\nk=v") << "k"
                                       << "v";
}

void TestIniFile::readsLikeThePrivateProfileReader()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    // A new directory for every row, deleted with the object, so no row can read the file of
    // another.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tool.INI"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    // Closing flushes QFile's buffer; the reader opens the path on its own and could otherwise
    // find the file still empty.
    file.close();

    QCOMPARE(
        ReadPrivateProfileString(QStringLiteral("GENERAL"), key, QStringLiteral("<default>"), path),
        expected);
}

void TestIniFile::missingOrUnreadableFileGivesDefault()
{
    QTemporaryDir dir;
    QCOMPARE(ReadPrivateProfileString(QStringLiteral("GENERAL"), QStringLiteral("k"),
                                      QStringLiteral("d"),
                                      dir.filePath(QStringLiteral("none.INI"))),
             QStringLiteral("d"));
    // A directory where the file should be cannot be read as one.
    QCOMPARE(ReadPrivateProfileString(QStringLiteral("GENERAL"), QStringLiteral("k"),
                                      QStringLiteral("d"), dir.path()),
             QStringLiteral("d"));
}

// A QCoreApplication without a GUI is enough here. The .moc include after it is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
