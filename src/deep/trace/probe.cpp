#include "deep/trace/probe.h"

#include <algorithm>

#include <QTimer>

#include "components/probecause.h"

namespace Deep::Trace {

namespace {

// The check-up's own echo request, as its UDP echo sends it: the responder
// answers it, so the echo's trace ends at the server.
const QByteArray kEchoRequest = QByteArrayLiteral("PING?\r\n");

} // namespace

Pacer::Pacer(QObject *parent) : QObject(parent), m_timer(new QTimer(this))
{
    m_timer->setInterval(kGapMs);
    m_timer->setTimerType(Qt::PreciseTimer);
    connect(m_timer, &QTimer::timeout, this, &Pacer::next);
}

void Pacer::request(QObject *owner, std::function<void()> send)
{
    m_queue.append({owner, std::move(send)});
    if (!m_timer->isActive()) {
        m_timer->start();
        // The first in a while goes at once, through the event loop.
        QTimer::singleShot(0, this, &Pacer::next);
    }
}

void Pacer::clear()
{
    m_queue.clear();
    m_timer->stop();
}

void Pacer::next()
{
    while (!m_queue.isEmpty()) {
        auto [owner, send] = m_queue.takeFirst();
        if (owner) {
            send();
            return;
        }
    }
    m_timer->stop();
}

FlowTracer::FlowTracer(HopSocket::Kind kind, const QHostAddress &to, quint16 port,
                       const QByteArray &packet, Pacer *pacer, QObject *parent)
    : QObject(parent), m_socket(new HopSocket(this)), m_kind(kind), m_port(port), m_packet(packet),
      m_pacer(pacer), m_wait(new QTimer(this))
{
    m_result.target = to;
    m_wait->setSingleShot(true);
    connect(m_wait, &QTimer::timeout, this, &FlowTracer::waitOver);
    connect(m_socket, &HopSocket::reported, this, &FlowTracer::reported);
    connect(m_socket, &HopSocket::answered, this, &FlowTracer::answered);
}

bool FlowTracer::start()
{
    QString problem;
    if (!m_socket->open(m_kind, m_result.target, m_port, &problem)) {
        m_result.problem = problem;
        m_done = true;
        return false;
    }
    m_pacer->request(this, [this] { sendNext(); });
    return true;
}

void FlowTracer::stop()
{
    if (m_done)
        return;
    m_done = true;
    m_wait->stop();
    m_socket->close();
}

void FlowTracer::setLimit(int ttl)
{
    m_limit = std::clamp(ttl, 1, kMaxTtl);
    // Waiting for a hop past the limit is waiting for nothing.
    if (!m_done && m_ttl > m_limit)
        finish();
}

void FlowTracer::setQuietAfter(int ttl)
{
    m_quietAfter = std::clamp(ttl, 0, kMaxTtl);
}

double FlowTracer::sinceSent() const
{
    return double(m_sent.nsecsElapsed()) / 1e6;
}

void FlowTracer::sendNext()
{
    if (m_done)
        return;
    if (m_ttl >= m_limit) {
        finish();
        return;
    }
    ++m_ttl;
    QString problem;
    m_sent.start();
    if (!m_socket->send(m_ttl, m_packet, &problem)) {
        // This PC would not send it (its filter, or the route went away):
        // a trace cut here would look like a stop on the way, so none is
        // judged.
        m_result.problem = QStringLiteral("this PC could not send the packet at hop %1: %2")
                               .arg(m_ttl)
                               .arg(problem);
        finish();
        return;
    }
    m_result.hops.append(Hop{m_ttl, {}, {}, false});
    m_wait->start(std::clamp(int(3 * m_slowestMs), kMinWaitMs, kMaxWaitMs));
}

void FlowTracer::reported(const IcmpReport &report)
{
    if (m_done || m_result.hops.isEmpty() || report.offender.isNull())
        return;
    const double rtt = sinceSent();
    using K = IcmpReport::Kind;
    if (report.offender.isEqual(m_result.target)) {
        m_result.reach = report.kind == K::PortUnreachable ? FlowTrace::Reach::PortUnreachable
                         : report.kind == K::Prohibited || report.kind == K::Unreachable
                             ? FlowTrace::Reach::Refused
                             : FlowTrace::Reach::Answer;
        m_result.reachedTtl = m_ttl;
        m_result.reachedRttMs = rtt;
        finish();
        return;
    }
    // A late word from a hop already heard is not this hop's.
    for (const Hop &h : std::as_const(m_result.hops)) {
        if (h.address.isEqual(report.offender))
            return;
    }
    Hop &hop = m_result.hops.last();
    if (!hop.address.isNull())
        return;
    hop.address = report.offender;
    hop.rttMs = rtt;
    m_slowestMs = std::max(m_slowestMs, rtt);
    if (report.kind != K::TimeExceeded && report.kind != K::TooBig) {
        // The router refused it instead of passing it on.
        hop.refused = true;
        finish();
        return;
    }
    advance();
}

void FlowTracer::answered(bool reset)
{
    if (m_done || m_result.hops.isEmpty())
        return;
    m_result.reach = reset ? FlowTrace::Reach::Reset : FlowTrace::Reach::Answer;
    m_result.reachedTtl = m_ttl;
    m_result.reachedRttMs = sinceSent();
    finish();
}

void FlowTracer::waitOver()
{
    advance();
}

void FlowTracer::advance()
{
    m_wait->stop();
    int silent = 0;
    for (auto it = m_result.hops.crbegin();
         it != m_result.hops.crend() && it->address.isNull() && it->ttl > m_quietAfter; ++it)
        ++silent;
    if (m_ttl >= m_limit || silent >= kSilentRun) {
        finish();
        return;
    }
    m_pacer->request(this, [this] { sendNext(); });
}

void FlowTracer::finish()
{
    if (m_done)
        return;
    stop();
    emit done();
}

TraceProbe::TraceProbe(const Context &context, const QList<Way> &ways, QObject *parent)
    : Probe(context, parent), m_pacer(new Pacer(this)), m_deadline(new QTimer(this))
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { conclude({}); });
    int traced = 0;
    for (const Way &w : ways) {
        if (!wanted(w))
            continue;
        Item item;
        item.trace.way = w;
        if (!traceable(w)) {
            item.trace.notTraced = QStringLiteral(
                "its connection was made, and a program without special rights cannot follow "
                "the packets after it");
        } else if (const QString why = HopSocket::unavailable(); !why.isEmpty()) {
            item.trace.notTraced = why;
            item.trace.unavailable = true;
        } else if (traced == kMaxWays) {
            item.trace.notTraced =
                QStringLiteral("the trace follows %1 ways at a time, and these came first: "
                               "run the check-up again with fewer servers to trace it")
                    .arg(kMaxWays);
        } else {
            ++traced;
        }
        m_items.append(item);
    }
}

