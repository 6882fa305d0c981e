// The path trace: where a way is judged stopped from its trace against the
// echo's, the words and findings that says, the routing table's gateway, and
// the hop-limited flows on this machine's own loopback (the target answers
// at the first hop: a datagram, a closed port, a connection, a reset).

#include <QSignalSpy>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include "deep/trace/probe.h"
#include "deep/trace/route.h"
#include "deep/trace/trace.h"

using namespace Deep;
using namespace Deep::Trace;

namespace {

// "192.0.2.1 - S": one hop per word, "-" silent, "S" the target answering.
FlowTrace flow(const QString &hops, const QString &target = QStringLiteral("198.51.100.7"))
{
    FlowTrace t;
    t.target = QHostAddress(target);
    int ttl = 0;
    for (const QString &word : hops.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        ++ttl;
        if (word == QLatin1String("S")) {
            t.reach = FlowTrace::Reach::Answer;
            t.reachedTtl = ttl;
            t.reachedRttMs = 1.0;
        }
        // Both "-" and "S" leave the address null; the round-trip time tells them apart, since
        // only a silent hop has none. The address of an answering target is therefore found in
        // t.target, not in its hop.
        t.hops.append(Hop{ttl,
                          word == QLatin1String("-") || word == QLatin1String("S")
                              ? QHostAddress()
                              : QHostAddress(word),
                          word == QLatin1String("-") ? std::nullopt : std::optional(0.5), false});
    }
    return t;
}

Way ipsec500()
{
    // The base case for the tests below: a UDP way that ended in silence and has a packet to send.
    // They copy it and change a field or a few, so a new default here shifts what several of them
    // check.
    Way w;
    w.protocol = Way::Protocol::Ipsec;
    w.proto = QStringLiteral("udp");
    w.port = 500;
    w.host = QStringLiteral("198.51.100.7");
    w.evidence = Way::Evidence::None;
    w.stop = Way::Stop::Silence;
    w.cause = QStringLiteral("timeout");
    w.tracePacket = QByteArray(8, 'x');
    w.text = QStringLiteral("IKE_SA_INIT got no answer.");
    return w;
}

} // namespace

// Judging, rendering, route lookup and address parsing work on values built by hand and need no
// network. Only loopback and abortEndsItAtOnce open real sockets and depend on a running event
// loop. Qt Test pairs each _data slot with the slot of the same name and runs that one once per
// row, so the two must be renamed together.
class TestTrace : public QObject
{
    Q_OBJECT

private slots:
    void judged_data();
    void judged();
    void rendered();
    void notTraced();
    void gateway_data();
    void gateway();
    void addresses();
    void loopback_data();
    void loopback();
    void abortEndsItAtOnce();
};

