/*
 * Drives the client's half of a TLS handshake over memory buffers and judges the certificates of
 * both sides. A TlsClient gets its context from setUp() or shares one through setUpFrom(), and
 * credentials have to be set before proceed() if they are to be sent. step() then moves the bytes:
 * from Running to Certificate, where the answer is held in m_held, and after proceed() through
 * Finishing, or directly, to Established. From there drainText() gathers decrypted text in m_text
 * until readText() takes it. Failed is final. The OpenSSL error queue is shared by the thread, so
 * it is cleared around calls to keep old errors out of new reasons.
 */
#include "deep/openvpn/tls.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QFileInfo>

#include "deep/secret.h"
#include "deep/sslcommon.h"

namespace Deep::OpenVpn {

namespace {

// OpenVPN's own way of printing a name, so a verify-x509-name copied from a
// server's log matches.
constexpr unsigned long kOpenVpnNameFlags =
    XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL;

// Writes the reason only when it returns false, so judgeCertificate can pass its own problem field
// directly.
bool isServerCertificate(X509 *certificate, QString *why)
{
    // As OpenVPN checks "remote-cert-tls server": a key usage extension
    // (its bits are libssl's business) and the TLS server purpose.
    if (X509_get_key_usage(certificate) == UINT32_MAX) {
        *why = QStringLiteral("it has no key usage, which remote-cert-tls server requires");
        return false;
    }
    // The flag has to be tested first: for a certificate without the extension OpenSSL returns
    // UINT32_MAX, in which the server bit is set too, and the mask alone would let it pass.
    if (!(X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER)) {
        *why = QStringLiteral("it is not marked for TLS servers (extended key usage), which "
                              "remote-cert-tls server requires");
        return false;
    }
    return true;
}

} // namespace

QString CertificateFinding::key(State state)
{
    switch (state) {
    case State::Ok:
        return QStringLiteral("ok");
    case State::Mismatch:
        return QStringLiteral("mismatch");
    case State::Unchecked:
        return QStringLiteral("unchecked");
    case State::None:
        break;
    }
    return {};
}

QString openVpnSubject(X509 *certificate)
{
    return x509NameText(X509_get_subject_name(certificate), kOpenVpnNameFlags);
}

QString commonName(X509 *certificate)
{
    const X509_NAME *name = X509_get_subject_name(certificate);
    // OpenVPN takes the last CN when there are several.
    int at = -1, last = -1;
    // Each call searches after the index it is given, so -1 starts at the front and a negative
    // result ends the loop. With CNs at entries 2 and 4, at runs 2, 4, -1 and last stays 4.
    while ((at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) >= 0)
        last = at;
    if (last < 0)
        return {};
    const ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
    unsigned char *utf8 = nullptr;
    // OpenSSL allocates the UTF-8 copy, whatever string type the certificate used; it has to go
    // back through OPENSSL_free. The cap below counts bytes, not characters.
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    const QString cn = QString::fromUtf8(reinterpret_cast<const char *>(utf8),
                                         qMin(length, 512)); // from the network: capped
    OPENSSL_free(utf8);
    return cn;
}

CertificateFinding judgeCertificate(X509 *certificate, bool caKnown, long verifyResult,
                                    const CertificateRules &rules)
{
    using State = CertificateFinding::State;
    CertificateFinding f;
    // No certificate keeps the default state None, with the texts empty.
    if (!certificate)
        return f;
    f.subject = openVpnSubject(certificate);
    f.issuer = x509NameText(X509_get_issuer_name(certificate), kOpenVpnNameFlags);
    // Without a CA the rules are not looked at either: a name proves nothing when no one is known
    // to have signed it.
    if (!caKnown) {
        f.state = State::Unchecked;
        return f;
    }
    // Set in advance, so each early return below is a mismatch and only the last line can say Ok.
    f.state = State::Mismatch;
    // The chain comes first, since the certificate's names and usages mean something only once its
    // signer is accepted.
    if (verifyResult != X509_V_OK) {
        f.problem = QStringLiteral("the provider's CA did not sign it (%1)")
                        .arg(QString::fromLatin1(X509_verify_cert_error_string(verifyResult)));
        return f;
    }
    if (rules.remoteCertTls && !isServerCertificate(certificate, &f.problem))
        return f;
    if (!rules.x509Name.isEmpty()) {
        // An empty type means "subject", and a type other than the two name kinds is compared as a
        // subject too. With the rule "vpn", a CN of "vpn1" passes as name-prefix but fails as
        // name; a subject has to match as a whole, as "C=DE, O=Example, CN=vpn1".
        const QString type = rules.x509Type.isEmpty() ? QStringLiteral("subject") : rules.x509Type;
        const QString cn = commonName(certificate);
        bool matches = false;
        if (type == QLatin1String("name"))
            matches = cn == rules.x509Name;
        else if (type == QLatin1String("name-prefix"))
            matches = cn.startsWith(rules.x509Name);
        else
            matches = f.subject == rules.x509Name;
        if (!matches) {
            f.problem = QStringLiteral("its %1 is not \"%2\" as verify-x509-name %3 requires")
                            .arg(type == QLatin1String("subject") ? QStringLiteral("subject")
                                                                  : QStringLiteral("name"),
                                 rules.x509Name, type);
            if (type == QLatin1String("name-prefix"))
                f.problem = QStringLiteral("its name \"%1\" does not start with \"%2\" as "
                                           "verify-x509-name name-prefix requires")
                                .arg(cn, rules.x509Name);
            return f;
        }
    }
    f.state = State::Ok;
    return f;
}

// Only size and access are judged here; whether the text holds a certificate is found out in
// setUp(). One byte more than the limit is asked for, so 1048576 bytes pass and a longer file
// shows itself without being read whole.
bool readCaFile(const QString &fileName, QByteArray *pem, QString *reason)
{
    QFile file(fileName);
    const QString name = QFileInfo(fileName).fileName();
    if (!file.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("The CA file %1 (openvpn_ca) cannot be read: %2.")
                      .arg(name, file.errorString());
        return false;
    }
    *pem = file.read(TlsClient::kMaxCaFile + 1);
    if (pem->size() > TlsClient::kMaxCaFile) {
        *reason = QStringLiteral("The CA file %1 (openvpn_ca) is larger than a CA file can be.")
                      .arg(name);
        return false;
    }
    return true;
}

TlsClient::~TlsClient()
{
    // Wipes text that was received and never read; what readText() handed out is the caller's to
    // wipe.
    wipeBytes(m_text);
    // SSL_CTX_free drops one reference, so a context shared through setUpFrom() lives until its
    // last client is gone.
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

bool TlsClient::setUp(const QByteArray &caPem, const QString &minVersion, QString *reason)
{
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        *reason = QStringLiteral("TLS could not be set up: %1").arg(sslErrorText());
        return false;
    }
    // A floor, not a fixed version: anything but "1.3", an empty string included, allows TLS 1.2
    // and up.
    SSL_CTX_set_min_proto_version(m_ctx, minVersion == QLatin1String("1.3") ? TLS1_3_VERSION
                                                                            : TLS1_2_VERSION);
    if (!caPem.isEmpty()) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(caPem.constData(), int(caPem.size())), BIO_free);
        // Reads every PEM block in the text, so a bundle of several CA certificates works. Blocks
        // without a certificate are passed over by the loop.
        STACK_OF(X509_INFO) *infos =
            bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
        X509_STORE *store = SSL_CTX_get_cert_store(m_ctx);
        int certificates = 0;
        for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO *info = sk_X509_INFO_value(infos, i);
            // The store takes its own reference, which is why the whole list can be freed after
            // the loop.
            if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1)
                ++certificates;
        }
        // Does nothing for a null list, so a failed read ends in the same "no certificate" reason
        // as a text without one.
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
        ERR_clear_error();
        if (certificates == 0) {
            *reason = QStringLiteral("The provider's CA holds no certificate in PEM form.");
            return false;
        }
        m_caKnown = true;
        // The chain is judged once the certificate is in, from libssl's
        // result: a certificate the CA did not sign is what this check wants
        // to see and name, not a reason to stop before it.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
    }
    // Made last, because an SSL object copies its settings from the context when it is created:
    // verification has to be in place by then.
    m_ssl = newMemoryClient(m_ctx, reason);
    return m_ssl != nullptr;
}

