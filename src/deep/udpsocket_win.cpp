#include "deep/udpsocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <QSocketNotifier>

#include "components/netaddress.h"
#include "components/socketerror.h"
#include "components/wsocket_sys.h"

namespace Deep {

namespace {

// Not in every MinGW header set: the values of Windows' own ws2ipdef.h.
#ifndef IPV6_MTU_DISCOVER
constexpr int IPV6_MTU_DISCOVER = 71;
#endif

// What the network said about an earlier datagram, as the header words it:
// Windows reports a port unreachable on a connected datagram socket as a
// reset (with SIO_UDP_CONNRESET on), the rest as their own codes.
int networkCode(int error)
{
    return error == WSAECONNRESET ? int(SocketError::ConnectionRefused) : error;
}

int optionInt(SOCKET s, int level, int name)
{
    DWORD value = 0;
    int length = sizeof value;
    if (::getsockopt(s, level, name, reinterpret_cast<char *>(&value), &length) != 0)
        return 0;
    return int(value);
}

bool setOptionInt(SOCKET s, int level, int name, DWORD value)
{
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

QHostAddress addressOf(const sockaddr_storage &a)
{
    if (a.ss_family == AF_INET6) {
        Q_IPV6ADDR bytes;
        memcpy(&bytes, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, sizeof bytes);
        return QHostAddress(bytes);
    }
    if (a.ss_family == AF_INET)
        return QHostAddress(ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr));
    return {};
}

} // namespace

UdpSocket::UdpSocket(QObject *parent) : QObject(parent) {}

UdpSocket::~UdpSocket()
{
    close();
}

bool UdpSocket::open(const QHostAddress &address, quint16 port, Fragments fragments, int *error)
{
    close();
    m_lastError = 0;
    auto fail = [&](int code) {
        if (error)
            *error = code;
        close();
        return false;
    };
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    bool ok = false;
    const quint32 ip = v6 ? 0 : address.toIPv4Address(&ok);
    if (!v6 && !ok)
        return fail(SocketError::InvalidArgument);
    // A link-local address means nothing without its link: never a target.
    if (v6 && address.isLinkLocal())
        return fail(SocketError::InvalidArgument);
    sockaddr_storage to;
    quint32 length = 0;
    QHostAddress bare = address;
    bare.setScopeId(QString());
    if (!NetAddress::toSockaddr(bare.toString(), port, &to, &length))
        return fail(SocketError::InvalidArgument);

    WSocketSys::startup();
    const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return fail(::WSAGetLastError());
    m_fd = qintptr(s);
    m_ipv6 = v6;
    u_long nonBlocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0)
        return fail(::WSAGetLastError());
    // ICMP errors for our datagrams at the next receive (Windows' default,
    // set so it holds whatever changed it).
    BOOL report = TRUE;
    DWORD bytes = 0;
    if (::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &bytes, nullptr,
                   nullptr) != 0)
        return fail(::WSAGetLastError());
    if (fragments != Fragments::SystemDefault) {
        const bool df = fragments == Fragments::DontFragment;
        // The DF bit (IPv4), or no fragmenting by the sender (IPv6): what the
        // size probes rely on, so a refusal here is the open's failure.
        if (!setOptionInt(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_DONTFRAG : IP_DONTFRAGMENT,
                          df ? 1 : 0))
            return fail(::WSAGetLastError());
        // Path-MTU discovery to match, where this Windows knows the option
        // (10, version 1703 on); older ones keep their default.
        setOptionInt(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
                     df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
    }
    if (::connect(s, reinterpret_cast<const sockaddr *>(&to), int(length)) != 0)
        return fail(::WSAGetLastError());
    m_peer = v6 ? QHostAddress(address.toIPv6Address()) : QHostAddress(ip);
    m_peerPort = port;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdpSocket::readReady);
    if (error)
        *error = 0;
    return true;
}

void UdpSocket::close()
{
    // A probe may close from inside our own datagramReceived(), that is from
    // inside the notifier's signal: it goes once control is back in the loop.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
    }
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::closesocket(SOCKET(m_fd));
    m_fd = -1;
}

int UdpSocket::send(const QByteArray &datagram)
{
    if (m_fd < 0)
        return SocketError::NotConnected;
    // As on Linux: an ICMP error for an earlier datagram that surfaces at
    // this send is that datagram's news, and this one goes out on a second
    // try; the second failure is this datagram's own and is returned.
    int code = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(SOCKET(m_fd), datagram.constData(), int(datagram.size()), 0) != SOCKET_ERROR)
            return 0;
        const int err = ::WSAGetLastError();
        code = err;
        bool pendingFromEarlier = false;
        if (err == WSAECONNRESET || err == WSAECONNREFUSED || err == WSAEHOSTUNREACH ||
            err == WSAENETUNREACH)
            pendingFromEarlier = attempt == 0;
        else if (err == WSAEMSGSIZE)
            // Only a datagram larger than the path is refused for its own size.
            pendingFromEarlier = attempt == 0 && fitsPath(datagram.size());
        if (!pendingFromEarlier)
            return err == WSAECONNRESET ? int(SocketError::ConnectionRefused) : err;
        m_lastError = networkCode(err);
        const int reported = m_lastError;
        QMetaObject::invokeMethod(
            this, [this, reported] { emit errorReceived(reported); }, Qt::QueuedConnection);
    }
    return code;
}

int UdpSocket::pathMtu() const
{
    if (m_fd < 0)
        return 0;
    // Known once the socket is connected, on Windows 10 (1703) and later;
    // 0 (not known) elsewhere.
    const int mtu =
        optionInt(SOCKET(m_fd), m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, m_ipv6 ? IPV6_MTU : IP_MTU);
    return mtu > 0 ? mtu : 0;
}

bool UdpSocket::fitsPath(qsizetype payload) const
{
    const int mtu = pathMtu();
    if (mtu <= 0)
        return false;
    return payload + (m_ipv6 ? kIpv6Header : kIpv4Header) + kUdpHeader <= mtu;
}

QHostAddress UdpSocket::localAddress() const
{
    sockaddr_storage local{};
    int length = sizeof local;
    if (m_fd < 0 || ::getsockname(SOCKET(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return {};
    return addressOf(local);
}

quint16 UdpSocket::localPort() const
{
    sockaddr_storage local{};
    int length = sizeof local;
    if (m_fd < 0 || ::getsockname(SOCKET(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    // Both address forms keep the port at the same place.
    return local.ss_family == AF_INET6 || local.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in &>(local).sin_port)
               : 0;
}

void UdpSocket::readReady()
{
    if (m_buffer.size() < kMaxDatagram)
        m_buffer.resize(kMaxDatagram);
    // A bounded number of reads per wake-up, so a flood cannot hold the loop.
    for (int round = 0; round < 64 && m_fd >= 0; ++round) {
        const int n = ::recv(SOCKET(m_fd), m_buffer.data(), int(m_buffer.size()), 0);
        if (n != SOCKET_ERROR) {
            emit datagramReceived(QByteArray(m_buffer.constData(), qsizetype(n)));
            continue;
        }
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK)
            return;
        if (err == WSAEMSGSIZE) {
            // Longer than we read: its first bytes, as the header says.
            emit datagramReceived(m_buffer);
            continue;
        }
        // The network's word on an earlier datagram; the socket stays usable.
        m_lastError = networkCode(err);
        emit errorReceived(m_lastError);
    }
}

} // namespace Deep
