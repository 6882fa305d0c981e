/*
 * Implements the blocking SNTP socket with POSIX calls. open makes an IPv4 datagram socket,
 * connectTo fixes the peer and may swap the socket for an IPv6 one, then send and receive work on
 * m_fd, where -1 means closed. receive waits in poll against a deadline instead of running the
 * event loop. Failures leave through raise, which turns errno into a classic code.
 */
#include "components/sntpsocket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/exceptions.h"
#include "components/netaddress.h"
#include "components/socketerror.h"

namespace {

[[noreturn]] void raise(int error)
{
    const int code = SocketError::fromErrno(error);
    throw ESocketException(
        QStringLiteral("Socket Error # %1\n%2.").arg(code).arg(SocketError::text(code)), code);
}

} // namespace

SntpSocket::~SntpSocket()
{
    close();
}

void SntpSocket::open()
{
    // Closing first also leaves m_fd at -1 if the socket call below fails, so isOpen then reports
    // false.
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        raise(errno);
    m_fd = fd;
    m_ipv6 = false;
}

void SntpSocket::close()
{
    if (m_fd >= 0) {
        ::close(int(m_fd));
        m_fd = -1;
    }
}

bool SntpSocket::isOpen() const
{
    return m_fd >= 0;
}

void SntpSocket::connectTo(const QString &address, quint16 port)
{
    if (m_fd < 0)
        raise(EBADF);
    sockaddr_storage to{};
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &to, &length))
        raise(EINVAL);
    const bool ipv6 = to.ss_family == AF_INET6;
    // The new family's socket is made before the old one is closed, so if that fails the old one
    // stays open.
    if (ipv6 != m_ipv6) {
        const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0)
            raise(errno);
        close();
        m_fd = fd;
        m_ipv6 = ipv6;
    }
    if (::connect(int(m_fd), reinterpret_cast<const sockaddr *>(&to), length) != 0)
        raise(errno);
}

void SntpSocket::send(const QByteArray &datagram)
{
    if (m_fd < 0)
        raise(EBADF);
    ssize_t sent;
    do {
        sent = ::send(int(m_fd), datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        raise(errno);
    if (sent != datagram.size())
        raise(EMSGSIZE);
}

bool SntpSocket::receive(Datagram *datagram, QDeadlineTimer deadline, int maxSize)
{
    if (m_fd < 0)
        raise(EBADF);
    // The remaining time is read again on each pass, so signals and empty wake-ups do not lengthen
    // the wait.
    for (;;) {
        pollfd pfd{int(m_fd), POLLIN, 0};
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        // A negative remainder means no deadline, which poll takes as -1. The cap of 2^30 ms,
        // about 12 days, keeps the value within int.
        const int rc = ::poll(&pfd, 1, left < 0 ? -1 : int(qMin<qint64>(left, 1 << 30)));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            raise(errno);
        }
        if (rc == 0)
            return false;

        datagram->data.resize(qMax(maxSize, 1));
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got =
            ::recvfrom(int(m_fd), datagram->data.data(), size_t(datagram->data.size()),
                       MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        // poll also wakes for a pending socket error, such as the peer's refused port, and
        // recvfrom then returns it here. EAGAIN means the announced datagram was gone after all,
        // so the wait goes on.
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            raise(errno);
        }
        datagram->data.resize(int(got));
        datagram->fromAddress = NetAddress::addressText(from);
        datagram->fromPort =
            ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(from).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(from).sin_port);
        return true;
    }
}
