/*
 * Sends packets with chosen hop limits and turns what comes back into signals. For UDP, open()
 * makes one connected socket that every send() uses; for TCP, open() only notes the target and
 * each send() makes a new socket bound to the first one's local port. Both notifiers lead to
 * readable(), which takes ICMP reports from the error queue first and then looks for the target's
 * own answer. gatewayFor() stands apart and looks up the next router in the kernel's route table.
 */
#include "deep/trace/hopsocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>

#include "components/socketerror.h"
#include "deep/sockaddr_posix.h"
#include "deep/trace/route.h"

namespace Deep::Trace {

namespace {

// Takes the errno as an argument, so it is fetched before other calls can change it. The text is
// followed by the converted code in brackets.
QString systemText(int err)
{
    return QStringLiteral("%1 (%2)")
        .arg(SocketError::text(SocketError::fromErrno(err)))
        .arg(SocketError::fromErrno(err));
}

} // namespace

HopSocket::HopSocket(QObject *parent) : QObject(parent) {}

HopSocket::~HopSocket()
{
    close();
}

// Empty means that tracing can be used here.
QString HopSocket::unavailable()
{
    return {};
}

// Ends the flow before it, if there is one. problem is written without a check, so it must not be
// null.
bool HopSocket::open(Kind kind, const QHostAddress &to, quint16 port, QString *problem)
{
    close();
    m_kind = kind;
    m_to = to;
    m_port = port;
    m_ipv6 = to.protocol() == QAbstractSocket::IPv6Protocol;
    // 0 means no port chosen yet: the first TCP attempt of the new flow lets the kernel pick one.
    m_localPort = 0;
    if (to.isNull() || (m_ipv6 && to.isLinkLocal())) {
        *problem = QStringLiteral("no address to trace to");
        return false;
    }
    if (kind == Kind::Tcp)
        return true; // each hop limit opens its own attempt
    const int fd =
        ::socket(m_ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = systemText(errno);
        return false;
    }
    m_fd = fd;
    const int on = 1;
    sockaddr_storage peer;
    const socklen_t length = toSockaddr(to, port, &peer);
    // Error reporting is turned on before anything is sent, so the first packet's ICMP messages
    // are queued too. connect() sends nothing for UDP; it fixes the local port and lets in only
    // datagrams from the target.
    if (::setsockopt(fd, m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, m_ipv6 ? IPV6_RECVERR : IP_RECVERR,
                     &on, sizeof on) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr *>(&peer), length) != 0) {
        *problem = systemText(errno);
        close();
        return false;
    }
    // A queued error wakes the read notifier as well as a datagram does.
    m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_read, &QSocketNotifier::activated, this, &HopSocket::readable);
    return true;
}

// Ends the socket but keeps the target and m_localPort, which the next TCP attempt needs.
void HopSocket::closeAttempt()
{
    // A notifier may be the one whose signal we are in: it goes once
    // control is back in the loop.
    for (QSocketNotifier **n : {&m_read, &m_write}) {
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
    if (m_fd >= 0)
        ::close(int(m_fd));
    m_fd = -1;
}

void HopSocket::close()
{
    closeAttempt();
}

bool HopSocket::send(int hopLimit, const QByteArray &payload, QString *problem)
{
    const int level = m_ipv6 ? IPPROTO_IPV6 : IPPROTO_IP;
    const int ttlOption = m_ipv6 ? IPV6_UNICAST_HOPS : IP_TTL;
    if (m_kind == Kind::Udp) {
        if (m_fd < 0) {
            *problem = QStringLiteral("the flow is closed");
            return false;
        }
        // The limit is a setting of the socket and holds for what is sent after it, so it is set
        // anew before each packet.
        if (::setsockopt(int(m_fd), level, ttlOption, &hopLimit, sizeof hopLimit) != 0) {
            *problem = systemText(errno);
            return false;
        }
        // An error of an earlier packet may stand in the way of this one:
        // it is read first, then this one goes.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::send(int(m_fd), payload.constData(), size_t(payload.size()), MSG_NOSIGNAL) >= 0)
                return true;
            // Saved at once, because the calls below may change errno.
            const int err = errno;
            // These errors concern this packet itself, so a second try would not help. Others may
            // be left over from an earlier packet: a "time exceeded" for hop 3 can make the send
            // for hop 4 fail with EHOSTUNREACH.
            if (err == EPERM || err == EMSGSIZE || err == ENOBUFS || attempt == 1) {
                *problem = systemText(err);
                return false;
            }
            // Reads and reports the earlier packet's error, after which the second try can go
            // through.
            drainErrors();
        }
        return false;
    }
    // TCP: the attempt before this one is given up, and its port taken again.
    closeAttempt();
    const int fd =
        ::socket(m_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = systemText(errno);
        return false;
    }
    m_fd = fd;
    const int on = 1;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // From the second attempt on, the local port is given: if the kernel chose 40000 for the
    // first, the later ones bind to 40000, and routers see one flow.
    if (m_localPort != 0) {
        const QHostAddress any =
            m_ipv6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4);
        localLength = toSockaddr(any, m_localPort, &local);
    }
    sockaddr_storage peer;
    const socklen_t peerLength = toSockaddr(m_to, m_port, &peer);
    // All of this must come before connect(), which sends the SYN: the hop limit has to be on it
    // and its errors have to be queued. SO_REUSEADDR comes before bind(), so that the port can be
    // taken again.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, level, m_ipv6 ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, level, ttlOption, &hopLimit, sizeof hopLimit) != 0 ||
        (m_localPort != 0 &&
         ::bind(fd, reinterpret_cast<const sockaddr *>(&local), localLength) != 0)) {
        *problem = systemText(errno);
        closeAttempt();
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), peerLength) != 0 &&
        errno != EINPROGRESS) {
        *problem = systemText(errno);
        closeAttempt();
        return false;
    }
    // The kernel chose the port during connect(), so it can only be read now.
    if (m_localPort == 0) {
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) == 0)
            m_localPort = ntohs(reinterpret_cast<const sockaddr_in &>(bound).sin_port);
    }
    // The write notifier tells that the attempt is decided, the read one that something is queued;
    // readable() sorts out which it was.
    m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_read, &QSocketNotifier::activated, this, &HopSocket::readable);
    connect(m_write, &QSocketNotifier::activated, this, &HopSocket::readable);
    return true;
}

