#pragma once

#include <QByteArray>
#include <QString>

#include "deep/settings.h"

// The customer's own credentials for a whole OpenVPN connection, gathered
// from where the settings say they are: [DEEPCHECK] keys, the CLI's
// --auth-user-pass, and the provider's profile (its files and inline blocks).
// They are read only when the probe needs them, unbuffered and bounded; every
// copy of their text is wiped, and no problem ever quotes a value.
namespace Deep::OpenVpn {

// The customer's own credentials for a whole OpenVPN connection. Secrets wipe themselves.
struct Credentials
{
    QByteArray certPem;            // the client certificate, with any chain (PEM); not secret
    QByteArray keyPem;             // its private key (PEM, unencrypted); secret
    QByteArray username, password; // auth-user-pass; secret
    bool userPassNeeded = false;   // the profile or settings ask for auth-user-pass
    // The CA certificates a PKCS#12 file carries beside the client's own: its
    // client trusts them when the profile names no other CA.
    QByteArray pkcs12CaPem;
    bool hasCertificate() const { return !certPem.isEmpty() && !keyPem.isEmpty(); }
    bool hasUserPass() const { return !username.isEmpty(); }
    void wipe(); // wipes keyPem, username, password (Deep::wipeBytes)
    ~Credentials() { wipe(); }
};

// Reads what the settings (and the provider's profile, through the settings) give. true when
// nothing given is unusable (none given at all is fine: *c stays empty). false with a problem
// sentence that names the setting key or profile line and the file, never a value.
//
// The certificate comes from a PEM certificate and its key (openvpn_cert and
// openvpn_key, or the profile's cert and key, in files or inline) or from a
// PKCS#12 file without a password (openvpn_pkcs12, the profile's pkcs12 or
// <pkcs12>); either way certPem holds only certificates, the client's first,
// and keyPem the key alone, as PKCS#8. A key or PKCS#12 file that needs a
// passphrase is a problem: the check never asks for one. The login file
// holds the user name on its first line and the password on its second.
bool loadCredentials(const Settings &s, const QString &programDir, Credentials *c,
                     QString *problem);

} // namespace Deep::OpenVpn
