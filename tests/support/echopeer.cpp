/*
 * Binds IPv4 sockets in the constructors and answers clients from a loop on the peer's own thread.
 * The base constructor leaves m_fd at -1 unless every step worked, and then no thread starts.
 * UdpPeer and TcpPeer call start() last in their constructors and stop() first in their
 * destructors, because the thread runs their run() and reads their members. Waits on the peer's
 * thread go through waitReadable(), which also watches the wake pipe, so stop() can cut them
 * short. Received bytes pass to the test's thread under m_mutex.
 */
#include "support/echopeer.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace EchoPeer {

namespace {

sockaddr_in socketAddress(const QString &address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    const QByteArray text = address.toLatin1();
    inet_pton(AF_INET, text.constData(), &sa.sin_addr);
    return sa;
}

void sendAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        // The client is gone, so the rest is dropped. MSG_NOSIGNAL turns a write to a closed
        // connection into an error here, where SIGPIPE would end the whole test process.
        if (n <= 0)
            return;
        done += n;
    }
}

} // namespace

Peer::Peer(const QString &address, quint16 port, bool udp) : m_address(address)
{
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = socketAddress(address, port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return;
    }
    // With port 0 the kernel picks the port at bind, so the real number has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    // Set last: isListening() and start() both take a valid m_fd as the sign that the setup
    // succeeded.
    m_fd = fd;
}

Peer::~Peer()
{
    // Does nothing when the derived destructor has already joined the thread. The descriptors may
    // be closed only after the join, as run() polls them.
    stop();
    if (m_fd >= 0)
        ::close(m_fd);
    for (int fd : m_wake) {
        if (fd >= 0)
            ::close(fd);
    }
}

void Peer::start()
{
    if (m_fd >= 0)
        m_thread = std::thread([this] { run(); });
}

void Peer::stop()
{
    if (!m_thread.joinable())
        return;
    // The flag goes up before the byte is written, so a thread woken by the pipe finds it set. The
    // byte is never read: the pipe stays readable and later polls return at once too.
    m_stopping = true;
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
    m_thread.join();
}

QByteArray Peer::received() const
{
    std::lock_guard lock(m_mutex);
    return m_received;
}

void Peer::record(const char *data, qsizetype size)
{
    std::lock_guard lock(m_mutex);
    m_received.append(data, size);
}

bool Peer::waitReadable(int fd, int timeoutMs)
{
    // With fd -1 only the pipe is polled, which makes this a sleep that stop() can interrupt;
    // running out the time gives false, and sleepMs() turns that into true.
    pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int rc = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    if (rc <= 0 || m_stopping)
        return false;
    // A hang-up or error counts as readable, so that the caller goes on to recv() and learns of
    // the end there.
    return fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR));
}

UdpPeer::UdpPeer(const QString &address, quint16 port, QList<Step> reply, bool echo)
    : Peer(address, port, true), m_reply(std::move(reply)), m_echo(echo)
{
    start();
}

UdpPeer::~UdpPeer()
{
    stop();
}

void UdpPeer::run()
{
    // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut.
    char buffer[65536];
    while (!m_stopping) {
        if (!waitReadable(m_fd, 1000))
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            continue;
        // Recorded before it is counted: a test that sees datagrams() rise finds the bytes in
        // received().
        record(buffer, n);
        ++m_datagrams;
        if (m_echo) {
            ::sendto(m_fd, buffer, size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
            continue;
        }
        // Delays add up: steps of 100 and 200 ms go out 100 and 300 ms after the request.
        // Datagrams that arrive meanwhile wait in the socket.
        for (const Step &step : m_reply) {
            if (step.delayMs > 0 && !sleepMs(step.delayMs))
                return;
            ::sendto(m_fd, step.data.constData(), size_t(step.data.size()), 0,
                     reinterpret_cast<sockaddr *>(&from), len);
        }
    }
}

TcpPeer::TcpPeer(const QString &address, quint16 port, TcpScript script)
    : Peer(address, port, false), m_script(std::move(script))
{
    if (m_fd < 0)
        return;
    if (m_script.holdBacklogMs > 0) {
        // A queue of one, filled by a connection of our own.
        ::listen(m_fd, 0);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Uses m_port rather than port, which may be 0.
        sockaddr_in sa = socketAddress(address, m_port);
        ::connect(m_filler, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::usleep(20000); // let the handshake's last ACK land in the queue
    } else {
        ::listen(m_fd, 16);
    }
    start();
}

TcpPeer::~TcpPeer()
{
    stop();
    if (m_filler >= 0)
        ::close(m_filler);
}

void TcpPeer::run()
{
    // After the hold, taking our own filler connection off the queue makes room for the client's
    // next SYN. It is not counted in m_connections.
    if (m_script.holdBacklogMs > 0) {
        if (!sleepMs(m_script.holdBacklogMs))
            return;
        const int queued = ::accept(m_fd, nullptr, nullptr);
        if (queued >= 0)
            ::close(queued);
    }
    while (!m_stopping) {
        if (!waitReadable(m_fd, 1000))
            continue;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        serve(fd);
        ::close(fd);
    }
}

void TcpPeer::serve(int fd)
{
    if (m_script.closeOnAccept)
        return;
    if (m_script.resetOnAccept) {
        const linger abort{1, 0}; // the close that follows sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (!m_script.greeting.isEmpty())
        sendAll(fd, m_script.greeting);
    char buffer[4096];
    QByteArray line;
    // True from the start when a request calls for no action; what arrives is then only recorded.
    bool replied = m_script.reply.isEmpty() && !m_script.resetOnRequest;
    if (replied && m_script.closeAfterReply)
        return;
    // Read until the peer goes; answer the first line with the reply.
    while (!m_stopping) {
        if (!waitReadable(fd, 1000))
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        record(buffer, n);
        if (replied)
            continue;
        // Collected over several reads, since TCP may split the line, even between CR and LF.
        line.append(buffer, n);
        if (!line.contains("\r\n"))
            continue;
        replied = true;
        // Tested before the reply is sent, so a reply in the same script is ignored.
        if (m_script.resetOnRequest) {
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            return; // the close sends the reset
        }
        for (const Step &step : m_script.reply) {
            if (step.delayMs > 0 && !sleepMs(step.delayMs))
                return;
            sendAll(fd, step.data);
        }
        if (m_script.closeAfterReply)
            return;
    }
}

// The kernel answers a connect to a bound port without a listener with a reset. Keeping the socket
// open reserves the port, so that no other program starts listening there during the test.
RefusingPort::RefusingPort(const QString &address)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
    ::bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
}

RefusingPort::~RefusingPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace EchoPeer
