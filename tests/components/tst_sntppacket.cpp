// The SNTP packet codec against fixed bytes: no network, no clock.

#include <limits>

#include <QDateTime>
#include <QTest>

#include "components/sntppacket.h"

using namespace SntpPacket;

// QTest keeps table data by metatype, so these declarations let addColumn() and QFETCH carry the
// three types. They have to stand at global scope, ahead of the first use.
Q_DECLARE_METATYPE(SntpPacket::Verdict)
Q_DECLARE_METATYPE(SntpPacket::Reason)
Q_DECLARE_METATYPE(SntpPacket::Timestamp)

namespace {

// Expected times come from Qt's calendar and not from the codec's own constants, so a wrong epoch
// in the codec cannot cancel itself out in the tables.
qint64 utcMs(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    // Without Qt::UTC the fields would be read as local time and the expected values would shift
    // with the machine's zone.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC).toMSecsSinceEpoch();
}

// A server answer as a time server sends it: LI 0, version 4, mode 4, stratum 2,
// originate 0xE9A1B2C3.0x40000000, transmit 0xE9A1B2C4.0x80000000
// (2024-03-17T18:19:48.500Z), followed by a 20-byte key id and digest.
const QByteArray kAnswer = QByteArray::fromHex("240206ec"
                                               "00000010"
                                               "00000020"
                                               "c0a80001"
                                               "e9a1b2c000000000"
                                               "e9a1b2c340000000"
                                               "e9a1b2c400000000"
                                               "e9a1b2c480000000"
                                               "0000000100112233445566778899aabbccddeeff");
// Equals bytes 24 to 31 of kAnswer, the originate field. parseAnswer() gets it as the transmit
// time of our request, and rows that break the match expect Ignored.
const Timestamp kOurTransmit{0xE9A1B2C3u, 0x40000000u};

} // namespace

class TstSntpPacket : public QObject
{
    Q_OBJECT
private slots:
    void timestampConversion_data()
    {
        QTest::addColumn<quint32>("seconds");
        QTest::addColumn<quint32>("fraction");
        QTest::addColumn<qint64>("unixMs");

        // 0x83AA7E80 is 2208988800, the seconds from 1900, where NTP starts counting, to 1970.
        QTest::newRow("unix epoch") << 0x83AA7E80u << 0u << utcMs(1970, 1, 1, 0, 0, 0);
        QTest::newRow("2000") << 0xBC17C200u << 0u << utcMs(2000, 1, 1, 0, 0, 0);
        QTest::newRow("half a second")
            << 0xE9A1B2C4u << 0x80000000u << utcMs(2024, 3, 17, 18, 19, 48, 500);
        // The top bit of the seconds picks the era: set counts from 1900, clear from the 2036
        // rollover. 0x80000000 is therefore the earliest time that can be told, and 0x7FFFFFFF the
        // latest.
        QTest::newRow("earliest of era 0") << 0x80000000u << 0u << utcMs(1968, 1, 20, 3, 14, 8);
        QTest::newRow("last second before 2036 rollover")
            << 0xFFFFFFFFu << 0u << utcMs(2036, 2, 7, 6, 28, 15);
        QTest::newRow("2036 rollover, era 1") << 0u << 0u << utcMs(2036, 2, 7, 6, 28, 16);
        QTest::newRow("one second into era 1") << 1u << 0u << utcMs(2036, 2, 7, 6, 28, 17);
        QTest::newRow("last second of era 1") << 0x7FFFFFFFu << 0u << utcMs(2104, 2, 26, 9, 42, 23);
    }
    void timestampConversion()
    {
        QFETCH(quint32, seconds);
        QFETCH(quint32, fraction);
        QFETCH(qint64, unixMs);
        QCOMPARE(toUnixMs({seconds, fraction}), unixMs);
        // The way back can be compared exactly because the rows use fractions of zero or one half,
        // which are whole milliseconds.
        const Timestamp back = fromUnixMs(unixMs);
        QCOMPARE(back.seconds, seconds);
        QCOMPARE(back.fraction, fraction);
    }

