// An IPv6-only network's NAT64 translator: found before the probes, used by
// them; the lines keep naming the IPv4 address.

#include <memory>

#include <QHostAddress>

#include "components/application.h"
#include "components/resolver.h"
#include "forms/U_main.h"

void TForm_Main::findTranslator(const QString &target)
{
    m_nat64.reset();
    // With an IPv4 route (every dual-stack and IPv4 network) nothing is asked.
    if (FCancelled || !Resolver::isDottedIPv4(target) || Resolver::hasRoute(target))
        return;
    struct Answer
    {
        bool done = false;
        Resolver::Result result;
    };
    // Shared with the lookup: a cancel leaves the wait before the answer.
    auto answer = std::make_shared<Answer>();
    Resolver::lookupAsync(
        this, QStringLiteral("ipv4only.arpa"),
        [answer](const Resolver::Result &r) {
            answer->result = r;
            answer->done = true;
        },
        Resolver::Family::IPv6);
    while (!answer->done && !FCancelled)
        Application::WaitMessage();
    if (!answer->done)
        return;
    // Only a prefix that checks out is used: DNS alone never sends the
    // probes somewhere else.
    m_nat64 = Deep::Nat64::discover(answer->result.addresses).prefix;
}

QString TForm_Main::reachable(const QString &address) const
{
    QString dotted;
    if (!m_nat64 || !Resolver::isDottedIPv4(address, &dotted))
        return address;
    const auto through = Deep::Nat64::embed(*m_nat64, QHostAddress(dotted).toIPv4Address());
    return through ? Deep::Nat64::addressOf(*through).toString() : address;
}

QString TForm_Main::reachableHost(const QString &host) const
{
    if (!m_nat64 || Resolver::isDottedIPv4(host) || Resolver::isIPv6Literal(host))
        return reachable(host);
    // Blocking, as the time server's own lookup is: it runs in its place.
    const Resolver::Result found = Resolver::lookup(host, Resolver::Family::IPv6);
    return found.error == 0 ? found.address : host;
}

QString TForm_Main::shownAddress(const QString &address) const
{
    QHostAddress a;
    if (!m_nat64 || !a.setAddress(address) || a.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const auto v4 = Deep::Nat64::madeFrom(*m_nat64, Deep::Nat64::bytesOf(a));
    return v4 ? QHostAddress(*v4).toString() : address;
}
