#include "deep/answer.h"

#include <cmath>

#include <QJsonArray>

namespace Deep {

namespace {

// A finding read as a boolean: nullopt when it is missing or null (nothing
// was measured).
std::optional<bool> boolFinding(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

// One way of reaching the service: what the echo said, then what the real
// handshake said where it ran.
struct PathWay
{
    bool echoPassed = false;
    bool handshakeAnswered = false; // the real protocol got an answer
    bool filtered = false;          // the echo passed, the real protocol was stopped
    bool works() const { return (echoPassed && !filtered) || handshakeAnswered; }
};

QString joinWords(const QStringList &items)
{
    if (items.size() <= 1)
        return items.value(0);
    return QStringList(items.mid(0, items.size() - 1)).join(QStringLiteral(", ")) +
           QStringLiteral(" and ") + items.last();
}

// "2 h", "15 min", "3 days": the size of a clock error in words a customer reads.
QString durationWords(double ms)
{
    const double minutes = std::abs(ms) / 60000.0;
    if (minutes < 90)
        return QStringLiteral("%1 min").arg(qRound(minutes));
    const double hours = minutes / 60.0;
    if (hours < 48)
        return QStringLiteral("%1 h").arg(qRound(hours));
    return QStringLiteral("%1 days").arg(qRound(hours / 24.0));
}

} // namespace

QString Answer::stateKey(State state)
{
    switch (state) {
    case State::Pass:
        return QStringLiteral("pass");
    case State::Warn:
        return QStringLiteral("warn");
    case State::Fail:
        break;
    }
    return QStringLiteral("fail");
}

QString clockProblem(double offsetMs)
{
    if (std::abs(offsetMs) <= kClockLimitMs)
        return {};
    // The offset is what the clock must add: positive means it runs behind.
    return QStringLiteral("This PC's clock is %1 %2: VPN logins will fail until it is set right")
        .arg(durationWords(offsetMs),
             offsetMs < 0 ? QStringLiteral("fast") : QStringLiteral("slow"));
}

Answer answerFor(const AnswerInput &in)
{
    Answer answer;
    const QJsonObject f = in.findings.value_or(QJsonObject());
    const QString service =
        in.serviceName.isEmpty() ? QStringLiteral("the service") : in.serviceName;

    // OpenVPN over UDP and over TCP: the echoes, then the handshakes.
    PathWay udp, tcp;
    int tcpPort = 0; // the TCP port to recommend, 443 first
    auto noteTcpPort = [&](int port) {
        if (tcpPort != 443)
            tcpPort = port;
    };
    for (const EchoOutcome &e : in.echoes) {
        if (!e.passed)
            continue;
        if (e.proto == QLatin1String("udp") && (e.port == 80 || e.port == 1194))
            udp.echoPassed = true;
        if (e.proto == QLatin1String("tcp")) {
            tcp.echoPassed = true;
            noteTcpPort(e.port);
        }
    }
    // Through a proxy the check-up's own verdicts know of TCP only.
    if (in.viaProxy && in.openvpn.passed)
        tcp.echoPassed = true;

    int udpEntries = 0, udpFiltered = 0, tcpEntries = 0, tcpFiltered = 0;
    QStringList filteredWays;
    for (const QJsonValue &v : f.value(QStringLiteral("openvpn")).toArray()) {
        const QJsonObject o = v.toObject();
        const bool isUdp = o.value(QStringLiteral("proto")).toString() == QLatin1String("udp");
        const int port = o.value(QStringLiteral("port")).toInt();
        // An answered first packet whose TLS exchange was cut is no way in.
        const bool answered = boolFinding(o, QStringLiteral("answered")).value_or(false) &&
                              boolFinding(o, QStringLiteral("tls")) != false;
        const bool filtered = boolFinding(o, QStringLiteral("filtered")).value_or(false);
        PathWay &way = isUdp ? udp : tcp;
        (isUdp ? udpEntries : tcpEntries)++;
        if (answered) {
            way.handshakeAnswered = true;
            if (!isUdp)
                noteTcpPort(port);
        }
        if (filtered) {
            (isUdp ? udpFiltered : tcpFiltered)++;
            filteredWays << QStringLiteral("%1 %2")
                                .arg(isUdp ? QStringLiteral("UDP") : QStringLiteral("TCP"))
                                .arg(port);
        }
    }
    // A way is filtered when every handshake tried on it was stopped where
    // the echo went through.
    udp.filtered = udpEntries > 0 && udpFiltered == udpEntries;
    tcp.filtered = tcpEntries > 0 && tcpFiltered == tcpEntries;
    if (tcp.filtered && !tcp.handshakeAnswered)
        tcpPort = 0;

    // IPSec: both echoes, then the IKE handshake where it ran.
    bool ipsec = in.ipsec.passed;
    const QJsonObject ike = f.value(QStringLiteral("ike")).toObject();
    QStringList ikeSilent;
    for (auto [key, label] : {std::pair{"udp500", "UDP 500"}, {"udp4500", "UDP 4500"}}) {
        if (boolFinding(ike, QString::fromLatin1(key)) == false)
            ikeSilent << QString::fromLatin1(label);
    }
    // Silence from the named gateway where the echo passed is measured, but
    // proves no filter: the way is unconfirmed, never "blocked".
    bool ipsecUnconfirmed = false;
    if (in.ipsec.passed && !ikeSilent.isEmpty()) {
        ipsec = false;
        ipsecUnconfirmed = true;
        answer.doubts[1] = QStringLiteral("The echo passed, but the IPSec gateway's IKE handshake "
                                          "got no answer on %1.")
                               .arg(joinWords(ikeSilent));
    }
    if (boolFinding(ike, QStringLiteral("udp500")) == true &&
        boolFinding(ike, QStringLiteral("udp4500")) == true) {
        ipsec = true;
        ipsecUnconfirmed = false;
    }

    const bool openvpnWorks = udp.works() || tcp.works();
    if (in.openvpn.passed && !openvpnWorks) {
        answer.doubts[0] = QStringLiteral("The echo passed, but the OpenVPN handshake was stopped "
                                          "on %1: this network filters OpenVPN by its content.")
                               .arg(joinWords(filteredWays));
    }

    std::optional<bool> wireguard;
    if (const QJsonObject wg = f.value(QStringLiteral("wireguard")).toObject(); !wg.isEmpty())
        wireguard = boolFinding(wg, QStringLiteral("handshake"));

    // What needs the user's own action, whatever gets through.
    QStringList actions;
    const QString portal =
        f.value(QStringLiteral("portal")).toObject().value(QStringLiteral("state")).toString();
    if (portal == QLatin1String("portal") || portal == QLatin1String("captive")) {
        actions << QStringLiteral("a sign-in page of this network stands in the way: open a web "
                                  "page in your browser and sign in first");
        if (in.service.passed)
            answer.doubts[2] = QStringLiteral("A sign-in page of this network answered: the "
                                              "connection may reach it, not the service.");
    }
    const QString tls =
        f.value(QStringLiteral("tls")).toObject().value(QStringLiteral("state")).toString();
    if (tls == QLatin1String("intercepted"))
        actions << QStringLiteral("this network opens encrypted connections on the way (a TLS "
                                  "inspecting firewall): ask its administrator to let the VPN "
                                  "through unopened");
    if (in.clockOffsetMs) {
        if (const QString clock = clockProblem(*in.clockOffsetMs); !clock.isEmpty())
            actions << clock;
    }
    const QJsonValue loss = f.value(QStringLiteral("loss_percent"));
    if (loss.isDouble() && loss.toDouble() >= 10) {
        actions << QStringLiteral("this network lost %1% of the test packets: VPN connections "
                                  "may be slow or drop")
                       .arg(qRound(loss.toDouble()));
    }
    auto withActions = [&](QString text) {
        for (const QString &a : std::as_const(actions)) {
            QString sentence = a;
            sentence[0] = sentence[0].toUpper();
            text += QLatin1Char(' ') + sentence + QLatin1Char('.');
        }
        return text;
    };

    // The ways that work, in the order a customer would try them.
    QStringList works, blocked;
    const QString tcpWay = tcpPort ? QStringLiteral("OpenVPN over TCP %1").arg(tcpPort)
                                   : QStringLiteral("OpenVPN over TCP");
    if (udp.works())
        works << QStringLiteral("OpenVPN over UDP");
    else if (!in.viaProxy)
        blocked << QStringLiteral("OpenVPN over UDP");
    if (tcp.works())
        works << (in.viaProxy ? tcpWay + QStringLiteral(" through the proxy") : tcpWay);
    else
        blocked << QStringLiteral("OpenVPN over TCP");
    QStringList unconfirmed;
    if (ipsec)
        works << QStringLiteral("IPSec");
    else if (ipsecUnconfirmed)
        unconfirmed << QStringLiteral("IPSec");
    else
        blocked << QStringLiteral("IPSec");
    if (wireguard == true)
        works << QStringLiteral("WireGuard");
    else if (wireguard == false)
        blocked << QStringLiteral("WireGuard");
    const bool serviceWorks = in.service.passed && answer.doubts[2].isEmpty();

    const bool untested = !in.openvpn.tested || !in.ipsec.tested || !in.service.tested;
    if (!in.serverConfigured) {
        answer.state = Answer::State::Warn;
        answer.text = QStringLiteral("No check-up server is set up for this program, so this "
                                     "check-up did not test your VPN service. Ask your VPN "
                                     "provider for the program's settings file.");
    } else if (untested) {
        answer.state = Answer::State::Warn;
        answer.text = works.isEmpty()
                          ? QStringLiteral("The check-up was cancelled before it finished: run "
                                           "it again for an answer.")
                          : QStringLiteral("The check-up was cancelled before it finished; so "
                                           "far %1 got through. Run it again for the full answer.")
                                .arg(joinWords(works));
    } else if (works.isEmpty() && !serviceWorks) {
        answer.state = Answer::State::Fail;
        answer.text = withActions(QStringLiteral("The VPN will not work here: nothing %1 offers "
                                                 "gets through this network.")
                                      .arg(service));
    } else if (works.isEmpty()) {
        answer.state = Answer::State::Warn;
        answer.text = withActions(QStringLiteral("The VPN will not work here: only the connection "
                                                 "to %1 itself gets through, no VPN protocol.")
                                      .arg(service));
    } else if (blocked.isEmpty() && serviceWorks && !unconfirmed.isEmpty()) {
        answer.state = Answer::State::Warn;
        answer.text = withActions(QStringLiteral("The VPN will work here with %1; %2 is not "
                                                 "confirmed: its gateway did not answer the "
                                                 "handshake.")
                                      .arg(joinWords(works), joinWords(unconfirmed)));
    } else if (blocked.isEmpty() && serviceWorks && actions.isEmpty()) {
        answer.state = Answer::State::Pass;
        answer.text =
            QStringLiteral("The VPN will work here: %1 get through.").arg(joinWords(works));
    } else if (blocked.isEmpty() && serviceWorks) {
        answer.state = Answer::State::Warn;
        answer.text = withActions(QStringLiteral("The VPN can work here once this is done."));
    } else {
        answer.state = Answer::State::Warn;
        QString text =
            QStringLiteral("The VPN will work here only some ways: use %1").arg(works.first());
        if (!blocked.isEmpty())
            text += QStringLiteral(" (%1 %2 blocked)")
                        .arg(joinWords(blocked),
                             blocked.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"));
        answer.text = withActions(text + QLatin1Char('.'));
    }
    return answer;
}

} // namespace Deep
