// The deep check over IPv6 and this PC's way to IPv4: what each outcome
// renders to (IPv6 blocked beside IPv4 that passes, an IPv6-only network with
// or without a translator), the probe against the real responder and a
// closed port on ::1, and the host6 setting that never takes a link-local
// address.

#include <cerrno>

#include <QFile>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include "deep/ip/echo.h"
#include "deep/engine.h"
#include "components/socketerror.h"
#include "deep/ip/ipv6.h"
#include "deep/udpsocket.h"
#include "support/responderprocess.h"

using namespace Deep;
using namespace Deep::Ip;

namespace {

// Both protocols share this one port: the responder gets it for --udp and --tcp, and the probe
// gets it as settings.echoPort. It is fixed, so it must be free on ::1 when the test runs.
constexpr quint16 kResponderPort = 47161;

// Builds the dual-stack starting point that most table rows then adjust. An empty optional stands
// for a protocol that was never measured, which differs from false, a measured failure.
Ipv6Verdict measured(std::optional<bool> udp, std::optional<bool> tcp)
{
    Ipv6Verdict v;
    v.ipv4Route = true;
    v.ipv4Target = QStringLiteral("vpn.example.test (198.51.100.2)");
    v.address = QStringLiteral("2001:db8::2");
    v.target = QStringLiteral("vpn.example.test (2001:db8::2)");
    v.port = 1194;
    v.udp = udp;
    v.tcp = tcp;
    // Comparing the optional with false holds only when it contains false, so an unmeasured
    // protocol gets no cause. Writing !udp would test for emptiness instead and mix up the two
    // cases.
    if (udp == false)
        v.udpCause = {ProbeCause::Timeout, QStringLiteral("silence")};
    if (tcp == false)
        v.tcpCause = {ProbeCause::Timeout, QStringLiteral("silence")};
    v.sizesKnown = true;
    // With UDP passing, sizes up to 1400 count as answered and 1452 does not, which gives
    // largest_udp_bytes 1400 in the first table row. With UDP false or empty each size is false,
    // and the finding becomes null.
    for (int bytes : Ipv6Probe::kSizes)
        v.sizes.append({bytes, udp == true && bytes <= 1400});
    return v;
}

// Keyed by row id, and QMap iterates in key order, so the comparison in renderings() does not
// depend on the order in which render() adds its rows. Two rows with the same id would collapse
// into the later one.
QMap<QString, int> statesOf(const Rendering &r)
{
    QMap<QString, int> states;
    for (const Row &row : r.rows)
        states[row.id] = row.state;
    return states;
}

} // namespace

// Lets QVariant hold a verdict, which addColumn and QFETCH need. It has to stand at global scope
// and before the first use as a column type.
Q_DECLARE_METATYPE(Deep::Ip::Ipv6Verdict)

class TestIpv6Probe : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs these slots in the order declared. A slot ending in _data is not a test itself:
    // it fills the table for the slot of the same name, which then runs once for each row.
    void renderings_data();
    void renderings();
    void againstTheResponder();
    void closedPortOverIpv6();
    void noIpv6AddressSendsNothing();
    void host6Setting_data();
    void host6Setting();
    void reachThroughTranslator();
    void linkLocalNeverATarget();
    void sizesThroughTranslator();
};

