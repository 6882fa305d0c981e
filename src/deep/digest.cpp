/*
 * Resolves a digest name from the settings into a name and output size by asking libcrypto, and
 * holds ready-made values for SHA-1 and the SHA-2 family. The algorithm is fetched only to read
 * its properties, and the caller's Digest is written after every check has passed, so a failure
 * leaves it untouched.
 */
#include "deep/digest.h"

#include <openssl/evp.h>

namespace Deep {

namespace {

// The HMAC key block of OpenVPN's static key: no digest may be larger.
constexpr int kMaxHmacKey = 64;

} // namespace

const Digest Digest::Sha1{QByteArrayLiteral("SHA1"), 20};
const Digest Digest::Sha224{QByteArrayLiteral("SHA224"), 28};
const Digest Digest::Sha256{QByteArrayLiteral("SHA256"), 32};
const Digest Digest::Sha384{QByteArrayLiteral("SHA384"), 48};
const Digest Digest::Sha512{QByteArrayLiteral("SHA512"), 64};

bool digestByName(const QString &name, Digest *digest, QString *reason)
{
    auto fail = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    // Upper case makes "sha512" compare equal to Digest::Sha512, whose operator== compares names
    // byte by byte.
    const QByteArray n = name.trimmed().toUpper().toLatin1();
    // An embedded NUL would end the C string early, so libcrypto would look up a shorter name than
    // the one stored.
    if (n.isEmpty() || n.contains('\0') || n.size() > 64)
        return fail(QStringLiteral("not the name of a digest"));
    EVP_MD *md = EVP_MD_fetch(nullptr, n.constData(), nullptr);
    if (!md)
        return fail(QStringLiteral("no digest of that name is known here"));
    const int size = EVP_MD_get_size(md);
    const bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
    EVP_MD_free(md);
    if (xof || size <= 0)
        return fail(QStringLiteral("a digest of open length, which an HMAC cannot use"));
    if (size > kMaxHmacKey)
        return fail(
            QStringLiteral("a digest of %1 bytes, more than OpenVPN's HMAC keys hold").arg(size));
    digest->name = n;
    digest->size = size;
    return true;
}

} // namespace Deep
