#pragma once

#include <functional>

#include <QByteArrayView>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include "deep/wireguard.h"

// The provider's own client profiles: which kind a file is (told by its
// content, whatever its name), and what the check-up takes from a WireGuard
// profile (wg-quick format). Profiles hold secrets: they are read unbuffered,
// every copy of their text is wiped, and no error ever quotes a value.
namespace Deep::Profile {

enum class Kind { Unknown, WireGuard, OpenVpn };

// The kind of a profile's text.
Kind kindOf(QByteArrayView text);
// The same for a file; Unknown with *error set when it cannot be read.
Kind kindOfFile(const QString &fileName, QString *error);
QString kindName(Kind kind);

// The most we read of a profile.
constexpr qint64 kMaxProfileSize = 64 * 1024;
// Reads a profile unbuffered into *text (bounded); false with an error that
// names the file. The caller wipes *text.
bool readProfileText(const QString &fileName, QByteArray *text, QString *error);
// Reads a profile of this kind and hands its text to parse, then wipes it;
// the error names the kind and the file.
bool readProfileFile(const QString &fileName, Kind kind,
                     const std::function<bool(QByteArrayView, QString *)> &parse, QString *error);

using Subnet = QPair<QHostAddress, int>;

struct WireGuardPeer
{
    int line = 0; // of its [Peer] header, for messages
    WireGuard::PublicKey publicKey{};
    WireGuard::Key preshared; // zero: none
    bool hasPreshared = false;
    QString endpointHost; // a name or an IPv4 literal; empty: none given
    quint16 endpointPort = 0;
    QList<Subnet> allowedIps;
};

struct WireGuardProfile
{
    WireGuard::Key privateKey;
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

} // namespace Deep::Profile
