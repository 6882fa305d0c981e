#include "deep/probe.h"

#include <QTimer>

namespace Deep {

const EchoOutcome *Context::echo(const QString &proto, int port) const
{
    for (const EchoOutcome &e : echoes) {
        if (e.proto == proto && e.port == port)
            return &e;
    }
    return nullptr;
}

Probe::Probe(const Context &context, QObject *parent) : QObject(parent), m_context(context) {}

void Probe::abort(const QString &cause)
{
    if (m_finished)
        return;
    m_finished = true;
    abandon(cause);
}

void Probe::addRow(const QString &id, int state, const QString &text, const QString &cause,
                   const QString &detail)
{
    m_rows.append(Row{id, state, text, state == 1 ? QString() : cause, detail});
}

void Probe::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // Never from inside the caller's own call chain: the engine may be
    // iterating its probes right now.
    QTimer::singleShot(0, this, &Probe::finished);
}

} // namespace Deep
