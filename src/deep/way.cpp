/*
 * Turns the check-up's echo results and the deep probes' findings into one list of ways, and gives
 * each way the keys, name and JSON it is reported with. Echo outcomes pass through echoWays()
 * first; mergeWays() then lays the deep results over them, using the echo flag to find the entries
 * it may replace. The outcome is not stored: outcomeKey() works it out from evidence, stop, cause
 * and networkProven whenever it is asked. Path::merge() stands apart and combines facts about the
 * connection as a whole.
 */
#include "deep/way.h"

#include <algorithm>

#include "components/probecause.h"
#include "deep/probe.h"

namespace Deep {

// Service and a value outside the enum both leave the switch and end as "service".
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

// The order of the tests matters: works() overrides whatever stop holds, and only then does stop
// pick the key. Silence, a refusal or a cut is laid on the network only with networkProven set;
// without it the key is the cautious "not_confirmed".
QString outcomeKey(const Way &way)
{
    if (way.works())
        return QStringLiteral("works");
    switch (way.stop) {
    case Way::Stop::None:
        // The check-up's echo passed; the VPN's own packet was not tried.
        return way.evidence == Way::Evidence::PortOpen ? QStringLiteral("port_open")
                                                       : QStringLiteral("not_confirmed");
    case Way::Stop::NotMeasured:
        break;
    case Way::Stop::Silence:
    case Way::Stop::Refused:
        return way.networkProven ? QStringLiteral("blocked") : QStringLiteral("not_confirmed");
    case Way::Stop::Cut:
        // The handshake and the login passed and the tunnel carried nothing
        // back: its own outcome, whoever dropped the data.
        if (way.cause == QLatin1String("data_dropped"))
            return QStringLiteral("data_dropped");
        // Answered, then silence: the network's doing only where proven.
        return way.networkProven ? QStringLiteral("cut") : QStringLiteral("not_confirmed");
    case Way::Stop::ServerRefused:
        return QStringLiteral("refused_by_server");
    case Way::Stop::Failed:
        return QStringLiteral("failed");
    case Way::Stop::TooLarge:
        return QStringLiteral("too_large");
    case Way::Stop::LocalRefused:
        return QStringLiteral("not_sent");
    case Way::Stop::Intercepted:
        return QStringLiteral("intercepted");
    }
    return QStringLiteral("not_measured");
}

// The outcome is computed at this call, so changes to stop, cause or networkProven must be made
// before it. An empty cause or stoppedAt is written as null, which keeps the set of keys the same
// for every way.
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
                       {QStringLiteral("stopped_at"),
                        stoppedAt.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(stoppedAt)},
                       {QStringLiteral("text"), text}};
}

// Flags add up: once true in either path they stay true. For the measurements the value already
// held wins and o only fills gaps, so the order of merging matters: a udpLimitBytes of 1200 here
// stays 1200 when o says 1400.
void Path::merge(const Path &o)
{
    viaProxy = viaProxy || o.viaProxy;
    portal = portal || o.portal;
    portalDns = portalDns || o.portalDns;
    tlsIntercepted = tlsIntercepted || o.tlsIntercepted;
    lookupFailed = lookupFailed || o.lookupFailed;
    if (!udpLimitBytes)
        udpLimitBytes = o.udpLimitBytes;
    if (!lossPercent)
        lossPercent = o.lossPercent;
    if (!clockOffsetMs)
        clockOffsetMs = o.clockOffsetMs;
}

// Port 0 on an OpenVPN way selects the proxy wording, as there is no port to name. An IPSec way
// with proto "udp" and port 500 reads "IPSec on UDP 500"; a service way is just its protocol and
// port.
QString wayName(const Way &way)
{
    const QString where = QStringLiteral("%1 %2").arg(way.proto.toUpper()).arg(way.port);
    switch (way.protocol) {
    case Way::Protocol::OpenVpn:
        return way.port ? QStringLiteral("OpenVPN over ") + where
                        : QStringLiteral("OpenVPN over TCP through the proxy");
    case Way::Protocol::Ipsec:
        return QStringLiteral("IPSec on ") + where;
    case Way::Protocol::WireGuard:
        return QStringLiteral("WireGuard");
    case Way::Protocol::Service:
        break;
    }
    return where;
}

