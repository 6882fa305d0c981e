/*
 * Holds what the deep check's probes share: address helpers, the lookup of echo results, and the
 * life cycle and result store of a probe. A probe ends either through finish(), which announces
 * it, or through abort(), which does not; m_finished makes sure that just the first of them
 * counts. Results reach the store through addRow() and publish().
 */
#include "deep/probe.h"

#include <QTimer>

namespace Deep {

bool Row::measuredNothing() const
{
    if (state != 0)
        return false;
    // A check cut off by the time limit carries a timeout cause, as a real failure may, so only
    // the wording below tells it apart.
    if (cause == ProbeCause::Cancelled || cause == ProbeCause::NotTested)
        return true;
    // The rows say so in their own words: "...: not measured", "not tried,
    // no handshake", "not measured, the handshake did not finish".
    return text.contains(QLatin1String(": not measured")) ||
           text.contains(QLatin1String(": not tried"));
}

const EchoOutcome *Context::echo(const QString &proto, int port) const
{
    for (const EchoOutcome &e : echoes) {
        // The first match wins. The pointer leads into echoes and is valid only while that list is
        // unchanged.
        if (e.proto == proto && e.port == port)
            return &e;
    }
    return nullptr;
}

bool Context::translated(const QHostAddress &address) const
{
    return nat64 && address.protocol() == QAbstractSocket::IPv4Protocol;
}

QHostAddress Context::reach(const QHostAddress &address) const
{
    if (!translated(address))
        return address;
    const auto through = Nat64::embed(*nat64, address.toIPv4Address());
    // Falls back to the plain address when it cannot be embedded in the prefix.
    return through ? Nat64::addressOf(*through) : address;
}

void Rendering::row(const QString &id, int state, const QString &text, const QString &cause,
                    const QString &detail)
{
    // A passed row drops its cause but keeps its detail. Probe::addRow() applies the same rule.
    rows.append(Row{id, state, text, state == 1 ? QString() : cause, detail});
}

QString targetText(const QString &name, const QHostAddress &address)
{
    if (address.isNull())
        return name;
    const QString dotted = address.toString();
    if (name.isEmpty() || name == dotted)
        return dotted;
    return QStringLiteral("%1 (%2)").arg(name, dotted);
}

QHostAddress firstIPv4(const QList<QHostAddress> &addresses)
{
    for (const QHostAddress &a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol)
            return a;
    }
    return {};
}

QList<QHostAddress> allIPv4(const QList<QHostAddress> &addresses)
{
    QList<QHostAddress> v4;
    for (const QHostAddress &a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !v4.contains(a))
            v4.append(a);
    }
    return v4;
}

ProbeCause::Cause cutShort(const QString &cause)
{
    if (cause == ProbeCause::Cancelled)
        return {cause, QStringLiteral("The deep check was cancelled before this check ended.")};
    // An empty cause counts as a timeout.
    return {cause.isEmpty() ? ProbeCause::Timeout : cause,
            QStringLiteral("The deep check ran out of time before this check ended.")};
}

Probe::Probe(const Context &context, QObject *parent) : QObject(parent), m_context(context) {}

void Probe::abort(const QString &cause)
{
    if (m_finished)
        return;
    // Set before abandon(), so a finish() called from there does nothing and no signal follows.
    m_finished = true;
    abandon(cause);
}

void Probe::addRow(const QString &id, int state, const QString &text, const QString &cause,
                   const QString &detail)
{
    m_rows.append(Row{id, state, text, state == 1 ? QString() : cause, detail});
}

void Probe::publish(const Rendering &rendering)
{
    // Rows, summary and ways are appended, so publishing twice repeats them, while a finding
    // replaces one with the same key.
    m_rows += rendering.rows;
    for (auto it = rendering.findings.begin(); it != rendering.findings.end(); ++it)
        m_findings[it.key()] = it.value();
    m_summary += rendering.summary;
    m_ways += rendering.ways;
    m_path.merge(rendering.path);
}

void Probe::finish()
{
    if (m_finished)
        return;
    // isFinished() is true from here on, before the signal goes out. If the probe is deleted
    // first, the signal is dropped.
    m_finished = true;
    // Never from inside the caller's own call chain: the engine may be
    // iterating its probes right now.
    QTimer::singleShot(0, this, &Probe::finished);
}

} // namespace Deep
