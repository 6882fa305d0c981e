#include "deep/udpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "components/socketerror.h"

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
    bool ok = false;
    const quint32 ip = address.toIPv4Address(&ok);
    if (!ok)
        return fail(SocketError::InvalidArgument);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(SocketError::fromErrno(errno));
    m_fd = fd;
    if (fragments != Fragments::SystemDefault) {
        const int mode = fragments == Fragments::DontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
        if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) != 0)
            return fail(SocketError::fromErrno(errno));
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(ip);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return fail(SocketError::fromErrno(errno));
    m_peer = QHostAddress(ip);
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
        const int code = SocketError::fromErrno(err);
        bool pendingFromEarlier = false;
        if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) {
            pendingFromEarlier = attempt == 0;
        } else if (err == EMSGSIZE) {
            // "Fragmentation needed" for an earlier, larger datagram is
            // reported once, at whatever comes next; only a datagram larger
            // than the path's MTU is refused for its own size.
            pendingFromEarlier = attempt == 0 && fitsPath(datagram.size());
        }
        if (!pendingFromEarlier)
            return code;
        m_lastError = code;
        // Through the event loop, never from inside this call: the caller is
        // in the middle of its own step and may not expect its handlers now.
        QMetaObject::invokeMethod(
            this, [this, code] { emit errorReceived(code); }, Qt::QueuedConnection);
        ++attempt;
    }
    return SocketError::fromErrno(errno);
}

bool UdpSocket::fitsPath(qsizetype payload) const
{
    int mtu = 0;
    socklen_t length = sizeof mtu;
    if (::getsockopt(int(m_fd), IPPROTO_IP, IP_MTU, &mtu, &length) != 0 || mtu <= 0)
        return false;
    return payload + kIpv4Header + kUdpHeader <= mtu;
}

QHostAddress UdpSocket::localAddress() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::getsockname(int(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return {};
    return QHostAddress(ntohl(local.sin_addr.s_addr));
}

quint16 UdpSocket::localPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (m_fd < 0 || ::getsockname(int(m_fd), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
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
        m_lastError = SocketError::fromErrno(errno);
        emit errorReceived(m_lastError);
    }
}

} // namespace Deep