namespace {

QByteArray drainBio(BIO *bio)
{
    QByteArray out;
    char buffer[4096];
    int n = 0;
    // Reads until the BIO is empty, so output longer than the 4096 byte buffer comes out whole.
    while ((n = BIO_read(bio, buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    return out;
}

// A private key that needs a passphrase is refused: nobody is asked.
int noPassphrase(char *, int, int, void *)
{
    // A negative length makes the PEM read fail. With no callback at all, OpenSSL would prompt for
    // the passphrase on the terminal.
    return -1;
}

} // namespace

bool TlsClient::setUpFrom(const TlsClient &other, QString *reason)
{
    // Works once, on a fresh object: a context already held would lose its only pointer.
    if (!other.m_ctx || m_ctx) {
        *reason = QStringLiteral("TLS is not set up");
        return false;
    }
    // The extra reference lets both clients free the context in their destructors, in either
    // order.
    SSL_CTX_up_ref(other.m_ctx);
    m_ctx = other.m_ctx;
    m_caKnown = other.m_caKnown;
    // Copied as it stands now. Credentials set on the other client later reach the shared context,
    // but not this flag or this client's SSL object.
    m_credentials = other.m_credentials;
    m_ssl = newMemoryClient(m_ctx, reason);
    return m_ssl != nullptr;
}

bool TlsClient::setCredentials(const QByteArray &certPem, const QByteArray &keyPem, QString *reason)
{
    if (!m_ctx) {
        *reason = QStringLiteral("TLS is not set up");
        return false;
    }
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certPem.constData(), int(certPem.size())), BIO_free);
    X509 *certificate =
        certBio ? PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!certificate || SSL_CTX_use_certificate(m_ctx, certificate) != 1) {
        X509_free(certificate);
        *reason = QStringLiteral("the client certificate is not a certificate in PEM form");
        ERR_clear_error();
        return false;
    }
    // The context holds its own reference by now, so this only gives up ours.
    X509_free(certificate);
    // The rest of the file: the chain up to the provider's CA, as OpenVPN's
    // client sends it.
    while (X509 *extra = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)) {
        // On success the context owns the certificate and it must not be freed here; on failure it
        // is still ours.
        if (SSL_CTX_add0_chain_cert(m_ctx, extra) != 1)
            X509_free(extra);
    }
    // The loop ends by failing to find another PEM block, which leaves an error in the queue that
    // is none.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())), BIO_free);
    EVP_PKEY *key =
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr) : nullptr;
    if (!key) {
        *reason = QStringLiteral("the client's private key cannot be read (not PEM, or it needs "
                                 "a passphrase)");
        ERR_clear_error();
        return false;
    }
    // The certificate went in first, so the key can be checked against it.
    const bool used =
        SSL_CTX_use_PrivateKey(m_ctx, key) == 1 && SSL_CTX_check_private_key(m_ctx) == 1;
    EVP_PKEY_free(key);
    ERR_clear_error();
    if (!used) {
        *reason = QStringLiteral("the client's private key does not belong to its certificate");
        return false;
    }
    // This client was made before: it takes them as well.
    if (m_ssl && (SSL_use_certificate(m_ssl, SSL_CTX_get0_certificate(m_ctx)) != 1 ||
                  SSL_use_PrivateKey(m_ssl, SSL_CTX_get0_privatekey(m_ctx)) != 1)) {
        ERR_clear_error();
        *reason = QStringLiteral("the client certificate could not be set");
        return false;
    }
    // Reached only when everything was accepted; each failure above leaves the flag as it was.
    m_credentials = true;
    return true;
}

