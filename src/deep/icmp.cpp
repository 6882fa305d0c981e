/*
 * Builds and reads IPv4 packets that carry one ICMP echo, with no socket or state involved. Both
 * directions share one checksum routine: the builder fills it in as its last step for each header,
 * the parser runs it over the received bytes and expects zero.
 */
#include "deep/icmp.h"

#include <cstring>

#include <QtEndian>

namespace Deep::Ip {

namespace {

const unsigned char *u(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

} // namespace

quint16 checksum(const unsigned char *data, int n)
{
    // Adds big-endian 16-bit words in 32 bits and folds the carries back in at the end: ff ff 00
    // 02 sums to 0x10001, folds to 0x0002 and gives 0xfffd.
    quint32 sum = 0;
    for (int i = 0; i + 1 < n; i += 2)
        sum += quint32(data[i]) << 8 | data[i + 1];
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n % 2)
        sum += quint32(data[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

QByteArray buildPing(const Ping &ping)
{
    const int icmpSize = 8 + int(ping.payload.size());
    QByteArray p(20 + icmpSize, '\0');
    auto *b = reinterpret_cast<unsigned char *>(p.data());
    // Version 4 and a header of five 4-byte words, so 20 bytes without options.
    b[0] = 0x45;
    qToBigEndian(quint16(p.size()), b + 2);
    qToBigEndian(ping.sequence, b + 4); // IP id: any value; the sequence reads well in captures
    b[8] = 64;                          // TTL
    b[9] = 1;                           // ICMP
    qToBigEndian(ping.source, b + 12);
    qToBigEndian(ping.destination, b + 16);
    // The checksum field must still be zero here and every other header field set, or the
    // receiver's sum does not come out as zero.
    qToBigEndian(checksum(b, 20), b + 10);
    unsigned char *icmp = b + 20;
    icmp[0] = ping.reply ? 0 : 8;
    qToBigEndian(ping.identifier, icmp + 4);
    qToBigEndian(ping.sequence, icmp + 6);
    std::memcpy(icmp + 8, ping.payload.constData(), size_t(ping.payload.size()));
    // Covers the ICMP header and the payload, so it has to follow the copy.
    qToBigEndian(checksum(icmp, icmpSize), icmp + 2);
    return p;
}

bool parsePing(const QByteArray &packet, Ping *ping, QString *reason)
{
    const auto *b = u(packet);
    if (packet.size() < 20 || (b[0] >> 4) != 4) {
        setReason(reason, QStringLiteral("not an IPv4 packet"));
        return false;
    }
    // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24.
    const int ihl = (b[0] & 0x0f) * 4;
    const int total = qFromBigEndian<quint16>(b + 2);
    // The tunnel pads packets to 16 bytes: the IP length tells where it ends.
    if (ihl < 20 || total < ihl + 8 || total > packet.size()) {
        setReason(reason, QStringLiteral("an IPv4 packet with bad lengths"));
        return false;
    }
    // Summing a header together with its correct checksum gives 0. The length check above keeps
    // ihl inside the packet.
    if (checksum(b, ihl) != 0) {
        setReason(reason, QStringLiteral("an IPv4 header with a bad checksum"));
        return false;
    }
    // The mask covers the more-fragments flag and the fragment offset. Don't Fragment (0x4000)
    // lies outside it and is accepted.
    if (b[9] != 1 || (qFromBigEndian<quint16>(b + 6) & 0x3fff) != 0) {
        setReason(reason, QStringLiteral("an IPv4 packet that is not a whole ICMP message"));
        return false;
    }
    const unsigned char *icmp = b + ihl;
    const int icmpSize = total - ihl;
    if ((icmp[0] != 0 && icmp[0] != 8) || icmp[1] != 0) {
        setReason(reason, QStringLiteral("ICMP type %1, not an echo").arg(icmp[0]));
        return false;
    }
    if (checksum(icmp, icmpSize) != 0) {
        setReason(reason, QStringLiteral("an ICMP echo with a bad checksum"));
        return false;
    }
    ping->source = qFromBigEndian<quint32>(b + 12);
    ping->destination = qFromBigEndian<quint32>(b + 16);
    ping->reply = icmp[0] == 0;
    ping->identifier = qFromBigEndian<quint16>(icmp + 4);
    ping->sequence = qFromBigEndian<quint16>(icmp + 6);
    ping->payload = QByteArray(reinterpret_cast<const char *>(icmp + 8), icmpSize - 8);
    return true;
}

} // namespace Deep::Ip