// Verdicts are filled in by hand, so the wording is checked without any network. Several are
// copies of an earlier one (hole of ptb, stranded of translated), so a change to one carries over
// to those built from it.
void TestIpv6Probe::renderings_data()
{
    QTest::addColumn<Ipv6Verdict>("verdict");
    QTest::addColumn<QString>("rows");       // id=state, sorted by id
    QTest::addColumn<QString>("ipv6");       // the finding as compact JSON, or "null"
    QTest::addColumn<QString>("nat64");      // its prefix, or empty for null
    QTest::addColumn<QString>("summaryHas"); // empty: no summary at all

    QTest::newRow("dual stack, both pass")
        << measured(true, true) << "ipv6_tcp=1 ipv6_udp=1 ipv6_udp_sizes=1"
        << R"({"address":"2001:db8::2","largest_udp_bytes":1400,"tcp":true,"udp":true})"
        << ""
        << "";

    Ipv6Verdict blocked = measured(false, false);
    blocked.ipv4Udp = true;
    // IPv4 passes on UDP alone here, and that is enough for the summary to speak of falling back.
    blocked.ipv4Tcp = false;
    QTest::newRow("IPv6 blocked, IPv4 UDP passes")
        << blocked << "ipv6_tcp=0 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":false,"udp":false})"
        << ""
        << "may stall before it falls back to IPv4";

    Ipv6Verdict blockedAlone = measured(false, true);
    // The expected text ends in a full stop right after the cause, which pins that the sentence
    // stops there and gives no advice to switch to IPv4.
    blockedAlone.ipv4Udp = false;
    QTest::newRow("IPv6 UDP blocked, IPv4 UDP blocked too: no word of falling back")
        << blockedAlone << "ipv6_tcp=1 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":true,"udp":false})"
        << ""
        << "did not pass (UDP got no answer).";

    // A packet filter on this PC refused the send: not said as silence on the way.
    Ipv6Verdict refused = measured(false, true);
    refused.ipv4Udp = true;
    // Replaces the timeout that measured() set. The errno goes through fromErrno, the local path,
    // and so reads "not sent from this PC"; the next case uses fromNetworkErrno and reads "refused
    // by the network". The closing advice in the summary changes with it.
    refused.udpCause = ProbeCause::fromSocketError(ProbeCause::Stage::DatagramReply,
                                                   SocketError::fromErrno(EPERM), 4000);
    QTest::newRow("IPv6 UDP refused by this PC while IPv4 UDP passes")
        << refused << "ipv6_tcp=1 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":true,"udp":false})"
        << ""
        << "(UDP: not sent from this PC) while IPv4 gets through: a VPN client that "
           "tries the server's IPv6 address first may stall before it falls back to IPv4. Set "
           "the VPN client to use IPv4, or let IPv6 out on this PC (see the details).";

    // EACCES from the network (an ICMPv6 "administratively prohibited") is
    // the network refusing, not this PC.
    Ipv6Verdict prohibited = measured(false, false);
    prohibited.ipv4Udp = true;
    // One cause is given to both protocols, so the expected summary repeats the same words for UDP
    // and TCP.
    prohibited.udpCause = prohibited.tcpCause = ProbeCause::fromSocketError(
        ProbeCause::Stage::StreamConnect, SocketError::fromNetworkErrno(EACCES), 2500);
    QTest::newRow("IPv6 refused by the network (prohibited) while IPv4 passes")
        << prohibited << "ipv6_tcp=0 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":false,"udp":false})"
        << ""
        << "is blocked (UDP: refused by the network (prohibited); TCP: refused by the network "
           "(prohibited)) while IPv4 gets through: a VPN client that tries the server's IPv6 "
           "address first may stall before it falls back to IPv4. Set the VPN client to use "
           "IPv4, or ask the network's provider to let IPv6 through.";

    // The sizes: a router that names the path's MTU against one that drops
    // large packets without a word.
    Ipv6Verdict ptb = measured(true, true);
    // The sizes are UDP data, and IPv6 and UDP headers add 40 + 8 bytes. With a path MTU of 1400,
    // 1280 bytes make a 1328-byte packet that fits, while 1400 bytes make 1448 and do not. The
    // failures agree with what the router said, so the row still passes.
    ptb.sizes = {{1232, true}, {1280, true}, {1400, false}, {1452, false}};
    ptb.pathMtu = 1400;
    ptb.pathMtuFromRouter = true;
    QTest::newRow("a router says packet too big: the path carries what fits")
        << ptb << "ipv6_tcp=1 ipv6_udp=1 ipv6_udp_sizes=1"
        << R"({"address":"2001:db8::2","largest_udp_bytes":1280,"tcp":true,"udp":true})"
        << ""
        << "";
    // The sizes stay exactly as in ptb and only the router's word is taken away. The finding is
    // therefore the same, 1280, while the sizes row turns from 1 to 0.
    Ipv6Verdict hole = ptb;
    hole.pathMtu.reset();
    hole.pathMtuFromRouter = false;
    QTest::newRow("large packets lost without a word: a black hole")
        << hole << "ipv6_tcp=1 ipv6_udp=1 ipv6_udp_sizes=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":1280,"tcp":true,"udp":true})"
        << ""
        << "";

    Ipv6Verdict noRoute = measured(false, false);
    // IPv4 UDP passes and both IPv6 protocols are false, which would otherwise call for the
    // stalling warning; this flag has to win over it.
    noRoute.noRoute = true;
    noRoute.ipv4Udp = true;
    QTest::newRow("no IPv6 route on this PC: no word of stalling")
        << noRoute << "ipv6_tcp=0 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":false,"udp":false})"
        << ""
        << "has no IPv6 route to vpn.example.test (2001:db8::2), so IPv6 was not tried.";

    // Empty optionals come out as null in the finding, where false would claim a measured failure.
    // The rows still carry state 0, but the summary stays empty.
    Ipv6Verdict cut = measured(std::nullopt, std::nullopt);
    cut.sizesKnown = false;
    cut.udpCause = cut.tcpCause = cutShort(ProbeCause::Timeout);
    QTest::newRow("cut short: nothing measured, nothing said")
        << cut << "ipv6_tcp=0 ipv6_udp=0"
        << R"({"address":"2001:db8::2","largest_udp_bytes":null,"tcp":null,"udp":null})"
        << ""
        << "";

    Ipv6Verdict none;
    // Set even in this bare verdict because renderings() dereferences ipv4Route for each row of
    // the table; a new row that leaves it empty would break that check.
    none.ipv4Route = true;
    QTest::newRow("no IPv6 address: no rows") << none << ""
                                              << "null"
                                              << ""
                                              << "";

    Ipv6Verdict translated = none;
    // No IPv4 route together with a known prefix is what yields nat64=1 and the summary about the
    // translator.
    translated.ipv4Route = false;
    translated.ipv4Target = QStringLiteral("vpn.example.test (198.51.100.2)");
    translated.nat64 = Nat64::wellKnown();
    QTest::newRow("IPv6-only with a translator")
        << translated << "nat64=1"
        << "null"
        << "64:ff9b::/96"
        << "reaches IPv4 servers through a NAT64 translator (prefix 64:ff9b::/96)";

    // The network names a second prefix: said, and the one the checks used named first.
    Ipv6Verdict twoPrefixes = translated;
    twoPrefixes.nat64Others = {Nat64::Prefix{Nat64::bytesOf(QHostAddress("2001:db8:46::")), 96}};
    QTest::newRow("IPv6-only with two translator prefixes")
        << twoPrefixes << "nat64=1"
        << "null"
        << "64:ff9b::/96"
        << "reaches IPv4 servers through a NAT64 translator (prefix 64:ff9b::/96; its DNS names "
           "2001:db8:46::/96 as well), and the checks of vpn.example.test (198.51.100.2) went "
           "that way";

    Ipv6Verdict stranded = translated;
    // Without a prefix the same network fails: nat64 goes to 0, the finding has no prefix, and the
    // summary says that the IPv4 target is out of reach.
    stranded.nat64.reset();
    stranded.nat64Problem = QStringLiteral("ipv4only.arpa has no IPv6 address here");
    QTest::newRow("IPv6-only without a translator") << stranded << "nat64=0"
                                                    << "null"
                                                    << ""
                                                    << "198.51.100.2) cannot be reached from here";
}

