// IPv4 addresses inside IPv6 ones: every prefix length a translator may use
// (the published examples for 192.0.2.33), the octet an address jumps over,
// and finding a translator's prefixes in what DNS says about ipv4only.arpa,
// including the answers that must not be trusted.

#include <QHostAddress>
#include <QTest>

#include "deep/nat64.h"

using namespace Deep;
using namespace Deep::Nat64;

namespace {

Bytes v6(const char *text)
{
    QHostAddress a;
    if (!a.setAddress(QString::fromLatin1(text)) || a.protocol() != QAbstractSocket::IPv6Protocol)
        qFatal("not an IPv6 address: %s", text);
    return bytesOf(a);
}

quint32 v4(const char *text)
{
    return QHostAddress(QString::fromLatin1(text)).toIPv4Address();
}

} // namespace

class TestNat64 : public QObject
{
    Q_OBJECT
private slots:
    void embedAndExtract_data();
    void embedAndExtract();
    void refusedPrefixes_data();
    void refusedPrefixes();
    void extractRefusesBitsWhereNoneMayBe();
    void discovery_data();
    void discovery();
    void madeFromOnlyUnderItsPrefix();
};

void TestNat64::embedAndExtract_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("expected");
    // 192.0.2.33 under each length; from /40 to /56 the address is split
    // around the u octet (bits 64 to 71), which stays zero.
    QTest::newRow("/32") << "2001:db8::" << 32 << "2001:db8:c000:221::";
    QTest::newRow("/40") << "2001:db8:100::" << 40 << "2001:db8:1c0:2:21::";
    QTest::newRow("/48") << "2001:db8:122::" << 48 << "2001:db8:122:c000:2:2100::";
    QTest::newRow("/56") << "2001:db8:122:300::" << 56 << "2001:db8:122:3c0:0:221::";
    QTest::newRow("/64") << "2001:db8:122:344::" << 64 << "2001:db8:122:344:c0:2:2100:0";
    QTest::newRow("/96") << "2001:db8:122:344::" << 96 << "2001:db8:122:344::c000:221";
    QTest::newRow("well-known") << "64:ff9b::" << 96 << "64:ff9b::c000:221";
}

void TestNat64::embedAndExtract()
{
    QFETCH(QString, prefix);
    QFETCH(int, length);
    QFETCH(QString, expected);
    const Prefix p{v6(prefix.toLatin1().constData()), length};
    const auto made = embed(p, v4("192.0.2.33"));
    QVERIFY(made);
    QCOMPARE(addressOf(*made), QHostAddress(expected));
    QCOMPARE(extract(*made, length), std::optional<quint32>(v4("192.0.2.33")));
    QCOMPARE(prefixOf(*made, length), p);
}

void TestNat64::refusedPrefixes_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("length");
    QTest::newRow("length 80") << "2001:db8::" << 80;
    QTest::newRow("length 0") << "::" << 0;
    QTest::newRow("bits beyond the length") << "2001:db8:0:1::" << 48;
    QTest::newRow("u octet set under /96") << "2001:db8:0:0:100::" << 96;
}

void TestNat64::refusedPrefixes()
{
    QFETCH(QString, prefix);
    QFETCH(int, length);
    QVERIFY(!embed(Prefix{v6(prefix.toLatin1().constData()), length}, v4("192.0.2.33")));
}

void TestNat64::extractRefusesBitsWhereNoneMayBe()
{
    // The u octet and whatever follows the IPv4 address are zero in every
    // address a translator makes.
    QVERIFY(!extract(v6("2001:db8:122:344:1c0:2:2100:0"), 64));
    QVERIFY(!extract(v6("2001:db8:122:344:c0:2:2100:1"), 64));
    QVERIFY(!extract(v6("2001:db8:c000:221::1"), 32));
    QCOMPARE(extract(v6("64:ff9b::c000:aa"), 96), std::optional<quint32>(0xC00000AA));
}

