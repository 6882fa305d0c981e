#include "deep/engine.h"

#include <QHostInfo>
#include <QTimer>

#include "components/probecause.h"
#include "components/resolver.h"
#include "components/socketerror.h"

namespace Deep {

namespace {

// One IPv6 address of a lookup that a check may go to: never link-local
// (it needs a link of this PC to mean anything), never IPv4 in disguise.
QHostAddress firstIPv6(const QList<QHostAddress> &addresses)
{
    for (const QHostAddress &a : addresses) {
        bool mapped = false;
        a.toIPv4Address(&mapped);
        if (a.protocol() == QAbstractSocket::IPv6Protocol && !a.isLinkLocal() && !mapped)
            return QHostAddress(a.toIPv6Address()); // without a scope id
    }
    return {};
}

} // namespace

Engine::Engine(QObject *parent) : QObject(parent), m_budget(new QTimer(this))
{
    m_budget->setSingleShot(true);
    m_budget->setInterval(kBudgetMs);
    connect(m_budget, &QTimer::timeout, this, [this] {
        if (m_running)
            abortAll(ProbeCause::Timeout);
    });
}

Engine::~Engine()
{
    for (int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
}

int Engine::plannedBudgetMs(Settings settings, const QString &programDir)
{
    settings.listProfiles(programDir);
    for (const ProbeKind &kind : probeKinds()) {
        if (kind.prepare)
            kind.prepare(settings, programDir);
    }
    // A run with ways that do not get through traces them after.
    return budgetMs(settings) + kTraceMs;
}

void Engine::start(const Request &request)
{
    if (m_running)
        return;
    qDeleteAll(m_probes);
    m_probes.clear();
    delete m_trace;
    m_trace = nullptr;
    m_traceStarted = false;
    m_rows.clear();
    m_findings = {};
    m_summary.clear();
    m_ways.clear();
    m_path = {};
    m_notConfigured.clear();
    m_request = request;
    // The provider's profiles fill what [DEEPCHECK] leaves open, before any
    // probe or lookup sees the settings.
    m_request.settings.listProfiles(request.programDir);
    for (const ProbeKind &kind : probeKinds()) {
        if (kind.prepare)
            kind.prepare(m_request.settings, request.programDir);
    }
    m_running = true;
    m_budget->start(budgetMs(m_request.settings));

    m_context = Context{};
    m_context.settings = m_request.settings;
    m_context.programDir = request.programDir;
    m_context.echoes = request.echoes;
    m_context.clockOffsetMs = request.clockOffsetMs;
    m_context.proxyHost = request.proxyHost;
    m_context.proxyPort = request.proxyPort;
    const Settings &s = m_request.settings;
    m_context.hostName = s.host.isEmpty() ? request.serverName : s.host;
    m_context.ipsecHostName = s.ipsecHost;
    m_context.openvpnHostName = s.openvpnHost;
    m_context.host6Name = s.host6;
    ++m_generation;

    // Each distinct name is looked up once; an address needs no lookup.
    QStringList names;
    for (const QString &name : {m_context.hostName, m_context.ipsecHostName,
                                m_context.openvpnHostName, m_context.host6Name}) {
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    }
    m_lookupsPending = 0;
    m_lookupIds.clear();
    for (const QString &name : std::as_const(names)) {
        if (QHostAddress literal;
            literal.setAddress(name) && literal.protocol() == QAbstractSocket::IPv4Protocol) {
            for (auto [n, a] : {std::pair{&m_context.hostName, &m_context.host},
                                {&m_context.ipsecHostName, &m_context.ipsecHost},
                                {&m_context.openvpnHostName, &m_context.openvpnHost}}) {
                if (*n == name)
                    *a = literal;
            }
            if (name == m_context.openvpnHostName)
                m_context.openvpnHostAddresses = {literal};
            continue;
        }
        if (QHostAddress literal; name == m_context.host6Name && literal.setAddress(name) &&
                                  literal.protocol() == QAbstractSocket::IPv6Protocol) {
            m_context.host6 = literal; // the settings refuse link-local ones
            continue;
        }
        ++m_lookupsPending;
        m_lookupIds.append(QHostInfo::lookupHost(name, this, [this, name](const QHostInfo &info) {
            if (!m_running)
                return;
            const QHostAddress address = firstIPv4(info.addresses());
            QString error;
            if (address.isNull()) {
                error =
                    info.error() == QHostInfo::NoError
                        ? QStringLiteral("%1 has no IPv4 address").arg(name)
                        : QStringLiteral("%1 does not resolve: %2").arg(name, info.errorString());
            }
            const bool defaultHost = m_request.settings.host.isEmpty();
            auto set = [&](const QString &n, QHostAddress &a, QString &e, bool fallsBack) {
                if (n != name)
                    return;
                a = address;
                e = error;
                // The check-up server's own name falls back to its address, as
                // the check-up itself does.
                if (a.isNull() && fallsBack && a.setAddress(m_request.serverIP))
                    e.clear();
            };
            set(m_context.hostName, m_context.host, m_context.hostError, defaultHost);
            set(m_context.ipsecHostName, m_context.ipsecHost, m_context.ipsecHostError, false);
            set(m_context.openvpnHostName, m_context.openvpnHost, m_context.openvpnHostError,
                false);
            if (name == m_context.openvpnHostName)
                m_context.openvpnHostAddresses = allIPv4(info.addresses());
            // The IPv6 check goes to the server's own IPv6 address: the one
            // named for it, else the one its name has (none is no failure).
            if (name == m_context.host6Name) {
                m_context.host6 = firstIPv6(info.addresses());
                if (m_context.host6.isNull())
                    m_context.host6Error = info.error() == QHostInfo::NoError
                                               ? QStringLiteral("%1 has no IPv6 address").arg(name)
                                               : QStringLiteral("%1 does not resolve: %2")
                                                     .arg(name, info.errorString());
            } else if (m_context.host6Name.isEmpty() && name == m_context.hostName) {
                m_context.host6 = firstIPv6(info.addresses());
            }
            if (--m_lookupsPending == 0)
                checkNetwork();
        }));
    }
    if (m_lookupsPending == 0)
        QTimer::singleShot(0, this, [this] {
            if (m_running && m_probes.isEmpty())
                checkNetwork();
        });
}

void Engine::checkNetwork()
{
    // Whether IPv4 gets anywhere from this PC: asked of the routing table
    // for the address the checks go to, which sends nothing. With a route,
    // nothing more is asked: no cost on the networks most PCs are on.
    QHostAddress v4;
    for (const QHostAddress &a : {m_context.host, m_context.ipsecHost, m_context.openvpnHost}) {
        if (v4.isNull() && a.protocol() == QAbstractSocket::IPv4Protocol)
            v4 = a;
    }
    const QString probe = v4.isNull() ? QStringLiteral("192.0.0.170") : v4.toString();
    m_context.ipv4Route = Resolver::hasRoute(probe);
    if (*m_context.ipv4Route) {
        startProbes();
        return;
    }
    // No IPv4 route: an IPv6-only network may still reach IPv4 through its
    // translator, whose prefix its DNS gives away in the addresses it makes
    // up for ipv4only.arpa.
    ++m_lookupsPending;
    const int generation = m_generation;
    Resolver::lookupAsync(
        this, QStringLiteral("ipv4only.arpa"),
        [this, generation](const Resolver::Result &result) {
            if (!m_running || generation != m_generation)
                return;
            --m_lookupsPending;
            const Nat64::Discovery found = Nat64::discover(result.addresses);
            m_context.nat64 = found.prefix;
            m_context.nat64Others = found.others;
            m_context.nat64Problem = found.problem;
            if (result.error != 0 && result.error != SocketError::NoData)
                m_context.nat64Problem = QStringLiteral("ipv4only.arpa does not resolve: %1 (%2)")
                                             .arg(SocketError::text(result.error))
                                             .arg(result.error);
            // A DNS64 makes up IPv6 addresses for IPv4-only names: those are
            // not the server's own IPv6 address, under whichever of the
            // network's prefixes it made them.
            if (m_context.nat64 && !m_context.host6.isNull() &&
                Nat64::madeFrom(QList<Nat64::Prefix>{*m_context.nat64} + m_context.nat64Others,
                                Nat64::bytesOf(m_context.host6))) {
                m_context.host6Error =
                    QStringLiteral("%1 is an address this network's translator made up for the "
                                   "server's IPv4 address, not the server's own IPv6 address")
                        .arg(m_context.host6.toString());
                m_context.host6 = {};
            }
            startProbes();
        },
        Resolver::Family::IPv6);
}

void Engine::startProbes()
{
    m_lookupIds.clear();
    for (const ProbeKind &kind : probeKinds()) {
        if (kind.configured(m_context.settings))
            m_probes.append(kind.make(m_context, this));
        else
            m_notConfigured.append(kind.needs(m_context.settings));
    }
    for (Probe *probe : std::as_const(m_probes))
        connect(probe, &Probe::finished, this, &Engine::probeFinished);
    for (Probe *probe : std::as_const(m_probes))
        probe->start();
    if (m_probes.isEmpty())
        collect();
}

void Engine::probeFinished()
{
    if (!m_running)
        return;
    for (const Probe *probe : std::as_const(m_probes)) {
        if (!probe->isFinished())
            return;
    }
    if (!m_traceStarted && startTrace())
        return;
    if (m_trace && !m_trace->isFinished())
        return;
    // Every probe reports through the event loop: wait until the last of
    // those reports has been delivered too.
    collect();
}

bool Engine::startTrace()
{
    m_traceStarted = true;
    QList<Way> ways;
    for (const Probe *probe : std::as_const(m_probes))
        ways += probe->ways();
    m_trace = makeTraceProbe(m_context, ways, this);
    if (!m_trace)
        return false;
    connect(m_trace, &Probe::finished, this, &Engine::probeFinished);
    // The traces bound themselves; this is the check's own bound around them.
    m_budget->start(kTraceMs + 1000);
    m_trace->start();
    return true;
}

void Engine::cancel()
{
    if (m_running)
        abortAll(ProbeCause::Cancelled);
}

void Engine::abortAll(const QString &cause)
{
    for (int id : std::as_const(m_lookupIds))
        QHostInfo::abortHostLookup(id);
    m_lookupIds.clear();
    if (m_probes.isEmpty()) {
        // Still looking up the targets: no probe has run.
        m_rows.append(
            Row{QStringLiteral("lookup"), 0,
                QStringLiteral("Deep check: the targets were not looked up in time"), cause,
                cutShort(cause).detail + QStringLiteral(" The name lookup of %1 did not complete.")
                                             .arg(m_context.hostName)});
    }
    for (Probe *probe : std::as_const(m_probes))
        probe->abort(cause);
    if (m_trace)
        m_trace->abort(cause);
    collect();
}

void Engine::collect()
{
    if (!m_running)
        return;
    m_running = false;
    m_budget->stop();
    // Settings that cannot be used come first: what follows may be missing
    // because of them.
    QList<Row> settingsRows;
    for (const Settings::Problem &p : std::as_const(m_request.settings.problems)) {
        settingsRows.append(
            Row{QStringLiteral("settings"), 0,
                QStringLiteral("Deep check settings: %1 \"%2\" cannot be used").arg(p.key, p.value),
                ProbeCause::Error, p.text});
    }
    m_rows = settingsRows + m_rows;
    // Every key is there, null unless a probe measured it.
    for (const ProbeKind &kind : probeKinds()) {
        for (const QString &key : kind.findingKeys)
            m_findings[key] = QJsonValue::Null;
    }
    m_findings[QStringLiteral("trace")] = QJsonValue::Null;
    for (const Probe *probe : std::as_const(m_probes))
        m_path.merge(probe->path());
    // A sign-in page whose name server answers every name takes TCP 443 as
    // well: a certificate of its own there is the page's doing, not a
    // firewall that opens encrypted connections.
    const bool tlsByPortal = m_path.portalDns && m_path.tlsIntercepted;
    if (tlsByPortal)
        m_path.tlsIntercepted = false;
    for (const Probe *probe : std::as_const(m_probes)) {
        m_rows += probe->rows();
        const QJsonObject f = probe->findings();
        for (auto it = f.begin(); it != f.end(); ++it)
            m_findings[it.key()] = it.value();
        if (tlsByPortal && probe->path().tlsIntercepted) {
            m_summary.append(QStringLiteral("The certificate on TCP port 443 came from this "
                                            "network's sign-in page, to which its name server "
                                            "sends every name: sign in first, then run the "
                                            "check-up again."));
        } else {
            m_summary += probe->summary();
        }
        m_ways += probe->ways();
    }
    if (m_trace) {
        // The traces' rows follow every probe's; a traced way takes the
        // place of the probe's own, with where it stops laid on it.
        m_rows += m_trace->rows();
        const QJsonObject f = m_trace->findings();
        for (auto it = f.begin(); it != f.end(); ++it)
            m_findings[it.key()] = it.value();
        m_summary += m_trace->summary();
        for (const Way &traced : m_trace->ways()) {
            for (Way &w : m_ways) {
                if (w.protocol == traced.protocol && w.proto == traced.proto &&
                    w.port == traced.port && w.host == traced.host && w.stoppedAt.isEmpty()) {
                    w = traced;
                    break;
                }
            }
        }
    }
    if (m_summary.isEmpty() && !m_probes.isEmpty()) {
        bool allPassed = !m_rows.isEmpty();
        for (const Row &row : std::as_const(m_rows))
            allPassed = allPassed && row.state == 1;
        m_summary.append(allPassed ? QStringLiteral("Every deep check passed.")
                                   : QStringLiteral("Some deep checks failed: the lines above say "
                                                    "which, and their details say why."));
    }
    QTimer::singleShot(0, this, &Engine::finished);
}

} // namespace Deep
