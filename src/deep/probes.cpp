// The probes of one deep check, in the order their rows are shown.

#include "deep/engine.h"
#include "deep/echoprobes.h"
#include "deep/ikeprobe.h"
#include "deep/openvpnprobe.h"
#include "deep/portalprobe.h"
#include "deep/tlsprobe.h"

namespace Deep {

QList<Probe *> createProbes(const Context &context, QObject *parent)
{
    QList<Probe *> probes;
    probes.append(new LossProbe(context, parent));
    probes.append(new SizeProbe(context, parent));
    probes.append(new IkeProbe(context, parent));
    probes.append(new OpenVpnProbe(context, parent));
    probes.append(new PortalProbe(context, parent));
    probes.append(new TlsProbe(context, parent));
    return probes;
}

} // namespace Deep
