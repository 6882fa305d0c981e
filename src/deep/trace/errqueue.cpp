/*
 * Decodes the control message Linux attaches to an error-queue entry into an IcmpReport.
 * readIcmpReport() checks level, type, length and origin in turn, and each refusal gives its own
 * reason. Only then does it read the ICMP fields, let kindOf() sort them, and take the sender's
 * address if enough bytes follow. The caller's report is written only on success.
 */
#include "deep/trace/errqueue.h"

#include <cstring>

#include <QtEndian>

namespace Deep::Trace {

namespace {

// struct sock_extended_err, in the machine's own byte order: errno (u32),
// origin, type, code, pad (u8 each), info (u32), data (u32); the offender's
// sockaddr follows it.
constexpr int kExtendedErrSize = 16;
constexpr quint8 kOriginLocal = 1, kOriginIcmp = 2, kOriginIcmp6 = 3;
constexpr int kAfInet = 2, kAfInet6 = 10; // Linux's address families

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

// Copied rather than cast, since the bytes may not be aligned for a quint32. The caller checks
// that 4 bytes are there.
quint32 native32(const char *p)
{
    quint32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

quint16 native16(const char *p)
{
    quint16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The two ICMP versions number their messages differently: type 3 is "unreachable" in IPv4 but
// "time exceeded" in IPv6, so the family is settled first.
IcmpReport::Kind kindOf(bool ipv6, quint8 type, quint8 code)
{
    using K = IcmpReport::Kind;
    if (!ipv6) {
        if (type == 11)
            return K::TimeExceeded;
        if (type != 3)
            return K::Other;
        if (code == 3)
            return K::PortUnreachable;
        if (code == 4)
            return K::TooBig;
        // Net, host and all communication prohibited by a filter.
        if (code == 9 || code == 10 || code == 13)
            return K::Prohibited;
        return K::Unreachable;
    }
    if (type == 3)
        return K::TimeExceeded;
    if (type == 2)
        return K::TooBig;
    if (type != 1)
        return K::Other;
    if (code == 4)
        return K::PortUnreachable;
    // Prohibited by policy, source address refused by policy, and route rejected.
    if (code == 1 || code == 5 || code == 6)
        return K::Prohibited;
    return K::Unreachable;
}

} // namespace

bool readIcmpReport(int level, int type, const QByteArray &data, IcmpReport *report,
                    QString *reason)
{
    const bool v4 = level == kLevelIp && type == kIpRecvErr;
    const bool v6 = level == kLevelIpv6 && type == kIpv6RecvErr;
    if (!v4 && !v6) {
        setReason(reason, QStringLiteral("not an error-queue message"));
        return false;
    }
    // From here the fixed part is complete, so offsets 0 to 15 can be read without further checks.
    if (data.size() < kExtendedErrSize) {
        setReason(reason, QStringLiteral("an error-queue message of %1 bytes").arg(data.size()));
        return false;
    }
    const char *p = data.constData();
    const quint8 origin = quint8(p[4]);
    if (origin == kOriginLocal) {
        setReason(reason, QStringLiteral("an error of this PC's own"));
        return false;
    }
    if (origin != kOriginIcmp && origin != kOriginIcmp6) {
        setReason(reason, QStringLiteral("an error of origin %1, not ICMP").arg(origin));
        return false;
    }
    IcmpReport r;
    r.ipv6 = origin == kOriginIcmp6;
    r.error = int(native32(p));
    r.type = quint8(p[5]);
    r.code = quint8(p[6]);
    r.kind = kindOf(r.ipv6, r.type, r.code);
    // The info field carries the MTU for this kind only; for the others mtu stays 0.
    if (r.kind == IcmpReport::Kind::TooBig)
        r.mtu = native32(p + 8);
    // The offender: a sockaddr_in or sockaddr_in6 right after, when the
    // kernel knew it (family 0 otherwise).
    const char *sa = p + kExtendedErrSize;
    const qsizetype left = data.size() - kExtendedErrSize;
    // A sockaddr_in has family and port in its first 4 bytes and the address in the next 4, hence
    // 8. A 32-byte message leaves 16, which is enough.
    if (left >= 8 && native16(sa) == kAfInet) {
        r.offender = QHostAddress(qFromBigEndian<quint32>(sa + 4));
    } else if (left >= 24 && native16(sa) == kAfInet6) {
        // In a sockaddr_in6 the address follows family, port and flow info: 8 + 16 = 24 bytes.
        Q_IPV6ADDR a;
        std::memcpy(a.c, sa + 8, 16);
        r.offender = QHostAddress(a);
    }
    *report = r;
    return true;
}

} // namespace Deep::Trace