void TestNat64::discovery_data()
{
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("prefix");  // empty: none may be used
    QTest::addColumn<QString>("problem"); // part of the reason
    QTest::addColumn<QStringList>("others"); // further prefixes, as usable

    QTest::newRow("well-known prefix, both addresses")
        << QStringList{"64:ff9b::c000:aa", "64:ff9b::c000:ab"} << "64:ff9b::/96"
        << "" << QStringList{};
    QTest::newRow("one address is enough") << QStringList{"64:ff9b::c000:ab"} << "64:ff9b::/96"
                                           << "" << QStringList{};
    QTest::newRow("network-specific /64")
        << QStringList{"2001:db8:122:344:c0:0:aa00:0", "2001:db8:122:344:c0:0:ab00:0"}
        << "2001:db8:122:344::/64"
        << "" << QStringList{};
    QTest::newRow("network-specific /40, split by the u octet")
        << QStringList{"2001:db8:1c0:0:aa::"} << "2001:db8:100::/40"
        << "" << QStringList{};
    QTest::newRow("network-specific /32") << QStringList{"2001:db8:c000:aa::"} << "2001:db8::/32"
                                          << "" << QStringList{};
    QTest::newRow("no synthesis") << QStringList{} << ""
                                  << "does not synthesize" << QStringList{};
    QTest::newRow("a real IPv6 address, not a synthesized one") << QStringList{"2001:db8::1"} << ""
                                                                << "neither" << QStringList{};
    QTest::newRow("the u octet set") << QStringList{"2001:db8:122:344:1c0:0:aa00:0"} << ""
                                     << "neither" << QStringList{};
    // Each answer under a prefix of its own: every one reaches IPv4, the
    // first is used, and a repeat adds nothing.
    QTest::newRow("two prefixes") << QStringList{"64:ff9b::c000:aa", "2001:db8:122:344::c000:ab"}
                                  << "64:ff9b::/96"
                                  << "" << QStringList{"2001:db8:122:344::/96"};
    QTest::newRow("two prefixes of different lengths, each address twice")
        << QStringList{"2001:db8:122:344:c0:0:aa00:0", "64:ff9b::c000:aa",
                       "2001:db8:122:344:c0:0:ab00:0", "64:ff9b::c000:ab"}
        << "2001:db8:122:344::/64"
        << "" << QStringList{"64:ff9b::/96"};
    // One that may not be used spoils the answer, as when it is alone.
    QTest::newRow("two prefixes, the second link-local")
        << QStringList{"64:ff9b::c000:aa", "fe80::c000:ab"} << ""
        << "not one" << QStringList{};
    QTest::newRow("link-local") << QStringList{"fe80::c000:aa"} << ""
                                << "not one" << QStringList{};
    QTest::newRow("multicast") << QStringList{"ff0e::c000:aa"} << ""
                               << "not one" << QStringList{};
    QTest::newRow("IPv4-mapped") << QStringList{"::ffff:192.0.0.170"} << ""
                                 << "not one" << QStringList{};
    QTest::newRow("IPv4-compatible") << QStringList{"::192.0.0.171"} << ""
                                     << "not one" << QStringList{};
}

void TestNat64::discovery()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, prefix);
    QFETCH(QString, problem);
    QFETCH(QStringList, others);
    QList<Bytes> bytes;
    for (const QString &a : answers)
        bytes << v6(a.toLatin1().constData());
    const Discovery d = discover(bytes);
    if (prefix.isEmpty()) {
        QVERIFY(!d.prefix);
        QVERIFY2(d.problem.contains(problem), qPrintable(d.problem));
        return;
    }
    QVERIFY2(d.prefix, qPrintable(d.problem));
    QCOMPARE(d.prefix->text(), prefix);
    QStringList found;
    for (const Prefix &p : d.others)
        found << p.text();
    QCOMPARE(found, others);
    QVERIFY(d.problem.isEmpty());
    // What is found reaches an IPv4 address the way the translator expects.
    for (const Prefix &p : QList<Prefix>{*d.prefix} + d.others) {
        QCOMPARE(extract(*embed(p, v4("203.0.113.7")), p.length),
                 std::optional<quint32>(v4("203.0.113.7")));
    }
}

void TestNat64::madeFromOnlyUnderItsPrefix()
{
    const Prefix p{v6("2001:db8:122:344::"), 64};
    QCOMPARE(madeFrom(p, v6("2001:db8:122:344:c0:2:2100:0")),
             std::optional<quint32>(v4("192.0.2.33")));
    // The server's own address in the same /64 is not one the translator made.
    QVERIFY(!madeFrom(p, v6("2001:db8:122:344::2")));
    QVERIFY(!madeFrom(p, v6("2001:db8:122:345:c0:2:2100:0")));
    QVERIFY(!madeFrom(wellKnown(), v6("2001:db8:122:344:c0:2:2100:0")));
    // Under several prefixes, whichever made it.
    const QList<Prefix> both{wellKnown(), p};
    QCOMPARE(madeFrom(both, v6("2001:db8:122:344:c0:2:2100:0")),
             std::optional<quint32>(v4("192.0.2.33")));
    QCOMPARE(madeFrom(both, v6("64:ff9b::c000:221")), std::optional<quint32>(v4("192.0.2.33")));
    QVERIFY(!madeFrom(both, v6("2001:db8:122:344::2")));
}

QTEST_GUILESS_MAIN(TestNat64)
#include "tst_nat64.moc"