void TestTrace::judged_data()
{
    // The way and control columns use the notation of flow(). An empty "at" means no verdict, and
    // "proven" is true only in rows that place the stop on this network or on the way, not in
    // those that name the server.
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("sameHost");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("at");
    QTest::addColumn<bool>("proven");
    const QString g = QStringLiteral("192.0.2.1");
    QTest::newRow("the home router drops it")
        << "192.0.2.1 - - -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << true << g << "this_network" << true;
    // Even the gateway is silent to the way here, though it answered the echo at hop 1. With no
    // last hop to go by, the stop is still put on this network.
    QTest::newRow("nothing answers the way, the echo goes on")
        << "- - - -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << true << g << "this_network" << true;
    // The way's last answer is hop 1. The echo is silent at hop 3 but answered at 2 and 4, and two
    // answers beyond the last hop are enough for a verdict.
    QTest::newRow("a silent router is not where it stops")
        << "192.0.2.1 - - -"
        << "192.0.2.1 203.0.113.2 - S" << true << g << "this_network" << true;
    QTest::newRow("a private hop right behind the gateway")
        << "10.0.0.1 10.1.1.1 - - -"
        << "10.0.0.1 10.1.1.1 100.64.0.1 203.0.113.6 S" << true << "10.0.0.1"
        << "this_network" << true;
    QTest::newRow("the provider's shared range is past this network")
        << "10.0.0.1 100.64.0.1 - - -"
        << "10.0.0.1 100.64.0.1 203.0.113.5 203.0.113.6 S" << true << "10.0.0.1"
        << "on_the_way" << true;
    QTest::newRow("the ISP router drops it")
        << "192.0.2.1 203.0.113.2 - -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << true << g << "on_the_way" << true;
    // With different targets the echo can only serve as a control while both traces share their
    // routers. Hops 1 and 2 are equal here, so the verdict stands.
    QTest::newRow("another host, the same path so far")
        << "192.0.2.1 203.0.113.2 - -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << false << g << "on_the_way" << true;
    QTest::newRow("another host, another path")
        << "192.0.2.1 203.0.113.9 - -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << false << g << "" << false;
    // The way was answered at hop 3, the last router before the echo's target at hop 4. Only the
    // server is left to be silent, which proves nothing against the network.
    QTest::newRow("every router passes it, the server does not answer")
        << "192.0.2.1 203.0.113.2 203.0.113.6 -"
        << "192.0.2.1 203.0.113.2 203.0.113.6 S" << true << g << "server" << false;
    QTest::newRow("the server on this PC's own link: no router to tell by") << "-"
                                                                            << "S" << true << ""
                                                                            << "" << false;
    // Hop 3 is silent for the echo as well, so the stop may lie at that router or at the server,
    // and no verdict is given.
    QTest::newRow("a silent hop before the server: cannot tell")
        << "192.0.2.1 203.0.113.2 - -"
        << "192.0.2.1 203.0.113.2 - S" << true << g << "" << false;
    // Compare the silent router row above: there two later hops answered the echo, here only the
    // target at hop 4 does.
    QTest::newRow("one hop beyond it answered the echo: one silent hop is not a finding")
        << "192.0.2.1 - - -"
        << "192.0.2.1 - - S" << true << g << "" << false;
    QTest::newRow("the server answers the way")
        << "192.0.2.1 203.0.113.2 S"
        << "192.0.2.1 203.0.113.2 S" << true << g << "server" << false;
    QTest::newRow("the echo got no further")
        << "192.0.2.1 203.0.113.2 - -"
        << "192.0.2.1 203.0.113.2 - -" << true << g << "" << false;
    QTest::newRow("nothing answered the echo either") << "- - -"
                                                      << "- - -" << true << g << "" << false;
}

void TestTrace::judged()
{
    QFETCH(QString, way);
    QFETCH(QString, control);
    QFETCH(bool, sameHost);
    QFETCH(QString, gateway);
    QFETCH(QString, at);
    QFETCH(bool, proven);
    const FlowTrace c = flow(control);
    // When the hosts differ, the way gets a target other than flow()'s default, so the two traces
    // do not name the same address.
    const FlowTrace w = flow(way, sameHost ? c.target.toString() : QStringLiteral("198.51.100.99"));
    const Judgement j = judge(w, c, sameHost, QHostAddress(gateway));
    QCOMPARE(stoppedAtKey(j.at), at);
    QCOMPARE(j.networkProven, proven);
}

