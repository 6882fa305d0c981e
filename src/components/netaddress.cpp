/*
 * Converts between address text and socket addresses for both families. toSockaddr() tries dotted
 * IPv4 first, then isIPv6Literal(), whose canonical text goes to inet_pton and whose scope becomes
 * an interface number through scopeIndex(). addressText() goes the other way and leaves the scope
 * out.
 */
#include "components/netaddress.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include "components/resolver.h"
#include "components/sockapi.h"

namespace NetAddress {

// Both outputs are optional and written only on success. "[fe80::1%eth0]" loses its brackets, then
// yields the scope "eth0" and the canonical text "fe80::1"; the scope is copied out before it is
// cleared.
bool isIPv6Literal(const QString &text, QString *canonical, QString *scope)
{
    QString bare = text.trimmed();
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    // Without a colon it is no IPv6 literal; QHostAddress would also take
    // short and octal forms of IPv4 that the dotted check turns down.
    QHostAddress address;
    if (!bare.contains(QLatin1Char(':')) || !address.setAddress(bare) ||
        address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    if (scope)
        *scope = address.scopeId();
    address.setScopeId(QString());
    if (canonical)
        *canonical = address.toString();
    return true;
}

int scopeIndex(const QString &scope)
{
    bool numeric = false;
    const int index = scope.toInt(&numeric);
    // A scope that parses as a number is taken as an index, never as a name, and counts only if
    // such an interface exists.
    if (numeric)
        return index > 0 && QNetworkInterface::interfaceFromIndex(index).isValid() ? index : 0;
    return QNetworkInterface::interfaceIndexFromName(scope);
}

// *length is set before the address bytes are converted, so both outputs are meaningful only when
// the result is true.
bool toSockaddr(const QString &address, quint16 port, sockaddr_storage *out, quint32 *length)
{
    *out = sockaddr_storage{};
    QString canonical;
    QString scope;
    if (Resolver::isDottedIPv4(address, &canonical)) {
        auto *in = reinterpret_cast<sockaddr_in *>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        *length = sizeof(sockaddr_in);
        return inet_pton(AF_INET, canonical.toLatin1().constData(), &in->sin_addr) == 1;
    }
    if (!isIPv6Literal(address, &canonical, &scope))
        return false;
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    *length = sizeof(sockaddr_in6);
    if (inet_pton(AF_INET6, canonical.toLatin1().constData(), &in6->sin6_addr) != 1)
        return false;
    if (!scope.isEmpty()) {
        in6->sin6_scope_id = static_cast<quint32>(scopeIndex(scope));
        // Index 0 names no interface, so an unknown scope fails the call instead of being silently
        // dropped.
        if (in6->sin6_scope_id == 0)
            return false;
    }
    return true;
}

QString addressText(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text,
                  sizeof text);
        return QString::fromLatin1(text);
    }
    if (address.ss_family != AF_INET6)
        return QString();
    // Written the way isIPv6Literal() writes a canonical form, so the two compare.
    QHostAddress ipv6(reinterpret_cast<const sockaddr *>(&address));
    ipv6.setScopeId(QString());
    return ipv6.toString();
}

} // namespace NetAddress
