#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

// What a router or the far host said about one of our UDP packets, as
// Linux hands it to an unprivileged socket with IP_RECVERR / IPV6_RECVERR:
// the control message that recvmsg(MSG_ERRQUEUE) returns beside the
// packet's own payload. A pure reader over those bytes, so it is tested with
// bytes a real router sent.
namespace Deep::Trace {

struct IcmpReport
{
    enum class Kind {
        TimeExceeded,    // a router on the way: the time to live ran out there
        PortUnreachable, // the destination host itself: nothing listens on that port
        Unreachable,     // a router or the host: no route, host or net unreachable
        Prohibited,      // a filter that says so (administratively prohibited)
        TooBig,          // a router: the packet is larger than its next link (mtu)
        Other,           // any other ICMP message
    };
    Kind kind = Kind::Other;
    bool ipv6 = false;
    int error = 0; // the errno the kernel gave it (EHOSTUNREACH, ECONNREFUSED, ...)
    quint8 type = 0, code = 0;
    quint32 mtu = 0;       // TooBig: the next link's MTU
    QHostAddress offender; // who sent the ICMP message; null when it did not say
};

// Linux's socket levels and option numbers for the error queue.
constexpr int kLevelIp = 0;     // SOL_IP
constexpr int kLevelIpv6 = 41;  // SOL_IPV6
constexpr int kIpRecvErr = 11;  // IP_RECVERR
constexpr int kIpv6RecvErr = 25; // IPV6_RECVERR

// Reads one error-queue control message (its level, type and data). false
// with a reason when it is not one, or not an ICMP report (an error of this
// PC's own, such as a packet too large for its own link).
bool readIcmpReport(int level, int type, const QByteArray &data, IcmpReport *report,
                    QString *reason = nullptr);

} // namespace Deep::Trace
