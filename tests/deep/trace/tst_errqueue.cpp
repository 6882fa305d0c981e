// The error queue's ICMP reports, from bytes Linux handed an unprivileged UDP
// socket with IP_RECVERR / IPV6_RECVERR in a chain of namespaces (this PC,
// a router 192.0.2.1 / 2001:db8:1::1, a server 198.51.100.7 / 2001:db8:2::7
// with nothing on the port): time to live 1, then 5.

#include <QTest>

#include "deep/trace/errqueue.h"

using namespace Deep::Trace;
using K = IcmpReport::Kind;

class TestErrQueue : public QObject
{
    Q_OBJECT

private slots:
    void captured_data();
    void captured();
    void notReports();
};

void TestErrQueue::captured_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("offender");
    QTest::addColumn<int>("error");
    QTest::newRow("IPv4, a router: time exceeded")
        << kLevelIp << kIpRecvErr
        << QByteArray::fromHex("71000000020b0000000000000000000002000000c00002010000000000000000")
        << int(K::TimeExceeded) << "192.0.2.1" << 113;
    QTest::newRow("IPv4, the server: port unreachable")
        << kLevelIp << kIpRecvErr
        << QByteArray::fromHex("6f00000002030300000000000000000002000000c63364070000000000000000")
        << int(K::PortUnreachable) << "198.51.100.7" << 111;
    QTest::newRow("IPv6, a router: hop limit exceeded")
        << kLevelIpv6 << kIpv6RecvErr
        << QByteArray::fromHex("710000000303000000000000000000000a0000000000000020010db80001000000"
                               "0000000000000100000000")
        << int(K::TimeExceeded) << "2001:db8:1::1" << 113;
    QTest::newRow("IPv6, the server: port unreachable")
        << kLevelIpv6 << kIpv6RecvErr
        << QByteArray::fromHex("6f0000000301040000000000000000000a0000000000000020010db80002000000"
                               "0000000000000700000000")
        << int(K::PortUnreachable) << "2001:db8:2::7" << 111;
    // The same layout with other ICMP messages: a filter that says so, and a
    // link too small (its MTU in the info field), without an offender.
    QTest::newRow("IPv4, prohibited")
        << kLevelIp << kIpRecvErr
        << QByteArray::fromHex("0d00000002030d00000000000000000002000000c00002010000000000000000")
        << int(K::Prohibited) << "192.0.2.1" << 13;
    QTest::newRow("IPv6, packet too big, no offender")
        << kLevelIpv6 << kIpv6RecvErr << QByteArray::fromHex("5a00000003020000780500000000000000000000")
        << int(K::TooBig) << "" << 90;
}

void TestErrQueue::captured()
{
    QFETCH(int, level);
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    IcmpReport r;
    QString reason;
    QVERIFY2(readIcmpReport(level, type, data, &r, &reason), qPrintable(reason));
    QTEST(int(r.kind), "kind");
    QTEST(r.offender.isNull() ? QString() : r.offender.toString(), "offender");
    QTEST(r.error, "error");
    QCOMPARE(r.ipv6, level == kLevelIpv6);
    if (r.kind == K::TooBig)
        QCOMPARE(r.mtu, 1400u);
}

void TestErrQueue::notReports()
{
    IcmpReport r;
    QString reason;
    // This PC's own error (origin local: a packet larger than its own link).
    QVERIFY(!readIcmpReport(kLevelIp, kIpRecvErr,
                            QByteArray::fromHex("5a000000010000007805000000000000"), &r, &reason));
    QVERIFY(reason.contains(QLatin1String("this PC")));
    QVERIFY(!readIcmpReport(kLevelIp, kIpRecvErr, QByteArray(15, '\0'), &r, &reason));
    QVERIFY(!readIcmpReport(kLevelIp, 8 /* IP_TTL */, QByteArray(16, '\0'), &r, &reason));
}

QTEST_GUILESS_MAIN(TestErrQueue)
#include "tst_errqueue.moc"
