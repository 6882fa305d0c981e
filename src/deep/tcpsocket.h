#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

class QSocketNotifier;

namespace Deep {

// A TCP client socket for the deep probes. Unlike QTcpSocket it tells how
// the connection ended: the peer's orderly close, a reset, or what the
// network said to the connection attempt (an ICMP "administratively
// prohibited" included), each as the classic socket error code. Never
// through a proxy; asynchronous: every event arrives through the event loop.
class TcpSocket : public QObject
{
    Q_OBJECT
public:
    explicit TcpSocket(QObject *parent = nullptr);
    ~TcpSocket() override;

    // Starts the connection attempt, IPv4 or IPv6. false with the classic
    // socket error code in *error when the system refuses at once.
    bool connectTo(const QHostAddress &address, quint16 port, int *error = nullptr);
    // Queues bytes; they go out as the connection takes them.
    void write(const QByteArray &bytes);
    // Ends the connection at once, with a reset, and raises no event.
    void abort();

    bool isConnected() const { return m_connected; }
    qint64 received() const { return m_received; }

    // Largest read at a time; a peer that sends more is read in turns.
    static constexpr int kReadSize = 16 * 1024;

signals:
    void connected();
    void bytesReceived(const QByteArray &bytes);
    // The end, once: 0 when the peer closed in order, ConnectionReset for a
    // reset, or the error of the connection attempt (ConnectionRefused,
    // HostUnreachable, AccessDenied for an ICMP "prohibited", ...).
    void ended(int code);

private:
    void readReady();
    void writeReady();
    void end(int code);

    qintptr m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_pending;
    bool m_connected = false;
    qint64 m_received = 0;
};

} // namespace Deep
