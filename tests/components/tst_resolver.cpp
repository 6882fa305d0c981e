// Name lookup for both families: IPv6 addresses as written by people (in
// brackets, with a scope id), link-local addresses that must never become a
// target, and the IPv4 lookup unchanged beside it.

#include <QTest>

#include "components/resolver.h"
#include "components/socketerror.h"

using Resolver::Family;

// Qt Test runs a test slot once for each row its _data slot adds, so a new case is one more row
// and the checks stay as they are.
class TestResolver : public QObject
{
    Q_OBJECT
private slots:
    void ipv6Literals_data();
    void ipv6Literals();
    void namesWithoutAnyServer_data();
    void namesWithoutAnyServer();
    void routeOfLoopback();
};

void TestResolver::ipv6Literals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::addColumn<int>("error");
    // The answer comes back in the shortest lower-case form, not as typed: 2001:DB8:0:0::5 must
    // give 2001:db8::5.
    QTest::newRow("bare") << "2001:DB8:0:0::5"
                          << "2001:db8::5" << 0;
    QTest::newRow("brackets") << "[2001:db8::5]"
                              << "2001:db8::5" << 0;
    QTest::newRow("scope id dropped") << "2001:db8::5%eth0"
                                      << "2001:db8::5" << 0;
    QTest::newRow("unique local") << "fd00:1::2"
                                  << "fd00:1::2" << 0;
    QTest::newRow("well-known NAT64") << "64:ff9b::c633:6402"
                                      << "64:ff9b::c633:6402" << 0;
    QTest::newRow("link-local") << "fe80::1"
                                << "" << int(SocketError::NoData);
    QTest::newRow("link-local with scope") << "fe80::1%2"
                                           << "" << int(SocketError::NoData);
    // Link-local is fe80::/10, whose first group runs from fe80 to febf, so a check for the text
    // "fe80" alone would let this row through.
    QTest::newRow("link-local, upper end") << "[febf::1%eth0]"
                                           << "" << int(SocketError::NoData);
}

void TestResolver::ipv6Literals()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    QFETCH(int, error);
    const Resolver::Result r = Resolver::lookup(text, Family::IPv6);
    QCOMPARE(r.error, error);
    QCOMPARE(r.address, address);
    // A refused address must leave the list empty, not holding one empty string.
    QCOMPARE(r.addresses, address.isEmpty() ? QStringList() : QStringList{address});
    // Never mistaken for a name of the other family.
    QVERIFY(!Resolver::isDottedIPv4(text));
}

void TestResolver::namesWithoutAnyServer_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("family");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("error");
    QTest::newRow("localhost, IPv4") << "localhost" << int(Family::IPv4) << "127.0.0.1" << 0;
    // Capitals and the closing dot of a fully qualified name must not keep localhost from being
    // recognised.
    QTest::newRow("localhost, IPv6") << "LocalHost." << int(Family::IPv6) << "::1" << 0;
    QTest::newRow("invalid, IPv6")
        << "x.invalid" << int(Family::IPv6) << "" << int(SocketError::HostNotFound);
    // The -1 is no error code: it marks a row whose exact outcome is left open, and the test then
    // checks only the family of the answer.
    QTest::newRow("dotted IPv4 asked as IPv6: not an IPv6 address")
        << "198.51.100.2" << int(Family::IPv6) << "" << -1;
    QTest::newRow("dotted IPv4 as IPv4")
        << "198.51.100.2" << int(Family::IPv4) << "198.51.100.2" << 0;
}

void TestResolver::namesWithoutAnyServer()
{
    QFETCH(QString, name);
    QFETCH(int, family);
    QFETCH(QString, address);
    QFETCH(int, error);
    const Resolver::Result r = Resolver::lookup(name, Family(family));
    if (error < 0) {
        // Whatever the system's resolver makes of it, never an IPv4 address
        // handed back as IPv6.
        QVERIFY(r.error != 0 || !r.address.contains(QLatin1Char('.')));
        return;
    }
    QCOMPARE(r.error, error);
    QCOMPARE(r.address, address);
}

void TestResolver::routeOfLoopback()
{
    QVERIFY(Resolver::hasRoute(QStringLiteral("127.0.0.1")));
    QVERIFY(Resolver::hasRoute(QStringLiteral("::1")));
    // Text that is no address at all must give false, the same answer as an address without a
    // route.
    QVERIFY(!Resolver::hasRoute(QStringLiteral("not an address")));
}

QTEST_GUILESS_MAIN(TestResolver)
#include "tst_resolver.moc"
