#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace Deep {

// A connected UDP socket for the deep probes. Unlike QUdpSocket it tells what
// the network said about our datagrams: the ICMP errors a connected socket
// reports (port unreachable, host or network unreachable, "fragmentation
// needed"), and a send refused locally because it is larger than the link.
// Asynchronous: datagrams and errors arrive through the event loop.
class UdpSocket : public QObject
{
    Q_OBJECT
public:
    enum class Fragments {
        SystemDefault, // the system's path-MTU discovery
        DontFragment,  // DF bit set; a datagram larger than the path is refused
        Allow,         // DF bit clear: large datagrams travel as IP fragments
    };

    explicit UdpSocket(QObject *parent = nullptr);
    ~UdpSocket() override;

    // Opens and connects the socket, IPv4 or IPv6 (never to a link-local
    // address). false with the classic socket
    // error code in *error when the system refuses.
    bool open(const QHostAddress &address, quint16 port,
              Fragments fragments = Fragments::SystemDefault, int *error = nullptr);
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // Sends one datagram. 0, or the classic socket error code: MessageTooLong
    // (10040) when the datagram is larger than the link allows with DF set,
    // HostUnreachable / NetworkUnreachable when there is no route (any
    // longer). Never blocks and never retries more than once.
    int send(const QByteArray &datagram);

    // The local end, as the peer sees it when no NAT is in the way.
    QHostAddress localAddress() const;
    quint16 localPort() const;
    QHostAddress peerAddress() const { return m_peer; }
    quint16 peerPort() const { return m_peerPort; }

    // The path MTU the system knows for the peer now (a router's "packet
    // too big" lowers it); 0 when not known.
    int pathMtu() const;

    // The last error the network reported on this socket (0: none so far).
    int lastError() const { return m_lastError; }

    // Largest datagram we read; longer ones are cut (and count as bad).
    static constexpr int kMaxDatagram = 65536;

signals:
    void datagramReceived(const QByteArray &datagram);
    // An ICMP error for an earlier datagram, as a classic socket error code:
    // ConnectionRefused (port unreachable), HostUnreachable,
    // NetworkUnreachable, MessageTooLong (fragmentation needed).
    void errorReceived(int code);

private:
    static constexpr int kIpv4Header = 20;
    static constexpr int kIpv6Header = 40;
    static constexpr int kUdpHeader = 8;

    void readReady();
    // True when a datagram with this payload fits the path's MTU as the
    // system knows it now.
    bool fitsPath(qsizetype payload) const;

    qintptr m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QHostAddress m_peer;
    quint16 m_peerPort = 0;
    int m_lastError = 0;
    bool m_ipv6 = false;
    QByteArray m_buffer;
};

} // namespace Deep
