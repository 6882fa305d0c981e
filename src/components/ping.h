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
    // Timeout ms, then OnEchoReply with the number of replies (0 or 1). When
    // Address is neither a dotted address nor a name that resolves, nothing is
    // sent, no event fires and the result is 0.
    int Ping();

    std::function<void(QObject *sender, quint16 error)> OnDnsLookupDone;
    std::function<void(QObject *sender, QObject *icmp)> OnEchoRequest;
    std::function<void(QObject *sender, QObject *icmp, int status)> OnEchoReply;

private:
    QString m_dnsResult;
};

// One ICMP echo to a dotted IPv4 address; true when the reply came within
// timeoutMs. Platform code, in ping_<os>.cpp.
bool IcmpEcho(const QString &dottedAddress, int payloadSize, int ttl, int timeoutMs);
