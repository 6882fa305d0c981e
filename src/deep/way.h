#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace Deep {

struct EchoOutcome;

// One thing a customer could use to reach the service: OpenVPN on one
// protocol and port of one server, IPSec on one gateway, WireGuard on one
// endpoint, or one of the service's own TCP ports. It carries the highest
// evidence this run reached for it and, where it stopped, what was seen:
// every word said about the way is a rendering of this value.
struct Way
{
    enum class Protocol { OpenVpn, Ipsec, WireGuard, Service };
    // Ordered: a way that reached a level reached every one below it.
    enum class Evidence {
        NotMeasured, // nothing was tried, or it ended before anything could be judged
        None,        // tried, and nothing came back
        PortOpen,    // the check-up's echo passed there (the check-up server, not the VPN)
        Answered,    // the VPN server answered its first packet
        Handshake,   // the VPN's own handshake got through (the certificate, IKE_SA_INIT, ...)
        Data,        // traffic went through the tunnel
    };
    // Where it stopped; None when it reached all that this run tries for it.
    enum class Stop {
        None,
        NotMeasured,   // why: in cause (not_configured, cancelled, timeout, lookup, error, ...)
        Silence,       // no answer at all
        Refused,       // the network or the host said no (a reset, an ICMP error)
        Cut,           // answered, then the exchange went silent
        ServerRefused, // the server itself said no: not its certificate, a key it does not
                       // know, its own limit
        Failed,        // the exchange failed in a way that names no side
        TooLarge,      // the path drops packets as large as this way needs
        LocalRefused,  // this PC refused to send it
        Intercepted,   // something on the way answered in the server's stead (a sign-in page)
    };

    Protocol protocol = Protocol::Service;
    QString proto;    // "udp" or "tcp"
    quint16 port = 0; // 0: a TCP tunnel through the user's HTTP proxy
    QString host;     // the address tried, or the name when it did not resolve
    Evidence evidence = Evidence::NotMeasured;
    Stop stop = Stop::NotMeasured;
    QString cause; // a ProbeCause key, or a key of the way's own ("certificate_mismatch")
    // True only when this run holds evidence that tells the network apart
    // from the server: the same server answered this way's first packet, or
    // the same way on another port. Then "blocked" may be said, with that
    // evidence in the text.
    bool networkProven = false;
    // Judged by the check-up's echo alone: the check-up server answered, or
    // not, and the VPN's own packet was never sent on this way.
    bool echo = false;
    QString text; // one sentence: what was measured, never more
    // Where a path trace found it stopped: "this_network", "on_the_way",
    // "server"; empty when not traced or the trace could not tell.
    QString stoppedAt;
    // The packet that went unanswered (the way's first, or the first after
    // the server's answer), as sent: a path trace sends it again. Never
    // rendered; empty where the way has none to trace with.
    QByteArray tracePacket;

    // A way that works here: a VPN's own handshake, or data, got through; for
    // the service's own port, its echo.
    bool works() const
    {
        return stop == Stop::None &&
               evidence >=
                   (protocol == Protocol::Service ? Evidence::PortOpen : Evidence::Handshake);
    }
    QJsonObject toJson() const;
};

// What changes the ways as a whole: the path's conditions, measured by the
// check-up and the deep check. Each field is empty where nothing was measured.
struct Path
{
    bool viaProxy = false;       // the check-up asked the user's HTTP proxy for its tunnels
    bool portal = false;         // a sign-in page of this network answered in the server's stead
    bool portalDns = false;      // ... and its name server answers every name
    bool tlsIntercepted = false; // something on the way opened TLS on TCP 443
    // The largest UDP payload that passed while larger ones were dropped
    // without a word (no ICMP): a black hole for packets above it.
    std::optional<int> udpLimitBytes;
    std::optional<double> lossPercent;
    std::optional<double> clockOffsetMs; // positive: this PC's clock is behind
    // The check-up server's name did not resolve; the check-up then used the
    // fallback address of its settings.
    bool lookupFailed = false;

    // Takes what other measured and this did not.
    void merge(const Path &other);
};

// The UDP payload a VPN's full-size packets need (a 1500-byte MTU less
// the tunnel's headers): a path that drops anything larger stalls the
// tunnel after its handshake.
inline constexpr int kVpnUdpBytes = 1400;

QString protocolKey(Way::Protocol protocol); // "openvpn", "ipsec", "wireguard", "service"
QString evidenceKey(Way::Evidence evidence); // "not_measured", "none", "port_open", ...
// The way's outcome in one stable key: "works", "port_open", "not_measured", "not_confirmed",
// "blocked", "cut", "data_dropped", "refused_by_server", "failed", "too_large", "not_sent",
// "intercepted".
QString outcomeKey(const Way &way);

// The way in the words a customer reads: "OpenVPN over UDP 1194", "IPSec on
// UDP 4500", "WireGuard", "TCP 443" for the service's own port.
QString wayName(const Way &way);

// The check-up's own echoes as ways: OpenVPN on UDP 80 and 1194 and on each
// TCP port, IPSec on UDP 500 and 4500, and the service on each TCP port. An
// echo reaches the check-up server, not a VPN gateway, so it is at most
// evidence that the port is open.
QList<Way> echoWays(const QList<EchoOutcome> &echoes);

// The echoes' ways with the deep check's laid over them: where both tried
// the same protocol, port and address, one way keeps the highest evidence
// of the two and what the deep check saw where it stopped.
QList<Way> mergeWays(const QList<Way> &echoes, const QList<Way> &deep);

} // namespace Deep
