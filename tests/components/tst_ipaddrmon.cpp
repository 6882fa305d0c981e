// Which of the machine's addresses the check-up names: the IPv4 list of its
// row, the IPv6 addresses that reach beyond the machine's links, and both
// where a line names them all.

#include <QTest>

#include "components/ipaddrmon.h"

namespace {

// "ADDRESS" on an interface that is up; "down ADDRESS", "lo ADDRESS" otherwise.
QList<InterfaceAddress> interfaces(const QStringList &entries)
{
    // Builds the input for the filters by hand, so the rows do not depend on the interfaces of the
    // machine that runs them.
    QList<InterfaceAddress> list;
    for (const QString &entry : entries) {
        // An entry without a blank yields one part, which is then both first() and last(): the
        // address is read from it, and as it is neither "down" nor "lo" the interface counts as up
        // and not loopback. "lo ::1" is up and loopback.
        const QStringList parts = entry.split(QLatin1Char(' '));
        InterfaceAddress a;
        a.ip = QHostAddress(parts.last());
        // A typing error in a row stops the run here; a null address might just be filtered out,
        // and a row expecting an empty list would then pass for the wrong reason.
        if (a.ip.isNull())
            qFatal("bad address in the test: %s", qPrintable(entry));
        a.interfaceUp = parts.first() != QLatin1String("down");
        a.interfaceLoopback = parts.first() == QLatin1String("lo");
        list << a;
    }
    return list;
}

} // namespace

// The filters are tested on made-up interface lists, and only the last slot asks the real machine.
class TestIPAddrMon : public QObject
{
    Q_OBJECT

private slots:
    void ipv6Addresses_data();
    void ipv6Addresses();
    void ipv4ListLeavesIpv6Out();
    void ownAddresses_data();
    void ownAddresses();
    void monitorReadsBothAtOnce();
};

void TestIPAddrMon::ipv6Addresses_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("global") << QStringList{"2001:db8:1::5"} << QStringList{"2001:db8:1::5"};
    QTest::newRow("unique-local, both halves of fc00::/7")
        << QStringList{"fd12:3456:789a::1", "fc00::1"}
        << QStringList{"fd12:3456:789a::1", "fc00::1"};
    // The prefix fixes the top three bits to 001, so the first group runs from 2000 to 3fff; 1fff
    // and 4000 are the nearest values outside.
    QTest::newRow("edges of 2000::/3")
        << QStringList{"2000::1", "3fff:ffff::1", "4000::1", "1fff::1"}
        << QStringList{"2000::1", "3fff:ffff::1"};
    // The result is the shortened, lower-case text of the address and not the text that went in.
    QTest::newRow("written long, given short")
        << QStringList{"2001:0DB8:0000:0000:0000:0000:0000:0005"} << QStringList{"2001:db8::5"};
    // "%lo" is part of the address here, since there is no blank to split at, so the interface is
    // not marked loopback. The entry has to fall out for its fe80::/10 range alone.
    QTest::newRow("link-local, with and without its interface")
        << QStringList{"fe80::1", "fe80::2%lo", "febf::1"} << QStringList{};
    // None of these is marked "lo" or "down", so the address itself has to rule them out. ff0e::1
    // has global scope but is still multicast.
    QTest::newRow("loopback, unspecified, multicast")
        << QStringList{"::1", "::", "ff02::1", "ff0e::1"} << QStringList{};
    // All three lie outside both 2000::/3 and fc00::/7: fec0 is just above the unique-local range,
    // and the other two begin with zero bits.
    QTest::newRow("site-local, IPv4-mapped, NAT64 form")
        << QStringList{"fec0::1", "::ffff:192.0.2.1", "64:ff9b::c000:201"} << QStringList{};
    QTest::newRow("IPv4 is not listed here") << QStringList{"192.0.2.1"} << QStringList{};
    QTest::newRow("interface down or loopback")
        << QStringList{"down 2001:db8::1", "lo 2001:db8::2", "2001:db8::3"}
        << QStringList{"2001:db8::3"};
    // The list is not sorted: fd00::2 stays ahead of 2001:db8::9 because it came first, and its
    // second appearance is dropped.
    QTest::newRow("order kept, each once")
        << QStringList{"fd00::2", "fe80::1", "2001:db8::9", "fd00::2", "192.0.2.1"}
        << QStringList{"fd00::2", "2001:db8::9"};
}

void TestIPAddrMon::ipv6Addresses()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, expected);
    QCOMPARE(GlobalIPv6Addresses(interfaces(entries)), expected);
}

void TestIPAddrMon::ipv4ListLeavesIpv6Out()
{
    // The row names IPv4 addresses as it always has, whatever IPv6 there is.
    const QList<InterfaceAddress> all = interfaces(
        {"192.0.2.1", "2001:db8::1", "fe80::1", "lo 127.0.0.1", "down 198.51.100.1", "127.0.0.2",
         "::ffff:192.0.2.7", "203.0.113.5"});
    QCOMPARE(IPv4Addresses(all), (QStringList{"192.0.2.1", "203.0.113.5"}));
}

void TestIPAddrMon::ownAddresses_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("expected");
    // A PC on an IPv6-only network has no IPv4 address, and is not without
    // addresses for that.
    QTest::newRow("IPv6-only") << QStringList{"lo 127.0.0.1", "lo ::1", "fe80::5054:ff:fe12:3456",
                                              "2001:db8:64::2"}
                               << QStringList{"2001:db8:64::2"};
    // fd00::7 comes first in the input but second in the result: IPv4 addresses go in front, then
    // the IPv6 ones in the order they were found.
    QTest::newRow("dual stack: IPv4 first")
        << QStringList{"fd00::7", "192.0.2.1", "fe80::1", "2001:db8::1"}
        << QStringList{"192.0.2.1", "fd00::7", "2001:db8::1"};
    QTest::newRow("loopback and link-local only")
        << QStringList{"lo 127.0.0.1", "lo ::1", "fe80::1"} << QStringList{};
}

void TestIPAddrMon::ownAddresses()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, expected);
    QCOMPARE(OwnAddresses(interfaces(entries)), expected);
}

void TestIPAddrMon::monitorReadsBothAtOnce()
{
    TIdIPAddrMon monitor;
    // Checked() tells "not read yet" from "read, but none found", which an empty list alone
    // cannot.
    QVERIFY(!monitor.Checked());
    QVERIFY(monitor.IPv6Addresses().isEmpty());
    // Both lists are filled by the time this returns; no event loop runs between the call and the
    // comparisons.
    monitor.ForceCheck();
    QVERIFY(monitor.Checked());
    // The expected lists are read from the same machine, so the test holds whatever addresses it
    // has, even none.
    QCOMPARE(monitor.IPAddresses(), LocalIPv4Addresses());
    QCOMPARE(monitor.IPv6Addresses(), LocalIPv6Addresses());
}

QTEST_GUILESS_MAIN(TestIPAddrMon)
#include "tst_ipaddrmon.moc"