    // The fraction is cut to whole milliseconds, never rounded up.
    void fractionCutToMilliseconds_data()
    {
        QTest::addColumn<quint32>("fraction");
        QTest::addColumn<int>("ms");
        QTest::newRow("zero") << 0u << 0;
        // One millisecond is 2^32 / 1000 = 4294967.296 ticks, so 4294967 still reads as 0 ms and
        // 4294968 is the first value to read as 1.
        QTest::newRow("just under 1 ms") << 4294967u << 0;
        QTest::newRow("just over 1 ms") << 4294968u << 1;
        QTest::newRow("just under 1 s") << 0xFFFFFFFFu << 999;
    }
    void fractionCutToMilliseconds()
    {
        QFETCH(quint32, fraction);
        QFETCH(int, ms);
        // The same second as 0xE9A1B2C4, so the differences below are the share of the fraction
        // alone.
        const qint64 base = utcMs(2024, 3, 17, 18, 19, 48);
        QCOMPARE(toUnixMs({0xE9A1B2C4u, fraction}) - base, qint64(ms));
        if (ms > 0) // a millisecond written out reads back as itself
            QCOMPARE(toUnixMs(fromUnixMs(base + ms)) - base, qint64(ms));
    }

    // Any clock reading converts, far outside the eras too: only the seconds
    // wrap, and the milliseconds count forward from the second before.
    void clockReadingsAtTheLimits_data()
    {
        QTest::addColumn<qint64>("unixMs");
        QTest::addColumn<quint32>("seconds");
        QTest::addColumn<quint32>("fraction");
        // -9223372036854775808 ms splits into -9223372036854776 s and +192 ms, and the seconds
        // then wrap modulo 2^32. 0.192 * 2^32 = 824633720.8 is rounded up to 0x3126E979.
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << 0xDDC72A88u
                                  << 0x3126E979u;
        QTest::newRow("smallest + 1")
            << std::numeric_limits<qint64>::min() + 1 << 0xDDC72A88u << 0x316872B1u;
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << 0x298DD277u
                                 << 0xCE978D50u;
        // Second -1 plus 999 ms. 0.999 * 2^32 = 4290672328.7 goes up to 0xFFBE76C9; cut down
        // instead, it would read back through toUnixMs() as 998 ms.
        QTest::newRow("1 ms before 1970") << qint64(-1) << 0x83AA7E7Fu << 0xFFBE76C9u;
    }
    void clockReadingsAtTheLimits()
    {
        QFETCH(qint64, unixMs);
        QFETCH(quint32, seconds);
        QFETCH(quint32, fraction);
        const Timestamp ts = fromUnixMs(unixMs);
        QCOMPARE(ts.seconds, seconds);
        QCOMPARE(ts.fraction, fraction);
    }

    void request()
    {
        const QByteArray packet = buildRequest({0xE9A1B2C3u, 0x40000001u});
        // 0x1b is leap indicator 0, version 3, mode 3 (client). The bytes up to 39 stay zero and
        // the transmit time fills 40 to 47. Its last tick is set to show that the fraction is
        // written whole, not cut to milliseconds.
        QCOMPARE(packet.toHex(), QByteArray("1b00000000000000000000000000000000000000000000000000"
                                            "0000000000000000000000000000e9a1b2c340000001"));
    }

    void answer_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<Reason>("reason");