bool TlsClient::checkOwnCertificate(QString *problem) const
{
    // With no certificate of our own, or no CA to check it with, there is nothing to find and the
    // answer is true.
    X509 *own = m_ctx ? SSL_CTX_get0_certificate(m_ctx) : nullptr;
    if (!own || !m_caKnown)
        return true;
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get0_chain_certs(m_ctx, &chain);
    // The chain certificates go in as untrusted helpers: they may link our certificate to the CA,
    // but trust comes from the store alone.
    bool ok = ctx && X509_STORE_CTX_init(ctx, SSL_CTX_get_cert_store(m_ctx), own, chain) == 1;
    if (ok) {
        // Judged for the client's purpose, as a server would: a certificate restricted to servers
        // fails here.
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
        ok = X509_verify_cert(ctx) == 1;
        if (!ok)
            *problem = QStringLiteral("the client certificate is not one the provider's CA "
                                      "vouches for (%1), so its server would refuse it")
                           .arg(QString::fromLatin1(
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx))));
    }
    X509_STORE_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

QByteArray TlsClient::step(const QByteArray &in)
{
    if (!m_ssl || m_state == State::Failed)
        return {};
    // Written even while the client is held at the certificate, so bytes that come early are kept
    // and not lost.
    if (!in.isEmpty())
        BIO_write(SSL_get_rbio(m_ssl), in.constData(), int(in.size()));
    // Held at the certificate: what comes waits in the BIO for proceed().
    if (m_state == State::Certificate)
        return {};
    ERR_clear_error();
    if (m_state == State::Established) {
        // Reading comes before draining, because SSL_read may itself write an answer, which the
        // next line then collects.
        drainText();
        return drainBio(SSL_get_wbio(m_ssl));
    }
    // Starts or resumes the handshake with whatever is in the read BIO. With nothing received yet
    // it writes the ClientHello and asks for more.
    const int result = SSL_do_handshake(m_ssl);
    QByteArray out = drainBio(SSL_get_wbio(m_ssl));
    if (m_state == State::Running) {
        // Once libssl has taken the server's whole flight with its
        // certificate, it answers with its own: the server's signatures are
        // checked by then, and that answer stays here until proceed().
        if (SSL_get0_peer_certificate(m_ssl) && (result == 1 || !out.isEmpty())) {
            m_state = State::Certificate;
            m_held = out;
            return {};
        }
    } else if (result == 1) {
        m_state = State::Established;
        // Text may have come together with the server's last handshake message; without this read
        // it would wait for the next step().
        drainText();
        return out + drainBio(SSL_get_wbio(m_ssl));
    }
    if (result != 1) {
        const int error = SSL_get_error(m_ssl, result);
        // Not a failure: the handshake only needs more bytes from the server.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return out;
    }
    m_state = State::Failed;
    m_error = sslErrorText();
    if (m_error.isEmpty())
        m_error = m_proceeded ? QStringLiteral("the server ended the handshake")
                              : QStringLiteral("the handshake ended before the server's "
                                               "certificate");
    // An alert of ours, if libssl wrote one, tells the server why.
    return out;
}

