// The probes of one deep check, in the order their rows are shown: the one
// place in the frame that names the protocols' folders.

#include "deep/engine.h"
#include "deep/ike/probe.h"
#include "deep/ip/echo.h"
#include "deep/ip/ipv6.h"
#include "deep/openvpn/probe.h"
#include "deep/openvpn/settings.h"
#include "deep/profile.h"
#include "deep/trace/probe.h"
#include "deep/web/portal.h"
#include "deep/web/tls.h"
#include "deep/wireguard/probe.h"

namespace Deep {

namespace {

template <typename P> Probe *make(const Context &context, QObject *parent)
{
    return new P(context, parent);
}

} // namespace

const QList<ProbeKind> &probeKinds()
{
    static const QList<ProbeKind> kinds{
        {{QStringLiteral("loss_percent"), QStringLiteral("rtt_median_ms"),
          QStringLiteral("rtt_spread_ms")},
         nullptr,
         &make<Ip::LossProbe>},
        {{QStringLiteral("largest_udp_bytes"), QStringLiteral("fragments_pass")},
         nullptr,
         &make<Ip::SizeProbe>},
        // Runs everywhere: says whether this PC reaches IPv4 at all, and over
        // IPv6 only measures when the server has an IPv6 address.
        {{QStringLiteral("ipv6"), QStringLiteral("ipv4"), QStringLiteral("nat64")},
         nullptr,
         &make<Ip::Ipv6Probe>},
        // The gateways' own handshakes go to a gateway somebody named: the
        // check-up server's responder speaks neither protocol.
        {{QStringLiteral("ike")},
         [](const Settings &s) {
             return s.ipsecHost.trimmed().isEmpty()
                        ? QStringLiteral("The IPSec handshake (IKEv2) needs the IPSec gateway "
                                         "set: ipsec_host in [DEEPCHECK].")
                        : QString();
         },
         &make<Ike::IkeProbe>},
        {{QStringLiteral("openvpn")},
         [](const Settings &s) {
             return s.openvpnHost.trimmed().isEmpty()
                        ? QStringLiteral("The OpenVPN handshake needs the OpenVPN server set: "
                                         "openvpn_host in [DEEPCHECK].")
                        : QString();
         },
         &make<OpenVpn::OpenVpnProbe>,
         [](Settings &s, const QString &programDir) {
             OpenVpn::useProfile(s);
             OpenVpn::checkKeyKinds(s, programDir);
         },
         // The login and the pings through the tunnel, one server at a time.
         [](const Settings &s) {
             const bool credentials = !s.openvpnCert.isEmpty() || !s.openvpnPkcs12.isEmpty() ||
                                      !s.openvpnAuthUserPass.isEmpty() || s.openvpnInlineCert ||
                                      s.openvpnInlinePkcs12 || s.openvpnInlineAuthUserPass ||
                                      s.openvpnUserPassNeeded;
             return credentials ? OpenVpn::OpenVpnProbe::kDataStageMs : 0;
         }},
        // Only with a profile to try: nobody asked for WireGuard otherwise.
        {{QStringLiteral("wireguard"), QStringLiteral("wireguard_endpoints")},
         [](const Settings &s) {
             if (!s.wireguardConfig.trimmed().isEmpty())
                 return QString();
             for (const QString &file : s.profiles) {
                 if (Profile::kindOfFile(file, nullptr) == Profile::Kind::WireGuard)
                     return QString();
             }
             return QStringLiteral("The WireGuard handshake needs the provider's WireGuard "
                                   "profile: wireguard_config in [DEEPCHECK], or --profile.");
         },
         &make<WireGuard::WireGuardProbe>},
        {{QStringLiteral("portal"), QStringLiteral("public_address"), QStringLiteral("nat"),
          QStringLiteral("dns")},
         nullptr,
         &make<Web::PortalProbe>},
        // The TLS check needs to know the server's own certificate.
        {{QStringLiteral("tls")},
         [](const Settings &s) {
             return s.tlsPins.isEmpty() && s.tlsCa.trimmed().isEmpty() && !s.tlsSystem
                        ? QStringLiteral("The TLS interception check needs the server's "
                                         "certificate known: tls_pin, tls_ca or tls=system in "
                                         "[DEEPCHECK].")
                        : QString();
         },
         &make<Web::TlsProbe>},
    };
    return kinds;
}

Probe *makeTraceProbe(const Context &context, const QList<Way> &ways, QObject *parent)
{
    static_assert(Trace::TraceProbe::kBudgetMs <= Engine::kTraceMs);
    if (std::none_of(ways.begin(), ways.end(), &Trace::wanted))
        return nullptr;
    return new Trace::TraceProbe(context, ways, parent);
}

int Engine::budgetMs(const Settings &settings)
{
    int extra = 0;
    for (const ProbeKind &kind : probeKinds()) {
        if (kind.extraMs && kind.configured(settings))
            extra = std::max(extra, kind.extraMs(settings));
    }
    return kBudgetMs + extra;
}

} // namespace Deep
