/*
 * Makes the one-time key material an IKE_SA_INIT request needs: a Diffie-Hellman public value and
 * random bytes, both from libcrypto. A key pair is generated by group name, its public half
 * exported in the form IKE puts on the wire, and the pair freed on return. The sizes come from
 * publicValueSize, so that this side and the message parser agree on them.
 */
#include "deep/ike/keys.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "deep/ike/message.h"

namespace Deep::Ike {

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree
{
    void operator()(BIGNUM *b) const { BN_free(b); }
};

QString sslError(const char *what)
{
    // Reports the oldest queued error, then empties the queue so that a later failure does not
    // show a leftover of this one.
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(text));
}

std::unique_ptr<EVP_PKEY, PkeyFree> generate(const char *algorithm, const char *groupName)
{
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
        return nullptr;
    // Length 0 makes libcrypto measure the string itself. The cast only satisfies the
    // constructor's signature, as setting parameters reads the name.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                                  const_cast<char *>(groupName), 0),
                                 OSSL_PARAM_construct_end()};
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_generate(ctx.get(), &key) <= 0)
        return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

} // namespace

QByteArray newPublicValue(quint16 group, QString *error)
{
    const int size = publicValueSize(group);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return QByteArray();
    };
    if (group == 14) {
        // The IKE MODP group of this number, under OpenSSL's name for it.
        auto key = generate("DH", "modp_2048");
        if (!key)
            return fail(sslError("DH key pair"));
        // Starting from null makes libcrypto allocate the number, which the unique_ptr below then
        // owns.
        BIGNUM *raw = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) <= 0)
            return fail(sslError("DH public value"));
        std::unique_ptr<BIGNUM, BnFree> pub(raw);
        QByteArray out(size, '\0');
        // Pads with zeros on the left: a value that happens to need only 255 bytes still fills all
        // 256, as the group's fixed length demands.
        if (BN_bn2binpad(pub.get(), reinterpret_cast<unsigned char *>(out.data()), size) != size)
            return fail(QStringLiteral("DH public value larger than the group"));
        return out;
    }
    if (group == 19 || group == 20 || group == 21) {
        auto key = generate("EC", group == 19 ? "P-256" : group == 20 ? "P-384" : "P-521");
        if (!key)
            return fail(sslError("EC key pair"));
        // Room for the largest curve: P-521 coordinates take 66 bytes each (521 bits rounded up),
        // plus the format byte, 133 in all.
        unsigned char point[1 + 2 * 66];
        size_t length = 0;
        if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                            sizeof point, &length) <= 0)
            return fail(sslError("EC public value"));
        // IKE carries the uncompressed point without its leading 0x04.
        if (length != size_t(1 + size) || point[0] != 0x04)
            return fail(QStringLiteral("EC public value in an unexpected form"));
        return QByteArray(reinterpret_cast<const char *>(point + 1), size);
    }
    return fail(QStringLiteral("%1 is not offered").arg(groupName(group)));
}

// Callers must check for an empty result before using it as an SPI or nonce.
QByteArray randomBytes(int count)
{
    QByteArray out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), count) != 1) {
        ERR_clear_error();
        return {};
    }
    return out;
}

} // namespace Deep::Ike
