#include "components/ping.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QVector>

#include "components/resolver.h"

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

// An echo on an ICMP socket of the given type. Datagram sockets are the
// unprivileged kind (the kernel fills in the identifier and matches replies);
// raw sockets need privileges and see every ICMP packet, so replies are matched
// by identifier, sequence and source address here.
Outcome echoOnSocket(int type, const in_addr &target, int payloadSize, int ttl, int timeoutMs)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return Outcome::Unavailable;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);

    static quint16 sequence = 0;
    const quint16 ident = quint16(::getpid() & 0xffff);
    const quint16 seq = ++sequence;
    payloadSize = qBound(0, payloadSize, 65000);
    QVector<unsigned char> packet(8 + payloadSize, 0);
    packet[0] = ICMP_ECHO;
    packet[4] = ident >> 8;
    packet[5] = ident & 0xff;
    packet[6] = seq >> 8;
    packet[7] = seq & 0xff;
    for (int i = 0; i < payloadSize; ++i)
        packet[8 + i] = static_cast<unsigned char>('a' + i % 23);
    const quint16 sum = checksum(packet.data(), size_t(packet.size()));
    packet[2] = sum >> 8;
    packet[3] = sum & 0xff;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = target;
    if (::sendto(fd, packet.data(), size_t(packet.size()), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to) < 0) {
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
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (n <= 0)
            continue;
        const unsigned char *icmp = buf;
        ssize_t icmpLen = n;
        if (type == SOCK_RAW) {
            const int ipHeader = (buf[0] & 0x0f) * 4;
            if (n < ipHeader + 8)
                continue;
            icmp += ipHeader;
            icmpLen -= ipHeader;
        }
        if (icmpLen < 8 || icmp[0] != ICMP_ECHOREPLY)
            continue;
        if (from.sin_addr.s_addr != target.s_addr)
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
// that has already been checked to be a plain dotted IPv4 address.
Outcome echoWithProgram(const QString &dotted, int payloadSize, int ttl, int timeoutMs)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("ping"));
    if (program.isEmpty())
        return Outcome::Unavailable;
    QProcess ping;
    const int seconds = qMax(1, (timeoutMs + 999) / 1000);
    ping.start(program, {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("-c"),
                         QStringLiteral("1"), QStringLiteral("-W"), QString::number(seconds),
                         QStringLiteral("-s"), QString::number(payloadSize), QStringLiteral("-t"),
                         QString::number(ttl), QStringLiteral("--"), dotted});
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

bool IcmpEcho(const QString &dottedAddress, int payloadSize, int ttl, int timeoutMs)
{
    QString dotted;
    if (!Resolver::isDottedIPv4(dottedAddress, &dotted))
        return false;
    in_addr target{};
    inet_pton(AF_INET, dotted.toLatin1().constData(), &target);

    for (int type : {SOCK_DGRAM, SOCK_RAW}) {
        const Outcome outcome = echoOnSocket(type, target, payloadSize, ttl, timeoutMs);
        if (outcome != Outcome::Unavailable)
            return outcome == Outcome::Reply;
    }
    return echoWithProgram(dotted, payloadSize, ttl, timeoutMs) == Outcome::Reply;
}
