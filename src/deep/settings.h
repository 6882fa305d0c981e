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
    QString host6;           // IPv6 address or name; empty: the IPv6 address of host, if any
    quint16 echoPort = 1194; // UDP port of the loss and size probes (the responder)
    QString ipsecHost;       // empty: host
    QString openvpnHost;     // empty: host
    QList<quint16> openvpnUdp{1194};
    QList<quint16> openvpnTcp{1194, 443};
    QString openvpnTlsAuth;      // static key file for tls-auth (a path; secret contents)
    QString openvpnTlsCrypt;     // static key file for tls-crypt
    QString openvpnKeyDirection; // "", "0" or "1"
    QString openvpnAuth = QStringLiteral("SHA1"); // tls-auth digest: SHA1 ... SHA512
    QString wireguardConfig; // wg-quick profile (beside the program, or a path); secret contents
    QString wireguardPing;   // IPv4 address to ping inside the tunnel; empty: from the profile
    QStringList profiles;    // the provider's client profiles given on the command line
    // How the TLS check knows the server's own certificate; with none of them
    // it does not run. Pins are "sha256//BASE64" of the public key.
    QStringList tlsPins;
    QString tlsCa; // a PEM file of the CA (a path; found beside the program when bare)
    bool tlsSystem = false; // tls=system: the system's trust store

    // A value that cannot be used: the probes that need it do not run, and
    // the deep check shows it as an error row.
    struct Problem
    {
        QString key, value;
        QString text; // what is wrong and what would be right
    };
    QList<Problem> problems;
    // True when a problem concerns a key that starts with this prefix.
    bool hasProblem(const QString &keyPrefix) const;

    // Reads the section from a settings file (the same reading rules as the
    // [GENERAL] section); missing keys keep the defaults above. Values that do
    // not parse are named in problems (and, as sentences, in *problemTexts).
    static Settings read(const QString &fileName, QStringList *problemTexts = nullptr);
};

} // namespace Deep
