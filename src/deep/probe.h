#pragma once

#include <optional>

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "components/probecause.h"
#include "deep/nat64.h"
#include "deep/settings.h"
#include "deep/way.h"

namespace Deep {

// One line of the deep check: shown in the result list after the address
// line, in the report, and in the CLI's text and JSON.
struct Row
{
    QString id;     // stable, e.g. "loss", "ike_udp500", "openvpn_udp_1194"
    int state = 0;  // 0 failed, 1 passed: the result list's icon index
    QString text;   // the line itself, in plain words
    QString cause;  // stable key when failed ("timeout", "port_closed", ...), else empty
    QString detail; // what the socket saw, in plain words; may be empty

    // A failed row that found no problem: nothing was measured (not
    // measured, not tried, cut short, cancelled). Shown grey, never red.
    bool measuredNothing() const;
};

// What a probe's verdict renders to: its rows, its keys of the findings, and
// its summary lines. Built by a pure function of the verdict, so every place
// that shows the outcome shows the same finding.
struct Rendering
{
    QList<Row> rows;
    QJsonObject findings;
    QStringList summary;
    QList<Way> ways; // one per way the probe tried
    Path path;       // what it measured of the path's conditions

    void row(const QString &id, int state, const QString &text, const QString &cause = {},
             const QString &detail = {});
};

// A target as the rows name it: "checkup.example.net (203.0.113.5)", the
// address alone when that is what the settings named, the name alone when it
// did not resolve.
QString targetText(const QString &name, const QHostAddress &address);

// The first IPv4 address of a lookup, the family the check-up speaks; null
// when it has none.
QHostAddress firstIPv4(const QList<QHostAddress> &addresses);
// Every IPv4 address of a lookup, each once, in the lookup's order (the
// order a client tries them in).
QList<QHostAddress> allIPv4(const QList<QHostAddress> &addresses);

// The one wording for a check the deep check ended before it was done:
// cancelled by the user, or cut by the deep check's time bound.
ProbeCause::Cause cutShort(const QString &cause);

// The outcome of one echo probe of the check-up that ran just before: the
// deep probes compare their own findings with it (an echo that passes where
// the real protocol gets no answer means the network filters by content).
struct EchoOutcome
{
    QString proto; // "udp" or "tcp"
    int port = 0;
    bool passed = false;
    QString address{}; // where the echo went; empty: not known
    QString cause{};   // a ProbeCause key when it did not pass
    // TCP: the first line that came back where it was not the echo itself
    // (an HTTP error page from a proxy on the way, say); empty otherwise.
    QByteArray reply{};
};

// Everything a probe needs to know, fixed before the probes start.
struct Context
{
    Settings settings;
    QString programDir;        // key files named without a folder are looked for here
    QList<EchoOutcome> echoes; // empty when the check-up ran through a proxy
    // This PC's clock against the time server (positive: it is behind);
    // empty when not measured.
    std::optional<double> clockOffsetMs;
    // The probes' targets, looked up by the engine before they start. A null
    // address means the name did not resolve; the text says why.
    QString hostName, ipsecHostName, openvpnHostName;
    QHostAddress host, ipsecHost, openvpnHost;
    QString hostError, ipsecHostError, openvpnHostError;
    // Every IPv4 address of openvpnHostName, in the lookup's order (the first
    // is openvpnHost): an OpenVPN client tries them one after another.
    QList<QHostAddress> openvpnHostAddresses;
    // The check-up server's IPv6 address ([DEEPCHECK] host6, else the IPv6
    // address of host's name); null when it has none. Never link-local, and
    // never an address the network's own translator made up.
    QString host6Name;
    QHostAddress host6;
    QString host6Error;
    // Whether this PC has a route to IPv4 addresses; null when not checked.
    std::optional<bool> ipv4Route;
    // The translator of an IPv6-only network, when there is no IPv4 route and
    // the network's DNS names one (checked before use); else why not. Where
    // the DNS names several prefixes, IPv4 is reached through the first; an
    // address under any of them is one a translator made.
    std::optional<Nat64::Prefix> nat64;
    QList<Nat64::Prefix> nat64Others;
    QString nat64Problem;
    // The HTTP proxy the check-up was told to use ("use a Proxy"); empty: none.
    // The web check asks through it, as a browser on this PC would.
    QString proxyHost;
    quint16 proxyPort = 0;

    // The echo of this check-up on proto/port, or nullptr when none ran there.
    const EchoOutcome *echo(const QString &proto, int port) const;
    // Where a socket goes to reach address: through the translator when this
    // PC has no IPv4 route and the network has one, else the address itself.
    // Rows keep naming the IPv4 address.
    QHostAddress reach(const QHostAddress &address) const;
    // True when reach(address) goes through the translator.
    bool translated(const QHostAddress &address) const;
};

// One probe of the deep check. It works asynchronously on the owner's
// thread: start() sends and arms timers, then returns; sockets and timers
// bring the rest through the event loop; finished() is emitted exactly once,
// never from inside start() or abort(). A probe sends to its target only.
class Probe : public QObject
{
    Q_OBJECT
public:
    explicit Probe(const Context &context, QObject *parent = nullptr);

    virtual void start() = 0;

    // Ends the probe at once (cancel, or the engine's time budget ran out):
    // stops its sockets and timers, turns whatever is still open into failed
    // rows with this cause ("cancelled" or "timeout"), and emits nothing more.
    void abort(const QString &cause);

    bool isFinished() const { return m_finished; }
    const QList<Row> &rows() const { return m_rows; }
    // Keys this probe owns in the deep check's "findings" object; every key it
    // owns is present, null where it measured nothing.
    const QJsonObject &findings() const { return m_findings; }
    // Plain-words lines for the summary: what works, what does not, what to do.
    const QStringList &summary() const { return m_summary; }
    // How far each way this probe tried got.
    const QList<Way> &ways() const { return m_ways; }
    // What it measured of the path's conditions (a portal, a size limit, ...).
    const Path &path() const { return m_path; }

signals:
    void finished();

protected:
    const Context &context() const { return m_context; }
    void addRow(const Row &row) { m_rows.append(row); }
    void addRow(const QString &id, int state, const QString &text, const QString &cause = {},
                const QString &detail = {});
    void setFinding(const QString &key, const QJsonValue &value) { m_findings[key] = value; }
    void addSummary(const QString &line) { m_summary.append(line); }
    // Shows a verdict's rendering: its rows and summary lines follow what is
    // there already, its findings are set.
    void publish(const Rendering &rendering);
    // Marks the probe done and emits finished() from the event loop.
    void finish();
    // Releases sockets and timers and adds failed rows, with this cause, for
    // what was still open. Called once, by abort(), before the probe is done.
    virtual void abandon(const QString &cause) = 0;

private:
    Context m_context;
    QList<Row> m_rows;
    QJsonObject m_findings;
    QStringList m_summary;
    QList<Way> m_ways;
    Path m_path;
    bool m_finished = false;
};

} // namespace Deep
