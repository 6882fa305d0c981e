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
    for (;;) {
        if (::send(int(m_fd), datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL) >= 0)
            return 0;
        if (errno == EINTR)
            continue;
        // An ICMP error for an earlier datagram may surface here instead of
        // at the next read: it belongs to the network, not to this send.
        const int code = SocketError::fromErrno(errno);
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
            m_lastError = code;
            emit errorReceived(code);
            continue;
        }
        return code;
    }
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
