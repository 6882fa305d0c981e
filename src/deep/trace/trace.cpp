/*
 * Decides where a way's packets stop by comparing their trace with the echo's, and puts the
 * outcome into words and JSON. Before tracing, wanted and traceable sort the ways and addressOf
 * finds the address to send to. Afterwards render takes the traces, has judge place each measured
 * one, and builds the row, the finding and the updated way from that single judgement. A last TTL
 * of 0 means that no hop was heard, and a trace that reached its target takes its end from
 * reachedTtl and target, not from the hop list.
 */
#include "deep/trace/trace.h"

#include <QJsonArray>

#include "components/probecause.h"
#include "deep/rendering.h"

namespace Deep::Trace {

// Hop limit of the farthest answer. With hops 1 and 3 heard and 2 and 4 to 7 silent it is 3; 0
// means nobody answered, and callers test for that.
int FlowTrace::lastTtl() const
{
    if (reached())
        return reachedTtl;
    for (auto it = hops.crbegin(); it != hops.crend(); ++it) {
        if (!it->address.isNull())
            return it->ttl;
    }
    return 0;
}

QHostAddress FlowTrace::lastHop() const
{
    if (reached())
        return target;
    // When nothing was heard this asks for hop 0, which the tracer never records, so the result is
    // null.
    return at(lastTtl());
}

QHostAddress FlowTrace::at(int ttl) const
{
    // The tracer does not write the server's address into the hop list when the server answers, so
    // without this test the last hop would pass for a silent one.
    if (reached() && ttl == reachedTtl)
        return target;
    for (const Hop &h : hops) {
        if (h.ttl == ttl)
            return h.address;
    }
    return {};
}

QString stoppedAtKey(StoppedAt at)
{
    switch (at) {
    case StoppedAt::ThisNetwork:
        return QStringLiteral("this_network");
    case StoppedAt::OnTheWay:
        return QStringLiteral("on_the_way");
    case StoppedAt::Server:
        return QStringLiteral("server");
    case StoppedAt::Unknown:
        break;
    }
    // Unknown gives an empty key, and render then leaves stopped_at null in the finding.
    return {};
}

namespace {

// The private ranges a home, office or hotel network numbers its own
// routers from; the carrier-grade NAT range belongs to the internet
// provider, so it is not among them.
bool isPrivate(const QHostAddress &a)
{
    static const std::pair<QHostAddress, int> ranges[] = {
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
    };
    for (const auto &r : ranges) {
        if (a.isInSubnet(r))
            return true;
    }
    return false;
}

// Whether the hop at ttl is this network's: the gateway (the first hop, or
// the routing table's router), or a private hop with nothing but the
// gateway and private hops before it.
bool inThisNetwork(int ttl, const FlowTrace &a, const FlowTrace &b, const QHostAddress &gateway)
{
    // The way's own answer comes first; the echo's fills in a hop that stayed silent for the way.
    auto addressAt = [&](int t) {
        const QHostAddress x = a.at(t);
        return x.isNull() ? b.at(t) : x;
    };
    // Without a known gateway not even hop 1 counts as one, and only private addresses can then
    // place a hop in this network.
    auto isGateway = [&](int t, const QHostAddress &x) {
        return (!gateway.isNull() && (t == 1 || x.isEqual(gateway)));
    };
    const QHostAddress here = addressAt(ttl);
    if (isGateway(ttl, here))
        return true;
    if (here.isNull() || !isPrivate(here))
        return false;
    for (int t = 1; t < ttl; ++t) {
        const QHostAddress x = addressAt(t);
        if (!x.isNull() && !isGateway(t, x) && !isPrivate(x))
            return false;
    }
    return true;
}

} // namespace

// Places the stop by where the echo was still answered past the way's last hop. Where that
// evidence is too thin it returns without setting a place, so a silent path is not blamed on
// anyone.
Judgement judge(const FlowTrace &way, const FlowTrace &control, bool sameHost,
                const QHostAddress &gateway)
{
    Judgement j;
    if (way.reached()) {
        j.at = StoppedAt::Server;
        return j;
    }
    const int last = way.lastTtl();
    // The hops past the way's last that answered the echo: where the way's
    // packet would have been heard from, had it gone on.
    QList<int> beyond;
    for (const Hop &h : control.hops) {
        if (h.ttl > last && !h.address.isNull())
            beyond << h.ttl;
    }
    // The server's answer has no address in the hop list, so its hop is added here. It must not go
    // in twice, because the tests below count the entries.
    if (control.reached() && control.reachedTtl > last && !beyond.contains(control.reachedTtl))
        beyond << control.reachedTtl;
    if (beyond.isEmpty())
        return j;
    // Example: the way was last heard at hop 5, and past it the echo was answered only by the
    // server, at hop 6. networkProven is not set here, since no drop inside the network was shown.
    if (sameHost && control.reached() && last >= 1 && last == control.reachedTtl - 1 &&
        beyond == QList<int>{control.reachedTtl}) {
        // The router right before the server passed the way's packet on;
        // only the server, which answers the echo, did not answer it. With
        // no router at all (the server on this PC's own link) nothing tells
        // where it went.
        j.at = StoppedAt::Server;
        return j;
    }
    // One farther answer is not enough to blame the network. With the way's last at hop 3, echo
    // answers from 4 and 6 go on to the next test; an answer from 4 alone ends here.
    if (beyond.size() < 2)
        return j;
    // When the way heard nothing at all while the echo was heard at two hops or more, this network
    // is named without looking at addresses.
    if (last == 0 || inThisNetwork(last, way, control, gateway)) {
        j.at = StoppedAt::ThisNetwork;
    } else if (sameHost || control.at(last).isEqual(way.at(last))) {
        // An echo to another server may take another path, so its farther hops count only when
        // both packets were heard from the same router at this hop.
        j.at = StoppedAt::OnTheWay;
    } else {
        return j;
    }
    j.networkProven = true;
    return j;
}

QHostAddress addressOf(const Way &way)
{
    QString host = way.host;
    // QHostAddress does not parse the brackets around an IPv6 literal, so they come off first.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress a(host);
    if (a.isNull() && way.host.endsWith(QLatin1Char(')'))) {
        const qsizetype open = way.host.lastIndexOf(QLatin1Char('('));
        if (open >= 0)
            a.setAddress(way.host.mid(open + 1, way.host.size() - open - 2));
    }
    return a;
}

namespace {

// A TCP way whose connection itself got no answer (not one cut after it).
bool connectionSilent(const Way &way)
{
    return way.stop == Way::Stop::Silence && way.cause == ProbeCause::Timeout;
}

} // namespace

bool traceable(const Way &way)
{
    if (way.port == 0 || way.echo || addressOf(way).isNull())
        return false;
    // A TCP trace is made of connection attempts and carries no payload, so it can only repeat a
    // connection that itself went unanswered.
    if (way.proto == QLatin1String("tcp"))
        return connectionSilent(way);
    // Other ways are traced with their own packet, so one without a stored packet cannot be.
    return (way.stop == Way::Stop::Silence || way.stop == Way::Stop::Cut) &&
           !way.tracePacket.isEmpty();
}

bool wanted(const Way &way)
{
    if (traceable(way))
        return true;
    // These are TCP ways that broke off after connecting. They cannot be traced, but they are
    // still wanted, so that TraceProbe gives them a row with the reason.
    return way.proto == QLatin1String("tcp") && way.port != 0 && !way.echo &&
           (way.stop == Way::Stop::Cut || way.stop == Way::Stop::Silence);
}

namespace {

// What was sent, in the words of the row: "IKE on UDP 500".
QString packetName(const Way &w)
{
    const QString where = QStringLiteral("%1 %2").arg(w.proto.toUpper()).arg(w.port);
    switch (w.protocol) {
    case Way::Protocol::Ipsec:
        return QStringLiteral("IKE on ") + where;
    case Way::Protocol::WireGuard:
        return QStringLiteral("WireGuard on ") + where;
    case Way::Protocol::OpenVpn:
        return QStringLiteral("OpenVPN over ") + where;
    case Way::Protocol::Service:
        break;
    }
    return where;
}

// What is dropped, in the conclusion's words: "IPSec".
QString protocolWord(const Way &w)
{
    switch (w.protocol) {
    case Way::Protocol::Ipsec:
        return QStringLiteral("IPSec");
    case Way::Protocol::WireGuard:
        return QStringLiteral("WireGuard");
    case Way::Protocol::OpenVpn:
        return QStringLiteral("OpenVPN");
    case Way::Protocol::Service:
        break;
    }
    return QStringLiteral("%1 %2").arg(w.proto.toUpper()).arg(w.port);
}

// The server argument is used only at the hop where the trace reached its target; a caller with an
// unreached trace can pass an empty string.
QString hopText(const FlowTrace &t, int ttl, const QString &server)
{
    const QHostAddress a = t.at(ttl);
    if (t.reached() && ttl == t.reachedTtl)
        return QStringLiteral("hop %1 (%2)").arg(ttl).arg(server);
    return QStringLiteral("hop %1 (%2)").arg(ttl).arg(a.toString());
}

// Below 10 ms one decimal is kept, above it none: 0.42 reads 0.4 and 12.6 reads 13.
QString msText(double ms)
{
    return ms < 10 ? QString::number(ms, 'f', 1) : QString::number(qRound(ms));
}

// "1 192.0.2.1 0.4 ms, 2 silent, 3 the server 1.2 ms"
QString hopsText(const FlowTrace &t, const QString &server)
{
    QStringList parts;
    for (const Hop &h : t.hops) {
        // The server's hop is written after the loop from the reached fields; its list entry may
        // have no address and would read as silent.
        if (t.reached() && h.ttl == t.reachedTtl)
            break;
        if (h.address.isNull()) {
            parts << QStringLiteral("%1 silent").arg(h.ttl);
            continue;
        }
        QString p = QStringLiteral("%1 %2").arg(h.ttl).arg(h.address.toString());
        if (h.rttMs)
            p += QStringLiteral(" %1 ms").arg(msText(*h.rttMs));
        if (h.refused)
            p += QStringLiteral(" (refused it)");
        parts << p;
    }
    if (t.reached()) {
        QString p = QStringLiteral("%1 %2").arg(t.reachedTtl).arg(server);
        if (t.reachedRttMs)
            p += QStringLiteral(" %1 ms").arg(msText(*t.reachedRttMs));
        parts << p;
    }
    return parts.isEmpty() ? QStringLiteral("nothing sent") : parts.join(QStringLiteral(", "));
}

QJsonValue addressOrNull(const QHostAddress &a)
{
    return a.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(a.toString());
}

QJsonValue msJson(const std::optional<double> &ms)
{
    // Rounded to two decimals: 12.3456 becomes 1235 / 100 = 12.35. A missing time becomes null,
    // not 0.
    return ms ? QJsonValue(qRound(*ms * 100) / 100.0) : QJsonValue(QJsonValue::Null);
}

QJsonArray hopsJson(const FlowTrace &t)
{
    QJsonArray hops;
    for (const Hop &h : t.hops) {
        // Here the server's hop stays in its place in the list, so both its address and its time
        // are taken from the reached fields.
        const QHostAddress a = t.at(h.ttl);
        hops.append(
            QJsonObject{{QStringLiteral("ttl"), h.ttl},
                        {QStringLiteral("address"), addressOrNull(a)},
                        {QStringLiteral("rtt_ms"),
                         msJson(t.reached() && h.ttl == t.reachedTtl ? t.reachedRttMs : h.rttMs)}});
    }
    return hops;
}

// The host is not part of the key: two servers with the same protocol and port share one, and
// render has to number their row ids.
QString wayKey(const Way &w)
{
    return QStringLiteral("%1_%2_%3").arg(protocolKey(w.protocol), w.proto).arg(w.port);
}

QString causeOf(StoppedAt at)
{
    switch (at) {
    case StoppedAt::ThisNetwork:
        return QStringLiteral("stopped_this_network");
    case StoppedAt::OnTheWay:
        return QStringLiteral("stopped_on_the_way");
    case StoppedAt::Server:
        return QStringLiteral("stopped_at_server");
    case StoppedAt::Unknown:
        break;
    }
    // A row needs a cause even when no place was found, so Unknown has a word here, unlike in
    // stoppedAtKey.
    return QStringLiteral("not_located");
}

// The row's sentence: the way's trace, the echo's, and what follows.
QString sentence(const WayTrace &t, const Judgement &j)
{
    const FlowTrace &way = t.trace;
    const QString word = protocolWord(t.way);
    const int last = way.lastTtl();
    QString text = packetName(t.way);
    if (way.reached())
        text += QStringLiteral(" reaches the server at %1")
                    .arg(hopText(way, last, QStringLiteral("the server")));
    else if (last > 0)
        text += QStringLiteral(" stops after %1").arg(hopText(way, last, {}));
    else
        text += QStringLiteral(" got no answer from any hop");
    if (t.control) {
        const FlowTrace &c = *t.control;
        const QString echo = QStringLiteral("the check-up's echo");
        const int cl = c.lastTtl();
        const QString server =
            t.sameHost ? QStringLiteral("the server") : QStringLiteral("the check-up server");
        // The order of these tests matters: an echo with no answer has to be caught first, or two
        // traces that heard nothing would be said to stop at the same hop. When the way reached
        // the server and the echo got no farther, nothing is added.
        if (cl == 0)
            text += QStringLiteral("; %1 got no answer from any hop either").arg(echo);
        else if (cl > last)
            text += QStringLiteral("; %1 goes on to %2").arg(echo, hopText(c, cl, server));
        else if (cl == last && !c.reached() && !way.reached())
            text += QStringLiteral("; %1 stops there too").arg(echo);
        else if (!way.reached())
            text += QStringLiteral("; %1 stops after %2").arg(echo, hopText(c, cl, server));
    }
    switch (j.at) {
    case StoppedAt::ThisNetwork:
        return text + QStringLiteral(": something on this network drops %1").arg(word);
    case StoppedAt::OnTheWay:
        return text +
               QStringLiteral(": something on the way, past this network, drops %1").arg(word);
    case StoppedAt::Server:
        // judge names the server in two cases. If the way's packet reached it, the kind of answer
        // picks the words; with None the server was inferred from the echo, and the sentence after
        // the switch explains that.
        switch (way.reach) {
        case FlowTrace::Reach::Answer:
            return text + QStringLiteral(": the server answered it this time");
        case FlowTrace::Reach::Reset:
            return text + QStringLiteral(": the server resets the connection");
        case FlowTrace::Reach::PortUnreachable:
            return text + QStringLiteral(": the server's system says nothing listens there");
        case FlowTrace::Reach::Refused:
            return text + QStringLiteral(": the server's own firewall refuses it");
        case FlowTrace::Reach::None:
            break;
        }
        return text + QStringLiteral(": it passes every router the echo passes, and the server "
                                     "does not answer it");
    case StoppedAt::Unknown:
        break;
    }
    return text + QStringLiteral(": the trace cannot tell where %1 is stopped").arg(word);
}

} // namespace

// Every trace yields a row and a finding. Only a measured one also yields an updated way, and only
// a located stop goes into the summary.
Rendering render(const QList<WayTrace> &traces)
{
    Rendering r;
    QJsonArray findings;
    QStringList ids;
    for (const WayTrace &t : traces) {
        QString id = QStringLiteral("trace_") + wayKey(t.way);
        // The second row with the same key gets the suffix _2, the third _3, so ids stay unique
        // within this rendering.
        for (int n = 2; ids.contains(id); ++n)
            id = QStringLiteral("trace_%1_%2").arg(wayKey(t.way)).arg(n);
        ids << id;
        const QString name = wayName(t.way);
        // All keys are set at the start, so a finding has the same shape whether or not its way
        // was measured; what is not known stays null.
        QJsonObject f{{QStringLiteral("way"), wayKey(t.way)},
                      {QStringLiteral("host"), t.way.host},
                      {QStringLiteral("hops"), QJsonArray()},
                      {QStringLiteral("last_hop"), QJsonValue::Null},
                      {QStringLiteral("last_ttl"), QJsonValue::Null},
                      {QStringLiteral("control_hops"), QJsonValue::Null},
                      {QStringLiteral("control_last_hop"), QJsonValue::Null},
                      {QStringLiteral("control_last_ttl"), QJsonValue::Null},
                      {QStringLiteral("stopped_at"), QJsonValue::Null},
                      {QStringLiteral("reason"), QJsonValue::Null}};
        // The first reason that applies wins: never tried, then failed on this PC, then cut off. A
        // problem halfway also lands here, so hops already heard are not judged as if the trace
        // had run its course.
        const QString why = !t.notTraced.isEmpty() ? t.notTraced
                            : !t.trace.problem.isEmpty()
                                ? t.trace.problem
                                : (!t.cutShort.isEmpty() ? abandonedDetail(t.cutShort) : QString());
        if (!why.isEmpty()) {
            f[QStringLiteral("reason")] = why;
            findings.append(f);
            r.row(id, 0,
                  QStringLiteral("Path trace of %1: %2, %3")
                      .arg(name,
                           t.unavailable           ? QStringLiteral("not measured on this system")
                           : t.notTraced.isEmpty() ? QStringLiteral("not measured")
                                                   : QStringLiteral("not tried"),
                           why),
                  t.cutShort.isEmpty() ? QStringLiteral("not_traced") : t.cutShort, why);
            // The way is not added to r.ways, because the trace has nothing to add to it.
            continue;
        }
        const FlowTrace empty;
        // Without an echo an empty trace stands in. It has no hops past the way's last, so judge
        // can then place the stop only if the way reached the server.
        const FlowTrace &control = t.control ? *t.control : empty;
        const Judgement j = judge(t.trace, control, t.sameHost, t.gateway);
        f[QStringLiteral("hops")] = hopsJson(t.trace);
        f[QStringLiteral("last_hop")] = addressOrNull(t.trace.lastHop());
        f[QStringLiteral("last_ttl")] =
            t.trace.lastTtl() ? QJsonValue(t.trace.lastTtl()) : QJsonValue(QJsonValue::Null);
        if (t.control) {
            f[QStringLiteral("control_hops")] = hopsJson(control);
            f[QStringLiteral("control_last_hop")] = addressOrNull(control.lastHop());
            f[QStringLiteral("control_last_ttl")] =
                control.lastTtl() ? QJsonValue(control.lastTtl()) : QJsonValue(QJsonValue::Null);
        }
        const QString key = stoppedAtKey(j.at);
        if (!key.isEmpty())
            f[QStringLiteral("stopped_at")] = key;
        findings.append(f);

        const QString text = sentence(t, j);
        QString detail = QStringLiteral("The way's packets to %1, by hop: %2.")
                             .arg(t.way.host, hopsText(t.trace, QStringLiteral("the server")));
        // control.target is the address the echo was sent to; it differs from the way's own server
        // when sameHost is false.
        if (t.control)
            detail +=
                QStringLiteral(" The check-up's echo to %1 on %2 %3: %4.")
                    .arg(control.target.toString(), t.way.proto.toUpper())
                    .arg(t.controlPort)
                    .arg(hopsText(control, t.sameHost ? QStringLiteral("the server")
                                                      : QStringLiteral("the check-up server")));
        else
            detail += QStringLiteral(" The check-up's echo was not traced: no check-up server "
                                     "address is known.");
        r.row(id, 0, text, causeOf(j.at), detail);
        if (j.at != StoppedAt::Unknown)
            r.summary << QStringLiteral("Path trace: %1.").arg(text);

        Way w = t.way;
        w.stoppedAt = key;
        // Proof the way already carried is kept: a trace that finds no place must not take it
        // back.
        w.networkProven = w.networkProven || j.networkProven;
        w.text += QStringLiteral(" The path trace: %1.").arg(text);
        r.ways << w;
    }
    r.findings[QStringLiteral("trace")] = findings;
    return r;
}

} // namespace Deep::Trace
