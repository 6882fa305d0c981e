#pragma once

#include <functional>

#include <QString>
#include <QStringList>

class QObject;

// Name lookup shared by every component that turns a host text into an
// address: the ping's lookup, the probe socket, the proxy client, the SNTP
// client. IPv4 unless IPv6 is asked for by name.
namespace Resolver {

enum class Family { IPv4, IPv6 };

struct Result
{
    int error = 0;   // 0, or the classic lookup code (11001 host not found, ...)
    QString address; // first address of the answer in the family asked for, dotted or RFC 5952
    QStringList addresses; // every address of the answer in that family, in its order
};

// True when text is a dotted IPv4 address (four decimal parts); the address
// in canonical dotted form goes to *normalized when given.
bool isDottedIPv4(const QString &text, QString *normalized = nullptr);

// True when text is an IPv6 address, bare or in brackets. A scope id
// ("%eth0") is accepted and dropped: *normalized gets the address alone, in
// its canonical form, and *linkLocal says whether it is fe80::/10 (an address
// that only means something on one link, never a target).
bool isIPv6Literal(const QString &text, QString *normalized = nullptr, bool *linkLocal = nullptr);

// Blocking lookup. A dotted address comes back as is. Names under the special
// domain "invalid" never resolve and "localhost" is always the loopback
// address, without asking any server.
Result lookup(const QString &name);
// The same for one family. For IPv6: an IPv6 address comes back as is,
// "localhost" is ::1, and link-local addresses never come back (neither in
// the answer nor as a literal: error 11004, no data).
Result lookup(const QString &name, Family family);

// The same lookup on a worker thread; done runs on context's thread through its
// event loop, and not at all once context is gone.
void lookupAsync(QObject *context, const QString &name, std::function<void(const Result &)> done,
                 Family family = Family::IPv4);

// True when this PC has a route to address (dotted IPv4 or IPv6): asks the
// system's routing table by connecting a UDP socket, which sends nothing.
bool hasRoute(const QString &address);

} // namespace Resolver
