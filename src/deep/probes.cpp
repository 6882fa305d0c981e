// The probes of one deep check, in the order their rows are shown.

#include "deep/engine.h"
#include "deep/echoprobes.h"

namespace Deep {

QList<Probe *> createProbes(const Context &context, QObject *parent)
{
    QList<Probe *> probes;
    Q_UNUSED(context);
    Q_UNUSED(parent);
    return probes;
}

} // namespace Deep
