#pragma once

#include <QByteArray>
#include <QString>

namespace Deep {

// A digest for an HMAC, by the name the provider's settings give it (OpenVPN's
// "auth" for tls-auth): any digest libcrypto knows by that name whose output
// fits OpenVPN's 64-byte HMAC key block. The settings check the name with it,
// the OpenVPN codec signs with it.
struct Digest
{
    QByteArray name = QByteArrayLiteral("SHA1"); // as libcrypto knows it
    int size = 20;                               // bytes of its output
    static const Digest Sha1, Sha224, Sha256, Sha384, Sha512;
    bool operator==(const Digest &other) const { return size == other.size && name == other.name; }
};
// The digest with this name ("SHA256", "sha512", "SHA3-256", "BLAKE2b512"),
// false with a reason when libcrypto knows none by that name or it cannot
// serve as tls-auth's HMAC (an XOF, or larger than 64 bytes).
bool digestByName(const QString &name, Digest *digest, QString *reason = nullptr);

} // namespace Deep
