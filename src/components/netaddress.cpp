#include "components/netaddress.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace NetAddress {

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
    if (numeric)
        return index > 0 && QNetworkInterface::interfaceFromIndex(index).isValid() ? index : 0;
    return QNetworkInterface::interfaceIndexFromName(scope);
}

} // namespace NetAddress
