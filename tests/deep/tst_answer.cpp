// The headline answer as a table of situations: each row gives the ways a
// run judged and the path's conditions, and the words the answer must and
// must not say. The one place that decides what a customer reads first; the
// labs check that real servers produce these inputs.

#include <QTest>

#include "deep/answer.h"
#include "deep/probe.h"

using Deep::Answer;
using Deep::AnswerInput;
using Deep::EchoOutcome;
using Deep::Way;
using E = Deep::Way::Evidence;
using S = Deep::Way::Stop;
using P = Deep::Way::Protocol;

// Feeds hand-built inputs to Deep::answerFor and its neighbours and checks the state, the words
// and the per-way outcomes that come back. The helpers build an input in layers: echoes() makes
// port results from a string, checkup() turns them into ways and verdicts, way() and traced()
// describe a deep result, and withDeep() merges the two. Rows then set path conditions on top, so
// a row must build its ways before it changes them. Each data function fills a table whose columns
// the test of the same name fetches by name and type. AnswerInput, like the other types used as
// columns, must be known to Qt's meta-type system.
Q_DECLARE_METATYPE(AnswerInput)
Q_DECLARE_METATYPE(Answer::State)

namespace {

const QString kCheckup = QStringLiteral("198.51.100.7");
// Differs from kCheckup on purpose: ways merge by server and port, so a deep result here stays
// apart from an echo to the check-up server on the same port.
const QString kGateway = QStringLiteral("192.0.2.10");
// Holds the same seven keys that echoes() builds from its own table. A port added in one place has
// to be added in the other, or the "every echo passes" rows stop meaning that.
const QString kAll = QStringLiteral("udp:80 udp:1194 udp:500 udp:4500 tcp:80 tcp:443 tcp:1194");

// The check-up's echoes from "udp:80 udp:1194 tcp:443" (the ports that
// passed; every other port of the check-up got no answer).
QList<EchoOutcome> echoes(const QString &passed, const QString &address)
{
    // The order of this table matters, since echoesAndDeepWaysMerge reads the first way as UDP 80
    // and the second as UDP 1194. The first entry spells out std::pair to fix the element type;
    // the bare braces after it are converted to that type.
    QList<EchoOutcome> list;
    for (auto [proto, port] : {std::pair{"udp", 80},
                               {"udp", 1194},
                               {"udp", 500},
                               {"udp", 4500},
                               {"tcp", 80},
                               {"tcp", 443},
                               {"tcp", 1194}}) {
        // The key is compared with whole words of the list, so "tcp:80" is not found inside a
        // longer port number. An empty list matches no key, which is how checkup(QString()) makes
        // a run where nothing answered.
        const QString key = QStringLiteral("%1:%2").arg(QLatin1String(proto)).arg(port);
        const bool ok = passed.split(' ').contains(key);
        // A port that did not pass carries the cause "timeout", so a failed echo in these tests
        // always means silence and not a refusal.
        list.append({QString::fromLatin1(proto), port, ok, address,
                     ok ? QString() : QStringLiteral("timeout")});
    }
    return list;
}

// A run of the check-up alone, its verdicts drawn from its echoes as the
// check-up draws them.
AnswerInput checkup(const QString &passed, const QString &address = kCheckup)
{
    AnswerInput in;
    in.serviceName = QStringLiteral("Acme VPN");
    in.serverName = QStringLiteral("checkup.example.net");
    in.ways = Deep::echoWays(echoes(passed, address));
    auto has = [&](const char *key) { return passed.split(' ').contains(QLatin1String(key)); };
    // Any one TCP port is enough for the service, and it also counts for OpenVPN. IPSec needs both
    // of its UDP ports. With "tcp:443", OpenVPN and the service pass and IPSec fails; with
    // "udp:500 udp:4500" it is the reverse.
    const bool tcp = has("tcp:80") || has("tcp:443") || has("tcp:1194");
    in.openvpn.passed = has("udp:80") || has("udp:1194") || tcp;
    in.ipsec.passed = has("udp:500") && has("udp:4500");
    in.service.passed = tcp;
    return in;
}

// One way the deep check judged, at the VPN's own gateway.
Way way(P protocol, const char *proto, int port, E evidence, S stop, const char *cause = "",
        bool proven = false)
{
    Way w;
    w.protocol = protocol;
    w.proto = QString::fromLatin1(proto);
    w.port = quint16(port);
    w.host = kGateway;
    w.evidence = evidence;
    w.stop = stop;
    w.cause = QString::fromLatin1(cause);
    w.networkProven = proven;
    // Built last because wayName and outcomeKey read the fields set above. Setting a field after
    // this point does not change the text.
    w.text = QStringLiteral("%1 on %2: %3")
                 .arg(Deep::wayName(w), Deep::evidenceKey(evidence), Deep::outcomeKey(w));
    return w;
}

// A way the path trace found stopped at a place ("this_network", ...).
Way traced(Way w, const char *stoppedAt, bool proven)
{
    // Works on a copy and replaces the networkProven that way() set, so the proof here is the
    // trace's own. The text keeps the form way() gave it.
    w.stoppedAt = QString::fromLatin1(stoppedAt);
    w.networkProven = proven;
    return w;
}

// The check-up's echoes with the deep check's ways laid over them.
AnswerInput withDeep(AnswerInput in, const QList<Way> &deep)
{
    // Only the ways are merged. The verdicts stay as the echoes drew them, so a verdict can say
    // passed while a deep way says silence; doubtsOnVerdicts is built on that gap.
    in.ways = Deep::mergeWays(in.ways, deep);
    return in;
}

// Filled during static initialisation through way(), which reads kGateway, so it must stay below
// that constant. IPSec is listed twice because it needs both ports. The first entry must stay
// OpenVPN over UDP 1194, since a row below picks it by index.
const QList<Way> kHandshakes = {
    way(P::OpenVpn, "udp", 1194, E::Handshake, S::None),
    way(P::OpenVpn, "tcp", 443, E::Handshake, S::None),
    way(P::Ipsec, "udp", 500, E::Handshake, S::None),
    way(P::Ipsec, "udp", 4500, E::Handshake, S::None),
};

} // namespace

