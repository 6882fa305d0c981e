#pragma once

#include <array>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QHostAddress;

namespace Deep {

// IPv4 addresses inside IPv6 ones, as a NAT64 translator and its DNS64 write
// them: pure functions over the 16 bytes of an address. A prefix is 32, 40,
// 48, 56, 64 or 96 bits long; bits 64 to 71 (the "u" octet) are always zero,
// so an IPv4 address under a shorter prefix jumps over that octet.
namespace Nat64 {

using Bytes = std::array<quint8, 16>;

struct Prefix
{
    Bytes bytes{}; // the bits beyond length are zero
    int length = 0;

    bool operator==(const Prefix &) const = default;
    // "64:ff9b::/96"
    QString text() const;
};

// The prefix every translator may use when it translates to global IPv4
// addresses.
Prefix wellKnown();

// True for the lengths IPv4 addresses can be embedded under.
bool validLength(int length);

// The IPv6 address that reaches ipv4 through a translator with this prefix.
// nullopt when the prefix cannot hold an IPv4 address (wrong length, bits in
// the u octet or beyond its length).
std::optional<Bytes> embed(const Prefix &prefix, quint32 ipv4);

// The IPv4 address inside address under a prefix of this length; nullopt
// when the u octet or the bits after the IPv4 address are not zero.
std::optional<quint32> extract(const Bytes &address, int length);

// The prefix of address for this length (its first length bits).
Prefix prefixOf(const Bytes &address, int length);

// The two addresses ipv4only.arpa has: a DNS64 hands them back under its
// prefix, which is how a PC finds the prefix.
constexpr quint32 kWellKnownIPv4[2] = {0xC00000AA, 0xC00000AB}; // 192.0.0.170, 192.0.0.171

// What the answers to "AAAA ipv4only.arpa" say: the translator's prefix, or
// why they name none that may be used. A network may name several (two
// translators, or one moving to a new prefix): each of them reaches IPv4.
struct Discovery
{
    std::optional<Prefix> prefix; // the first the answers name: IPv4 is reached through it
    QList<Prefix> others;         // the other ones, in the answers' order, each once
    QString problem;              // empty when a prefix was found
};

// Finds the prefixes in the AAAA answers of ipv4only.arpa: each answer must
// hold one of the two well-known addresses at a position a prefix length
// allows (the u octet zero, nothing after it). Longer prefixes are tried
// first, /96 being by far the most common. Answers under different prefixes
// name one prefix each, and all of them may be used. A prefix that is not a
// unicast address one may send to (link-local, multicast, loopback,
// unspecified, IPv4-mapped) is refused, whatever DNS said.
Discovery discover(const QList<Bytes> &answers);

// The same for answers in text form, as a lookup gives them.
Discovery discover(const QStringList &answers);

// The IPv4 address address stands for when the translator with this prefix
// made it; nullopt for any other address.
std::optional<quint32> madeFrom(const Prefix &prefix, const Bytes &address);
// The same under any of the prefixes a network names.
std::optional<quint32> madeFrom(const QList<Prefix> &prefixes, const Bytes &address);

// Conversions with Qt's address type; scope ids are dropped.
Bytes bytesOf(const QHostAddress &address);
QHostAddress addressOf(const Bytes &bytes);

} // namespace Nat64

} // namespace Deep
