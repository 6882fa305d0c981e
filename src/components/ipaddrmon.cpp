/*
 * Reads the addresses of the machine's interfaces and filters them into text lists, one per
 * family. InterfaceAddresses() takes the snapshot from the system, while the filters work on
 * whatever list they are given. TIdIPAddrMon runs both filters on one snapshot in check(), called
 * by its timer or by ForceCheck(), and keeps the results until the next check.
 */
#include "components/ipaddrmon.h"

#include <QNetworkInterface>

QList<InterfaceAddress> InterfaceAddresses()
{
    QList<InterfaceAddress> list;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries)
            list.append({entry.ip(), bool(flags & QNetworkInterface::IsUp),
                         bool(flags & QNetworkInterface::IsLoopBack)});
    }
    return list;
}

QStringList IPv4Addresses(const QList<InterfaceAddress> &addresses)
{
    QStringList list;
    for (const InterfaceAddress &a : addresses) {
        if (!a.interfaceUp || a.interfaceLoopback)
            continue;
        if (a.ip.protocol() == QAbstractSocket::IPv4Protocol && !a.ip.isLoopback())
            list << a.ip.toString();
    }
    return list;
}

QStringList GlobalIPv6Addresses(const QList<InterfaceAddress> &addresses)
{
    QStringList list;
    for (const InterfaceAddress &a : addresses) {
        if (!a.interfaceUp || a.interfaceLoopback ||
            a.ip.protocol() != QAbstractSocket::IPv6Protocol)
            continue;
        const quint8 first = a.ip.toIPv6Address()[0];
        // The top three bits must be 001, so first bytes 0x20 to 0x3f pass. For fe80::1 this mask
        // gives 0xe0 and the next one 0xfe, so it is dropped.
        const bool global = (first & 0xe0) == 0x20;      // 2000::/3
        const bool uniqueLocal = (first & 0xfe) == 0xfc; // fc00::/7
        if (!global && !uniqueLocal)
            continue;
        QHostAddress ip = a.ip;
        // The scope goes before the comparison, so one address found on two interfaces gives the
        // same text and is listed once.
        ip.setScopeId(QString());
        const QString text = ip.toString();
        if (!list.contains(text))
            list << text;
    }
    return list;
}

QStringList OwnAddresses(const QList<InterfaceAddress> &addresses)
{
    return IPv4Addresses(addresses) + GlobalIPv6Addresses(addresses);
}

QStringList LocalIPv4Addresses()
{
    return IPv4Addresses(InterfaceAddresses());
}

QStringList LocalIPv6Addresses()
{
    return GlobalIPv6Addresses(InterfaceAddresses());
}

TIdIPAddrMon::TIdIPAddrMon(QObject *parent) : QObject(parent)
{
    connect(&m_timer, &QTimer::timeout, this, [this] { check(); });
}

// Starting does not check at once: the lists stay as they were until the first Interval has passed
// or ForceCheck() is called. Setting the state it already has leaves a running timer undisturbed.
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
    check();
}

void TIdIPAddrMon::check()
{
    const QList<InterfaceAddress> all = InterfaceAddresses();
    m_addresses = IPv4Addresses(all);
    m_ipv6Addresses = GlobalIPv6Addresses(all);
    m_checked = true;
}
