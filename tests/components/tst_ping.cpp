/*
 * Checks TPing's name lookup and echo, and the address classification that goes with them.
 * Handlers set on the object record into local variables what was reported and in which order. A
 * dotted IPv4 address completes the lookup inside the call, while other names complete later
 * through the event loop. An echo either reports a request and then a reply, or sends nothing,
 * reports no event and returns 0. The tests that really send an echo are skipped without root
 * rights.
 */
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>

#include "components/ping.h"
#include "components/resolver.h"

class TestPing : public QObject
{
    Q_OBJECT

private slots:
    void dottedAddressCompletesInsideTheCall();
    void namesCompleteThroughTheEventLoop_data();
    void namesCompleteThroughTheEventLoop();
    void dottedCheck_data();
    void dottedCheck();
    void echoToLoopbackAnswersAsRoot();
    void echoToUnresolvableAddressSendsNothing();
    void targets_data();
    void targets();
    void echoOverIpv6_data();
    void echoOverIpv6();
};

void TestPing::dottedAddressCompletesInsideTheCall()
{
    TPing ping;
    int calls = 0;
    // A start value that is not 0, so that the 0 expected below must have come from the handler.
    quint16 error = 0xffff;
    // The handler has to be in place before DnsLookup(), because for a dotted address it runs
    // before that call returns.
    ping.OnDnsLookupDone = [&](QObject *, quint16 e) {
        ++calls;
        error = e;
    };
    ping.DnsLookup(QStringLiteral("127.0.6.1"));
    QCOMPARE(calls, 1);
    QCOMPARE(error, quint16(0));
    QCOMPARE(ping.DnsResult(), QStringLiteral("127.0.6.1"));
}

void TestPing::namesCompleteThroughTheEventLoop_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("address");
    QTest::newRow("localhost") << "localhost" << 0 << "127.0.0.1";
    // The .invalid domain is reserved for names that do not exist, so these rows need no special
    // DNS setup.
    QTest::newRow("special-use invalid domain") << "checkup.invalid" << 11001 << "";
    QTest::newRow("bare invalid") << "invalid." << 11001 << "";
    // Even an empty name reports its failure through the event loop and not inside the call, so a
    // caller sees one pattern for everything that is not a dotted address.
    QTest::newRow("empty name") << "" << 11001 << "";
}

void TestPing::namesCompleteThroughTheEventLoop()
{
    QFETCH(QString, name);
    QFETCH(int, error);
    QFETCH(QString, address);

    TPing ping;
    int calls = 0;
    // An int, and not quint16 as the handler receives, so that -1 can stand for "not called" and
    // match no error code.
    int got = -1;
    ping.OnDnsLookupDone = [&](QObject *, quint16 e) {
        ++calls;
        got = e;
    };
    ping.DnsLookup(name);
    QCOMPARE(calls, 0); // nothing before the event loop runs
    // Runs the event loop until the handler has been called, or fails when the macro's own time
    // limit passes.
    QTRY_COMPARE(calls, 1);
    QCOMPARE(got, error);
    // The failing rows carry an empty address only to fill the column; DnsResult() is not looked
    // at for them.
    if (error == 0)
        QCOMPARE(ping.DnsResult(), address);
}

void TestPing::dottedCheck_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("dotted");
    QTest::newRow("address") << "127.0.0.1" << true;
    // The classic C address parsers also take shortened forms such as this; here all four parts
    // are required.
    QTest::newRow("three parts") << "127.0.1" << false;
    QTest::newRow("out of range") << "127.0.0.300" << false;
    QTest::newRow("name") << "localhost" << false;
    // The whole text has to match; an address at its start is not enough.
    QTest::newRow("trailing junk") << "127.0.0.1;ls" << false;
    QTest::newRow("option-like") << "-c1" << false;
}

void TestPing::dottedCheck()
{
    QFETCH(QString, text);
    QFETCH(bool, dotted);
    QCOMPARE(Resolver::isDottedIPv4(text), dotted);
}

void TestPing::echoToLoopbackAnswersAsRoot()
{
    // QSKIP leaves the function at once, so nothing below runs without root.
    if (::geteuid() != 0)
        QSKIP("the echo needs root (or a permitted ICMP socket) here");
    TPing ping;
    QStringList events;
    ping.OnEchoRequest = [&](QObject *, QObject *) { events << QStringLiteral("request"); };
    ping.OnEchoReply = [&](QObject *, QObject *, int status) {
        events << QStringLiteral("reply %1").arg(status);
    };
    ping.Address = QStringLiteral("127.0.6.1");
    // Ping() waits for the answer itself: both events are in the list when it returns, without an
    // event loop being run here.
    QCOMPARE(ping.Ping(), 1);
    QCOMPARE(events, (QStringList{QStringLiteral("request"), QStringLiteral("reply 1")}));
}

// No root check is needed, since the address fails to resolve before a packet is sent. Not even
// the request event may appear.
void TestPing::echoToUnresolvableAddressSendsNothing()
{
    TPing ping;
    int events = 0;
    ping.OnEchoRequest = [&](QObject *, QObject *) { ++events; };
    ping.OnEchoReply = [&](QObject *, QObject *, int) { ++events; };
    ping.Address = QStringLiteral("nowhere.invalid");
    QCOMPARE(ping.Ping(), 0);
    QCOMPARE(events, 0);
}

