// The responder's per-source limits and its --bind addresses, without
// sockets: an IPv4 client is its address; an IPv6 client is its address and
// its /64 as well, so a host that takes new addresses in its /64 gains nothing.

#include <arpa/inet.h>
#include <net/if.h>

#include <QTest>

#include "responder/responder.h"

using namespace Responder;

namespace {

// A client's address as the kernel hands it over: IPv4 or IPv6 bytes.
Address parse(const QString &text)
{
    // A named copy, so the pointer from constData() stays valid through both inet_pton calls and
    // the failure message.
    const QByteArray latin = text.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, latin.constData(), &v4) == 1)
        return Address::ipv4(ntohl(v4.s_addr));
    if (inet_pton(AF_INET6, latin.constData(), &v6) != 1)
        qFatal("bad address in the test: %s", latin.constData());
    // An IPv4-mapped text such as ::ffff:c633:6401 also comes this way, as 16 bytes, so turning it
    // into IPv4 is left to the code under test.
    return Address::ipv6(v6.s6_addr);
}

// Each entry: "ADDRESS ASKS GRANTED".
struct Ask
{
    Address source;
    int asks = 0;
    int granted = 0;
};

// Entries must have exactly one space between fields: a doubled space would make parts[1] empty,
// and toInt() would read it as 0 asks.
QList<Ask> asks(const QStringList &entries)
{
    QList<Ask> list;
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(QLatin1Char(' '));
        list.append({parse(parts[0]), parts[1].toInt(), parts[2].toInt()});
    }
    return list;
}

} // namespace

class TestResponderLimits : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a test with the slot of the same name plus _data. Both limiters take the same
    // table, so UDP and TCP must grant alike.
    void udpLimits_data() { limitsTable(); }
    void udpLimits();
    void tcpLimits_data() { limitsTable(); }
    void tcpLimits();
    void tcpPlacesComeBack();
    void probeAnswerNamesIpv6Client();
    void bindAddresses_data();
    void bindAddresses();

private:
    // Not a slot, or Qt Test would run it as a test of its own.
    void limitsTable();
};

// With a limit of 2 per address, a /64 may have 2 * kPrefixShare.
void TestResponderLimits::limitsTable()
{
    // The share gives 2 * 4 = 8 grants per /64. With another share the expected counts below would
    // be wrong, so the build stops here.
    static_assert(kPrefixShare == 4, "the rows count on four addresses' worth per /64");
    QTest::addColumn<QStringList>("entries"); // in order, all at one instant
    QTest::addColumn<QString>("firstOver");   // whose limit refused first

    // The five 192.0.2.x addresses get 10 grants together, more than the 8 a shared group would
    // allow.
    QTest::newRow("IPv4: every address its own limit, none grouped")
        << QStringList{"192.0.2.1 3 2", "192.0.2.2 3 2", "192.0.2.3 3 2",
                       "192.0.2.4 3 2", "192.0.2.5 3 2", "198.51.100.1 3 2"}
        << "192.0.2.1";
    QTest::newRow("one IPv6 address: its own limit")
        << QStringList{"2001:db8:1:2::1 5 2"} << "2001:db8:1:2::1";
    // Four addresses take 2 each and fill the 8, so ::5 gets none though its own limit is
    // untouched. The aaaa::4 and all-ffff addresses differ from the others only in the low 64
    // bits.
    QTest::newRow("same /64: its addresses share four addresses' worth")
        << QStringList{"2001:db8:1:2::1 3 2", "2001:db8:1:2::2 3 2",
                       "2001:db8:1:2::3 3 2", "2001:db8:1:2:aaaa::4 3 2",
                       "2001:db8:1:2::5 3 0", "2001:db8:1:2:ffff:ffff:ffff:ffff 1 0"}
        << "2001:db8:1:2::1"; // each address hits its own limit before the /64 fills
    // No address asks for more than its own 2, so the first refusal is the ninth ask, from ::5,
    // and it names the /64.
    QTest::newRow("same /64: the /64 refuses once it is full")
        << QStringList{"2001:db8:1:2::1 2 2", "2001:db8:1:2::2 2 2", "2001:db8:1:2::3 2 2",
                       "2001:db8:1:2::4 2 2", "2001:db8:1:2::5 1 0"}
        << "2001:db8:1:2::/64";
    // 1:3::1 is also refused once, by its own limit, but later than ::5, so the /64 stays the
    // first one named.
    QTest::newRow("different /64: a full one leaves its neighbour alone")
        << QStringList{"2001:db8:1:2::1 2 2", "2001:db8:1:2::2 2 2", "2001:db8:1:2::3 2 2",
                       "2001:db8:1:2::4 2 2", "2001:db8:1:2::5 1 0", "2001:db8:1:3::1 3 2",
                       "2001:db8:1:3::2 2 2"}
        << "2001:db8:1:2::/64";
    // 98 asks of ::1 are refused. If they counted, the /64 would be full at once and ::2 would get
    // 0 instead of 2.
    QTest::newRow("what one address is refused does not count against its /64")
        << QStringList{"2001:db8:1:2::1 100 2", "2001:db8:1:2::2 2 2", "2001:db8:1:2::3 2 2",
                       "2001:db8:1:2::4 2 2", "2001:db8:1:2::5 1 0"}
        << "2001:db8:1:2::1";
    QTest::newRow("IPv4 beside IPv6")
        << QStringList{"2001:db8:1:2::1 2 2", "2001:db8:1:2::2 2 2", "2001:db8:1:2::3 2 2",
                       "2001:db8:1:2::4 2 2", "192.0.2.1 2 2",       "::ffff:c633:6401 3 2"}
        << "198.51.100.1"; // the IPv4-mapped form is that IPv4 address
}

