#include "components/wsocket_sys.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include "components/netaddress.h"
#include "components/socketerror.h"

// Winsock's own error codes are the classic ones: they are passed on as they
// are, apart from the two places where Windows words an outcome otherwise
// than the header promises (see connectTo and recv).
namespace WSocketSys {

void startup()
{
    // Once per process, from whichever thread comes first; never undone (the
    // system releases it with the process).
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

qintptr open(bool udp, bool ipv6, int *error)
{
    startup();
    // Not inherited by programs this one starts (as SOCK_CLOEXEC on Linux).
    const SOCKET s = ::WSASocketW(ipv6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM,
                                  udp ? IPPROTO_UDP : IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return InvalidHandle;
    }
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        *error = ::WSAGetLastError();
        ::closesocket(s);
        return InvalidHandle;
    }
    if (udp) {
        // A port unreachable for an earlier datagram is reported at the next
        // receive (it is Windows' default; set so it holds whatever changed it).
        BOOL report = TRUE;
        DWORD bytes = 0;
        ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr,
                   nullptr);
    }
    *error = 0;
    return qintptr(s);
}

int bindTo(qintptr handle, const QString &address, quint16 port)
{
    sockaddr_storage sa;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &sa, &length))
        return SocketError::InvalidArgument;
    if (::bind(SOCKET(handle), reinterpret_cast<sockaddr *>(&sa), int(length)) != 0)
        return ::WSAGetLastError();
    return 0;
}

int connectTo(qintptr handle, const QString &address, quint16 port)
{
    sockaddr_storage sa;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(address, port, &sa, &length))
        return SocketError::InvalidArgument;
    if (::connect(SOCKET(handle), reinterpret_cast<sockaddr *>(&sa), int(length)) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    // A non-blocking connect that goes on says "would block" on Windows.
    return error == WSAEWOULDBLOCK ? WSAEINPROGRESS : error;
}

int pendingError(qintptr handle)
{
    int value = 0;
    int len = sizeof value;
    if (::getsockopt(SOCKET(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&value),
                     &len) != 0)
        return ::WSAGetLastError();
    return value;
}

qint64 send(qintptr handle, const char *data, qint64 size, int *error)
{
    const int n = ::send(SOCKET(handle), data, int(qMin<qint64>(size, INT_MAX)), 0);
    *error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
    return n == SOCKET_ERROR ? -1 : n;
}

qint64 recv(qintptr handle, char *buffer, qint64 size, int *error)
{
    const int n = ::recv(SOCKET(handle), buffer, int(qMin<qint64>(size, INT_MAX)), 0);
    if (n != SOCKET_ERROR) {
        *error = 0;
        return n;
    }
    *error = ::WSAGetLastError();
    // On a datagram socket Windows reports an ICMP port unreachable as a
    // reset; it is the refusal the header promises.
    if (*error == WSAECONNRESET) {
        int type = 0;
        int len = sizeof type;
        if (::getsockopt(SOCKET(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type),
                         &len) == 0 &&
            type == SOCK_DGRAM)
            *error = SocketError::ConnectionRefused;
    }
    return -1;
}

int close(qintptr handle, bool graceful, int lingerSeconds)
{
    const SOCKET s = SOCKET(handle);
    if (graceful) {
        ::shutdown(s, SD_SEND);
        linger lg{1, u_short(qBound(0, lingerSeconds, 0xffff))};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&lg), sizeof lg);
        // A lingering close waits as it does on Linux; Windows refuses it on
        // a non-blocking socket (and keeps the socket open).
        if (lingerSeconds > 0) {
            u_long nonBlocking = 0;
            ::ioctlsocket(s, FIONBIO, &nonBlocking);
        }
    }
    if (::closesocket(s) == 0)
        return 0;
    const int error = ::WSAGetLastError();
    if (error != WSAEWOULDBLOCK)
        return error;
    // Still refused: the system sends what is left in the background, and
    // the socket is released all the same.
    linger off{0, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&off), sizeof off);
    return ::closesocket(s) == 0 ? 0 : ::WSAGetLastError();
}

} // namespace WSocketSys
