#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QList>
#include <QString>

// Fake check-up servers for the echo probes. Each runs on a thread of its
// own with plain blocking sockets, so its timing does not depend on the
// GUI thread that the probe under test pumps.
namespace EchoPeer {

// Something to send after a pause.
struct Step
{
    int delayMs = 0;
    QByteArray data;
};

// Base: owns the thread and a pipe that wakes it to stop.
class Peer
{
public:
    virtual ~Peer();
    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }
    QString address() const { return m_address; }
    // Every byte that reached the peer so far.
    QByteArray received() const;

protected:
    Peer(const QString &address, quint16 port, bool udp);
    void start();
    void stop();
    virtual void run() = 0;
    // Waits until fd is readable (true) or until timeoutMs passed or the peer
    // stops (false). fd -1: only sleeps, false when stopped early.
    bool waitReadable(int fd, int timeoutMs);
    bool sleepMs(int ms) { return !waitReadable(-1, ms) && !m_stopping; }
    void record(const char *data, qsizetype size);

    QString m_address;
    quint16 m_port = 0;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::thread m_thread;
};

// Answers every datagram with the reply's datagrams, or echoes it back.
class UdpPeer : public Peer
{
public:
    // Every datagram is answered with reply; echo: sent back as it came.
    UdpPeer(const QString &address, quint16 port, QList<Step> reply, bool echo = false);
    ~UdpPeer() override;
    int datagrams() const { return m_datagrams; }

private:
    void run() override;
    const QList<Step> m_reply;
    const bool m_echo;
    std::atomic<int> m_datagrams{0};
};

struct TcpScript
{
    bool closeOnAccept = false;   // accept, then close at once, sending nothing
    bool resetOnAccept = false;   // accept, then reset the connection (RST)
    QByteArray greeting;          // sent right after the accept
    QList<Step> reply;            // sent once a CR LF arrived
    bool closeAfterReply = false; // then close (after the greeting when no reply)
    bool resetOnRequest = false;  // a CR LF arrived: reset the connection, answer nothing
    // The accept queue is kept full this long after the peer starts, so the
    // kernel drops a client's SYN and the client's connect stands only at
    // its next SYN retransmission (about 1 s, then 3 s after the attempt).
    int holdBacklogMs = 0;
};

// Serves one connection after the other with the script.
class TcpPeer : public Peer
{
public:
    TcpPeer(const QString &address, quint16 port, TcpScript script);
    ~TcpPeer() override;
    int connections() const { return m_connections; }

private:
    void run() override;
    void serve(int fd);
    TcpScript m_script;
    int m_filler = -1;
    std::atomic<int> m_connections{0};
};

// A TCP port on address that refuses connections: bound, never listening.
class RefusingPort
{
public:
    explicit RefusingPort(const QString &address);
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    quint16 port = 0;

private:
    int m_fd = -1;
};

} // namespace EchoPeer