QByteArray TlsClient::proceed()
{
    if (m_state != State::Certificate)
        return {};
    // Set before step() runs, so that a failure inside it is already counted by
    // failedAfterProceed() and gets the right words.
    m_proceeded = true;
    QByteArray out = m_held;
    m_held.clear();
    // TLS 1.3: our flight ended the handshake on our side already.
    m_state = SSL_is_init_finished(m_ssl) ? State::Established : State::Finishing;
    // What came while it was held (the server's end of the handshake, or
    // its first text) is taken now.
    return out + step({});
}

QByteArray TlsClient::writeText(const QByteArray &text)
{
    if (m_state != State::Established || text.isEmpty())
        return {};
    ERR_clear_error();
    // A memory BIO takes all that is written, so a result of zero or less is a real error and not
    // a wait.
    if (SSL_write(m_ssl, text.constData(), int(text.size())) <= 0) {
        m_state = State::Failed;
        m_error = sslErrorText();
        return {};
    }
    return drainBio(SSL_get_wbio(m_ssl));
}

QByteArray TlsClient::readText()
{
    // A second call without a step() in between returns an empty array.
    QByteArray text = m_text;
    m_text.clear();
    return text;
}

void TlsClient::drainText()
{
    // Holds decrypted text, so it is cleansed at the end; every way out of the loop is a break
    // that leads there.
    char buffer[4096];
    for (;;) {
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n > 0) {
            m_text.append(buffer, n);
            continue;
        }
        const int error = SSL_get_error(m_ssl, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        // The server's alert (a certificate it refused), or its close.
        m_state = State::Failed;
        m_error = error == SSL_ERROR_ZERO_RETURN ? QStringLiteral("the server closed TLS")
                                                 : sslErrorText();
        if (m_error.isEmpty())
            m_error = QStringLiteral("the server ended TLS");
        break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
}

QString TlsClient::version() const
{
    if (!m_ssl || SSL_version(m_ssl) == 0)
        return {};
    return QString::fromLatin1(SSL_get_version(m_ssl));
}

CertificateFinding TlsClient::certificate(const CertificateRules &rules) const
{
    if (!m_ssl)
        return {};
    // The verify callback lets a bad chain pass, but libssl keeps its error code, and that code is
    // what is judged here. Before the server's certificate is in, the pointer is null and the
    // finding is None.
    return judgeCertificate(SSL_get0_peer_certificate(m_ssl), m_caKnown,
                            SSL_get_verify_result(m_ssl), rules);
}

} // namespace Deep::OpenVpn
