#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

#include "deep/wireguard/noise.h"

// A WireGuard server on loopback, built from the codec's responder side, for
// tests and benchmarks: answers initiations from the one client it knows the
// way it is told to, and answers pings to 10.66.0.1 inside the tunnel. The
// real server (wireguard-go) is in tests/lab/lab_wireguard.sh.
class FakeWireGuardServer : public QObject
{
public:
    enum Mode {
        Answer,      // the handshake and the pings
        DropData,    // the handshake; data messages are dropped
        Silent,      // nothing answers
        CookieFirst, // a cookie reply until an initiation carries the cookie in mac2
    };

    // Base64 keys of the server's own pair and of the client it knows;
    // preshared may be empty.
    FakeWireGuardServer(Mode mode, const QByteArray &serverPrivate, const QByteArray &clientPrivate,
                        const QByteArray &preshared = {},
                        const QHostAddress &bindTo = QHostAddress(QHostAddress::LocalHost));

    quint16 port() const { return m_udp.localPort(); }
    int initiations() const { return m_initiations; } // every one that came, answered or not
    int pings() const { return m_pings; }             // echo requests that came through

private:
    void handle(const QByteArray &datagram, const QHostAddress &from, quint16 port);

    Mode m_mode;
    Deep::WireGuard::Keys m_keys;
    Deep::WireGuard::Session m_session;
    QByteArray m_cookie = QByteArray(16, 'c');
    QUdpSocket m_udp;
    int m_initiations = 0, m_pings = 0;
};
