#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "deep/probe.h"

class QTimer;

namespace Deep {
class TcpSocket;
class UdpSocket;
} // namespace Deep

namespace Deep::Ip {

// What the IPv6 probe measured, and what this PC's network is like: an IPv4
// route or none, a translator or none.
struct Ipv6Verdict
{
    // The network.
    std::optional<bool> ipv4Route;      // null: not checked
    std::optional<Nat64::Prefix> nat64; // found and checked
    QList<Nat64::Prefix> nat64Others;   // other prefixes the network names, as usable
    QString nat64Problem;               // why none, when there is no IPv4 route
    QString ipv4Target;                 // the check-up server as the rows name it

    // The server over IPv6; address empty: it has none (nothing measured).
    QString target; // "name (2001:db8::2)" or the address
    QString address;
    QString addressProblem; // why there is none, when someone named one
    quint16 port = 0;
    bool noRoute = false;         // this PC has no route there: nothing was sent
    std::optional<bool> udp, tcp; // null: not measured (cut short)
    ProbeCause::Cause udpCause, tcpCause;
    // The don't-fragment sizes: each size and whether it came back.
    QList<std::pair<int, bool>> sizes;
    bool sizesKnown = false; // the size rounds ran to their end
    // The path's MTU where it was learnt (a router's "packet too big", or
    // this PC's own link); null: none known, and a size that got no answer
    // was lost without a word.
    std::optional<int> pathMtu;
    bool pathMtuFromRouter = false; // else this PC's own link or route set it
    // The check-up's own IPv4 echoes before: whether any passed, per protocol;
    // null when none ran (through a proxy, say).
    std::optional<bool> ipv4Udp, ipv4Tcp;

    int largest() const;
};
Rendering render(const Ipv6Verdict &verdict);

// The check-up server over IPv6 and this PC's way to IPv4. Over IPv6, when
// the server has an IPv6 address: a mirror echo over UDP to the echo port,
// "PING?" over TCP to the same port, and don't-fragment echoes from 1232 bytes
// (a 1280-byte packet, the least every IPv6 link carries) up to 1452 (a
// 1500-byte packet). Unanswered echoes go again, up to four times 300 ms apart.
// Findings: ipv6 {address, udp, tcp, largest_udp_bytes} (null without an IPv6
// address), ipv4 (whether this PC has an IPv4 route) and nat64 {prefix (the
// one used), prefixes (all the network names)}. Rows "ipv6_udp", "ipv6_tcp",
// "ipv6_udp_sizes", and "nat64" on a PC without an IPv4 route. Without an
// IPv6 address it sends nothing and ends at once.
class Ipv6Probe : public Probe
{
    Q_OBJECT
public:
    static constexpr int kSizes[] = {1232, 1280, 1400, 1452};
    static constexpr int kTries = 4;
    static constexpr int kRetryMs = 300;
    static constexpr int kWaitMs = 1000;    // after the last try
    static constexpr int kTcpWaitMs = 2500; // connection and answer together
    static constexpr int kPassingSize = 1400;

    explicit Ipv6Probe(const Context &context, QObject *parent = nullptr);
    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    void sendRound();
    void received(const QByteArray &datagram);
    void tcpRead(const QByteArray &bytes);
    void tooBig(bool fromRouter);
    void tcpFailed(int code, ProbeCause::Stage stage, bool closed = false);
    void udpDone();
    void tcpDone();
    void dropTcp();
    void maybeConclude();
    void release();
    Ipv6Verdict verdict(const QString &cutShortCause) const;

    UdpSocket *m_udp = nullptr;
    TcpSocket *m_tcp = nullptr;
    QTimer *m_retry = nullptr;
    QTimer *m_udpDeadline = nullptr;
    QTimer *m_tcpDeadline = nullptr;
    QByteArray m_tag;
    QList<bool> m_answered; // per sequence number: 0 the small echo, then kSizes
    int m_tries = 0;
    int m_udpError = 0;
    bool m_udpEnded = false;
    std::optional<bool> m_tcpPassed;
    ProbeCause::Cause m_tcpCause;
    QByteArray m_tcpBuffer;
    bool m_tcpConnected = false;
    bool m_noRoute = false;
    std::optional<int> m_pathMtu;
    bool m_routerSaidTooBig = false;
};

} // namespace Deep::Ip
