/*
 * Carries out the WSocketSys calls on Linux with plain descriptors that open makes non-blocking
 * and close-on-exec. A caller opens, may bind, connects, sends and receives, then closes; no state
 * is kept between calls but the descriptor itself. Failures go through SocketError::fromErrno, and
 * an address that does not parse gives InvalidArgument before the system is asked.
 */
#include "components/wsocket_sys.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "components/netaddress.h"
#include "components/socketerror.h"

namespace WSocketSys {

void startup() {}

qintptr open(bool udp, bool ipv6, int *error)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET,
                            (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *error = fd < 0 ? SocketError::fromErrno(errno) : 0;
    return fd < 0 ? InvalidHandle : fd;
}

int bindTo(qintptr handle, const QString &address, quint16 port)
{
    sockaddr_storage sa;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &sa, &length))
        return SocketError::InvalidArgument;
    if (::bind(int(handle), reinterpret_cast<sockaddr *>(&sa), length) != 0)
        return SocketError::fromErrno(errno);
    return 0;
}

int connectTo(qintptr handle, const QString &address, quint16 port)
{
    sockaddr_storage sa;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &sa, &length))
        return SocketError::InvalidArgument;
    int rc;
    do {
        rc = ::connect(int(handle), reinterpret_cast<sockaddr *>(&sa), length);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : SocketError::fromErrno(errno);
}

int pendingError(qintptr handle)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(int(handle), SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return SocketError::fromErrno(errno);
    // Reading SO_ERROR also clears it, so the outcome of a connect can be fetched once; a second
    // call would report 0.
    return SocketError::fromErrno(value);
}

qint64 send(qintptr handle, const char *data, qint64 size, int *error)
{
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed stream fail with an error instead of raising
        // SIGPIPE, which would end the process.
        n = ::send(int(handle), data, size_t(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    *error = n < 0 ? SocketError::fromErrno(errno == EAGAIN ? EWOULDBLOCK : errno) : 0;
    return n;
}

qint64 recv(qintptr handle, char *buffer, qint64 size, int *error)
{
    ssize_t n;
    do {
        n = ::recv(int(handle), buffer, size_t(size), 0);
    } while (n < 0 && errno == EINTR);
    *error = n < 0 ? SocketError::fromErrno(errno == EAGAIN ? EWOULDBLOCK : errno) : 0;
    return n;
}

int close(qintptr handle, bool graceful, int lingerSeconds)
{
    const int fd = int(handle);
    if (graceful) {
        ::shutdown(fd, SHUT_WR);
        // Set before close because close is the call that acts on it; with 0 seconds a TCP
        // connection is reset and unsent data is dropped.
        linger lg{1, lingerSeconds};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // Linux always releases the descriptor, even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR)
        return SocketError::fromErrno(errno);
    return 0;
}

} // namespace WSocketSys
