#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QTimer>

// The machine's own IPv4 addresses: interfaces that are up, loopback left out,
// in dotted form. Once active it refreshes its list periodically; nothing
// listens to those refreshes, the check-up reads the list after ForceCheck().
// Its IPv6 addresses are read at the same moments, kept apart: the IPv4 list
// is what the check-up's row names.
class TIdIPAddrMon : public QObject
{
    Q_OBJECT
public:
    explicit TIdIPAddrMon(QObject *parent = nullptr);

    bool Active() const { return m_timer.isActive(); }
    void SetActive(bool active);
    void ForceCheck();
    const QStringList &IPAddresses() const { return m_addresses; }
    // The global and unique-local IPv6 addresses (see GlobalIPv6Addresses).
    const QStringList &IPv6Addresses() const { return m_ipv6Addresses; }
    // Whether the lists have been read at all since this was made.
    bool Checked() const { return m_checked; }

    // Interval of the periodic refresh while active.
    int Interval = 500;

private:
    void check();

    QTimer m_timer;
    QStringList m_addresses;
    QStringList m_ipv6Addresses;
    bool m_checked = false;
};

// One address of an interface, as the system lists it.
struct InterfaceAddress
{
    QHostAddress ip;
    bool interfaceUp = true;
    bool interfaceLoopback = false;
};

// Every address of every interface, read from the system.
QList<InterfaceAddress> InterfaceAddresses();

// The IPv4 addresses among them: interfaces that are up, loopback left out,
// dotted.
QStringList IPv4Addresses(const QList<InterfaceAddress> &addresses);

// The IPv6 addresses among them that name this machine beyond its links:
// global unicast (2000::/3) and unique-local (fc00::/7) ones of interfaces
// that are up, loopback left out; in the order given, each once, in the short
// form. Link-local, loopback, multicast, site-local, IPv4-mapped and any
// other special address is left out.
QStringList GlobalIPv6Addresses(const QList<InterfaceAddress> &addresses);

// The machine's own addresses as a line names them all: the IPv4 list, then
// the IPv6 one (on an IPv6-only machine, only that).
QStringList OwnAddresses(const QList<InterfaceAddress> &addresses);

// The current lists, read from the system.
QStringList LocalIPv4Addresses();
QStringList LocalIPv6Addresses();
