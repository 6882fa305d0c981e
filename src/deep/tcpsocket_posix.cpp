/*
 * Runs one non-blocking TCP connection on POSIX sockets, driven by two notifiers. connectTo()
 * starts the attempt and arms the write notifier; its first activation decides the attempt, and
 * later ones send what write() has queued. The read notifier exists only once connected. Failures
 * and the peer's close go through end(), which tears everything down with abort() before it tells
 * the owner, so m_fd below 0 means there is no connection.
 */
#include "deep/tcpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "components/socketerror.h"
#include "deep/sockaddr_posix.h"

namespace Deep {

TcpSocket::TcpSocket(QObject *parent) : QObject(parent) {}

TcpSocket::~TcpSocket()
{
    abort();
}

bool TcpSocket::connectTo(const QHostAddress &address, quint16 port, int *error)
{
    abort();
    auto fail = [&](int code) {
        if (error)
            *error = code;
        // The code was worked out from errno before this call, so closing the socket cannot change
        // it.
        abort();
        return false;
    };
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    bool ok = v6;
    if (!v6)
        address.toIPv4Address(&ok);
    // A null address fails the IPv4 conversion. A link-local IPv6 one needs an interface, and
    // toSockaddr() fills in none.
    if (!ok || (v6 && address.isLinkLocal()))
        return fail(SocketError::InvalidArgument);
    const int fd =
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(SocketError::fromErrno(errno));
    // Stored before connect(), so that abort() closes the descriptor on a failure below.
    m_fd = fd;
    sockaddr_storage to;
    const socklen_t length = toSockaddr(address, port, &to);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), length) != 0 &&
        errno != EINPROGRESS)
        return fail(SocketError::fromErrno(errno));
    // The outcome of the attempt, even an immediate one, comes through the
    // loop: writable once it is decided.
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TcpSocket::writeReady);
    if (error)
        *error = 0;
    return true;
}

void TcpSocket::write(const QByteArray &bytes)
{
    if (m_fd < 0 || bytes.isEmpty())
        return;
    // Bytes queued before the connection is up wait here; writeReady() sends them once connected.
    m_pending += bytes;
    if (m_connected && m_writeNotifier)
        m_writeNotifier->setEnabled(true);
}

void TcpSocket::abort()
{
    // This may run inside a notifier's own signal: they go from the loop.
    for (QSocketNotifier **n : {&m_readNotifier, &m_writeNotifier}) {
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    if (m_fd >= 0) {
        // A reset, not a close: nothing more is said to the peer.
        const linger hard{1, 0};
        ::setsockopt(int(m_fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(int(m_fd));
    }
    m_fd = -1;
    m_connected = false;
    // Unsent bytes are dropped, but m_received stays, so the count can still be read after the
    // end.
    m_pending.clear();
}

void TcpSocket::end(int code)
{
    // Torn down first: a receiver of ended() finds the socket closed and can start a new attempt.
    abort();
    emit ended(code);
}

void TcpSocket::writeReady()
{
    if (m_fd < 0)
        return;
    if (!m_connected) {
        int value = 0;
        socklen_t len = sizeof value;
        // SO_ERROR holds the result of the attempt: 0 when connected, else the errno it failed
        // with.
        if (::getsockopt(int(m_fd), SOL_SOCKET, SO_ERROR, &value, &len) != 0)
            value = errno;
        if (value != 0) {
            end(SocketError::fromNetworkErrno(value));
            return;
        }
        m_connected = true;
        m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &TcpSocket::readReady);
        // A connected socket is writable nearly all the time, so an enabled notifier with nothing
        // to send would spin the event loop.
        m_writeNotifier->setEnabled(!m_pending.isEmpty());
        emit connected();
        return;
    }
    while (!m_pending.isEmpty() && m_fd >= 0) {
        // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
        // would end the program.
        const ssize_t n =
            ::send(int(m_fd), m_pending.constData(), size_t(m_pending.size()), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The system's buffer is full; the notifier stays enabled and the rest goes at the
            // next activation.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            end(SocketError::fromNetworkErrno(errno));
            return;
        }
        // A send may take only a part: of 10000 bytes with 4000 taken, 6000 stay for the next
        // round.
        m_pending.remove(0, qsizetype(n));
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void TcpSocket::readReady()
{
    if (m_fd < 0)
        return;
    QByteArray buffer(kReadSize, Qt::Uninitialized);
    // One read per activation; the notifier fires again while data is left, so 40000 waiting bytes
    // need at least three turns.
    const ssize_t n = ::recv(int(m_fd), buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
    if (n > 0) {
        buffer.truncate(qsizetype(n));
        m_received += n;
        emit bytesReceived(buffer);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    end(n == 0 ? 0 : SocketError::fromNetworkErrno(errno));
}

} // namespace Deep