quint16 TraceProbe::echoPort(const QString &proto, const QHostAddress &to) const
{
    // A port where the check-up's echo passed: the server answers there, so
    // the echo's trace ends at the server. Else the first way's own port.
    QList<quint16> ports;
    for (const Item &item : m_items) {
        if (item.trace.notTraced.isEmpty() && item.trace.way.proto == proto)
            ports << item.trace.way.port;
    }
    if (to.protocol() == QAbstractSocket::IPv4Protocol || context().translated(to)) {
        for (quint16 port : std::as_const(ports)) {
            if (const EchoOutcome *e = context().echo(proto, port); e && e->passed)
                return port;
        }
        for (const EchoOutcome &e : context().echoes) {
            if (e.proto == proto && e.passed)
                return quint16(e.port);
        }
    }
    return ports.value(0);
}

void TraceProbe::start()
{
    const QHostAddress echoHost =
        context().host.isNull() ? QHostAddress() : context().reach(context().host);
    for (Item &item : m_items) {
        if (!item.trace.notTraced.isEmpty())
            continue;
        const Way &w = item.trace.way;
        const bool tcp = w.proto == QLatin1String("tcp");
        const HopSocket::Kind kind = tcp ? HopSocket::Kind::Tcp : HopSocket::Kind::Udp;
        const QHostAddress to = context().reach(addressOf(w));
        item.trace.trace.target = to;
        item.trace.gateway = gatewayFor(to);
        item.tracer =
            new FlowTracer(kind, to, w.port, tcp ? QByteArray() : w.tracePacket, m_pacer, this);
        connect(item.tracer, &FlowTracer::done, this, &TraceProbe::flowDone);
        // The echo goes to the check-up server in the way's own family.
        const QHostAddress echoTo =
            to.protocol() == QAbstractSocket::IPv6Protocol && !context().translated(addressOf(w))
                ? context().host6
                : echoHost;
        if (!echoTo.isNull()) {
            item.trace.sameHost = echoTo.isEqual(to);
            // One echo per server and protocol: every flow more spends the
            // routers' few ICMP answers at once (Linux gives six, then one a
            // second), and the ways' packets are all compared with one path.
            auto same = std::find_if(m_controls.begin(), m_controls.end(), [&](const Control &c) {
                return c.proto == w.proto && c.to.isEqual(echoTo);
            });
            if (same == m_controls.end()) {
                const quint16 port = echoPort(w.proto, echoTo);
                Control c{w.proto, port, echoTo,
                          new FlowTracer(kind, echoTo, port, tcp ? QByteArray() : kEchoRequest,
                                         m_pacer, this)};
                connect(c.tracer, &FlowTracer::done, this, &TraceProbe::flowDone);
                m_controls.append(c);
                same = m_controls.end() - 1;
            }
            item.control = int(same - m_controls.begin());
            item.trace.controlPort = same->port;
        }
    }
    // Each echo goes first on its port: its answers show the path the way's
    // packets are compared with.
    for (Control &c : m_controls)
        c.tracer->start();
    for (Item &item : m_items) {
        if (item.tracer)
            item.tracer->start();
    }
    m_deadline->start(kBudgetMs);
    QTimer::singleShot(0, this, &TraceProbe::flowDone);
}