        // Changes one byte in a copy, so a row differs from the good answer in a single field;
        // writing to the copy detaches it and kAnswer stays as it was.
        auto with = [](int at, char value) {
            QByteArray d = kAnswer;
            d[at] = value;
            return d;
        };
        QTest::newRow("stratum 2 with key and digest")
            << kAnswer << Verdict::Accepted << Reason::None;
        // 48 bytes are the whole SNTP header; the key id and digest after it are optional.
        QTest::newRow("exactly 48 bytes") << kAnswer.left(48) << Verdict::Accepted << Reason::None;
        QTest::newRow("stratum 15") << with(1, 15) << Verdict::Accepted << Reason::None;
        // 0x1C is 00 011 100 in bits: leap indicator 0, version 3, mode 4.
        QTest::newRow("version 3") << with(0, 0x1C) << Verdict::Accepted << Reason::None;
        QTest::newRow("47 bytes") << kAnswer.left(47) << Verdict::Refused << Reason::TooShort;
        QTest::newRow("empty") << QByteArray() << Verdict::Refused << Reason::TooShort;
        // 0xE4 is 11 100 100 in bits: only the leap indicator differs from the good 0x24.
        QTest::newRow("leap indicator 3")
            << with(0, char(0xE4)) << Verdict::Refused << Reason::Unsynchronised;
        QTest::newRow("stratum 0 (kiss-o'-death)")
            << with(1, 0) << Verdict::Refused << Reason::BadStratum;
        QTest::newRow("stratum 16") << with(1, 16) << Verdict::Refused << Reason::BadStratum;
        QTest::newRow("stratum 255")
            << with(1, char(255)) << Verdict::Refused << Reason::BadStratum;
        QByteArray noTime = kAnswer;
        // Bytes 40 to 47 hold the transmit time, the value the result is taken from.
        noTime.replace(40, 8, QByteArray(8, '\0'));
        QTest::newRow("transmit 0") << noTime << Verdict::Refused << Reason::NoTransmitTime;
        // Refused rows answer our request but cannot be used, or are too short to tell; Ignored
        // rows are not an answer to it at all.
        QTest::newRow("mode 3, a client's request")
            << with(0, 0x23) << Verdict::Ignored << Reason::NotServer;
        QTest::newRow("mode 5, broadcast")
            << with(0, 0x25) << Verdict::Ignored << Reason::NotServer;
        // Byte 31 is the lowest byte of the originate fraction, so the echo must match in all 64
        // bits, not just to the millisecond.
        QTest::newRow("originate one tick off")
            << with(31, 1) << Verdict::Ignored << Reason::WrongOriginate;
        // A stratum-0 packet that does not answer our request is not our answer.
        QByteArray strayKiss = with(1, 0);
        // Byte 24 is the top byte of the originate seconds. With two faults in one packet the row
        // fixes the order of the checks: originate comes before stratum, or a stray packet would
        // end the query as Refused.
        strayKiss[24] = 0;
        QTest::newRow("stratum 0 with another originate")
            << strayKiss << Verdict::Ignored << Reason::WrongOriginate;
    }
    void answer()
    {
        QFETCH(QByteArray, data);
        QFETCH(Verdict, verdict);
        QFETCH(Reason, reason);
        const Answer a = parseAnswer(data, kOurTransmit);
        QCOMPARE(a.verdict, verdict);
        QCOMPARE(a.reason, reason);
        if (verdict == Verdict::Accepted) {
            QCOMPARE(a.unixMs, utcMs(2024, 3, 17, 18, 19, 48, 500));
            // The receive time is read from bytes 32 to 39. The outer parentheses keep the comma
            // inside the braces from splitting the macro's arguments.
            QCOMPARE(a.receive, (Timestamp{0xE9A1B2C4u, 0}));
        }
    }

    // Offset and delay from the four timestamps of one exchange.
    void clockOffsetFormula_data()
    {
        QTest::addColumn<Timestamp>("t1");
        QTest::addColumn<Timestamp>("t2");
        QTest::addColumn<Timestamp>("t3");
        QTest::addColumn<Timestamp>("t4");
        QTest::addColumn<double>("offsetMs");
        QTest::addColumn<double>("delayMs");
        // The offset is ((t2 - t1) + (t3 - t4)) / 2 and the delay (t4 - t1) - (t3 - t2). In the
        // first row that is (10.25 + 9.75) / 2 = 10 s and 0.5 - 0 = 0.5 s.
        const quint32 s = 0xE9A1B2C3u;
        const quint32 half = 0x80000000u, quarter = 0x40000000u;
        // Sent at s, the server 10 s ahead got it 0.25 s later by our clock
        // and answered at once; back 0.25 s later.
        QTest::newRow("server 10 s ahead")
            << Timestamp{s, 0} << Timestamp{s + 10, quarter} << Timestamp{s + 10, quarter}
            << Timestamp{s, half} << 10000.0 << 500.0;
        // (-9.75 + -10) / 2 = -9.875 s, and a delay of 1 - 0.75 = 0.25 s.
        QTest::newRow("server 10 s behind, 0.5 s in the server")
            << Timestamp{s, 0} << Timestamp{s - 10, quarter} << Timestamp{s - 9, 0}
            << Timestamp{s + 1, 0} << -9875.0 << 250.0;
        // Our clock on the last second of an era, the server's on the first
        // of the next: differences hold across the wrap.
        QTest::newRow("across the era boundary")
            << Timestamp{0xFFFFFFFFu, 0} << Timestamp{1, 0} << Timestamp{1, 0}
            << Timestamp{0xFFFFFFFFu, 0} << 2000.0 << 0.0;
    }
    void clockOffsetFormula()
    {
        QFETCH(Timestamp, t1);
        QFETCH(Timestamp, t2);
        QFETCH(Timestamp, t3);
        QFETCH(Timestamp, t4);
        QFETCH(double, offsetMs);
        QFETCH(double, delayMs);
        const ClockOffset c = clockOffset(t1, t2, t3, t4);
        // QCOMPARE allows doubles a small relative error, but an expected 0.0 has to be met
        // exactly.
        QCOMPARE(c.offsetMs, offsetMs);
        QCOMPARE(c.delayMs, delayMs);
    }
};

// No application object is created, as nothing here needs an event loop.
QTEST_APPLESS_MAIN(TstSntpPacket)
#include "tst_sntppacket.moc"