// Qt Test finds these slots through the meta-object and runs them in the order declared here. A
// slot ending in _data is not a test itself: it supplies the rows for the slot whose name it
// extends.
class TstAnswer : public QObject
{
    Q_OBJECT
private slots:
    void situations_data();
    void situations();
    void doubtsOnVerdicts();
    void nextStepPerWay_data();
    void nextStepPerWay();
    void pathChangesTheWays();
    void echoesAndDeepWaysMerge();
    void clockInWords_data();
    void clockInWords();
};

void TstAnswer::situations_data()
{
    // Every row streams its four values in this order, and situations() fetches them by these
    // names and types. A row with nothing to demand or forbid still needs its empty list.
    QTest::addColumn<AnswerInput>("input");
    QTest::addColumn<Answer::State>("state");
    QTest::addColumn<QStringList>("says");  // each must be in the text
    QTest::addColumn<QStringList>("never"); // none may be
    using L = QStringList;
    const auto Pass = Answer::State::Pass, Warn = Answer::State::Warn, Fail = Answer::State::Fail;

    // Clean runs.
    QTest::newRow("every echo passes, no handshake tried")
        << checkup(kAll) << Pass
        << L{"The ports the VPN uses are open here: OpenVPN on UDP 80 and 1194 and on TCP 80, 443 "
             "and 1194, and IPSec. The VPN's own handshake was not tried."}
        << L{"will work", "works here"};
    QTest::newRow("the handshakes agree")
        << withDeep(checkup(kAll), kHandshakes) << Pass
        << L{"The VPN will work here: OpenVPN over UDP 1194, OpenVPN over TCP 443 and IPSec get "
             "through"}
        << L{"not tried there"};
    // The echoes have no WireGuard port, so this way is added beside them. Data through the tunnel
    // earns "will work" for WireGuard, while the other protocols, known from echoes alone, may
    // only be called open.
    QTest::newRow("WireGuard data through the tunnel")
        << withDeep(checkup(kAll), {way(P::WireGuard, "udp", 51820, E::Data, S::None)}) << Pass
        << L{"The VPN will work here: WireGuard gets through",
             "The ports of OpenVPN on UDP 80 and 1194 and on TCP 80, 443 and 1194, and IPSec are "
             "open too"}
        << L{};

    // Echoes only.
    QTest::newRow("only TCP 443 open")
        << checkup(QStringLiteral("tcp:443")) << Warn
        << L{"use OpenVPN over TCP 443",
             "no answer on UDP 80, 500, 1194 and 4500 and on TCP 80 and 1194"}
        << L{"blocked", "will work"};
    // Both ports pass, and TCP 443 must be the one advised although TCP 80 comes first in the
    // list.
    QTest::newRow("TCP 443 before TCP 80") << checkup(QStringLiteral("tcp:80 tcp:443")) << Warn
                                           << L{"use OpenVPN over TCP 443"} << L{};
    QTest::newRow("IPSec only") << checkup(QStringLiteral("udp:500 udp:4500")) << Warn
                                << L{"use IPSec"} << L{"blocked"};
    QTest::newRow("nothing answers")
        << checkup(QString()) << Fail
        << L{"Nothing Acme VPN offers gets through", "answered none of its echoes", "Next: "}
        << L{"blocked"};

    // The review's faults: each a situation the headline once got wrong.
    QTest::newRow("certificate not the provider's")
        << withDeep(checkup(kAll), {way(P::OpenVpn, "udp", 1194, E::Handshake, S::ServerRefused,
                                        "certificate_mismatch"),
                                    way(P::OpenVpn, "tcp", 443, E::Handshake, S::ServerRefused,
                                        "certificate_mismatch")})
        << Warn << L{"not the provider's", "OpenVPN over UDP 1194 and OpenVPN over TCP 443"}
        << L{"will work", "use OpenVPN"};
    // The sole echo that passed is for the port this PC then refused to send on, so nothing usable
    // is left and the state is Fail. The words must point at the PC and not at the network.
    QTest::newRow("this PC refuses OpenVPN's TLS packets")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {way(P::OpenVpn, "udp", 1194, E::Answered, S::LocalRefused, "error")})
        << Fail << L{"refused to send OpenVPN over UDP 1194", "firewall", "no answer on UDP 500"}
        << L{"works", "will work", "blocked"};
    // A relay that passes the reset and drops the rest, or a server at its
    // limit of new sessions (connect-freq): the same on the wire.
    QTest::newRow("TLS cut after the server's first packet")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {way(P::OpenVpn, "udp", 1194, E::Answered, S::Cut, "tls_cut")})
        << Fail << L{"then nothing came back, which is not confirmed", "its own limit"}
        << L{"works", "will work", "blocked", "let OpenVPN over UDP 1194 through"};
    // The same way as in the row above except that proven is true. That flag alone moves the words
    // from "not confirmed" to "cut off on the way" and brings in the request to let it through.
    QTest::newRow("an exchange cut where the proof holds")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {way(P::OpenVpn, "udp", 1194, E::Answered, S::Cut, "tls_cut", true)})
        << Fail << L{"cut off on the way", "let OpenVPN over UDP 1194 through"}
        << L{"works", "will work"};
    // The evidence is the same as for a cut exchange, but the stop is ServerRefused, so the words
    // must name the server's limit and not suggest a filter.
    QTest::newRow("the server's own limit of new sessions")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {way(P::OpenVpn, "udp", 1194, E::Answered, S::ServerRefused, "server_busy")})
        << Fail << L{"busy or at its limit of new sessions"} << L{"blocked", "filter"};
    QTest::newRow("OpenVPN host silent, the echo went to the check-up server")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout")})
        << Fail << L{"got no answer", "not confirmed", "the server down"} << L{"blocked"};
    // Handshake evidence does not make a way work when its stop is Cut. Judging by evidence alone
    // would wrongly report that WireGuard gets through.
    QTest::newRow("WireGuard handshake passes, data does not")
        << withDeep(checkup(QString()),
                    {way(P::WireGuard, "udp", 51820, E::Handshake, S::Cut, "timeout")})
        << Fail << L{"the handshake passed, but the tunnel carried nothing back"}
        << L{"gets through", "will work"};
    QTest::newRow("WireGuard silent: a wrong key looks the same")
        << withDeep(checkup(QString()),
                    {way(P::WireGuard, "udp", 51820, E::None, S::Silence, "timeout")})
        << Fail << L{"WireGuard got no answer", "a wrong key"} << L{"blocked"};
    QTest::newRow("WireGuard answered, its answer does not open (another preshared key)")
        << withDeep(checkup(QString()),
                    {way(P::WireGuard, "udp", 51820, E::Answered, S::ServerRefused, "bad_answer")})
        << Fail << L{"does not open with the profile's keys", "current profile"}
        << L{"blocked", "refused on the way"};
    // NotMeasured is neither a pass nor a block: the answer says WireGuard could not be tried and
    // still advises the TCP 443 way that the echo found open.
    QTest::newRow("WireGuard never sent: its name did not resolve")
        << withDeep(checkup(QStringLiteral("tcp:443")),
                    {way(P::WireGuard, "udp", 51820, E::NotMeasured, S::NotMeasured, "lookup")})
        << Warn << L{"use OpenVPN over TCP 443", "WireGuard could not be tried"}
        << L{"WireGuard is blocked", "blocked"};
    // All verdicts passed, yet one unfinished handshake is enough to lower the state from Pass to
    // Warn.
    QTest::newRow("the deep check's time ran out on a handshake, the echoes passed")
        << withDeep(checkup(kAll),
                    {way(P::OpenVpn, "udp", 1194, E::NotMeasured, S::NotMeasured, "timeout")})
        << Warn << L{"open here", "OpenVPN over UDP 1194 did not finish"} << L{"will work"};
    {
        AnswerInput in = withDeep(checkup(kAll), kHandshakes);
        // 1172 bytes of UDP payload plus 8 for the UDP header and 20 for IPv4 make the 1200 in the
        // row's name. The limit applies to the UDP ways although their handshakes passed, which
        // leaves OpenVPN over TCP 443 to advise.
        in.path.udpLimitBytes = 1172;
        QTest::newRow("packets above 1200 bytes dropped")
            << in << Warn
            << L{"use OpenVPN over TCP 443 now", "larger packets than this network lets through",
                 "OpenVPN over UDP 1194 and IPSec need"}
            << L{"use IPSec", "use OpenVPN over UDP"};
    }
    {
        AnswerInput in = withDeep(checkup(kAll), kHandshakes);
        // The handshakes passed, so the VPN is said to work, but the advice moves to UDP 1194,
        // which TLS inspection on TCP 443 does not touch. "once this is done" is forbidden because
        // the customer need not wait for a repair.
        in.path.tlsIntercepted = true;
        QTest::newRow("TLS interception on TCP 443")
            << in << Warn
            << L{"The VPN works here with OpenVPN over UDP 1194, OpenVPN over TCP 443 and IPSec",
                 "use OpenVPN over UDP 1194 now", "TLS inspecting firewall"}
            << L{"once this is done"};
    }
    {
        AnswerInput in = withDeep(checkup(kAll), kHandshakes);
        // A positive offset means this PC is behind. Two hours are 7,200,000 ms, which reads "2 h
        // slow".
        in.path.clockOffsetMs = 2 * 3600 * 1000.0;
        QTest::newRow("clock two hours slow while three ways work")
            << in << Warn << L{"use OpenVPN over UDP 1194 now", "This PC's clock is 2 h slow"}
            << L{"once this is done"};
    }
    {
        AnswerInput in = checkup(kAll);
        // 240,000 ms is under the 300,000 ms that clockProblem tolerates, so the state stays Pass
        // and the clock is not mentioned.
        in.path.clockOffsetMs = 4 * 60 * 1000.0;
        QTest::newRow("clock four minutes off") << in << Pass << L{"open here"} << L{"clock"};
    }
    {
        AnswerInput in = checkup(QString());
        in.path.clockOffsetMs = -7217000.0;
        QTest::newRow("clock fast, nothing open")
            << in << Fail << L{"This PC's clock is 2 h fast"} << L{};
    }
    {
        AnswerInput in = checkup(QStringLiteral("tcp:80"));
        // The TCP 80 echo passed and the verdicts say so, but with a portal that answer counts as
        // the sign-in page's. No way is left, hence Fail and not advice to use TCP 80.
        in.path.portal = true;
        QTest::newRow("a sign-in page answers TCP 80")
            << in << Fail << L{"sign in first", "reaches a sign-in page", "Next: sign in"}
            << L{"use OpenVPN over TCP 80", "open here"};
    }
    {
        AnswerInput in = checkup(kAll);
        // Every way is open here, so the Warn comes from the loss alone. The forbidden "Only some"
        // keeps the answer from blaming the ports.
        in.path.lossPercent = 25;
        QTest::newRow("heavy loss")
            << in << Warn << L{"open here", "lost 25% of the test packets"} << L{"Only some"};
    }
    {
        AnswerInput in = withDeep(checkup(kAll), {});
        in.cancelled = true;
        QTest::newRow("cancelled during the deep check")
            << in << Warn << L{"not finished", "Run it again"} << L{"will work", "open here"};
    }
    {
        // The cancelled flag is not set in this row: the two untested verdicts are what make the
        // run unfinished. The handshake that did pass is still reported, worded as "so far".
        AnswerInput in = withDeep(checkup(kAll), {kHandshakes[0]});
        in.ipsec.tested = in.service.tested = false;
        QTest::newRow("cancelled after a handshake passed")
            << in << Warn << L{"not finished", "so far OpenVPN over UDP 1194 got through"}
            << L{"will work"};
    }
    {
        // Every echo passes, but against this PC's own address, so the passes say nothing about
        // the network. The row after this one keeps the failed lookup and changes the address, and
        // there the echoes count.
        AnswerInput in = checkup(kAll, QStringLiteral("127.0.0.1"));
        in.path.lookupFailed = true;
        QTest::newRow("lookup failed, the fallback is this PC")
            << in << Fail
            << L{"could not be checked", "Name lookups fail on this network",
                 "checkup.example.net did not resolve"}
            << L{"Nothing Acme VPN offers", "open here"};
    }
    {
        AnswerInput in = checkup(kAll);
        in.path.lookupFailed = true;
        QTest::newRow("lookup failed, a real fallback address answered")
            << in << Warn << L{"open here", "Name lookups fail"} << L{"could not be checked"};
    }
    QTest::newRow("IKE silent where the echo passed")
        << withDeep(checkup(kAll), {way(P::Ipsec, "udp", 500, E::Handshake, S::None),
                                    way(P::Ipsec, "udp", 4500, E::None, S::Silence, "timeout")})
        << Warn << L{"IPSec got no answer", "not confirmed"} << L{"blocked"};
    // Differs from the row above in the proven flag on UDP 4500. With it the answer may say
    // "blocked" and give the reason; without it silence must stay "not confirmed".
    QTest::newRow("IKE stopped on one port, its other port answered")
        << withDeep(checkup(kAll),
                    {way(P::Ipsec, "udp", 500, E::Handshake, S::None),
                     way(P::Ipsec, "udp", 4500, E::None, S::Silence, "timeout", true)})
        << Warn << L{"IPSec is blocked by this network", "the same server answered elsewhere"}
        << L{};
    // The path trace located the stop: its words, never the other proof's.
    QTest::newRow("the path trace: dropped on this network")
        << withDeep(checkup(QStringLiteral("udp:500 udp:4500")),
                    {traced(way(P::Ipsec, "udp", 500, E::None, S::Silence, "timeout"),
                            "this_network", true),
                     traced(way(P::Ipsec, "udp", 4500, E::None, S::Silence, "timeout"),
                            "this_network", true)})
        << Fail
        << L{"IPSec is dropped on this network",
             "Next: your own router or this network drops IPSec"}
        << L{"the same server answered elsewhere", "not confirmed"};
    QTest::newRow("the path trace: dropped past this network")
        << withDeep(checkup(QStringLiteral("udp:1194")),
                    {traced(way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout"),
                            "on_the_way", true)})
        << Fail
        << L{"OpenVPN over UDP 1194 is dropped on the way, past this network",
             "Next: something past this network"}
        << L{"your own router"};
    // The trace reached the server, so proven is false and the path must not be blamed. The next
    // step turns to the provider instead of to the router or another network.
    QTest::newRow("the path trace: every router passes it, the server is silent")
        << withDeep(
               checkup(QStringLiteral("udp:500 udp:4500")),
               {traced(way(P::Ipsec, "udp", 500, E::None, S::Silence, "timeout"), "server", false),
                traced(way(P::Ipsec, "udp", 4500, E::None, S::Silence, "timeout"), "server",
                       false)})
        << Fail
        << L{"IPSec passes every router on the way to the server, and the server does not answer",
             "send this report to the provider"}
        << L{"blocked", "dropped"};
    {
        // Built by hand instead of with checkup(), so there are no ways at all and the advice has
        // to come from the verdicts and the proxy flag.
        AnswerInput in;
        in.serviceName = QStringLiteral("Acme VPN");
        in.path.viaProxy = true;
        in.openvpn.passed = in.service.passed = true;
        QTest::newRow("through a proxy")
            << in << Warn << L{"use OpenVPN over TCP through the proxy", "cannot pass one"}
            << L{"will work"};
    }
    {
        AnswerInput in = checkup(QString());
        // The missing server outranks the silent echoes: the same echoes with a server set up give
        // Fail in the "nothing answers" row, and here they give Warn.
        in.serverConfigured = false;
        QTest::newRow("no server set up")
            << in << Warn << L{"No check-up server is set up"} << L{"nothing"};
    }
    {
        AnswerInput in =
            withDeep(checkup(QString()),
                     {way(P::OpenVpn, "udp", 1194, E::NotMeasured, S::NotMeasured, "timeout")});
        // Takes out the silent echoes so that the unmeasured handshake is the one way left. This
        // stands for a run that ended before it learned anything.
        in.ways.removeIf([](const Way &w) { return w.echo; });
        QTest::newRow("the deep check cut short before any answer")
            << in << Warn << L{"not finished"} << L{"got through"};
    }
}

