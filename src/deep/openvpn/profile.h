#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

// The provider's OpenVPN client profile (.ovpn): what the check-up can take
// from it to try the provider's own servers the way its client would. Pure
// functions over the profile's text. Inline keys are never copied out of the
// text: the caller reads the block in place and wipes the text; no error or
// note ever quotes a value, only line numbers and option names.
namespace Deep::OpenVpn {

struct OpenVpnRemote
{
    int line = 0;
    QString host;
    QString proto; // "udp" or "tcp"
    quint16 port = 0;
};

struct OpenVpnProfile
{
    QList<OpenVpnRemote> remotes; // in the profile's order, defaults filled in
    // The seal of the control channel: "", "tls-auth", "tls-crypt" or "tls-crypt-v2".
    QString keyOption;
    QString keyFile; // the key's file as the profile names it; empty when inline
    bool keyInline = false;
    QString keyDirection;                   // "", "0" or "1"
    QString auth;                           // the digest's name; empty when the profile names none
    QString caFile;                         // empty when inline or none
    QByteArray caPem;                       // the inline <ca>: certificates, nothing secret
    bool remoteCertTls = false;             // remote-cert-tls server
    QString verifyX509Name, verifyX509Type; // type: "subject", "name" or "name-prefix"
    QString tlsVersionMin;                  // "1.2", "1.3"; empty: none
    // The client's own credentials: each a file as the profile names it, or
    // inline in its block (<cert>, <key>, <pkcs12>, <auth-user-pass>), which
    // is read in place when it is needed. The last line of each counts.
    QString certFile, clientKeyFile, pkcs12File;
    bool certInline = false, clientKeyInline = false, pkcs12Inline = false;
    bool authUserPass = false; // auth-user-pass: the server asks for a login
    QString authUserPassFile;  // its file; empty when inline or asked for on a terminal
    bool authUserPassInline = false;
    // Lines the check cannot honour, as sentences naming line and option.
    QStringList notes;
};

// Reads an OpenVPN client profile. Its servers are its remote lines, or, when
// it has <connection> blocks, the remote of each block with that block's
// proto and port. false with an error naming the line (never a value) when it
// is malformed, names two ways to seal the control channel, or has no remote
// while needServer (a profile read for its key alone needs none).
bool parseOpenVpn(QByteArrayView text, OpenVpnProfile *profile, QString *error,
                  bool needServer = true);
// The same from a file; the error names the file.
bool readOpenVpnFile(const QString &fileName, OpenVpnProfile *profile, QString *error);

// The text between <tag> and </tag> of a profile, in place (no copy); empty
// when the block is not there.
QByteArrayView inlineBlock(QByteArrayView text, QByteArrayView tag);

} // namespace Deep::OpenVpn