void TestResponderLimits::udpLimits()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, firstOver);

    // One reply a second, two at once; all asks at one instant, so nothing refills.
    UdpLimiter limiter(1, 2);
    const std::int64_t now = 5'000'000'000;
    // Keeps the first refusal across all entries of the row; once it is set, later refusals leave
    // it alone. It stays empty if nothing is refused.
    QString over;
    for (const Ask &ask : asks(entries)) {
        int granted = 0;
        for (int i = 0; i < ask.asks; ++i) {
            const UdpLimiter::Outcome outcome = limiter.take(ask.source, now);
            if (outcome.verdict == RateLimiter::Verdict::Allow)
                ++granted;
            else if (over.isEmpty())
                over = QString::fromStdString(outcome.over.text());
        }
        QVERIFY2(granted == ask.granted,
                 qPrintable(QStringLiteral("%1: %2 granted, %3 expected")
                                .arg(QString::fromStdString(ask.source.text()))
                                .arg(granted)
                                .arg(ask.granted)));
    }
    QCOMPARE(over, firstOver);
}

void TestResponderLimits::tcpLimits()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, firstOver);

    // Nothing is released in this test, so admitted connections keep their places and the counts
    // add up as they do for UDP at one instant.
    ConnectionCounter open(2);
    QString over;
    for (const Ask &ask : asks(entries)) {
        int granted = 0;
        for (int i = 0; i < ask.asks; ++i) {
            // Read only after a refusal, when admit() has named the address or the /64 whose limit
            // was reached.
            Limited limited;
            if (open.admit(ask.source, &limited))
                ++granted;
            else if (over.isEmpty())
                over = QString::fromStdString(limited.text());
        }
        QVERIFY2(granted == ask.granted,
                 qPrintable(QStringLiteral("%1: %2 admitted, %3 expected")
                                .arg(QString::fromStdString(ask.source.text()))
                                .arg(granted)
                                .arg(ask.granted)));
    }
    QCOMPARE(over, firstOver);
}

void TestResponderLimits::tcpPlacesComeBack()
{
    // A full /64 takes a new connection again once one of its own closes,
    // and once all have closed nothing of them is kept.
    ConnectionCounter open(2);
    const QList<Address> hosts{parse("2001:db8::1"), parse("2001:db8::2"), parse("2001:db8::3"),
                               parse("2001:db8::4")};
    // Four hosts with 2 connections each take all 8 places of the /64.
    for (const Address &host : hosts)
        for (int i = 0; i < 2; ++i)
            QVERIFY(open.admit(host));
    const Address newcomer = parse("2001:db8::99");
    // The newcomer has no connection yet, so only the /64 can be what refuses it.
    QVERIFY(!open.admit(newcomer));
    // One close leaves 7 of 8 and the newcomer takes the eighth. hosts[2] is then refused although
    // it holds only 1 of its own 2.
    open.release(hosts[2]);
    QVERIFY(open.admit(newcomer));
    QVERIFY(!open.admit(hosts[2]));

    open.release(newcomer);
    // Each close must match an open: hosts[2] has one left after the release above, the other
    // three have two each.
    for (const Address &host : hosts)
        for (int i = host == hosts[2] ? 1 : 0; i < 2; ++i)
            open.release(host);
    QCOMPARE(open.trackedSources(), std::size_t(0));
    // A close it never counted gives no one an extra place.
    open.release(hosts[0]);
    // The && runs left to right, so the order is fixed: two admitted, the third refused. A count
    // that had dropped below zero would let the third in.
    QVERIFY(open.admit(hosts[0]) && open.admit(hosts[0]) && !open.admit(hosts[0]));
}

