#pragma once

#include <functional>

#include <QString>

class QObject;

// IPv4 name lookup shared by every component that turns a host text into an
// address: the ping's lookup, the probe socket, the proxy client, the SNTP client.
namespace Resolver {

struct Result
{
    int error = 0;   // 0, or the classic lookup code (11001 host not found, ...)
    QString address; // first IPv4 address of the answer, dotted
};

// True when text is a dotted IPv4 address (four decimal parts); the address
// in canonical dotted form goes to *normalized when given.
bool isDottedIPv4(const QString &text, QString *normalized = nullptr);

// Blocking lookup. A dotted address comes back as is. Names under the special
// domain "invalid" never resolve and "localhost" is always the loopback
// address, without asking any server.
Result lookup(const QString &name);

// The same lookup on a worker thread; done runs on context's thread through its
// event loop, and not at all once context is gone.
void lookupAsync(QObject *context, const QString &name, std::function<void(const Result &)> done);

} // namespace Resolver
