/*
 * Resolves host names and sends single echoes, reporting through callbacks. Ping() has
 * ClassifyPingTarget() sort Address first: a usable literal goes on, a refused one ends the call
 * with its reason in m_lastError, and other text is looked up as a name. Only then do
 * OnEchoRequest, IcmpEcho() and OnEchoReply follow, in that order. DnsLookup() stands apart:
 * Ping() does not use its result.
 */
#include "components/ping.h"

#include <QHostAddress>

#include "components/netaddress.h"
#include "components/resolver.h"

TPing::TPing(QObject *parent) : QObject(parent) {}

// m_dnsResult is set before OnDnsLookupDone fires, so the handler can read it. After an error it
// still holds the earlier result, so the handler must go by the error code.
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

PingTarget ClassifyPingTarget(const QString &text)
{
    PingTarget target;
    QString dotted;
    if (Resolver::isDottedIPv4(text.trimmed(), &dotted)) {
        target.kind = PingTarget::Kind::IPv4;
        target.address = dotted;
        return target;
    }
    QString canonical;
    if (!NetAddress::isIPv6Literal(text, &canonical, &target.scope))
        return target;
    QHostAddress address(canonical);
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    if (mapped) {
        target.kind = PingTarget::Kind::IPv4;
        target.address = QHostAddress(ipv4).toString();
        target.scope.clear();
        return target;
    }
    target.address = canonical;
    if (address.isLinkLocal() || address.isMulticast()) {
        target.kind = PingTarget::Kind::NotATarget;
        target.error =
            QStringLiteral("%1 is a %2 address: it names no single host beyond this "
                           "machine's links, so it is never pinged.")
                .arg(target.address, address.isMulticast() ? QStringLiteral("multicast")
                                                           : QStringLiteral("link-local"));
        return target;
    }
    // Reached only by addresses that can be targets, so "fe80::1%eth9" is NotATarget whether or
    // not eth9 exists.
    if (!target.scope.isEmpty() && NetAddress::scopeIndex(target.scope) == 0) {
        target.kind = PingTarget::Kind::NoSuchScope;
        target.error = QStringLiteral("%1%%2: this machine has no interface %2.")
                           .arg(target.address, target.scope);
        return target;
    }
    target.kind = PingTarget::Kind::IPv6;
    return target;
}

int TPing::Ping()
{
    m_lastError.clear();
    QString address;
    const PingTarget literal = ClassifyPingTarget(Address);
    switch (literal.kind) {
    case PingTarget::Kind::IPv4:
    case PingTarget::Kind::IPv6:
        // The text goes on with its scope, which literal.address lacks; IcmpEcho() classifies it
        // again and needs the scope to choose the interface.
        address = Address.trimmed();
        break;
    case PingTarget::Kind::NotATarget:
    case PingTarget::Kind::NoSuchScope:
        m_lastError = literal.error;
        return 0;
    case PingTarget::Kind::NotAnAddress: {
        const Resolver::Result target = Resolver::lookup(Address.trimmed());
        if (target.error != 0) {
            m_lastError = QStringLiteral("%1 cannot be looked up (error %2).")
                              .arg(Address.trimmed())
                              .arg(target.error);
            return 0;
        }
        address = target.address;
        break;
    }
    }
    if (OnEchoRequest)
        OnEchoRequest(this, this);
    const int replies = IcmpEcho(address, Size, TTL, Timeout) ? 1 : 0;
    if (OnEchoReply)
        OnEchoReply(this, this, replies);
    return replies;
}
