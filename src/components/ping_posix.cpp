#include "components/ping.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QVector>

#include "components/netaddress.h"

namespace {

quint16 checksum(const unsigned char *data, size_t len)
{
    quint32 sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += quint32(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += quint32(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

enum class Outcome { Reply, NoReply, Unavailable };

// Where an echo goes: an IPv4 or an IPv6 address (with the interface of its
// scope, when one was named).
struct Target
{
    sockaddr_storage address{};
    socklen_t length = 0;
    bool ipv6() const { return address.ss_family == AF_INET6; }
    bool sentReply(const sockaddr_storage &from) const
    {
        if (from.ss_family != address.ss_family)
            return false;
        if (ipv6())
            return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr,
                               &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr,
                               sizeof(in6_addr)) == 0;
        return reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr;
    }
};

// An echo on an ICMP (ICMPv6) socket of the given type. Datagram sockets are
// the unprivileged kind (the kernel fills in the identifier and matches
// replies; net.ipv4.ping_group_range permits them for both families); raw
// sockets need privileges and see every ICMP packet, so replies are matched
// by identifier, sequence and source address here. For ICMPv6 the kernel
// computes the checksum, and a raw socket delivers no IP header.
Outcome echoOnSocket(int type, const Target &target, int payloadSize, int ttl, int timeoutMs)
{
    const bool v6 = target.ipv6();
    const int fd = v6 ? ::socket(AF_INET6, type | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                      : ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return Outcome::Unavailable;
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    else
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    const unsigned char echoType = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    const unsigned char replyType = v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY;

    static quint16 sequence = 0;
    const quint16 ident = quint16(::getpid() & 0xffff);
    const quint16 seq = ++sequence;
    payloadSize = qBound(0, payloadSize, 65000);
    QVector<unsigned char> packet(8 + payloadSize, 0);
    packet[0] = echoType;
    packet[4] = ident >> 8;
    packet[5] = ident & 0xff;
    packet[6] = seq >> 8;
    packet[7] = seq & 0xff;
    for (int i = 0; i < payloadSize; ++i)
        packet[8 + i] = static_cast<unsigned char>('a' + i % 23);
    if (!v6) {
        const quint16 sum = checksum(packet.data(), size_t(packet.size()));
        packet[2] = sum >> 8;
        packet[3] = sum & 0xff;
    }

    if (::sendto(fd, packet.data(), size_t(packet.size()), 0,
                 reinterpret_cast<const sockaddr *>(&target.address), target.length) < 0) {
        ::close(fd);
        return (errno == EPERM || errno == EACCES) ? Outcome::Unavailable : Outcome::NoReply;
    }

    Outcome outcome = Outcome::NoReply;
    QDeadlineTimer deadline(timeoutMs);
    unsigned char buf[65536];
    while (!deadline.hasExpired()) {
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n <= 0)
            continue;
        const unsigned char *icmp = buf;
        ssize_t icmpLen = n;
        if (type == SOCK_RAW && !v6) {
            const int ipHeader = (buf[0] & 0x0f) * 4;
            if (n < ipHeader + 8)
                continue;
            icmp += ipHeader;
            icmpLen -= ipHeader;
        }
        if (icmpLen < 8 || icmp[0] != replyType)
            continue;
        if (!target.sentReply(from))
            continue;
        const quint16 gotSeq = quint16(icmp[6] << 8 | icmp[7]);
        const quint16 gotIdent = quint16(icmp[4] << 8 | icmp[5]);
        // A datagram socket's identifier is the kernel's; only raw sockets
        // must check ours.
        if (gotSeq != seq || (type == SOCK_RAW && gotIdent != ident))
            continue;
        outcome = Outcome::Reply;
        break;
    }
    ::close(fd);
    return outcome;
}

// Last resort: the system's ping program, run without a shell, with an address
// that has already been checked to be a plain IPv4 or IPv6 address (and an
// interface this machine has).
Outcome echoWithProgram(const QString &address, int payloadSize, int ttl, int timeoutMs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ping"));
    if (program.isEmpty())
        return Outcome::Unavailable;
    QProcess ping;
    const int seconds = qMax(1, (timeoutMs + 999) / 1000);
    ping.start(program, {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"),
                         QStringLiteral("1"), QStringLiteral("-W"), QString::number(seconds),
                         QStringLiteral("-s"), QString::number(payloadSize), QStringLiteral("-t"),
                         QString::number(ttl), QStringLiteral("--"), address});
    if (!ping.waitForStarted(1000))
        return Outcome::Unavailable;
    if (!ping.waitForFinished(timeoutMs + 1500)) {
        ping.kill();
        ping.waitForFinished(500);
        return Outcome::NoReply;
    }
    if (ping.exitStatus() != QProcess::NormalExit)
        return Outcome::NoReply;
    if (ping.exitCode() == 0)
        return Outcome::Reply;
    return ping.exitCode() == 1 ? Outcome::NoReply : Outcome::Unavailable;
}

} // namespace

bool IcmpEcho(const QString &address, int payloadSize, int ttl, int timeoutMs)
{
    const PingTarget checked = ClassifyPingTarget(address);
    if (checked.kind != PingTarget::Kind::IPv4 && checked.kind != PingTarget::Kind::IPv6)
        return false;
    const QString programTarget = checked.scope.isEmpty()
                                      ? checked.address
                                      : checked.address + QLatin1Char('%') + checked.scope;
    Target target;
    quint32 length = 0;
    if (!NetAddress::toSockaddr(programTarget, 0, &target.address, &length))
        return false;
    target.length = length;

    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const Outcome outcome = echoOnSocket(type, target, payloadSize, ttl, timeoutMs);
        if (outcome != Outcome::Unavailable)
            return outcome == Outcome::Reply;
    }
    return echoWithProgram(programTarget, payloadSize, ttl, timeoutMs) == Outcome::Reply;
}
