#include "components/ipaddrmon.h"

#include <QHostAddress>
#include <QNetworkInterface>

QStringList LocalIPv4Addresses()
{
    QStringList list;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                list << ip.toString();
        }
    }
    return list;
}

TIdIPAddrMon::TIdIPAddrMon(QObject *parent) : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, [this] { m_addresses = LocalIPv4Addresses(); });
}

void TIdIPAddrMon::SetActive(bool active)
{
    if (active == m_timer.isActive())
        return;
    if (active)
        m_timer.start(Interval);
    else
        m_timer.stop();
}

void TIdIPAddrMon::ForceCheck()
{
    m_addresses = LocalIPv4Addresses();
}
