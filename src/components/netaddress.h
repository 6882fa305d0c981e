#pragma once

#include <QString>
#include <QtGlobal>

struct sockaddr_storage;

// Address texts of both families as the sockets take them. IPv4 stays the
// dotted form it always was; IPv6 comes as a literal, with or without
// brackets, perhaps with an interface after "%" ("fe80::1%eth0").
namespace NetAddress {

// True for an IPv6 literal; *canonical gets its short form (RFC 5952: lower
// case, the longest run of zeros as "::") without the interface, *scope the
// interface as given (empty when none).
bool isIPv6Literal(const QString &text, QString *canonical = nullptr, QString *scope = nullptr);

// The index of the interface a scope names (by name or number); 0 when this
// machine has no such interface.
int scopeIndex(const QString &scope);

// A dotted IPv4 address or an IPv6 literal with port, as socket calls take
// it; false for anything else, an interface this machine lacks included.
bool toSockaddr(const QString &address, quint16 port, sockaddr_storage *out, quint32 *length);

// The address of a socket address: dotted IPv4 or the short form of IPv6,
// without an interface; empty for any other family.
QString addressText(const sockaddr_storage &address);

} // namespace NetAddress
