#include "deep/way.h"

#include "components/probecause.h"
#include "deep/probe.h"

namespace Deep {

QString protocolKey(Way::Protocol protocol)
{
    switch (protocol) {
    case Way::Protocol::OpenVpn:
        return QStringLiteral("openvpn");
    case Way::Protocol::Ipsec:
        return QStringLiteral("ipsec");
    case Way::Protocol::WireGuard:
        return QStringLiteral("wireguard");
    case Way::Protocol::Service:
        break;
    }
    return QStringLiteral("service");
}

QString evidenceKey(Way::Evidence evidence)
{
    switch (evidence) {
    case Way::Evidence::NotMeasured:
        break;
    case Way::Evidence::None:
        return QStringLiteral("none");
    case Way::Evidence::PortOpen:
        return QStringLiteral("port_open");
    case Way::Evidence::Answered:
        return QStringLiteral("answered");
    case Way::Evidence::Handshake:
        return QStringLiteral("handshake");
    case Way::Evidence::Data:
        return QStringLiteral("data");
    }
    return QStringLiteral("not_measured");
}

QString outcomeKey(const Way &way)
{
    if (way.works())
        return QStringLiteral("works");
    switch (way.stop) {
    case Way::Stop::None:
        // Reached all this run tries, which is not enough to say it works.
        return QStringLiteral("not_confirmed");
    case Way::Stop::NotMeasured:
        break;
    case Way::Stop::Silence:
    case Way::Stop::Refused:
        return way.networkProven ? QStringLiteral("blocked") : QStringLiteral("not_confirmed");
    case Way::Stop::Cut:
        return QStringLiteral("cut");
    case Way::Stop::ServerRefused:
        return QStringLiteral("refused_by_server");
    case Way::Stop::Failed:
        return QStringLiteral("failed");
    case Way::Stop::TooLarge:
        return QStringLiteral("too_large");
    case Way::Stop::LocalRefused:
        return QStringLiteral("not_sent");
    }
    return QStringLiteral("not_measured");
}

QJsonObject Way::toJson() const
{
    return QJsonObject{{QStringLiteral("protocol"), protocolKey(protocol)},
                       {QStringLiteral("proto"), proto},
                       {QStringLiteral("port"), port},
                       {QStringLiteral("host"), host},
                       {QStringLiteral("evidence"), evidenceKey(evidence)},
                       {QStringLiteral("outcome"), outcomeKey(*this)},
                       {QStringLiteral("cause"),
                        cause.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(cause)},
                       {QStringLiteral("text"), text}};
}

QList<Way> serviceWays(const QList<EchoOutcome> &echoes)
{
    QList<Way> ways;
    for (const EchoOutcome &e : echoes) {
        if (e.proto != QLatin1String("tcp"))
            continue;
        Way w;
        w.protocol = Way::Protocol::Service;
        w.proto = e.proto;
        w.port = quint16(e.port);
        w.host = e.address;
        if (e.passed) {
            w.evidence = Way::Evidence::PortOpen;
            w.stop = Way::Stop::None;
            w.text = QStringLiteral("The check-up server answered the echo on TCP %1.").arg(e.port);
        } else {
            // A reset or an ICMP error is a refusal; anything else says
            // nothing more than silence.
            const bool refused = e.cause == ProbeCause::Refused ||
                                 e.cause == ProbeCause::Unreachable ||
                                 e.cause == ProbeCause::ResetAfterRequest;
            w.evidence = Way::Evidence::None;
            w.stop = refused ? Way::Stop::Refused : Way::Stop::Silence;
            w.cause = e.cause;
            w.text =
                QStringLiteral("The check-up server's echo on TCP %1 did not pass.").arg(e.port);
        }
        ways.append(w);
    }
    return ways;
}

} // namespace Deep
