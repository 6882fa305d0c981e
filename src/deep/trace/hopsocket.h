#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include "deep/trace/errqueue.h"

class QSocketNotifier;

namespace Deep::Trace {

// One flow of a path trace: every packet goes from the same local port to
// the same address and port (so every router on the way sees the same flow
// and sends it the same way), each with a hop limit of its own. What the
// routers say about it (ICMP "time exceeded" and the like) is read without
// privileges from the socket's error queue. Asynchronous: reports and
// answers arrive through the event loop.
//
// UDP: one connected socket; each packet is the way's own datagram.
// TCP: each hop limit is a connection attempt of its own (its SYN), from the
// same local port; one that connects, or that the far end resets, is the
// target's answer, and is closed at once.
class HopSocket : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Udp, Tcp };

    explicit HopSocket(QObject *parent = nullptr);
    ~HopSocket() override;

    // Whether this system hands an unprivileged program the routers' ICMP
    // reports; empty when it does, else why not in a few words (the row
    // says "not measured on this system" before them).
    static QString unavailable();

    // Opens the flow (nothing is sent yet). false with the reason when the
    // system refuses.
    bool open(Kind kind, const QHostAddress &to, quint16 port, QString *problem);
    void close();

    // Sends the flow's packet with this hop limit (TCP: a new attempt; the
    // one before it is given up). false with the reason when the system
    // refused it; a packet refused by this PC's own filter is such a reason.
    bool send(int hopLimit, const QByteArray &payload, QString *problem);

signals:
    // What a router or the target said about a packet of the flow.
    void reported(const Deep::Trace::IcmpReport &report);
    // The target itself answered: a datagram (UDP), a connection or a reset
    // (TCP). reset is true for a TCP reset.
    void answered(bool reset);

private:
    void readable();
    int drainErrors(); // the ICMP reports it read
    void closeAttempt();

    Kind m_kind = Kind::Udp;
    QHostAddress m_to;
    quint16 m_port = 0;
    bool m_ipv6 = false;
    quint16 m_localPort = 0;
    qintptr m_fd = -1;
    QSocketNotifier *m_read = nullptr;
    QSocketNotifier *m_write = nullptr; // TCP: the attempt's outcome
};

// The router this PC sends packets for `to` through, from the main routing
// table; null when `to` is on a link of this PC's own, or it is not known.
QHostAddress gatewayFor(const QHostAddress &to);

} // namespace Deep::Trace
