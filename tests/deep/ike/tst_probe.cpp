// The IPsec probe against a scripted gateway on loopback: which answers
// count, the two second chances (group, cookie) and no more, one resend of
// an unanswered request, the NAT detection hashes, the large request and
// when its silence may be judged, and the causes when nothing answers.

#include <algorithm>

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include "deep/engine.h"
#include "deep/ike/probe.h"
#include "deep/ike/message.h"
#include "ikebytes.h"

using namespace IkeBytes;

namespace {

struct Request
{
    bool natPort = false; // came on the NAT traversal port
    QByteArray spiI;
    quint16 keGroup = 0;
    QList<quint16> groups; // offered in the SA
    QByteArray cookie;
    bool large = false;
    QHostAddress from;
    quint16 fromPort = 0;
};

// Reads a request of the probe as a gateway would, as far as the script needs.
Request readRequest(const QByteArray &m)
{
    Request r;
    r.spiI = m.left(8);
    for (const Part &p : payloads(m)) {
        if (p.type == 34 && p.body.size() >= 2)
            r.keGroup = quint16((quint8(p.body[0]) << 8) | quint8(p.body[1]));
        if (p.type == 41 && p.body.size() >= 4 && p.body.mid(2, 2) == be16(16390))
            r.cookie = p.body.mid(4);
        if (p.type == 43)
            r.large = true;
        if (p.type == 33) {
            // Every DH transform of every proposal.
            for (qsizetype i = 0; i + 8 <= p.body.size(); ++i) {
                if ((p.body[i] == 0 || p.body[i] == 3) &&
                    p.body.mid(i + 1, 3) == QByteArray::fromHex("000008") && p.body[i + 4] == 4) {
                    const quint16 g = quint16((quint8(p.body[i + 6]) << 8) | quint8(p.body[i + 7]));
                    if (!r.groups.contains(g))
                        r.groups.append(g);
                }
            }
        }
    }
    return r;
}

const QByteArray kSpiR = QByteArray::fromHex("5151515151515151");

// The gateway's behaviours, one per case.
enum class Script {
    Accept,        // accepts the KE's group; a large request gets INVALID_KE_PAYLOAD
    Nat,           // as Accept, but hashes another address for the PC
    GatewayNat,    // as Accept, but hashes another address for itself
    Group19,       // wants group 19
    Cookie,        // wants a cookie first
    CookieForever, // always wants a cookie
    NoProposal,    // refuses every offer
    StrayFirst,    // others' answers and ESP first, then as Accept
    Broken,        // answers with our SPI, but cut short
    Silent,        // never answers
    Silent500,     // as Accept on the NAT traversal port, never on the IKE port
    SlowLarge,     // as Accept, 1.4 s late; large requests are lost on the way
    SlowCookie,    // as Cookie, each answer 1.7 s late, each cookie another
    SlowGroup19,   // as Group19, each answer 1.7 s late
    SlowerGroup19, // as Group19, each answer 2.2 s late
};

// How late the gateway's answers leave, by script.
int delayOf(Script script)
{
    switch (script) {
    case Script::SlowLarge:
        return 1400;
    case Script::SlowCookie:
    case Script::SlowGroup19:
        return 1700;
    case Script::SlowerGroup19:
        return 2200;
    default:
        return 0;
    }
}

class FakeGateway : public QObject
{
public:
    explicit FakeGateway(Script script) : m_script(script)
    {
        for (QUdpSocket *s : {&ike, &natt}) {
            s->bind(QHostAddress::LocalHost, 0);
            connect(s, &QUdpSocket::readyRead, this, [this, s] { read(s); });
        }
    }

    QUdpSocket ike, natt;
    QList<Request> requests;

    int count(bool natPort, bool large) const
    {
        int n = 0;
        for (const Request &r : requests)
            n += r.natPort == natPort && r.large == large;
        return n;
    }

private:
    void read(QUdpSocket *s)
    {
        while (s->hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            QByteArray d(int(s->pendingDatagramSize()), '\0');
            s->readDatagram(d.data(), d.size(), &from, &port);
            const bool natPort = s == &natt;
            if (natPort)
                d = d.mid(4);
            Request r = readRequest(d);
            r.natPort = natPort;
            r.from = from;
            r.fromPort = port;
            requests.append(r);
            if (m_script == Script::SlowLarge && r.large)
                continue;
            for (QByteArray answer : answers(r, s->localPort())) {
                if (natPort)
                    answer = Deep::Ike::addNonEspMarker(answer);
                if (const int delay = delayOf(m_script)) {
                    QTimer::singleShot(delay, this, [s, answer, from, port] {
                        s->writeDatagram(answer, from, port);
                    });
                    continue;
                }
                s->writeDatagram(answer, from, port);
            }
        }
    }

