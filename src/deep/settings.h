#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "components/settingskeys.h"

namespace Deep {

// The [DEEPCHECK] section of the settings file; its keys, their meaning and
// their defaults are rows of the table in components/settingskeys.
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
    QString openvpnTlsCryptV2;   // the client's tls-crypt-v2 key file (secret contents)
    QString openvpnKeyDirection; // "", "0" or "1"
    QString openvpnAuth = QStringLiteral("SHA1"); // tls-auth digest: SHA1 ... SHA512
    QString openvpnCa;                 // openvpn_ca: PEM file of the provider's CA (a path)
    QByteArray openvpnCaPem;           // the CA itself when a profile carries it inline (<ca>)
    bool openvpnRemoteCertTls = false; // remote-cert-tls server
    QString openvpnVerifyX509Name;     // verify-x509-name: the name
    QString openvpnVerifyX509Type;     // "subject" (OpenVPN's default), "name" or "name-prefix"
    QString openvpnTlsVersionMin;      // tls-version-min: "", "1.2" or "1.3"
    // The client's own credentials for a whole connection: files named by
    // [DEEPCHECK] (a bare name lies beside the program) or by the profile
    // (paths beside it). Only where each is found: never their contents,
    // which OpenVpn::loadCredentials reads when the probe needs them.
    QString openvpnCert;         // openvpn_cert: the client certificate (PEM), with any chain
    QString openvpnKey;          // openvpn_key: its private key (PEM; secret contents)
    QString openvpnPkcs12;       // openvpn_pkcs12: both in one PKCS#12 file (secret contents)
    QString openvpnAuthUserPass; // openvpn_auth_user_pass: user name and password (secret)
    // Which of them the profile (openvpnProfile) holds inline, in <cert>,
    // <key>, <pkcs12> and <auth-user-pass>.
    bool openvpnInlineCert = false;
    bool openvpnInlineClientKey = false;
    bool openvpnInlinePkcs12 = false;
    bool openvpnInlineAuthUserPass = false;
    // The profile asks for a login (auth-user-pass, with or without a file).
    bool openvpnUserPassNeeded = false;
    QString openvpnPing; // IPv4 address to ping inside the tunnel; empty: the pushed gateway
    // From the provider's OpenVPN profile, where [DEEPCHECK] does not say
    // otherwise: the servers to try, each on its own protocol and port.
    struct OpenVpnRemote
    {
        QString host;
        QString proto; // "udp" or "tcp"
        quint16 port = 0;
        bool operator==(const OpenVpnRemote &) const = default;
    };
    QList<OpenVpnRemote> openvpnRemotes;
    // The OpenVPN profile in use, and which of its keys is inline ("tls-auth",
    // "tls-crypt", "tls-crypt-v2" or empty): the probe reads that key from the
    // profile when it needs it, so no copy waits in the settings.
    QString openvpnProfile;
    QString openvpnInlineKey;
    // The profile's lines the check cannot honour, as sentences naming them.
    QStringList openvpnProfileNotes;
    QString wireguardConfig; // wg-quick profile (beside the program, or a path); secret contents
    QString wireguardPing;   // IPv4 address to ping inside the tunnel; empty: from the profile
    QStringList profiles;    // the provider's client profiles given on the command line
    QString profile;         // profile= (beside the program, or a path)
    // How the TLS check knows the server's own certificate; with none of them
    // it does not run. Pins are "sha256//BASE64" of the public key.
    QStringList tlsPins;
    QString tlsCa;          // a PEM file of the CA (a path; found beside the program when bare)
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
    // A value in overrides wins over the file's (the CLI's options for one
    // run): it is read, checked and given as if the file held it.
    static Settings read(const QString &fileName, QStringList *problemTexts = nullptr,
                         const QMap<SettingKey, QString> &overrides = {});

    // Puts profile= among the profiles (a bare name is the file beside the
    // program). Each kind of probe takes what its own kind of profile gives.
    void listProfiles(const QString &programDir);

    // The [DEEPCHECK] keys the settings file gave, so a profile fills only
    // the others.
    QStringList givenKeys;
    bool given(SettingKey key) const { return givenKeys.contains(SettingsKeys::name(key)); }
};

// What a settings row says of a digest tls-auth cannot use, from the reason.
QString authProblem(const QString &why);

// Where a file the settings name lies: a bare file name is the one the
// provider ships beside the program (in programDir, when known); a path is
// taken as it is.
QString besideProgram(const QString &file, const QString &programDir);

} // namespace Deep