void TestTrace::rendered()
{
    WayTrace t;
    t.way = ipsec500();
    // The way ends at hop 1, which is also the gateway, while the echo is answered at hops 2 and
    // 4. That makes the verdict this_network, and the row, the findings and the returned way must
    // all agree on it.
    t.trace = flow(QStringLiteral("192.0.2.1 - - -"));
    t.control = flow(QStringLiteral("192.0.2.1 203.0.113.2 - S"));
    t.sameHost = true;
    t.gateway = QHostAddress(QStringLiteral("192.0.2.1"));
    const Rendering r = render({t});
    QCOMPARE(r.rows.size(), 1);
    const Row &row = r.rows.first();
    QCOMPARE(row.id, QStringLiteral("trace_ipsec_udp_500"));
    QCOMPARE(row.state, 0);
    QCOMPARE(row.text, QStringLiteral("IKE on UDP 500 stops after hop 1 (192.0.2.1); the "
                                      "check-up's echo goes on to hop 4 (the server): something "
                                      "on this network drops IPSec"));
    QCOMPARE(row.cause, QStringLiteral("stopped_this_network"));
    QVERIFY(!row.measuredNothing());
    QVERIFY2(row.detail.contains(QLatin1String("2 silent, 3 silent")), qPrintable(row.detail));
    // Hop 3 and hop 4 of the echo both carry a null address, so this checks that the target's
    // answer is not printed as silence.
    QVERIFY2(row.detail.contains(QLatin1String("3 silent, 4 the server")), qPrintable(row.detail));

    const QJsonObject f = r.findings[QStringLiteral("trace")].toArray().first().toObject();
    QCOMPARE(f[QStringLiteral("way")].toString(), QStringLiteral("ipsec_udp_500"));
    QCOMPARE(f[QStringLiteral("last_hop")].toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(f[QStringLiteral("last_ttl")].toInt(), 1);
    // The hop itself has no address; the expected value is the target that flow() sets by default.
    QCOMPARE(f[QStringLiteral("control_last_hop")].toString(), QStringLiteral("198.51.100.7"));
    QCOMPARE(f[QStringLiteral("control_last_ttl")].toInt(), 4);
    QCOMPARE(f[QStringLiteral("stopped_at")].toString(), QStringLiteral("this_network"));
    // Index 1 is hop 2, the first silent one. QJsonValue::isNull() is false for a missing key, so
    // the address must be present and explicitly null.
    QVERIFY(
        f[QStringLiteral("hops")].toArray().at(1).toObject()[QStringLiteral("address")].isNull());

    QCOMPARE(r.ways.size(), 1);
    QCOMPARE(r.ways.first().stoppedAt, QStringLiteral("this_network"));
    QVERIFY(r.ways.first().networkProven);
    // The way went in with Evidence::None; the outcome is read from the copy that render() returns
    // with the verdict filled in.
    QCOMPARE(outcomeKey(r.ways.first()), QStringLiteral("blocked"));
    QVERIFY(r.ways.first().text.endsWith(QLatin1String("something on this network drops IPSec.")));
}

void TestTrace::notTraced()
{
    // A TCP way cut after its connection: said, grey, and not a finding.
    Way tcp = ipsec500();
    tcp.protocol = Way::Protocol::OpenVpn;
    tcp.proto = QStringLiteral("tcp");
    tcp.port = 443;
    tcp.stop = Way::Stop::Cut;
    // The two predicates differ: a wanted way gets a row in the report, a traceable one can also
    // be followed. This one is wanted only, so its row has to give a reason.
    QVERIFY(wanted(tcp));
    QVERIFY(!traceable(tcp));
    WayTrace t;
    t.way = tcp;
    t.notTraced = QStringLiteral("its connection was made");
    const Rendering r = render({t});
    QCOMPARE(
        r.rows.first().text,
        QStringLiteral("Path trace of OpenVPN over TCP 443: not tried, its connection was made"));
    QVERIFY(r.rows.first().measuredNothing());
    // Nothing was learned about the way, so no changed copy is handed back, but the JSON entry
    // still carries the reason.
    QVERIFY(r.ways.isEmpty());
    QCOMPARE(r.findings[QStringLiteral("trace")]
                 .toArray()
                 .first()
                 .toObject()[QStringLiteral("reason")]
                 .toString(),
             QStringLiteral("its connection was made"));

    // A system that cannot trace says so, in words of its own.
    t.unavailable = true;
    // The unavailable flag changes the wording from "not tried" to "not measured on this system";
    // the reason follows the comma in both.
    t.notTraced = QStringLiteral("no router's answer reaches a program without rights");
    const Rendering system = render({t});
    QCOMPARE(system.rows.first().text,
             QStringLiteral("Path trace of OpenVPN over TCP 443: not measured on this system, no "
                            "router's answer reaches a program without rights"));
    QVERIFY(system.rows.first().measuredNothing());

    // What a trace follows, and what it leaves alone.
    Way silentTcp = tcp;
    silentTcp.stop = Way::Stop::Silence;
    QVERIFY(traceable(silentTcp)); // its connection attempt got no answer
    // For a silent TCP way the cause decides. "timeout", inherited from ipsec500(), can be traced,
    // while "no_reply" cannot, though it still deserves a row.
    silentTcp.cause = QStringLiteral("no_reply");
    QVERIFY(!traceable(silentTcp) && wanted(silentTcp));
    Way noPacket = ipsec500();
    // Without a packet there is nothing to send with a rising hop limit, so the way is not even
    // mentioned.
    noPacket.tracePacket.clear();
    QVERIFY(!wanted(noPacket));
    Way refused = ipsec500();
    refused.stop = Way::Stop::Refused;
    QVERIFY(!wanted(refused));
    Way echo = ipsec500();
    echo.echo = true;
    QVERIFY(!wanted(echo));
}

void TestTrace::gateway_data()
{
    QTest::addColumn<QByteArray>("table");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("gateway");
    // As this machine's /proc/net/route and /proc/net/ipv6_route read.
    const QByteArray v4 =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t050200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth1\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n";
    // IPv6 addresses stand in plain network order here, and the prefix length is hex as well, so
    // 40 means 64 bits. The last entry is a default route on lo with the highest possible metric,
    // which must not be picked as a way out.
    const QByteArray v6 =
        "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
        "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
    // Both default routes match; metric 50 beats 100, so the gateway is 050200C0, or 192.0.2.5.
    QTest::newRow("default route, the lower metric") << v4 << "198.51.100.7"
                                                     << "192.0.2.5";
    QTest::newRow("on this PC's own link") << v4 << "192.0.2.9"
                                           << "";
    QTest::newRow("a longer prefix wins") << v4 << "10.20.30.40"
                                          << "10.0.0.1";
    QTest::newRow("IPv6 default, the unreachable route left out") << v6 << "2001:db8:2::7"
                                                                  << "fd00::1";
    QTest::newRow("IPv6 on-link") << v6 << "fd00::42"
                                  << "";
    QTest::newRow("no table") << QByteArray() << "198.51.100.7"
                              << "";
}

void TestTrace::gateway()
{
    QFETCH(QByteArray, table);
    QFETCH(QString, to);
    QFETCH(QString, gateway);
    const QHostAddress found = gatewayInRouteTable(table, QHostAddress(to));
    QCOMPARE(found.isNull() ? QString() : found.toString(), gateway);
}

void TestTrace::addresses()
{
    // The host may be a bare address, a name with its address in parentheses, or an IPv6 address
    // in brackets. A name alone yields a null address.
    const std::pair<QString, QString> cases[] = {
        {"198.51.100.7", "198.51.100.7"},
        {"gw.lab.test (198.51.100.7)", "198.51.100.7"},
        {"[2001:db8:2::7]", "2001:db8:2::7"},
        {"2001:db8:2::7", "2001:db8:2::7"},
        {"gw.lab.test", ""},
    };
    for (const auto &[host, address] : cases) {
        Way w;
        w.host = host;
        const QHostAddress a = addressOf(w);
        QCOMPARE(a.isNull() ? QString() : a.toString(), address);
    }
}

void TestTrace::loopback_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("reach");
    QTest::newRow("UDP, answered") << false << true << int(FlowTrace::Reach::Answer);
    QTest::newRow("UDP, nothing listens")
        << false << false << int(FlowTrace::Reach::PortUnreachable);
    QTest::newRow("TCP, connected") << true << true << int(FlowTrace::Reach::Answer);
    QTest::newRow("TCP, reset") << true << false << int(FlowTrace::Reach::Reset);
}