    QList<QByteArray> answers(const Request &r, quint16 ownPort) const
    {
        auto reply = [&](const QList<Part> &parts) { return message(r.spiI, kSpiR, parts); };
        auto refuse = [&](quint16 type, const QByteArray &data = {}) {
            return message(r.spiI, QByteArray(8, '\0'), {{41, notify(type, data)}});
        };
        // As a real gateway: it picks a group of the offer it allows, and
        // a key exchange value of another group gets that group asked for.
        const bool group19 = m_script == Script::Group19 || m_script == Script::SlowGroup19 ||
                             m_script == Script::SlowerGroup19;
        const QList<quint16> allowed = group19 ? QList<quint16>{19} : QList<quint16>{14, 19, 20};
        quint16 selected = 0;
        for (quint16 g : allowed) {
            if (!selected && r.groups.contains(g))
                selected = g;
        }
        auto accept = [&](quint32 usIp, quint32 themIp) {
            if (r.keGroup != selected)
                return refuse(Deep::Ike::NotifyInvalidKePayload, be16(selected));
            return reply(
                {{33, chosen(r.keGroup)},
                 {34, ke(r.keGroup, Deep::Ike::publicValueSize(r.keGroup))},
                 {40, QByteArray(32, 'n')},
                 {41, notify(Deep::Ike::NotifyNatDetectionSourceIp,
                             Deep::Ike::natDetectionHash(r.spiI, kSpiR, themIp, ownPort))},
                 {41, notify(Deep::Ike::NotifyNatDetectionDestinationIp,
                             Deep::Ike::natDetectionHash(r.spiI, kSpiR, usIp, r.fromPort))},
                 {41, notify(Deep::Ike::NotifyFragmentationSupported)}});
        };
        const quint32 local = QHostAddress(QHostAddress::LocalHost).toIPv4Address();
        const quint32 elsewhere = 0xcb007101; // 203.0.113.1
        if (r.large && m_script != Script::Silent && m_script != Script::Broken) {
            // The gateway takes the group it is offered, not the one the KE has.
            return {r.groups.size() == 1 && r.groups[0] != r.keGroup
                        ? refuse(Deep::Ike::NotifyInvalidKePayload, be16(r.groups[0]))
                        : refuse(Deep::Ike::NotifyNoProposalChosen)};
        }
        switch (m_script) {
        case Script::Accept:
        case Script::SlowLarge:
            return {accept(local, local)};
        case Script::Silent500:
            if (!r.natPort)
                return {};
            return {accept(local, local)};
        case Script::Nat:
            return {accept(elsewhere, local)};
        case Script::GatewayNat:
            return {accept(local, elsewhere)};
        case Script::Group19:
        case Script::SlowGroup19:
        case Script::SlowerGroup19:
            return {accept(local, local)};
        case Script::Cookie:
            return {r.cookie == "fresh-cookie" ? accept(local, local)
                                               : refuse(Deep::Ike::NotifyCookie, "fresh-cookie")};
        case Script::SlowCookie:
            // Stamped with the request's number, as a gateway stamps its
            // cookies with the second: the copies of one request get
            // different ones.
            return {r.cookie.startsWith("fresh-cookie-")
                        ? accept(local, local)
                        : refuse(Deep::Ike::NotifyCookie,
                                 "fresh-cookie-" + QByteArray::number(requests.size()))};
        case Script::CookieForever:
            return {refuse(Deep::Ike::NotifyCookie, "another-cookie")};
        case Script::NoProposal:
            return {refuse(Deep::Ike::NotifyNoProposalChosen)};
        case Script::StrayFirst:
            return {message(QByteArray(8, 'x'), kSpiR, {{41, notify(14)}}),
                    message(r.spiI, kSpiR, {{41, notify(14)}}, 0x08),
                    QByteArray::fromHex("0000beef") + "esp", QByteArray("junk"),
                    accept(local, local)};
        case Script::Broken: {
            const QByteArray whole = accept(local, local);
            return {whole.left(whole.size() - 1)};
        }
        case Script::Silent:
            return {};
        }
        return {};
    }