void TestPing::targets_data()
{
    QTest::addColumn<QString>("text");
    // The kind travels as an int, which Qt Test can store and print without registering the enum.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("scope");

    using K = PingTarget::Kind;
    QTest::newRow("IPv4") << "192.0.2.1" << int(K::IPv4) << "192.0.2.1" << "";
    QTest::newRow("IPv6, long form")
        << "2001:0DB8:0:0:0:0:0:0001" << int(K::IPv6) << "2001:db8::1" << "";
    QTest::newRow("IPv6 in brackets") << "[2001:db8::1]" << int(K::IPv6) << "2001:db8::1" << "";
    QTest::newRow("IPv6 loopback") << "::1" << int(K::IPv6) << "::1" << "";
    // A known interface is split off: the address comes back without "%lo" and the scope holds
    // "lo". The row relies on the loopback interface having that name.
    QTest::newRow("IPv6 with an interface") << "2001:db8::1%lo" << int(K::IPv6) << "2001:db8::1"
                                            << "lo";
    // Address and scope are still filled in although the target is refused.
    QTest::newRow("IPv6 with an interface this machine lacks")
        << "2001:db8::1%nosuch0" << int(K::NoSuchScope) << "2001:db8::1" << "nosuch0";
    // Classified by the address it carries, so the echo goes out over IPv4.
    QTest::newRow("IPv4-mapped is its IPv4 address")
        << "::ffff:192.0.2.1" << int(K::IPv4) << "192.0.2.1" << "";
    // Never a target: an answer would come from some host on a link of ours.
    QTest::newRow("link-local") << "fe80::1" << int(K::NotATarget) << "fe80::1" << "";
    QTest::newRow("link-local with its interface")
        << "fe80::1%lo" << int(K::NotATarget) << "fe80::1" << "lo";
    // The /10 prefix covers fe80 to febf, so febf::1 is still refused, while fec0::1 below is an
    // ordinary IPv6 target.
    QTest::newRow("link-local, upper end of fe80::/10")
        << "febf::1" << int(K::NotATarget) << "febf::1" << "";
    QTest::newRow("all nodes of the link") << "ff02::1" << int(K::NotATarget) << "ff02::1" << "";
    QTest::newRow("just past link-local") << "fec0::1" << int(K::IPv6) << "fec0::1" << "";
    // Not addresses: the name lookup decides.
    QTest::newRow("name") << "checkup.example" << int(K::NotAnAddress) << "" << "";
    // Brackets are taken off IPv6 addresses only.
    QTest::newRow("IPv4 in brackets") << "[192.0.2.1]" << int(K::NotAnAddress) << "" << "";
    QTest::newRow("short IPv4 form") << "127.1" << int(K::NotAnAddress) << "" << "";
    QTest::newRow("option-like") << "-6" << int(K::NotAnAddress) << "" << "";
    QTest::newRow("junk after IPv6") << "::1;ls" << int(K::NotAnAddress) << "" << "";
}

void TestPing::targets()
{
    QFETCH(QString, text);
    QFETCH(int, kind);
    QFETCH(QString, address);
    QFETCH(QString, scope);

    const PingTarget target = ClassifyPingTarget(text);
    QCOMPARE(int(target.kind), kind);
    QCOMPARE(target.address, address);
    QCOMPARE(target.scope, scope);
    // Only these two kinds carry an error text. NotAnAddress leaves it empty, because the text may
    // still turn out to be a name that resolves.
    const bool refused = kind == int(PingTarget::Kind::NotATarget) ||
                         kind == int(PingTarget::Kind::NoSuchScope);
    QCOMPARE(target.error.isEmpty(), !refused);
}

void TestPing::echoOverIpv6_data()
{
    QTest::addColumn<QString>("address");
    // One number serves three checks: 1 is the return value of Ping() and also the status in
    // "reply 1", while -1 selects the branch for refused targets.
    QTest::addColumn<int>("replies"); // -1: nothing sent, no event
    QTest::addColumn<QString>("error");

    QTest::newRow("loopback") << "::1" << 1 << "";
    QTest::newRow("loopback with an interface") << "::1%lo" << 1 << "";
    QTest::newRow("link-local: never a target")
        << "fe80::1%lo" << -1 << "fe80::1 is a link-local address";
    // The message names the address without its interface, so the rows with and without "%lo"
    // expect the same text.
    QTest::newRow("link-local without interface")
        << "fe80::1" << -1 << "fe80::1 is a link-local address";
    QTest::newRow("multicast") << "ff02::1" << -1 << "ff02::1 is a multicast address";
    QTest::newRow("interface this machine lacks")
        << "::1%nosuch0" << -1 << "no interface nosuch0";
}

void TestPing::echoOverIpv6()
{
    QFETCH(QString, address);
    QFETCH(int, replies);
    QFETCH(QString, error);

    // Refused targets are tested without root too, as nothing is sent for them.
    if (replies > 0 && ::geteuid() != 0)
        QSKIP("the echo needs root (or a permitted ICMP socket) here");
    TPing ping;
    QStringList events;
    ping.OnEchoRequest = [&](QObject *, QObject *) { events << QStringLiteral("request"); };
    ping.OnEchoReply = [&](QObject *, QObject *, int status) {
        events << QStringLiteral("reply %1").arg(status);
    };
    ping.Timeout = 1000;
    ping.Address = address;
    // Turns the marker -1 into the 0 that Ping() returns when nothing was sent.
    QCOMPARE(ping.Ping(), qMax(replies, 0));
    if (replies < 0) {
        QCOMPARE(events, QStringList());
        // Only a part of the message is fixed, so the words around it may change; on failure the
        // full text is printed.
        QVERIFY2(ping.LastError().contains(error), qPrintable(ping.LastError()));
    } else {
        QCOMPARE(events, (QStringList{QStringLiteral("request"),
                                      QStringLiteral("reply %1").arg(replies)}));
        // A successful echo must leave no error text behind.
        QCOMPARE(ping.LastError(), QString());
    }
}

QTEST_GUILESS_MAIN(TestPing)
#include "tst_ping.moc"
