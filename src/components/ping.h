#pragma once

#include <functional>

#include <QObject>
#include <QString>

// Name lookup and ICMP echo for the check-up's reachability step.
class TPing : public QObject
{
    Q_OBJECT
public:
    explicit TPing(QObject *parent = nullptr);

    int Size = 56;      // payload bytes of the echo request
    int Timeout = 2000; // milliseconds to wait for the reply
    int TTL = 64;
    int Flags = 0;
    QString Address; // where the echo goes

    // Starts a lookup of hostName. A dotted IPv4 address completes inside this
    // call (OnDnsLookupDone fires before it returns); any other name completes
    // later through the event loop.
    void DnsLookup(const QString &hostName);
    // The first IPv4 address of the last successful lookup, dotted.
    QString DnsResult() const { return m_dnsResult; }

    // Synchronous echo to Address: OnEchoRequest, one request, a wait of up to
    // Timeout ms, then OnEchoReply with the number of replies (0 or 1). An IPv6
    // address gets an ICMPv6 echo. When Address is neither a dotted address,
    // an IPv6 address that can be a target, nor a name that resolves, nothing
    // is sent, no event fires, the result is 0 and LastError() says why.
    int Ping();
    // Why the last Ping() sent nothing; empty when it sent its request.
    QString LastError() const { return m_lastError; }

    std::function<void(QObject *sender, quint16 error)> OnDnsLookupDone;
    std::function<void(QObject *sender, QObject *icmp)> OnEchoRequest;
    std::function<void(QObject *sender, QObject *icmp, int status)> OnEchoReply;

private:
    QString m_dnsResult;
    QString m_lastError;
};

// What an address text is as the target of an echo.
struct PingTarget
{
    enum class Kind {
        NotAnAddress, // a name, or nothing an address can be
        IPv4,
        IPv6,
        NotATarget,  // an IPv6 address that names no single host beyond this link
        NoSuchScope, // an IPv6 address with a scope this machine lacks
    };
    Kind kind = Kind::NotAnAddress;
    QString address; // canonical text of an IPv4 or IPv6 target, without scope
    QString scope;   // the interface named after "%", when one was
    QString error;   // for NotATarget and NoSuchScope: why, in a sentence
};
// "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "2001:db8::1%eth0". A link-local
// address (fe80::/10) or a multicast one is never a target: its answer would
// come from whatever sits on some link of this machine, not from the server.
// An IPv4-mapped IPv6 address is its IPv4 address.
PingTarget ClassifyPingTarget(const QString &text);

// One ICMP echo (ICMPv6 for an IPv6 address) to an address that
// ClassifyPingTarget() takes for a target; true when the reply came within
// timeoutMs. Platform code, in ping_<os>.cpp.
bool IcmpEcho(const QString &address, int payloadSize, int ttl, int timeoutMs);