// Takes queued errors one by one, raises reported() for each ICMP report, and returns their
// number. Entries that are not ICMP reports are taken off the queue and not counted.
int HopSocket::drainErrors()
{
    int reports = 0;
    // The error queue holds one entry per ICMP message; a bounded number per
    // wake-up, so a flood cannot hold the loop.
    char data[512];
    char control[512];
    // m_fd is looked at again each round, because a receiver of reported() may have closed the
    // flow.
    for (int round = 0; round < 32 && m_fd >= 0; ++round) {
        // Built anew each round, since recvmsg() overwrites the lengths in msg. The returned
        // payload of our own packet is not used.
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // With MSG_DONTWAIT an empty queue is an error too, so this is also the normal way out.
        if (::recvmsg(int(m_fd), &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            if (errno == EINTR)
                continue;
            return reports;
        }
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            IcmpReport report;
            // cmsg_len counts the header, so that is taken off: on 64-bit Linux an IPv4 report of
            // length 48 has 48 - 16 = 32 bytes of data.
            const QByteArray bytes(reinterpret_cast<const char *>(CMSG_DATA(c)),
                                   qsizetype(c->cmsg_len - CMSG_LEN(0)));
            if (readIcmpReport(c->cmsg_level, c->cmsg_type, bytes, &report)) {
                ++reports;
                emit reported(report);
            }
        }
    }
    return reports;
}

// Handles both notifiers. The errors are read first, because for TCP the number of reports helps
// decide whether the attempt is over.
void HopSocket::readable()
{
    if (m_fd < 0)
        return;
    const int reports = drainErrors();
    // A receiver of reported() may have closed the flow in the meantime.
    if (m_fd < 0)
        return;
    if (m_kind == Kind::Udp) {
        char buffer[2048];
        for (int round = 0; round < 32 && m_fd >= 0; ++round) {
            const ssize_t n = ::recv(int(m_fd), buffer, sizeof buffer, MSG_DONTWAIT);
            // A datagram of any length counts as an answer, even an empty one; its content is not
            // looked at.
            if (n >= 0) {
                emit answered(false);
                continue;
            }
            if (errno == EINTR)
                continue;
            // EAGAIN, or the pending error of a report read above.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
        }
        return;
    }
    // TCP: the attempt's outcome once it has one.
    int err = 0;
    socklen_t length = sizeof err;
    // Reading SO_ERROR also clears it, so the value is kept in err for the checks below.
    if (::getsockopt(int(m_fd), SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        err = errno;
    // Reading the error queue clears the error it set: a report read above
    // is the attempt's end.
    if (err == 0 && reports == 0) {
        // Connected: writable without an error. Still in progress: nothing yet.
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // There is a peer name only once connected; a failure here means that the attempt is still
        // running, and its notifiers stay.
        if (::getpeername(int(m_fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            return;
        // Closed before the signal, so a receiver can call send() for the next hop limit without
        // that new attempt being closed here.
        closeAttempt();
        emit answered(false);
        return;
    }
    // The target refused the connection with a reset, so it was reached: this is an answer, not a
    // failure.
    if (err == ECONNREFUSED) {
        closeAttempt();
        emit answered(true);
        return;
    }
    // An ICMP error: its report came from the error queue above; the
    // attempt is over.
    closeAttempt();
}

// Picks the kernel's table for the address family and leaves the search to gatewayInRouteTable().
// A table that cannot be opened gives a null address, just like an unknown gateway.
QHostAddress gatewayFor(const QHostAddress &to)
{
    QFile table(to.protocol() == QAbstractSocket::IPv6Protocol
                    ? QStringLiteral("/proc/net/ipv6_route")
                    : QStringLiteral("/proc/net/route"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    // At most 1 MiB is read, which bounds the work on a very large table; routes beyond that are
    // not seen.
    return gatewayInRouteTable(table.read(1 << 20), to);
}

} // namespace Deep::Trace
