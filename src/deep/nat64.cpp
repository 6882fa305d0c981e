/*
 * Converts between IPv4 addresses and the IPv6 addresses a NAT64 translator makes from them, and
 * finds a network's translator prefixes from its DNS answers for ipv4only.arpa. embed() and
 * extract() are inverse to each other and share positions() for the byte layout. discover() tries
 * extract() with each prefix length on every answer and accepts the set only as a whole, while
 * madeFrom() recognises addresses made under prefixes already known. Nothing here keeps state or
 * sends anything.
 */
#include "deep/nat64.h"

#include <QHostAddress>

namespace Deep::Nat64 {

namespace {

// Byte 8, bits 64 to 71 of the address, must be zero in this format and carries no part of the
// IPv4 address.
constexpr int kUOctet = 8;
constexpr int kLengths[] = {96, 64, 56, 48, 40, 32}; // the order discovery tries them

// The four byte positions the IPv4 address takes under a prefix of length
// bits: right after the prefix, jumping over the u octet.
std::array<int, 4> positions(int length)
{
    // Length 96 gives bytes 12 to 15. Length 40 starts at byte 5 and gives 5, 6, 7 and 9, while
    // length 64 would start on the u octet and gives 9 to 12.
    std::array<int, 4> at{};
    int p = length / 8;
    for (int &i : at) {
        if (p == kUOctet)
            ++p;
        i = p++;
    }
    return at;
}

// Whether all bytes behind the prefix length are zero, so that embed() does not carry stray bits
// into the address.
bool zeroAfter(const Prefix &prefix)
{
    for (int i = prefix.length / 8; i < 16; ++i) {
        if (prefix.bytes[size_t(i)] != 0)
            return false;
    }
    return true;
}

// Where a prefix may send: not the addresses that never leave this PC or its
// link, and not the ones that stand for IPv4 on this PC's own sockets.
bool usable(const Prefix &prefix)
{
    const Bytes &b = prefix.bytes;
    if (b[0] == 0xff)
        return false; // multicast
    // The mask compares the top ten bits, which is fe80::/10: febf:: is still link-local, fec0::
    // is not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
        return false; // link-local
    bool allZeroTo10 = true;
    for (int i = 0; i < 10; ++i)
        allZeroTo10 = allZeroTo10 && b[size_t(i)] == 0;
    // ::/96 holds the unspecified and loopback addresses and the old
    // IPv4-compatible ones; ::ffff:0:0/96 is how a socket writes IPv4.
    if (allZeroTo10 && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff)))
        return false;
    return true;
}

} // namespace

QString Prefix::text() const
{
    return QStringLiteral("%1/%2").arg(addressOf(bytes).toString()).arg(length);
}

Prefix wellKnown()
{
    Prefix p;
    p.bytes[1] = 0x64;
    p.bytes[2] = 0xff;
    p.bytes[3] = 0x9b;
    p.length = 96;
    return p;
}

bool validLength(int length)
{
    for (int l : kLengths) {
        if (l == length)
            return true;
    }
    return false;
}

std::optional<Bytes> embed(const Prefix &prefix, quint32 ipv4)
{
    if (!validLength(prefix.length) || !zeroAfter(prefix) || prefix.bytes[kUOctet] != 0)
        return std::nullopt;
    Bytes out = prefix.bytes;
    const auto at = positions(prefix.length);
    for (int i = 0; i < 4; ++i)
        out[size_t(at[size_t(i)])] = quint8(ipv4 >> (24 - 8 * i));
    return out;
}

std::optional<quint32> extract(const Bytes &address, int length)
{
    if (!validLength(length) || address[kUOctet] != 0)
        return std::nullopt;
    const auto at = positions(length);
    // Bytes behind the IPv4 address must be zero. For length 64 these are 13 to 15; for 96 there
    // are none.
    for (int i = at[3] + 1; i < 16; ++i) {
        if (address[size_t(i)] != 0)
            return std::nullopt;
    }
    quint32 ipv4 = 0;
    for (int p : at)
        ipv4 = (ipv4 << 8) | address[size_t(p)];
    return ipv4;
}

// The length is not checked here; the second bound only keeps the copy inside the 16 bytes.
Prefix prefixOf(const Bytes &address, int length)
{
    Prefix p;
    p.length = length;
    for (int i = 0; i < length / 8 && i < 16; ++i)
        p.bytes[size_t(i)] = address[size_t(i)];
    return p;
}

Discovery discover(const QList<Bytes> &answers)
{
    if (answers.isEmpty())
        return {std::nullopt,
                {},
                QStringLiteral("ipv4only.arpa has no IPv6 address here: this "
                               "network's DNS does not synthesize addresses")};
    // Answers for .170 and .171 under one prefix are the usual pair and leave a single entry here.
    QList<Prefix> found;
    for (const Bytes &answer : answers) {
        std::optional<Prefix> here;
        for (int length : kLengths) {
            const auto ipv4 = extract(answer, length);
            if (ipv4 && (*ipv4 == kWellKnownIPv4[0] || *ipv4 == kWellKnownIPv4[1])) {
                here = prefixOf(answer, length);
                break;
            }
        }
        const QString shown = addressOf(answer).toString();
        // One answer that does not fit refuses the whole set, including prefixes already found.
        if (!here)
            return {std::nullopt,
                    {},
                    QStringLiteral("the IPv6 address %1 of ipv4only.arpa holds neither "
                                   "192.0.0.170 nor 192.0.0.171: not an address a translator "
                                   "made")
                        .arg(shown)};
        if (!found.contains(*here))
            found.append(*here);
    }
    for (const Prefix &p : std::as_const(found)) {
        if (!usable(p))
            return {std::nullopt,
                    {},
                    QStringLiteral("the prefix %1 from DNS is not one IPv6 traffic can be sent to")
                        .arg(p.text())};
    }
    // The list cannot be empty here: there was at least one answer, and each either added a
    // prefix, repeated one or returned above.
    const Prefix first = found.takeFirst();
    return {first, found, {}};
}

Discovery discover(const QStringList &answers)
{
    QList<Bytes> bytes;
    for (const QString &a : answers)
        bytes.append(bytesOf(QHostAddress(a)));
    return discover(bytes);
}

std::optional<quint32> madeFrom(const Prefix &prefix, const Bytes &address)
{
    if (!(prefixOf(address, prefix.length) == prefix))
        return std::nullopt;
    return extract(address, prefix.length);
}

// The first prefix that yields an address wins. One that matches but has non-zero bytes behind the
// IPv4 part yields none, and the search goes on.
std::optional<quint32> madeFrom(const QList<Prefix> &prefixes, const Bytes &address)
{
    for (const Prefix &p : prefixes) {
        if (const auto ipv4 = madeFrom(p, address))
            return ipv4;
    }
    return std::nullopt;
}

Bytes bytesOf(const QHostAddress &address)
{
    Bytes b{};
    // Qt gives an IPv4 address in its ::ffff:0:0/96 form, so an IPv4 answer handed to discover()
    // ends at a prefix that usable() refuses.
    const Q_IPV6ADDR a = address.toIPv6Address();
    for (int i = 0; i < 16; ++i)
        b[size_t(i)] = a[i];
    return b;
}

QHostAddress addressOf(const Bytes &bytes)
{
    Q_IPV6ADDR a;
    for (int i = 0; i < 16; ++i)
        a[i] = bytes[size_t(i)];
    return QHostAddress(a);
}

} // namespace Deep::Nat64