void TestResponderLimits::probeAnswerNamesIpv6Client()
{
    // The client's address as seen, in the short form a client compares with its own.
    const std::string answer =
        httpAnswer("abc", parse("2001:0db8:0000:0000:0000:0000:0000:0001"), 40000);
    QVERIFY2(
        answer.ends_with(
            "\r\n\r\n{\"address\":\"2001:db8::1\",\"port\":40000,\"version\":\"" VPNCHECKUP_VERSION
            "\"}\n"),
        answer.c_str());
}

void TestResponderLimits::bindAddresses_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("accepted");
    // For a refused address the test stops after this column, so the ipv6 and scopeId values in
    // those rows are not compared.
    QTest::addColumn<QString>("text"); // as the log names it; else a part of the reason
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<uint>("scopeId");

    // The index is looked up at run time because it is the system's to assign. if_nametoindex
    // gives 0 for an unknown name, so the rows using it need an interface called lo.
    const uint lo = if_nametoindex("lo");
    QTest::newRow("IPv4") << "192.0.2.1" << true << "192.0.2.1" << false << 0u;
    QTest::newRow("IPv4 any") << "0.0.0.0" << true << "0.0.0.0" << false << 0u;
    QTest::newRow("IPv6") << "2001:db8::1" << true << "[2001:db8::1]" << true << 0u;
    QTest::newRow("IPv6 any") << "::" << true << "[::]" << true << 0u;
    QTest::newRow("IPv6 in brackets") << "[::1]" << true << "[::1]" << true << 0u;
    QTest::newRow("link-local, interface by name")
        << "fe80::1%lo" << true << "[fe80::1%lo]" << true << lo;
    // arg() replaces only the %1 and leaves the percent sign before it: with index 1 the text is
    // fe80::1%1. The log name keeps the number as given.
    QTest::newRow("link-local, interface by number")
        << QStringLiteral("fe80::1%%1").arg(lo) << true << QStringLiteral("[fe80::1%%1]").arg(lo)
        << true << lo;
    QTest::newRow("link-local without its interface")
        << "fe80::1" << false << "needs its interface" << true << 0u;
    QTest::newRow("no such interface")
        << "fe80::1%nosuch0" << false << "no interface \"nosuch0\"" << true << 0u;
    QTest::newRow("empty interface") << "fe80::1%" << false << "no interface" << true << 0u;
    // Refused here, while a client seen under such an address is counted as its IPv4 address.
    QTest::newRow("IPv4-mapped") << "::ffff:192.0.2.1" << false
                                 << "give the IPv4 address as such: 192.0.2.1" << true << 0u;
    QTest::newRow("a name") << "checkup.example" << false << "not an IPv4 or IPv6 address" << false
                            << 0u;
    QTest::newRow("empty") << "" << false << "not an IPv4 or IPv6 address" << false << 0u;
    QTest::newRow("brackets around IPv4") << "[192.0.2.1]" << true << "192.0.2.1" << false << 0u;
}

void TestResponderLimits::bindAddresses()
{
    QFETCH(QString, given);
    QFETCH(bool, accepted);
    QFETCH(QString, text);
    QFETCH(bool, ipv6);
    QFETCH(uint, scopeId);

    BindAddress bind;
    std::string error;
    QCOMPARE(parseBindAddress(given.toStdString(), bind, error), accepted);
    if (!accepted) {
        QVERIFY2(QString::fromStdString(error).contains(text), error.c_str());
        return;
    }
    QCOMPARE(QString::fromStdString(bind.logName()), text);
    QCOMPARE(bind.ipv6(), ipv6);
    QCOMPARE(bind.scopeId, scopeId);
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestResponderLimits)
#include "tst_responder_limits.moc"
