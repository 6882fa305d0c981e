/*
 * Wraps the libssl calls that need care over ownership and the error queue: error text, name text,
 * and a client that talks through memory buffers.
 */
#include "deep/sslcommon.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Deep {

QString sslErrorText()
{
    const unsigned long code = ERR_get_error();
    // Entries left in the queue could be taken for the error of a later TLS call.
    ERR_clear_error();
    if (code == 0)
        return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

QString x509NameText(const X509_NAME *name, unsigned long flags)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !name)
        return {};
    X509_NAME_print_ex(bio.get(), name, 0, flags);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    // The bytes belong to the BIO, so they are copied before it is freed; a name of 600 bytes is
    // cut to its first 512.
    return QString::fromUtf8(data, qsizetype(qMin(length, 512L)));
}

SSL *newMemoryClient(SSL_CTX *ctx, QString *error)
{
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) {
        // The SSL does not own the BIOs before SSL_set_bio(), so each is freed by itself; all
        // three calls accept null.
        SSL_free(ssl);
        BIO_free(in);
        BIO_free(out);
        *error = QStringLiteral("TLS could not be set up: %1").arg(sslErrorText());
        return nullptr;
    }
    // From here the SSL owns both BIOs, and freeing it frees them.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    return ssl;
}

} // namespace Deep