void TraceProbe::flowDone()
{
    if (m_concluded)
        return;
    // An echo that reached the server tells its ways, to the same server,
    // how far there is to go.
    for (Item &item : m_items) {
        if (!item.tracer || item.control < 0)
            continue;
        const FlowTracer *c = m_controls[item.control].tracer;
        if (!c->isDone())
            continue;
        if (item.trace.sameHost && c->result().reached())
            item.tracer->setLimit(c->result().reachedTtl);
        else
            item.tracer->setQuietAfter(c->result().lastTtl());
    }
    const bool open = std::any_of(m_items.begin(), m_items.end(),
                                  [](const Item &i) { return i.tracer && !i.tracer->isDone(); });
    if (!open)
        conclude({});
}

QList<WayTrace> TraceProbe::results(const QString &cutShort) const
{
    QList<WayTrace> out;
    for (const Item &item : m_items) {
        WayTrace t = item.trace;
        if (item.tracer) {
            t.trace = item.tracer->result();
            if (item.control >= 0)
                t.control = m_controls[item.control].tracer->result();
            t.cutShort = cutShort;
        }
        out.append(t);
    }
    return out;
}

void TraceProbe::conclude(const QString &cutShort)
{
    if (m_concluded)
        return;
    m_concluded = true;
    m_deadline->stop();
    m_pacer->clear();
    for (Item &item : m_items) {
        if (item.tracer)
            item.tracer->stop();
    }
    for (Control &c : m_controls)
        c.tracer->stop();
    publish(render(results(cutShort)));
    if (cutShort.isEmpty())
        finish();
}

void TraceProbe::abandon(const QString &cause)
{
    conclude(cause);
}

} // namespace Deep::Trace