void TestIpv6Probe::renderings()
{
    QFETCH(Ipv6Verdict, verdict);
    QFETCH(QString, rows);
    QFETCH(QString, ipv6);
    QFETCH(QString, nat64);
    QFETCH(QString, summaryHas);
    const Rendering r = render(verdict);
    QStringList got;
    const auto states = statesOf(r);
    for (auto it = states.begin(); it != states.end(); ++it)
        got << QStringLiteral("%1=%2").arg(it.key()).arg(it.value());
    QCOMPARE(got.join(QLatin1Char(' ')), rows);
    const QJsonValue v6 = r.findings.value(QStringLiteral("ipv6"));
    // QJsonObject keeps its keys sorted, so the expected strings must list address,
    // largest_udp_bytes, tcp and udp in that order. A value that is not an object counts as
    // "null".
    QCOMPARE(v6.isObject()
                 ? QString::fromUtf8(QJsonDocument(v6.toObject()).toJson(QJsonDocument::Compact))
                 : QStringLiteral("null"),
             ipv6);
    // toObject() on a null value gives an empty object, and its absent prefix reads as an empty
    // string, so an empty column covers the case with no translator.
    QCOMPARE(r.findings.value(QStringLiteral("nat64")).toObject().value("prefix").toString(),
             nat64);
    QCOMPARE(r.findings.value(QStringLiteral("ipv4")), QJsonValue(*verdict.ipv4Route));
    const QString summary = r.summary.join(QLatin1Char('\n'));
    if (summaryHas.isEmpty())
        QVERIFY2(summary.isEmpty(), qPrintable(summary));
    else
        QVERIFY2(summary.contains(summaryHas), qPrintable(summary));
    for (const Row &row : r.rows) {
        if (row.id != QLatin1String("ipv6_udp_sizes"))
            continue;
        QCOMPARE(row.text.contains(QLatin1String("as a router said")), verdict.pathMtuFromRouter);
        // Checked both ways: hole, with state 0 and no path MTU, must have these words, and a
        // passing row such as ptb must not.
        QCOMPARE(row.text.contains(QLatin1String("lost without a word")),
                 row.state == 0 && !verdict.pathMtu);
    }
    // Stalling is said only where IPv6 was tried and IPv4 got through.
    QCOMPARE(summary.contains(QLatin1String("stall")), summaryHas.contains(QLatin1String("stall")));
    // Rows name the IPv4 target only where they speak of the network.
    for (const Row &row : r.rows) {
        if (row.id.startsWith(QLatin1String("ipv6")))
            QVERIFY2(row.text.contains(QLatin1String("2001:db8::2")), qPrintable(row.text));
    }
}

