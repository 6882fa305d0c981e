/*
 * Picks one route out of the text of a kernel routing table and returns its next hop. The
 * destination and the addresses on each line are brought to bytes in network order, so one prefix
 * comparison serves both address families. A line whose addresses do not parse is skipped, and the
 * search goes on with the next.
 */
#include "deep/trace/route.h"

#include <cstring>

#include <QList>

namespace Deep::Trace {

namespace {

// A hex word of /proc/net/route: the address as the kernel keeps it, in the
// machine's own byte order, so its bytes in memory are the address's.
bool ipv4Field(const QByteArray &hex, quint32 *networkOrder)
{
    bool ok = false;
    const quint32 v = hex.toUInt(&ok, 16);
    if (!ok || hex.size() != 8)
        return false;
    std::memcpy(networkOrder, &v, sizeof v);
    return true;
}

bool ipv6Field(const QByteArray &hex, Q_IPV6ADDR *address)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    if (hex.size() != 32 || bytes.size() != 16)
        return false;
    std::memcpy(address->c, bytes.constData(), 16);
    return true;
}

bool samePrefix(const quint8 *a, const quint8 *b, int bits)
{
    for (int i = 0; i < bits / 8; ++i) {
        if (a[i] != b[i])
            return false;
    }
    // Whole bytes are settled here; with 128 bits the index below would be 16, past the end of the
    // address. With 20 bits, two bytes are compared whole and the third under the mask f0.
    if (bits % 8 == 0)
        return true;
    const quint8 mask = quint8(0xff << (8 - bits % 8));
    return (a[bits / 8] & mask) == (b[bits / 8] & mask);
}

int prefixLength(const quint8 *mask, int bytes)
{
    int bits = 0;
    for (int i = 0; i < bytes; ++i) {
        for (int b = 7; b >= 0 && (mask[i] >> b & 1); --b)
            ++bits;
        if (mask[i] != 0xff)
            break;
    }
    return bits;
}

} // namespace

QHostAddress gatewayInRouteTable(const QByteArray &table, const QHostAddress &to)
{
    const bool v6 = to.protocol() == QAbstractSocket::IPv6Protocol;
    quint8 target[16] = {};
    if (v6) {
        const Q_IPV6ADDR a = to.toIPv6Address();
        std::memcpy(target, a.c, 16);
    } else {
        const quint32 a = to.toIPv4Address();
        const quint8 bytes[4] = {quint8(a >> 24), quint8(a >> 16), quint8(a >> 8), quint8(a)};
        std::memcpy(target, bytes, 4);
    }
    // Below every prefix length, so that a default route of 0 bits can still win.
    int bestBits = -1;
    qint64 bestMetric = 0;
    QHostAddress best;
    for (const QByteArray &line : table.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        int bits = 0;
        qint64 metric = 0;
        QHostAddress gateway;
        if (v6) {
            // dest prefix src prefix nexthop metric refcnt use flags iface
            Q_IPV6ADDR dest, hop;
            bool ok = f.size() >= 10 && ipv6Field(f[0], &dest) && ipv6Field(f[4], &hop);
            if (!ok)
                continue;
            // This table writes prefix length and metric in hex, so 40 means 64 bits; the IPv4
            // table's metric is decimal.
            bits = f[1].toInt(&ok, 16);
            metric = f[5].toLongLong(nullptr, 16);
            constexpr quint32 kRtfReject = 0x0200;
            if (!ok || bits > 128 || (f[8].toUInt(nullptr, 16) & kRtfReject) ||
                !samePrefix(reinterpret_cast<const quint8 *>(dest.c), target, bits))
                continue;
            static const Q_IPV6ADDR kNone{};
            // An all-zero next hop leaves the gateway null, and the route still competes: when it
            // wins, null is the answer.
            if (std::memcmp(hop.c, kNone.c, 16) != 0)
                gateway = QHostAddress(hop);
        } else {
            // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
            quint32 dest = 0, hop = 0, mask = 0;
            if (f.size() < 8 || !ipv4Field(f[1], &dest) || !ipv4Field(f[2], &hop) ||
                !ipv4Field(f[7], &mask))
                continue; // the heading, or not a route
            constexpr quint32 kRtfUp = 0x0001;
            if (!(f[3].toUInt(nullptr, 16) & kRtfUp))
                continue;
            bits = prefixLength(reinterpret_cast<const quint8 *>(&mask), 4);
            metric = f[6].toLongLong();
            if (!samePrefix(reinterpret_cast<const quint8 *>(&dest), target, bits))
                continue;
            if (hop != 0) {
                quint8 b[4];
                std::memcpy(b, &hop, 4);
                gateway = QHostAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 |
                                       quint32(b[2]) << 8 | b[3]);
            }
        }
        // Strict comparison: of two routes equal in both, the earlier line stays.
        if (bits > bestBits || (bits == bestBits && metric < bestMetric)) {
            bestBits = bits;
            bestMetric = metric;
            best = gateway;
        }
    }
    return best;
}

} // namespace Deep::Trace
