#include "components/sntpsocket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/exceptions.h"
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
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        raise(errno);
    m_fd = fd;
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

void SntpSocket::connectTo(const QString &dottedAddress, quint16 port)
{
    if (m_fd < 0)
        raise(EBADF);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    const QByteArray text = dottedAddress.toLatin1();
    if (inet_pton(AF_INET, text.constData(), &to.sin_addr) != 1)
        raise(EINVAL);
    if (::connect(int(m_fd), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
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
    for (;;) {
        pollfd pfd{int(m_fd), POLLIN, 0};
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        const int rc = ::poll(&pfd, 1, left < 0 ? -1 : int(qMin<qint64>(left, 1 << 30)));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            raise(errno);
        }
        if (rc == 0)
            return false;

        datagram->data.resize(qMax(maxSize, 1));
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got =
            ::recvfrom(int(m_fd), datagram->data.data(), size_t(datagram->data.size()),
                       MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            raise(errno);
        }
        datagram->data.resize(int(got));
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
        datagram->fromAddress = QString::fromLatin1(buf);
        datagram->fromPort = ntohs(from.sin_port);
        return true;
    }
}