void TstAnswer::situations()
{
    QFETCH(AnswerInput, input);
    QFETCH(Answer::State, state);
    QFETCH(QStringList, says);
    QFETCH(QStringList, never);

    const Answer answer = Deep::answerFor(input);
    // Compared by key so that a failed row can print a readable state.
    QCOMPARE(Answer::stateKey(answer.state), Answer::stateKey(state));
    // The search is case-sensitive and stops the row at the first phrase that is missing. The
    // message carries the whole answer, so the wording can be compared without running the row
    // again.
    for (const QString &s : says)
        QVERIFY2(answer.text.contains(s),
                 qPrintable(s + QStringLiteral("\n  not in: ") + answer.text));
    for (const QString &s : never)
        QVERIFY2(!answer.text.contains(s),
                 qPrintable(s + QStringLiteral("\n  said in: ") + answer.text));
    // Pure: the same input gives the same words.
    QCOMPARE(Deep::answerFor(input).text, answer.text);
    // The card's parts say nothing the answer does not: it opens with the
    // headline, and its next step and details are its own words.
    QVERIFY2(answer.text.startsWith(answer.headline), qPrintable(answer.headline));
    // The first character is dropped because a step starts with a capital on the card but in lower
    // case after "Next: ". "Sign in" is therefore looked up as "ign in". An empty part counts as
    // present.
    auto inText = [&](const QString &part) {
        return part.isEmpty() || answer.text.contains(part.mid(1), Qt::CaseSensitive);
    };
    QVERIFY2(inText(answer.next),
             qPrintable(answer.next + QStringLiteral("\n  not in: ") + answer.text));
    for (const QString &name : answer.working)
        QVERIFY2(answer.text.contains(name), qPrintable(name));
    // The details must not repeat the next step. The isEmpty test is needed because every string
    // contains the empty string, so an answer without a next step would otherwise fail here.
    QVERIFY2(!answer.details.contains(answer.next.mid(1)) || answer.next.isEmpty(),
             qPrintable(answer.details));
}