// Runs the probe end to end over loopback, with a real process answering on both protocols, and
// reads the result from the findings alone.
void TestIpv6Probe::againstTheResponder()
{
    ResponderProcess responder;
    const QString port = QString::number(kResponderPort);
    QVERIFY2(responder.start({"--bind", "::1", "--udp", port, "--tcp", port}),
             qPrintable(responder.log()));
    Context c;
    c.settings.echoPort = kResponderPort;
    c.hostName = QStringLiteral("localhost");
    c.host6 = QHostAddress(QStringLiteral("::1"));
    c.ipv4Route = true;
    Ipv6Probe probe(c);
    // The spy is attached before start(), so a finish signalled early would still be counted.
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, Engine::kBudgetMs);
    const QJsonObject f = probe.findings().value(QStringLiteral("ipv6")).toObject();
    QCOMPARE(f.value(QStringLiteral("address")).toString(), QStringLiteral("::1"));
    QCOMPARE(f.value(QStringLiteral("udp")), QJsonValue(true));
    QCOMPARE(f.value(QStringLiteral("tcp")), QJsonValue(true));
    // Loopback carries every size.
    QCOMPARE(f.value(QStringLiteral("largest_udp_bytes")), QJsonValue(1452));
    // IPv6 works on both protocols, so there is nothing to tell the user.
    QVERIFY(probe.summary().isEmpty());
}

void TestIpv6Probe::closedPortOverIpv6()
{
    // A port nobody listens on, on both protocols.
    QUdpSocket hold;
    // Port 0 lets the system pick a free UDP port. The number is read before close(), which resets
    // it, and closing leaves the port without a listener. Only UDP is held this way; for TCP the
    // test relies on nobody listening on the same number.
    QVERIFY(hold.bind(QHostAddress(QStringLiteral("::1")), 0));
    const quint16 port = hold.localPort();
    hold.close();
    Context c;
    c.settings.echoPort = port;
    c.host6 = QHostAddress(QStringLiteral("::1"));
    c.ipv4Route = true;
    // A passed UDP echo handed in as an earlier result supplies the IPv4 side of the comparison,
    // on which the "while IPv4 gets through" check at the end rests.
    c.echoes = {EchoOutcome{QStringLiteral("udp"), 1194, true}};
    Ipv6Probe probe(c);
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    // Refusals are certain: no waiting out the tries.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 1500);
    QMap<QString, QString> causes;
    for (const Row &row : probe.rows())
        causes[row.id] = row.cause;
    // The same closed port is named differently by protocol: PortClosed for UDP and Refused for
    // TCP.
    QCOMPARE(causes.value(QStringLiteral("ipv6_udp")), ProbeCause::PortClosed);
    QCOMPARE(causes.value(QStringLiteral("ipv6_tcp")), ProbeCause::Refused);
    // With no UDP echo answered there is nothing to measure sizes with, so that row must be absent
    // rather than failed.
    QVERIFY(!causes.contains(QStringLiteral("ipv6_udp_sizes")));
    QVERIFY(probe.summary().join(' ').contains(QLatin1String("while IPv4 gets through")));
}

// host6 is left unset, so the probe has no target; it must still finish and report the IPv4 route
// it was given.
void TestIpv6Probe::noIpv6AddressSendsNothing()
{
    Context c;
    c.ipv4Route = true;
    Ipv6Probe probe(c);
    QSignalSpy finished(&probe, &Probe::finished);
    probe.start();
    // wait() succeeds only for a signal emitted while it runs, so the probe has to finish from the
    // event loop and not inside start().
    QVERIFY(finished.wait(100));
    QVERIFY(probe.rows().isEmpty());
    // An absent key would give an undefined value, for which isNull() is false, so the key must be
    // present and hold null.
    QVERIFY(probe.findings().value(QStringLiteral("ipv6")).isNull());
    QCOMPARE(probe.findings().value(QStringLiteral("ipv4")), QJsonValue(true));
}

