/*
 * Implements the same blocking SNTP socket on Winsock. newSocket makes each socket non-blocking,
 * and receive does its waiting in select against the deadline, without an event loop. open starts
 * with IPv4, and connectTo replaces the socket when the peer's address is of the other family.
 * Errors leave through fail or failLast as ESocketException, with Winsock's own numbers except
 * where receive translates one.
 */
#include "components/sntpsocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "components/exceptions.h"
#include "components/netaddress.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

namespace {

// Winsock's codes are the classic ones already.
[[noreturn]] void fail(int code)
{
    throw ESocketException(
        QStringLiteral("Socket Error # %1\n%2.").arg(code).arg(SocketError::text(code)), code);
}

// Call it directly after the failing call, since another Winsock call may overwrite the thread's
// last error.
[[noreturn]] void failLast()
{
    fail(::WSAGetLastError());
}

// A datagram socket of the family; its receive waits in select(), so the
// socket itself never blocks.
SOCKET newSocket(int family)
{
    WSocketSys::startup();
    const SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        failLast();
    u_long nonBlocking = 1;
    BOOL report = TRUE;
    DWORD bytes = 0;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        // The code is saved before closesocket, which could replace it.
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        fail(error);
    }
    // The port unreachable of the connected peer, at the next receive.
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr, nullptr);
    return s;
}

} // namespace

SntpSocket::~SntpSocket()
{
    close();
}

void SntpSocket::open()
{
    // If newSocket raises, the object is left closed rather than holding the old handle.
    close();
    m_fd = qintptr(newSocket(AF_INET));
    m_ipv6 = false;
}

void SntpSocket::close()
{
    if (m_fd >= 0) {
        ::closesocket(SOCKET(m_fd));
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
        fail(WSAENOTSOCK);
    sockaddr_storage to{};
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &to, &length))
        fail(SocketError::InvalidArgument);
    const bool ipv6 = to.ss_family == AF_INET6;
    if (ipv6 != m_ipv6) {
        // Made before the old socket is closed: when this raises, m_fd still holds the open one.
        const SOCKET s = newSocket(to.ss_family);
        close();
        m_fd = qintptr(s);
        m_ipv6 = ipv6;
    }
    if (::connect(SOCKET(m_fd), reinterpret_cast<const sockaddr *>(&to), int(length)) != 0)
        failLast();
}

void SntpSocket::send(const QByteArray &datagram)
{
    if (m_fd < 0)
        fail(WSAENOTSOCK);
    const int sent = ::send(SOCKET(m_fd), datagram.constData(), int(datagram.size()), 0);
    if (sent == SOCKET_ERROR)
        failLast();
    if (sent != datagram.size())
        fail(SocketError::MessageTooLong);
}

bool SntpSocket::receive(Datagram *datagram, QDeadlineTimer deadline, int maxSize)
{
    if (m_fd < 0)
        fail(WSAENOTSOCK);
    const SOCKET s = SOCKET(m_fd);
    for (;;) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        // select overwrites the set with its result, so it is filled anew on each pass.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait{};
        // With no deadline left is -1 and so is ms, but select then gets a null pointer and wait
        // is not used. Otherwise 2500 ms becomes 2 s and 500000 microseconds.
        const qint64 ms = qMin<qint64>(left, 1 << 30);
        wait.tv_sec = long(ms / 1000);
        wait.tv_usec = long(ms % 1000) * 1000;
        const int rc = ::select(0, &readable, nullptr, nullptr, left < 0 ? nullptr : &wait);
        if (rc == SOCKET_ERROR) {
            if (::WSAGetLastError() == WSAEINTR)
                continue;
            failLast();
        }
        if (rc == 0)
            return false;

        datagram->data.resize(qMax(maxSize, 1));
        sockaddr_storage from{};
        int fromLen = sizeof from;
        const int got = ::recvfrom(s, datagram->data.data(), int(datagram->data.size()), 0,
                                   reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got == SOCKET_ERROR) {
            const int error = ::WSAGetLastError();
            // select can announce a datagram that is gone by the time it is read; the socket does
            // not block, so the loop returns to waiting.
            if (error == WSAEINTR || error == WSAEWOULDBLOCK)
                continue;
            // A datagram longer than maxSize: its first bytes, as on Linux.
            if (error != WSAEMSGSIZE)
                fail(error == WSAECONNRESET ? int(SocketError::ConnectionRefused) : error);
        }
        // The only error that gets this far is WSAEMSGSIZE, where the buffer is full: with maxSize
        // 1024, a 1500-byte datagram leaves 1024 bytes. The connection reset was raised above as a
        // refused connection, the code the POSIX side gives for a closed port.
        const int kept = got == SOCKET_ERROR ? int(datagram->data.size()) : got;
        datagram->data.resize(kept);
        datagram->fromAddress = NetAddress::addressText(from);
        datagram->fromPort =
            ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(from).sin6_port
                                             : reinterpret_cast<sockaddr_in &>(from).sin_port);
        return true;
    }
}
