#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

// The machine's own IPv4 addresses: interfaces that are up, loopback left out,
// in dotted form. Once active it refreshes its list periodically; nothing
// listens to those refreshes, the check-up reads the list after ForceCheck().
class TIdIPAddrMon : public QObject
{
    Q_OBJECT
public:
    explicit TIdIPAddrMon(QObject *parent = nullptr);

    bool Active() const { return m_timer.isActive(); }
    void SetActive(bool active);
    void ForceCheck();
    const QStringList &IPAddresses() const { return m_addresses; }

    // Interval of the periodic refresh while active.
    int Interval = 500;

private:
    QTimer m_timer;
    QStringList m_addresses;
};

// The current list, read from the system.
QStringList LocalIPv4Addresses();
