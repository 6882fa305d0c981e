#include "components/ping.h"

#include "components/resolver.h"

TPing::TPing(QObject *parent) : QObject(parent) {}

void TPing::DnsLookup(const QString &hostName)
{
    QString dotted;
    if (Resolver::isDottedIPv4(hostName.trimmed(), &dotted)) {
        m_dnsResult = dotted;
        if (OnDnsLookupDone)
            OnDnsLookupDone(this, 0);
        return;
    }
    Resolver::lookupAsync(this, hostName.trimmed(), [this](const Resolver::Result &result) {
        if (result.error == 0)
            m_dnsResult = result.address;
        if (OnDnsLookupDone)
            OnDnsLookupDone(this, quint16(result.error));
    });
}

int TPing::Ping()
{
    const Resolver::Result target = Resolver::lookup(Address.trimmed());
    if (target.error != 0)
        return 0;
    if (OnEchoRequest)
        OnEchoRequest(this, this);
    const int replies = IcmpEcho(target.address, Size, TTL, Timeout) ? 1 : 0;
    if (OnEchoReply)
        OnEchoReply(this, this, replies);
    return replies;
}