void TstAnswer::doubtsOnVerdicts()
{
    // The echo passed where the VPN's own packet got nothing back: the
    // verdict rows keep their text and carry the doubt.
    const Answer silent = Deep::answerFor(
        withDeep(checkup(kAll), {way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout"),
                                 way(P::Ipsec, "udp", 500, E::None, S::Silence, "timeout")}));
    // Doubts are indexed by verdict: 0 is OpenVPN, 1 is IPSec and 2 is the service. The service
    // was not probed by a deep way here, so its entry must be empty.
    QVERIFY2(silent.doubts[0].contains(QLatin1String("UDP 1194")), qPrintable(silent.doubts[0]));
    QVERIFY2(silent.doubts[1].contains(QLatin1String("UDP 500")), qPrintable(silent.doubts[1]));
    QVERIFY(silent.doubts[2].isEmpty());

    // One way of the protocol works: nothing to doubt.
    const Answer oneWorks = Deep::answerFor(
        withDeep(checkup(kAll), {way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout"),
                                 way(P::OpenVpn, "tcp", 443, E::Handshake, S::None)}));
    QVERIFY(oneWorks.doubts[0].isEmpty());

    // A verdict that failed carries no doubt.
    const Answer failed = Deep::answerFor(withDeep(
        checkup(QString()), {way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout")}));
    QVERIFY(failed.doubts[0].isEmpty());

    AnswerInput portal = checkup(kAll);
    portal.path.portal = true;
    // The service passed on its echoes, but TCP 80 among them was answered by the sign-in page, so
    // its verdict carries the doubt.
    QVERIFY(Deep::answerFor(portal).doubts[2].contains(QLatin1String("sign-in page")));

    AnswerInput own = checkup(kAll, QStringLiteral("127.0.0.1"));
    own.path.lookupFailed = true;
    // With the PC's own address no echo proves anything, so the doubt must stand on each verdict
    // and not just on one.
    for (const QString &doubt : Deep::answerFor(own).doubts)
        QVERIFY2(doubt.contains(QLatin1String("this PC's own address")), qPrintable(doubt));
}

void TstAnswer::pathChangesTheWays()
{
    // The deep check's way where it tried one, else the echo's.
    auto outcome = [](const Answer &a, P protocol, const char *proto, int port) {
        QList<Way> ways = a.ways;
        // An echo and a deep way can share protocol and port when their servers differ. Moving the
        // deep ways to the front, with the order otherwise kept, makes the search below find them
        // first. It works on a copy, as the partition reorders the list.
        std::stable_partition(ways.begin(), ways.end(), [](const Way &w) { return !w.echo; });
        for (const Way &w : ways) {
            if (w.protocol == protocol && w.proto == QLatin1String(proto) && w.port == port)
                return Deep::outcomeKey(w);
        }
        // A value outcomeKey is not expected to give, so a way that is absent shows up as a failed
        // comparison instead of passing unseen.
        return QStringLiteral("missing");
    };
    AnswerInput small = withDeep(checkup(kAll), kHandshakes);
    small.path.udpLimitBytes = 1172;
    const Answer a = Deep::answerFor(small);
    // This way's own handshake passed, so "too_large" can only come from the path limit. The TCP
    // ways below keep "works" under the same limit.
    QCOMPARE(outcome(a, P::OpenVpn, "udp", 1194), QStringLiteral("too_large"));
    QCOMPARE(outcome(a, P::Ipsec, "udp", 4500), QStringLiteral("too_large"));
    QCOMPARE(outcome(a, P::OpenVpn, "tcp", 443), QStringLiteral("works"));
    QCOMPARE(outcome(a, P::Service, "tcp", 80), QStringLiteral("works"));

    AnswerInput portal = checkup(kAll);
    portal.path.portal = true;
    const Answer b = Deep::answerFor(portal);
    // The sign-in page claims port 80 for both protocols that use it, while TCP 443 keeps its
    // result.
    QCOMPARE(outcome(b, P::Service, "tcp", 80), QStringLiteral("intercepted"));
    QCOMPARE(outcome(b, P::OpenVpn, "tcp", 80), QStringLiteral("intercepted"));
    QCOMPARE(outcome(b, P::Service, "tcp", 443), QStringLiteral("works"));

    AnswerInput own = checkup(kAll, QStringLiteral("127.0.0.1"));
    own.path.lookupFailed = true;
    for (const Way &w : Deep::answerFor(own).ways) {
        QCOMPARE(Deep::outcomeKey(w), QStringLiteral("not_measured"));
        // The cause tells these ways apart from ones that ran out of time, which are also
        // "not_measured" but carry "timeout".
        QCOMPARE(w.cause, QStringLiteral("own_address"));
    }
}

void TstAnswer::echoesAndDeepWaysMerge()
{
    // Uses kGateway and not the check-up's address so that the echo and the deep way below share a
    // server and can merge into one.
    const QList<Way> echo = Deep::echoWays(echoes(QStringLiteral("udp:1194"), kGateway));
    // OpenVPN on UDP 80 and 1194 and each TCP port, IPSec on both of its
    // ports, the service on each TCP port.
    QCOMPARE(echo.size(), 5 + 2 + 3);
    // The same server and port: the highest evidence of the two, with what
    // the deep check saw where it stopped.
    const QList<Way> merged =
        Deep::mergeWays(echo, {way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout"),
                               way(P::WireGuard, "udp", 51820, E::Handshake, S::None)});
    // UDP 1194 folds into the echo's entry and WireGuard on 51820 is new, so ten ways become
    // eleven.
    QCOMPARE(merged.size(), echo.size() + 1);
    // The protocol and port fit both UDP 1194 and TCP 1194, and the first match is taken. The
    // checks below rely on the UDP way coming first.
    const Way &udp = *std::find_if(merged.begin(), merged.end(), [](const Way &w) {
        return w.protocol == P::OpenVpn && w.port == 1194;
    });
    // PortOpen comes from the echo and Silence from the deep way. Together they give
    // "not_confirmed": the port answers, but the VPN's own packet did not.
    QCOMPARE(udp.evidence, E::PortOpen);
    QCOMPARE(udp.stop, S::Silence);
    // A merged way counts as the deep check's. The lookup in pathChangesTheWays sorts by this
    // flag.
    QVERIFY(!udp.echo);
    QCOMPARE(Deep::outcomeKey(udp), QStringLiteral("not_confirmed"));
    QCOMPARE(Deep::outcomeKey(echo.first()), QStringLiteral("not_confirmed")); // UDP 80, silent
    QCOMPARE(Deep::outcomeKey(echo.at(1)), QStringLiteral("port_open"));       // UDP 1194
}

void TstAnswer::clockInWords_data()
{
    QTest::addColumn<double>("offsetMs");
    QTest::addColumn<QString>("text");
    const QString tail = QStringLiteral(": VPN logins will fail until it is set right");
    QTest::newRow("within 5 min") << 299000.0 << QString();
    // The limit is inclusive: 300,000 ms still gives no text.
    QTest::newRow("exactly 5 min") << 300000.0 << QString();
    // 7217 s is 2 h and 17 s, and the words keep just the hours. The negative sign means this PC
    // is ahead, so it is "fast".
    QTest::newRow("7217 s ahead") << -7217000.0
                                  << QStringLiteral("This PC's clock is 2 h fast") + tail;
    QTest::newRow("10 min behind")
        << 600000.0 << QStringLiteral("This PC's clock is 10 min slow") + tail;
    // 3 times 86,400,000 ms is 72 hours, which must be given in days and not in hours.
    QTest::newRow("3 days ahead") << -3 * 86400000.0
                                  << QStringLiteral("This PC's clock is 3 days fast") + tail;
}

void TstAnswer::clockInWords()
{
    QFETCH(double, offsetMs);
    QFETCH(QString, text);
    // The rows within the limit expect QString(), and Qt treats a null string as equal to an empty
    // one, so either form of "no problem" passes.
    QCOMPARE(Deep::clockProblem(offsetMs), text);
}

// Supplies main() with a QCoreApplication, so the tests need no display. The member functions
// defined below it still run, since the class already declares them.
QTEST_GUILESS_MAIN(TstAnswer)
void TstAnswer::nextStepPerWay_data()
{
    QTest::addColumn<Way>("way");
    QTest::addColumn<bool>("portal");
    // The plain literals in the rows are stored as QString by Qt Test, so they fit this column.
    QTest::addColumn<QString>("step"); // a part of it; empty: none
    QTest::newRow("works: nothing to do")
        << way(P::OpenVpn, "udp", 1194, E::Handshake, S::None) << false << QString();
    QTest::newRow("this PC's firewall")
        << way(P::WireGuard, "udp", 51820, E::None, S::LocalRefused, "error") << false
        << "Allow the VPN in this PC's firewall";
    // This row and the next are both silence and differ in the proven flag. Proven advises another
    // network; unproven advises trying again first.
    QTest::newRow("blocked, proven")
        << way(P::Ipsec, "udp", 500, E::None, S::Silence, "timeout", true) << false
        << "Use another network";
    QTest::newRow("silence, not proven")
        << way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout") << false
        << "Run the check-up again in a few minutes";
    QTest::newRow("too large for the path")
        << way(P::OpenVpn, "udp", 1194, E::Handshake, S::TooLarge, "too_large") << false
        << "Set a smaller packet size";
    // The same way as in "silence, not proven", with the portal set: signing in must take the
    // place of running the check-up again.
    QTest::newRow("behind a sign-in page")
        << way(P::OpenVpn, "udp", 1194, E::None, S::Silence, "timeout") << true
        << "Sign in on this network's page";
}

// A failed line's next step in the report: the words of the answer's own.
void TstAnswer::nextStepPerWay()
{
    QFETCH(Way, way);
    QFETCH(bool, portal);
    QFETCH(QString, step);
    AnswerInput in;
    // The verdicts keep their defaults, so the step has to come from this one way and the portal
    // flag.
    in.ways = {way};
    in.path.portal = portal;
    const QString got = Deep::nextStepFor(way, in);
    // An empty expectation is checked as exactly empty, because contains() with an empty string
    // would accept any step.
    if (step.isEmpty())
        QVERIFY2(got.isEmpty(), qPrintable(got));
    else
        QVERIFY2(got.contains(step), qPrintable(got));
    // The answer for this way alone says the same step.
    if (!step.isEmpty())
        QVERIFY2(Deep::answerFor(in).text.contains(got.mid(1)), qPrintable(got));
}

#include "tst_answer.moc"
