#pragma once

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QString>

#include "deep/profile.h"
#include "deep/wireguard/noise.h"

// What the check-up takes from the provider's WireGuard profile (wg-quick
// format). The profile holds secrets: no error ever quotes a value.
namespace Deep::WireGuard {

using Profile::Subnet;

struct WireGuardPeer
{
    int line = 0; // of its [Peer] header, for messages
    PublicKey publicKey{};
    Key preshared; // zero: none
    bool hasPreshared = false;
    QString endpointHost; // a name or an IPv4 literal; empty: none given
    quint16 endpointPort = 0;
    QList<Subnet> allowedIps;
};

struct WireGuardProfile
{
    Key privateKey;
    QList<Subnet> addresses; // the client's own tunnel addresses
    QList<QHostAddress> dns;
    QList<WireGuardPeer> peers;
};

// Reads a wg-quick profile. false with an error naming the line (never its
// value) when it is malformed, or has no private key or no peer with an
// endpoint.
bool parseWireGuard(QByteArrayView text, WireGuardProfile *profile, QString *error);
// The same from a file; the error names the file.
bool readWireGuardFile(const QString &fileName, WireGuardProfile *profile, QString *error);

} // namespace Deep::WireGuard