namespace {

// The way one echo of the check-up stands for.
Way echoWay(const EchoOutcome &e, Way::Protocol protocol)
{
    Way w;
    w.protocol = protocol;
    w.proto = e.proto;
    w.port = quint16(e.port);
    w.host = e.address;
    w.echo = true;
    const QString where = QStringLiteral("%1 %2").arg(e.proto.toUpper()).arg(e.port);
    if (e.passed) {
        w.evidence = Way::Evidence::PortOpen;
        w.stop = Way::Stop::None;
        w.text = QStringLiteral("The check-up server answered the echo on %1.").arg(where);
    } else if (e.cause == ProbeCause::Cancelled || e.cause == ProbeCause::NotTested) {
        // Evidence and stop keep their initial values here, since an echo that was cancelled or
        // not run says nothing about the network.
        w.cause = e.cause;
        w.text = QStringLiteral("The echo on %1 did not run to its end.").arg(where);
    } else {
        // A reset or an ICMP error is a refusal; anything else says
        // nothing more than silence.
        const bool refused = e.cause == ProbeCause::Refused || e.cause == ProbeCause::Unreachable ||
                             e.cause == ProbeCause::Prohibited ||
                             e.cause == ProbeCause::ResetAfterRequest;
        w.evidence = Way::Evidence::None;
        w.stop = refused ? Way::Stop::Refused : Way::Stop::Silence;
        w.cause = e.cause;
        w.text = QStringLiteral("The check-up server's echo on %1 did not pass.").arg(where);
    }
    return w;
}

} // namespace

// One echo can give two ways, one or none: TCP 443 stands for OpenVPN and again for a service, UDP
// 500 for IPSec alone, UDP 53 for nothing. The second pass puts the service ways after all the VPN
// ways.
QList<Way> echoWays(const QList<EchoOutcome> &echoes)
{
    QList<Way> ways;
    for (const EchoOutcome &e : echoes) {
        const bool udp = e.proto == QLatin1String("udp");
        if (!udp || e.port == 80 || e.port == 1194)
            ways.append(echoWay(e, Way::Protocol::OpenVpn));
        if (udp && (e.port == 500 || e.port == 4500))
            ways.append(echoWay(e, Way::Protocol::Ipsec));
    }
    for (const EchoOutcome &e : echoes) {
        if (e.proto == QLatin1String("tcp"))
            ways.append(echoWay(e, Way::Protocol::Service));
    }
    return ways;
}

// A deep result replaces the echo way with the same protocol, proto, port and host, keeping its
// place in the list; without a match it goes to the end. One that measured nothing is also
// appended, so it cannot wipe out what the echo found.
QList<Way> mergeWays(const QList<Way> &echoes, const QList<Way> &deep)
{
    QList<Way> ways = echoes;
    for (const Way &d : deep) {
        auto same = std::find_if(ways.begin(), ways.end(), [&](const Way &w) {
            return w.echo && w.protocol == d.protocol && w.proto == d.proto && w.port == d.port &&
                   w.host == d.host;
        });
        if (same == ways.end() || d.evidence == Way::Evidence::NotMeasured) {
            ways.append(d);
            continue;
        }
        // Read before the assignment below overwrites the whole entry, its echo flag included.
        const Way::Evidence echoed = same->evidence;
        *same = d;
        // The stronger evidence stays: an echo that found the port open still counts when the deep
        // probe got no answer, while stop, cause and text are the deep probe's. std::max compares
        // enumerator values, so Evidence must be declared from weakest to strongest.
        same->evidence = std::max(echoed, d.evidence);
    }
    return ways;
}

} // namespace Deep
