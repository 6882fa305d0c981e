#pragma once

#include <functional>

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

class QSocketNotifier;

// How the line mode cuts lines out of the bytes as they arrive; no sockets.
namespace LineSplitter {

// Hands every complete line of held + data, each with its line end, to
// deliver in order; deliver returns false when the line's reader ended the
// stream, and so does split then, at once. What is left without a line end
// stays in held when it is at most limit bytes and is dropped otherwise.
// held is empty while deliver runs. An empty lineEnd cuts nothing.
bool split(QByteArray &held, QByteArrayView data, QByteArrayView lineEnd, qsizetype limit,
           const std::function<bool(QByteArrayView line)> &deliver);

} // namespace LineSplitter

// Line-mode UDP/TCP client socket of the echo probes.
//
// Everything happens on the owner's thread. Close and a UDP connect raise their
// events before they return; every other event (TCP connect outcome, data,
// the peer closing) arrives only while the event loop dispatches.
class TWSocket : public QObject
{
    Q_OBJECT
public:
    enum class State { Closed, Connecting, Connected };

    explicit TWSocket(QObject *parent = nullptr);
    // Drops the socket without raising events: the owner may be half gone.
    ~TWSocket() override;

    // Addr, Port and Proto can only be changed while the socket is closed.
    QString Addr() const { return m_addr; }
    void SetAddr(const QString &addr);
    QString Port() const { return m_port; }
    void SetPort(const QString &port);
    QString Proto() const { return m_proto; }
    void SetProto(const QString &proto); // "udp" or "tcp"

    bool LineMode = false;
    QByteArray LineEnd = QByteArrayLiteral("\r\n");
    // More held bytes than this without a line end are thrown away.
    int LineLimit = 65536;
    // On: closing a TCP connection shuts the sending side and then closes
    // with SO_LINGER {on, LingerTimeout}, i.e. abortively when it is 0.
    bool LingerOnOff = true;
    int LingerTimeout = 0;
    QString LocalAddr = QStringLiteral("0.0.0.0");
    QString LocalPort = QStringLiteral("0");

    State state() const { return m_state; }

    // The last error a receive on a datagram socket reported since Connect:
    // the network's answer to an earlier datagram (a closed port, an
    // unreachable host). It raises no event; 0 when none came.
    int LastReceiveError() const { return m_lastReceiveError; }

    // Ends the socket if one is open (connected or still connecting): held
    // bytes go out as one last data event, then OnSessionClosed fires, both
    // before the call returns; Addr, Port and Proto are reset. Does nothing
    // when no socket is open.
    void Close();

    // UDP: ready at once, OnSessionConnected(0) fires before the call returns.
    // TCP: starts the attempt; the outcome arrives later through the event
    // loop. Raises ESocketException when there is nothing to connect to or the
    // system refuses to create the socket or start the attempt.
    void Connect();

    // Sends text in the local 8-bit encoding followed by LineEnd, as one
    // datagram or one write. Raises ESocketException when not connected or
    // when the system refuses the data. Returns the number of bytes queued.
    int SendLine(const QString &text);

    // Inside OnDataAvailable: copies up to len bytes of the data being
    // delivered (in line mode: the line, with its line end) and returns the
    // count; -1 outside a data event or when nothing is left of it.
    int Receive(void *buffer, int len);

    std::function<void(QObject *sender, quint16 errCode)> OnDataAvailable;
    std::function<void(QObject *sender, quint16 errCode)> OnSessionConnected;
    std::function<void(QObject *sender, quint16 errCode)> OnSessionClosed;

private:
    void requireClosed(const char *what) const;
    void readReady();
    void writeReady();
    void connectFailed(int error);
    bool consume(const char *data, qint64 size);
    bool deliver(const char *data, qsizetype size);
    void closeFromPump(int error);
    int release(bool graceful);
    bool flushPending();

    QString m_addr;
    QString m_port;
    QString m_proto = QStringLiteral("tcp");
    State m_state = State::Closed;
    bool m_udp = false;
    qintptr m_fd = -1;
    // Bumped whenever a socket ends, so late work meant for it is dropped.
    quint64 m_generation = 0;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_held;    // received bytes not yet delivered
    QByteArray m_pending; // bytes the system has not taken yet
    // What the running data event delivers: a view, valid during the event.
    const char *m_current = nullptr;
    qsizetype m_currentSize = 0;
    qsizetype m_currentRead = 0;
    bool m_inDataEvent = false;
    bool m_reading = false; // a handler that pumps must not re-enter the read
    QByteArray m_rxBuffer;
    int m_lastReceiveError = 0;
};
