#include "deep/udpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "components/socketerror.h"
#include "deep/sockaddr_posix.h"

namespace Deep {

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
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(SocketError::fromErrno(errno));
    m_fd = fd;
    m_ipv6 = v6;
    if (fragments != Fragments::SystemDefault) {
        const bool df = fragments == Fragments::DontFragment;
        const int mode = v6 ? (df ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT)
                            : (df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT);
        if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                         v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
            return fail(SocketError::fromErrno(errno));
        // IPv6 has no don't-fragment bit: only the sender fragments, and
        // this tells the system not to.
        const int dontFrag = df ? 1 : 0;
        if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &dontFrag, sizeof dontFrag) != 0)
            return fail(SocketError::fromErrno(errno));
    }
    sockaddr_storage to;
    const socklen_t length = toSockaddr(address, port, &to);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), length) != 0)
        return fail(SocketError::fromErrno(errno));
    m_peer = v6 ? QHostAddress(address.toIPv6Address()) : QHostAddress(ip);
    m_peerPort = port;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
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
        ::close(int(m_fd));
    m_fd = -1;
}

int UdpSocket::send(const QByteArray &datagram)
{
    if (m_fd < 0)
        return SocketError::NotConnected;
    // An ICMP error for an earlier datagram may surface at this send instead
    // of at the next read: it belongs to the network's word on that datagram,
    // and this one goes out on the second try. When the second try fails the
    // same way, the error is this datagram's own (the route went away, say):
    // it is returned, never retried again, so a lost route cannot hold the
    // event loop.
    for (int attempt = 0; attempt < 2;) {
        if (::send(int(m_fd), datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL) >= 0)
            return 0;
        const int err = errno;
        if (err == EINTR)
            continue;
        int code = SocketError::fromErrno(err);
        bool pendingFromEarlier = false;
        if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EACCES) {
            // EACCES here is an ICMP "prohibited" for an earlier datagram;
            // this PC's own filter refuses a send with EPERM.
            pendingFromEarlier = attempt == 0;
        } else if (err == EMSGSIZE) {
            // "Fragmentation needed" for an earlier, larger datagram is
            // reported once, at whatever comes next; only a datagram larger
            // than the path's MTU is refused for its own size.
            pendingFromEarlier = attempt == 0 && fitsPath(datagram.size());
        }
        if (!pendingFromEarlier)
            return code;
        code = SocketError::fromNetworkErrno(err);
        m_lastError = code;
        // Through the event loop, never from inside this call: the caller is
        // in the middle of its own step and may not expect its handlers now.
        QMetaObject::invokeMethod(
            this, [this, code] { emit errorReceived(code); }, Qt::QueuedConnection);
        ++attempt;
    }
    return SocketError::fromErrno(errno);
}

int UdpSocket::pathMtu() const
{
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (m_fd < 0 || ::getsockopt(int(m_fd), m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP,
                                 m_ipv6 ? IPV6_MTU : IP_MTU, &mtu, &length) != 0)
        return 0;
    return mtu > 0 ? mtu : 0;
}

bool UdpSocket::fitsPath(qsizetype payload) const
{
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::getsockopt(int(m_fd), m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, m_ipv6 ? IPV6_MTU : IP_MTU,
                     &mtu, &length) != 0 ||
        mtu <= 0)
        return false;
    return payload + (m_ipv6 ? kIpv6Header : kIpv4Header) + kUdpHeader <= mtu;
}

namespace {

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

quint16 portOf(const sockaddr_storage &a)
{
    // Both address forms keep the port at the same place.
    return a.ss_family == AF_INET6 || a.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port)
               : 0;
}

} // namespace

QHostAddress UdpSocket::localAddress() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::getsockname(int(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return {};
    return addressOf(local);
}

quint16 UdpSocket::localPort() const
{
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::getsockname(int(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return portOf(local);
}

void UdpSocket::readReady()
{
    if (m_buffer.size() < kMaxDatagram)
        m_buffer.resize(kMaxDatagram);
    // A bounded number of reads per wake-up, so a flood cannot hold the loop.
    for (int round = 0; round < 64 && m_fd >= 0; ++round) {
        const ssize_t n = ::recv(int(m_fd), m_buffer.data(), size_t(m_buffer.size()), MSG_DONTWAIT);
        if (n >= 0) {
            emit datagramReceived(QByteArray(m_buffer.constData(), qsizetype(n)));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        // The network's word on an earlier datagram; the socket stays usable.
        m_lastError = SocketError::fromNetworkErrno(errno);
        emit errorReceived(m_lastError);
    }
}

} // namespace Deep