void TestTrace::loopback()
{
    QFETCH(bool, tcp);
    QFETCH(bool, listening);
    QFETCH(int, reach);
    QUdpSocket udp;
    QTcpServer server;
    const QHostAddress local(QHostAddress::LocalHost);
    quint16 port = 0;
    if (tcp) {
        // No port is given, so the system picks a free one. The cases where nothing listens open
        // the socket too, to learn a port that is free once it is closed again.
        QVERIFY(server.listen(local));
        port = server.serverPort();
    } else {
        QVERIFY(udp.bind(local));
        port = udp.localPort();
        connect(&udp, &QUdpSocket::readyRead, &udp, [&udp] {
            // Drains the queue fully, because readyRead is not emitted again for datagrams left
            // unread.
            while (udp.hasPendingDatagrams()) {
                const QNetworkDatagram d = udp.receiveDatagram();
                udp.writeDatagram(d.makeReply("PONG!\r\n"));
            }
        });
    }
    if (!listening) {
        server.close();
        udp.close();
    }
    // Declared before the tracer, which is given a pointer to it, so that it is destroyed after
    // the tracer.
    Pacer pacer;
    FlowTracer tracer(tcp ? HopSocket::Kind::Tcp : HopSocket::Kind::Udp, local, port,
                      QByteArrayLiteral("PING?\r\n"), &pacer);
    QSignalSpy done(&tracer, &FlowTracer::done);
    QVERIFY(tracer.start());
    // QSignalSpy::wait() counts only signals emitted while it runs, so done() has to come from the
    // event loop and not from within start().
    QVERIFY(done.wait(2000));
    const FlowTrace &t = tracer.result();
    QCOMPARE(int(t.reach), reach);
    QCOMPARE(t.reachedTtl, 1);
    // Holds for all four rows: a refusal or a reset names the target as the last hop just as an
    // answer does.
    QCOMPARE(t.lastHop(), local);
    QVERIFY(t.problem.isEmpty());
}

