#pragma once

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
    };

    Protocol protocol = Protocol::Service;
    QString proto; // "udp" or "tcp"
    quint16 port = 0;
    QString host; // the address tried, or the name when it did not resolve
    Evidence evidence = Evidence::NotMeasured;
    Stop stop = Stop::NotMeasured;
    QString cause; // a ProbeCause key, or a key of the way's own ("certificate_mismatch")
    // True only when this run holds evidence that tells the network apart
    // from the server: the same server answered this way's first packet, or
    // the same way on another port. Then "blocked" may be said, with that
    // evidence in the text.
    bool networkProven = false;
    QString text; // one sentence: what was measured, never more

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

QString protocolKey(Way::Protocol protocol); // "openvpn", "ipsec", "wireguard", "service"
QString evidenceKey(Way::Evidence evidence); // "not_measured", "none", "port_open", ...
// The way's outcome in one stable key: "works", "not_measured", "not_confirmed",
// "blocked", "cut", "refused_by_server", "failed", "not_sent".
QString outcomeKey(const Way &way);

// The check-up's own echoes as ways of the service: each TCP port it
// offers. An echo reaches the check-up server, not a VPN gateway, so it is
// at most evidence that the port is open.
QList<Way> serviceWays(const QList<EchoOutcome> &echoes);

} // namespace Deep
