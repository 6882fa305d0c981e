#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace Deep {

// The [DEEPCHECK] section of the settings file.
struct Settings
{
    bool enabled = false;    // enabled=1: the window runs the deep check after each check-up
    QString host;            // empty: the check-up server
    quint16 echoPort = 1194; // UDP port of the loss and size probes (the responder)
    QString ipsecHost;       // empty: host
    QString openvpnHost;     // empty: host
    QList<quint16> openvpnUdp{1194};
    QList<quint16> openvpnTcp{1194, 443};
    QString openvpnTlsAuth;      // static key file for tls-auth (a path; secret contents)
    QString openvpnTlsCrypt;     // static key file for tls-crypt
    QString openvpnKeyDirection; // "", "0" or "1"
    QString openvpnAuth = QStringLiteral("SHA1"); // tls-auth digest: SHA1 or SHA256
    QString wireguardConfig; // wg-quick profile (beside the program, or a path); secret contents
    QString wireguardPing;   // IPv4 address to ping inside the tunnel; empty: from the profile
    QStringList profiles;    // the provider's client profiles given on the command line

    // Reads the section from a settings file (the same reading rules as the
    // [GENERAL] section); missing keys keep the defaults above. Values that do
    // not parse keep the default too and are named in *problems.
    static Settings read(const QString &fileName, QStringList *problems = nullptr);
};

} // namespace Deep