    Script m_script;
};

QString rowsOf(const Deep::Probe &probe)
{
    QStringList out;
    for (const Deep::Row &r : probe.rows())
        out << QStringLiteral("%1:%2%3").arg(r.id).arg(r.state).arg(
            r.cause.isEmpty() ? QString() : QLatin1Char(':') + r.cause);
    return out.join(QLatin1Char(' '));
}

} // namespace

class TestIkeProbe : public QObject
{
    Q_OBJECT
private slots:
    void gateway_data();
    void gateway();
    void closedPorts();
    void abortedWhileWaiting();
    void unresolvedGateway();
};

void TestIkeProbe::gateway_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QByteArray>("findings");
    // Requests on the IKE port, on the NAT traversal port, and large ones.
    QTest::addColumn<QList<int>>("requests");
    QTest::addColumn<QString>("summary");

    const QString all = QStringLiteral("ike_udp500:1 ike_udp4500:1 ike_nat:1 ike_large:1");
    // One request asks for a connection; UDP 4500 and the large request get
    // offers the gateway answers at once, so a gateway keeps one half-open
    // connection per check-up, not three.
    QTest::newRow("accepted on both ports")
        << Script::Accept << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{1, 1, 1}
        << "answers on UDP %1 and %2; no NAT is in the way; large IKE "
           "messages pass.";
    QTest::newRow("a NAT rewrites the PC's address")
        << Script::Nat << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":true,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{1, 1, 1} << "a NAT is in the way, so IPSec will use UDP %2";
    QTest::newRow("the gateway is behind a NAT")
        << Script::GatewayNat << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":true,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{1, 1, 1} << "the gateway itself is behind a NAT";
    QTest::newRow("one retry with the group asked for")
        << Script::Group19 << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":19})")
        << QList<int>{2, 1, 1} << "no NAT is in the way";
    QTest::newRow("one resend with the cookie")
        << Script::Cookie << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{2, 2, 1} << "large IKE messages pass";
    QTest::newRow("a second cookie gets no third request")
        << Script::CookieForever << "ike_udp500:1 ike_udp4500:1 ike_large:1"
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":null,"gateway_behind_nat":null,
                         "large_message":true,"ike_fragmentation":null,"group":null})")
        << QList<int>{2, 2, 1} << "answers on UDP %1 and %2; large IKE messages pass.";
    QTest::newRow("a refusal proves the path, not its reason")
        << Script::NoProposal << "ike_udp500:1 ike_udp4500:1 ike_large:1"
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":null,"gateway_behind_nat":null,
                         "large_message":true,"ike_fragmentation":null,"group":null})")
        << QList<int>{1, 1, 1}
        << "refused this offer (NO_PROPOSAL_CHOSEN): the path is open; the gateway may need "
           "other algorithms, IKEv1, or a connection set up for this client";
    QTest::newRow("others' answers and ESP are ignored")
        << Script::StrayFirst << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{1, 1, 1} << "no NAT is in the way";
    QTest::newRow("broken answers")
        << Script::Broken << "ike_udp500:0:bad_answer ike_udp4500:0:bad_answer"
        << QByteArray(R"({"udp500":false,"udp4500":false,"nat":null,"gateway_behind_nat":null,
                         "large_message":null,"ike_fragmentation":null,"group":null})")
        << QList<int>{2, 2, 0} << "no IPSec gateway answers at 127.0.0.1 on UDP %1 or %2.";
    QTest::newRow("silence, after one resend")
        << Script::Silent << "ike_udp500:0:timeout ike_udp4500:0:timeout"
        << QByteArray(R"({"udp500":false,"udp4500":false,"nat":null,"gateway_behind_nat":null,
                         "large_message":null,"ike_fragmentation":null,"group":null})")
        << QList<int>{2, 2, 0} << "no IPSec gateway answers at 127.0.0.1 on UDP %1 or %2.";
    QTest::newRow("UDP 500 silent: NAT detection asked for on 4500")
        << Script::Silent500 << "ike_udp500:0:timeout ike_udp4500:1 ike_nat:1 ike_large:1"
        << QByteArray(R"({"udp500":false,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":14})")
        << QList<int>{2, 2, 1} << "answers on UDP %2 only";
    // 1.4 s each answer: the large request would need 2.8 s of silence to
    // be judged, more than the check has left. Not measured, never "lost".
    QTest::newRow("a slow gateway: large messages not judged")
        << Script::SlowLarge << "ike_udp500:1 ike_udp4500:1 ike_nat:1 ike_large:0:timeout"
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":null,"ike_fragmentation":true,"group":14})")
        << QList<int>{2, 2, 2} << "no NAT is in the way.";
    // A gateway 1.7 s away asks for its group, or its cookie, after the
    // request went out twice: the retry gets its own wait and is answered
    // at 3.4 s; the same question to the second copy, crossing the retry,
    // is not taken for the retry's answer.
    QTest::newRow("a slow gateway: the retry with its group is answered late")
        << Script::SlowGroup19 << all
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":true,"ike_fragmentation":true,"group":19})")
        << QList<int>{4, 2, 2} << "answers on UDP %1 and %2; no NAT is in the way";
    QTest::newRow("a slow gateway: the retry with its cookie is answered late")
        << Script::SlowCookie << "ike_udp500:1 ike_udp4500:1 ike_nat:1 ike_large:0:timeout"
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":false,"gateway_behind_nat":false,
                         "large_message":null,"ike_fragmentation":true,"group":14})")
        << QList<int>{4, 4, 1} << "answers on UDP %1 and %2; no NAT is in the way";
    // 2.2 s away, the retry's answer would come after the probe's last
    // moment: the gateway's answer to the first request counts all the same.
    QTest::newRow("a slower gateway: its group question counts")
        << Script::SlowerGroup19 << "ike_udp500:1 ike_udp4500:1 ike_large:0:timeout"
        << QByteArray(R"({"udp500":true,"udp4500":true,"nat":null,"gateway_behind_nat":null,
                         "large_message":null,"ike_fragmentation":null,"group":19})")
        << QList<int>{4, 2, 2} << "answers on UDP %1 and %2.";
}

