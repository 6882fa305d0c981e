#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <QtGlobal>

// A blocking UDP socket (IPv4, or IPv6 once it is connected to an IPv6
// address) for the SNTP client: it waits without running the
// event loop, which is how the time query is meant to behave. Platform code, in
// sntpsocket_<os>.cpp. Every failure raises ESocketException with the classic
// socket error code.
class SntpSocket
{
public:
    SntpSocket() = default;
    ~SntpSocket();
    SntpSocket(const SntpSocket &) = delete;
    SntpSocket &operator=(const SntpSocket &) = delete;

    // Any local IPv4 address, a port the system chooses.
    void open();
    // Safe to call when already closed.
    void close();
    bool isOpen() const;

    // Fixes the peer: the system then reports an ICMP "port unreachable" from
    // it as a refused connection on the next receive, and drops datagrams
    // from anyone else. address is dotted IPv4 or an IPv6 literal; for IPv6
    // the socket is made anew in that family first (nothing is lost: each
    // query is an exchange of its own).
    void connectTo(const QString &address, quint16 port);
    void send(const QByteArray &datagram);

    struct Datagram
    {
        QByteArray data;
        QString fromAddress; // dotted, or the short form of IPv6
        quint16 fromPort = 0;
    };
    // Waits for the next datagram until deadline; false when none came in time.
    // At most maxSize bytes of a datagram are kept.
    bool receive(Datagram *datagram, QDeadlineTimer deadline, int maxSize = 1024);

private:
    qintptr m_fd = -1;
    bool m_ipv6 = false;
};
