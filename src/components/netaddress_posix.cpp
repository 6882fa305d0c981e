/*
 * Fills socket addresses from text and turns them back into text with the POSIX address calls.
 * toSockaddr() sorts the text into dotted IPv4 or an IPv6 literal and converts its canonical form;
 * addressText() picks the conversion by the stored family.
 */
#include "components/netaddress.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QHostAddress>

#include "components/resolver.h"

namespace NetAddress {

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
    // The canonical text has neither brackets nor scope, which inet_pton would not accept; the
    // scope is stored separately below.
    if (inet_pton(AF_INET6, canonical.toLatin1().constData(), &in6->sin6_addr) != 1)
        return false;
    if (!scope.isEmpty()) {
        // The scope is kept as an index, so "%eth0" and "%2" give the same socket address when
        // eth0 is interface 2.
        in6->sin6_scope_id = static_cast<uint32_t>(scopeIndex(scope));
        if (in6->sin6_scope_id == 0)
            return false;
    }
    return true;
}

QString addressText(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET) {
        // INET_ADDRSTRLEN has room for the longest dotted form and its terminating zero.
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