void TestIkeProbe::gateway()
{
    QFETCH(Script, script);
    QFETCH(QString, rows);
    QFETCH(QByteArray, findings);
    QFETCH(QList<int>, requests);
    QFETCH(QString, summary);
    FakeGateway gw(script);
    Deep::Context context;
    context.ipsecHost = QHostAddress(QHostAddress::LocalHost);
    context.ipsecHostName = QStringLiteral("127.0.0.1");
    Deep::Ike::IkeProbe probe(context);
    probe.setPorts(gw.ike.localPort(), gw.natt.localPort());
    QSignalSpy finished(&probe, &Deep::Probe::finished);
    probe.start();
    // The probe ends by itself, well before the deep check's budget.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Deep::Engine::kBudgetMs);

    QCOMPARE(rowsOf(probe), rows);
    QCOMPARE(probe.findings().value(QStringLiteral("ike")).toObject(),
             QJsonDocument::fromJson(findings).object());
    QCOMPARE(QList<int>({gw.count(false, false), gw.count(true, false),
                         gw.count(false, true) + gw.count(true, true)}),
             requests);
    QCOMPARE(probe.summary().size(), 1);
    if (script == Script::SlowerGroup19) {
        const Deep::Row &row = probe.rows().at(0);
        QCOMPARE(row.text, QStringLiteral("IKE on UDP %1: the IPSec gateway 127.0.0.1 answers (it "
                                          "asks for group 19 (ECP 256))")
                               .arg(gw.ike.localPort()));
        QVERIFY2(row.detail.contains(QLatin1String("sent again with group 19 (ECP 256) got no "
                                                   "answer")),
                 qPrintable(row.detail));
    }
    const QString expected =
        QString(summary)
            .replace(QStringLiteral("%1"), QString::number(gw.ike.localPort()))
            .replace(QStringLiteral("%2"), QString::number(gw.natt.localPort()));
    QVERIFY2(probe.summary()[0].contains(expected), qPrintable(probe.summary()[0]));

    // Each exchange keeps its SPI and nonce through its retries; a retry
    // changes only the group (with its public value) or adds the cookie.
    // Only UDP 500's request (or the one asking for NAT detection on 4500)
    // offers the group of its key exchange value.
    int full = 0;
    for (const Request &r : std::as_const(gw.requests)) {
        QVERIFY(r.spiI != QByteArray(8, '\0'));
        if (!r.large && r.keGroup != Deep::Ike::kUnofferedGroup) {
            QCOMPARE(r.groups.first(), r.keGroup);
            ++full;
        }
    }
    QVERIFY(full >= 1);
    if (script == Script::Group19 || script == Script::SlowGroup19 ||
        script == Script::SlowerGroup19) {
        // The first request on UDP 500; the one to 4500 went out at the same
        // time and may be read first.
        const auto first500 = std::find_if(gw.requests.cbegin(), gw.requests.cend(),
                                           [](const Request &r) { return !r.natPort; });
        QVERIFY(first500 != gw.requests.cend());
        QCOMPARE(first500->keGroup, quint16(14));
        for (const Request &r : std::as_const(gw.requests)) {
            if (r.keGroup == 19)
                QVERIFY(r.spiI == gw.requests.at(0).spiI || r.spiI == gw.requests.at(1).spiI);
        }
    }
    // The large request offers the chosen group with a value of another.
    for (const Request &r : std::as_const(gw.requests)) {
        if (r.large && (script == Script::Accept || script == Script::Group19))
            QVERIFY(r.groups.size() == 1 && r.groups[0] != r.keGroup);
    }
}