void TestIpv6Probe::host6Setting_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("host6"); // empty: refused
    QTest::newRow("global") << "2001:db8::2"
                            << "2001:db8::2";
    // The stored address loses its brackets and scope id and comes out in lower case.
    QTest::newRow("brackets and a scope id") << "[2001:DB8::2%eth0]"
                                             << "2001:db8::2";
    // A name is accepted as well as an address; only the surrounding spaces are trimmed.
    QTest::newRow("a name") << " vpn6.example.test "
                            << "vpn6.example.test";
    // The scope id does not rescue a link-local address: the value is refused, not stored without
    // its scope.
    QTest::newRow("link-local") << "fe80::1%lo"
                                << "";
    QTest::newRow("an IPv4 address") << "198.51.100.2"
                                     << "";
}

void TestIpv6Probe::host6Setting()
{
    QFETCH(QString, value);
    QFETCH(QString, host6);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("vpncheckup.INI"));
    {
        // The inner block closes the file before Settings::read opens it; otherwise the text might
        // still sit in the write buffer.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[DEEPCHECK]\nhost6=" + value.toUtf8() + "\n");
    }
    const Settings s = Settings::read(file);
    QCOMPARE(s.host6, host6);
    // A refused value must leave a recorded problem as well as an empty host6, and an accepted one
    // must leave none.
    QCOMPARE(s.hasProblem(QStringLiteral("host6")), host6.isEmpty());
}

void TestIpv6Probe::reachThroughTranslator()
{
    Context c;
    const QHostAddress v4(QStringLiteral("198.51.100.2"));
    const QHostAddress v6(QStringLiteral("2001:db8::2"));
    // Before a prefix is set, an IPv4 address comes back unchanged.
    QCOMPARE(c.reach(v4), v4);
    c.nat64 = Nat64::wellKnown();
    QCOMPARE(c.reach(v4), QHostAddress(QStringLiteral("64:ff9b::c633:6402")));
    QVERIFY(c.translated(v4));
    // IPv6 goes as it is; nothing is made of no address.
    QCOMPARE(c.reach(v6), v6);
    QVERIFY(!c.translated(v6));
    QVERIFY(c.reach(QHostAddress()).isNull());
}

void TestIpv6Probe::linkLocalNeverATarget()
{
    // Whatever a lookup or a setting handed over: the socket refuses it
    // before anything is sent.
    for (const char *address : {"fe80::1", "fe80::1%lo"}) {
        UdpSocket socket;
        int error = 0;
        QVERIFY(!socket.open(QHostAddress(QString::fromLatin1(address)), 9,
                             UdpSocket::Fragments::SystemDefault, &error));
        // Checking the exact error tells this refusal apart from an open that failed for some
        // other reason, such as a missing route.
        QCOMPARE(error, int(SocketError::InvalidArgument));
        QVERIFY(!socket.isOpen());
    }
}

void TestIpv6Probe::sizesThroughTranslator()
{
    // The largest size is refused on this PC's own 1500-byte link: through a
    // translator, 1472 bytes of data make a 1520-byte IPv6 packet.
    SizeVerdict v;
    v.target = QStringLiteral("198.51.100.2");
    v.port = 1194;
    // Sizes below 1472 are answered and the rest are too large for the link. The fragmented entry
    // added afterwards is answered as well.
    for (int bytes : SizeProbe::kSizes)
        v.sizes.append(
            {bytes, false,
             bytes < 1472 ? SizeVerdict::State::Answered : SizeVerdict::State::TooLarge});
    v.sizes.append({SizeProbe::kFragmented, true, SizeVerdict::State::Answered});
    // The same measurements are rendered twice and only the packet size in the words may differ:
    // 1472 + 8 + 20 = 1500 bytes over IPv4, 1472 + 8 + 40 = 1520 once the packet is IPv6.
    for (bool translated : {false, true}) {
        v.translated = translated;
        const Rendering r = render(v);
        const QString summary = r.summary.join(QLatin1Char('\n'));
        QCOMPARE(summary.contains(QLatin1String("1520 bytes")), translated);
        QCOMPARE(summary.contains(QLatin1String("1500 bytes")), !translated);
        QCOMPARE(summary.contains(QLatin1String("NAT64")), translated);
        // The finding itself is what was measured either way.
        QCOMPARE(r.findings.value(QStringLiteral("largest_udp_bytes")), QJsonValue(1400));
    }
}

// The guiless main creates a QCoreApplication, so the event loop works without a display. The moc
// include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestIpv6Probe)
#include "tst_ipv6.moc"
