#include "components/ping.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h before icmpapi.h: the latter uses its types.
#include <iphlpapi.h>
#include <icmpapi.h>

#include <QVector>

#include "components/netaddress.h"

namespace {

// The reply Icmp6SendEcho2 writes, as Windows documents it (ICMPV6_ECHO_REPLY;
// MinGW's headers lack it).
struct Icmp6EchoReply
{
    IPV6_ADDRESS_EX Address;
    ULONG Status;
    unsigned int RoundTripTime;
};

// Room the call needs beyond the replies: the status block it keeps at the
// end (16 bytes on x64), with a margin.
constexpr DWORD kReplySpare = 64;

} // namespace

// The echo goes through the system's ICMP helper (IcmpSendEcho2 /
// Icmp6SendEcho2): no raw socket, no administrator rights. It waits for the
// reply itself, up to the time-out, as the header's synchronous echo does.
bool IcmpEcho(const QString &address, int payloadSize, int ttl, int timeoutMs)
{
    const PingTarget checked = ClassifyPingTarget(address);
    if (checked.kind != PingTarget::Kind::IPv4 && checked.kind != PingTarget::Kind::IPv6)
        return false;
    const QString target = checked.scope.isEmpty()
                               ? checked.address
                               : checked.address + QLatin1Char('%') + checked.scope;
    sockaddr_storage to{};
    quint32 length = 0;
    if (!NetAddress::toSockaddr(target, 0, &to, &length))
        return false;
    const bool v6 = to.ss_family == AF_INET6;

    payloadSize = qBound(0, payloadSize, 65000);
    QVector<unsigned char> payload(payloadSize);
    for (int i = 0; i < payloadSize; ++i)
        payload[i] = static_cast<unsigned char>('a' + i % 23);
    IP_OPTION_INFORMATION options{};
    options.Ttl = UCHAR(qBound(1, ttl, 255));
    // Room for one reply with its data, an ICMP error's 8 bytes and the
    // call's own status block.
    const DWORD replySize = DWORD((v6 ? sizeof(Icmp6EchoReply) : sizeof(ICMP_ECHO_REPLY)) +
                                  payloadSize + 8 + kReplySpare);
    QVector<unsigned char> reply(int(replySize), 0);
    const DWORD timeout = DWORD(qMax(1, timeoutMs));

    bool replied = false;
    if (!v6) {
        const HANDLE icmp = ::IcmpCreateFile();
        if (icmp == INVALID_HANDLE_VALUE)
            return false;
        const IPAddr destination = reinterpret_cast<const sockaddr_in &>(to).sin_addr.s_addr;
        const DWORD count =
            ::IcmpSendEcho2(icmp, nullptr, nullptr, nullptr, destination, payload.data(),
                            WORD(payloadSize), &options, reply.data(), replySize, timeout);
        if (count > 0) {
            const auto *echo = reinterpret_cast<const ICMP_ECHO_REPLY *>(reply.data());
            // Only the server's own echo reply counts, never a router's error.
            replied = echo->Status == IP_SUCCESS && echo->Address == destination;
        }
        ::IcmpCloseHandle(icmp);
        return replied;
    }
    const HANDLE icmp = ::Icmp6CreateFile();
    if (icmp == INVALID_HANDLE_VALUE)
        return false;
    sockaddr_in6 source{};
    source.sin6_family = AF_INET6;
    auto &destination = reinterpret_cast<sockaddr_in6 &>(to);
    const DWORD count =
        ::Icmp6SendEcho2(icmp, nullptr, nullptr, nullptr, &source, &destination, payload.data(),
                         WORD(payloadSize), &options, reply.data(), replySize, timeout);
    if (count > 0) {
        const auto *echo = reinterpret_cast<const Icmp6EchoReply *>(reply.data());
        replied = echo->Status == IP_SUCCESS &&
                  std::memcmp(echo->Address.sin6_addr, &destination.sin6_addr,
                              sizeof echo->Address.sin6_addr) == 0;
    }
    ::IcmpCloseHandle(icmp);
    return replied;
}