void TestTrace::abortEndsItAtOnce()
{
    // Two silent ports: the way's and the echo's flows go on hop after hop
    // until the abort, which ends them at once with its cause.
    QUdpSocket silentWay, silentEcho;
    QVERIFY(silentWay.bind(QHostAddress::LocalHost));
    // Bound to the same port number on the address context.host names. A closed port there would
    // be answered with port unreachable and could end a flow before the abort. The bind fails if
    // that port is already taken on 127.0.0.2.
    QVERIFY(silentEcho.bind(QHostAddress(QStringLiteral("127.0.0.2")), silentWay.localPort()));
    Context context;
    context.host = QHostAddress(QStringLiteral("127.0.0.2"));
    Way w = ipsec500();
    w.host = QStringLiteral("127.0.0.1");
    w.port = silentWay.localPort();
    w.tracePacket = QByteArrayLiteral("an IKE_SA_INIT");
    TraceProbe probe(context, {w});
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    // Runs the event loop, so packets really go out before the abort; the check after it makes
    // sure there is still something to abort.
    QTest::qWait(400);
    QVERIFY(!probe.isFinished());
    QElapsedTimer clock;
    clock.start();
    probe.abort(QStringLiteral("cancelled"));
    // No event loop runs between abort() and these checks, so the probe must finish and fill its
    // rows within the call itself.
    QVERIFY(clock.elapsed() < 100);
    QVERIFY(probe.isFinished());
    QCOMPARE(probe.rows().size(), 1);
    QCOMPARE(probe.rows().first().cause, QStringLiteral("cancelled"));
    QVERIFY(probe.rows().first().measuredNothing());
    // Gives a queued or delayed signal time to arrive, without which the count of zero would prove
    // little.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0); // abort() emits nothing more
    // Nobody reads this socket, so what the way's flow sent is still queued. It shows that the
    // silence came from a port that was really probed.
    QVERIFY(silentWay.hasPendingDatagrams());
}

QTEST_GUILESS_MAIN(TestTrace)
#include "tst_trace.moc"