void TestIkeProbe::closedPorts()
{
    // Ports nothing listens on: the loopback answers with port unreachable.
    quint16 ports[2];
    for (quint16 &port : ports) {
        QUdpSocket s;
        s.bind(QHostAddress::LocalHost, 0);
        port = s.localPort();
    }
    Deep::Context context;
    context.ipsecHost = QHostAddress(QHostAddress::LocalHost);
    Deep::Ike::IkeProbe probe(context);
    probe.setPorts(ports[0], ports[1]);
    QSignalSpy finished(&probe, &Deep::Probe::finished);
    probe.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, Deep::Ike::IkeProbe::kWaitMs);
    QCOMPARE(rowsOf(probe), QStringLiteral("ike_udp500:0:port_closed ike_udp4500:0:port_closed"));
    QVERIFY(probe.summary().value(0).contains(QStringLiteral("the ports are closed there")));
}

void TestIkeProbe::abortedWhileWaiting()
{
    FakeGateway gw(Script::Silent);
    Deep::Context context;
    context.ipsecHost = QHostAddress(QHostAddress::LocalHost);
    Deep::Ike::IkeProbe probe(context);
    probe.setPorts(gw.ike.localPort(), gw.natt.localPort());
    QSignalSpy finished(&probe, &Deep::Probe::finished);
    probe.start();
    QTRY_COMPARE(gw.requests.size(), 2);
    probe.abort(QStringLiteral("cancelled"));
    QVERIFY(probe.isFinished());
    QCOMPARE(rowsOf(probe), QStringLiteral("ike_udp500:0:cancelled ike_udp4500:0:cancelled"));
    QCOMPARE(
        probe.findings().value(QStringLiteral("ike")).toObject().value(QStringLiteral("udp500")),
        QJsonValue(false));
    QVERIFY(probe.summary().value(0).contains(QStringLiteral("the check ended before")));
    // Its timers are stopped: nothing more comes, not even finished().
    QTest::qWait(Deep::Ike::IkeProbe::kWaitMs + 200);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(probe.rows().size(), 2);
}

void TestIkeProbe::unresolvedGateway()
{
    Deep::Context context;
    context.ipsecHostName = QStringLiteral("gateway.invalid");
    context.ipsecHostError = QStringLiteral("gateway.invalid does not resolve: Host not found");
    Deep::Ike::IkeProbe probe(context);
    QSignalSpy finished(&probe, &Deep::Probe::finished);
    probe.start();
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(rowsOf(probe), QStringLiteral("ike_udp500:0:lookup"));
    QCOMPARE(probe.rows()[0].detail, context.ipsecHostError);
    QVERIFY(probe.findings().value(QStringLiteral("ike")).isNull());
    QVERIFY(probe.findings().contains(QStringLiteral("ike")));
}

QTEST_GUILESS_MAIN(TestIkeProbe)
#include "tst_probe.moc"
