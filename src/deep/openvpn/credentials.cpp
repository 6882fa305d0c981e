#include "deep/openvpn/credentials.h"

#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include "deep/openvpn/profile.h"
#include "deep/profile.h"
#include "deep/secret.h"

namespace Deep::OpenVpn {

void Credentials::wipe()
{
    wipeBytes(keyPem);
    wipeBytes(username);
    wipeBytes(password);
}

namespace {

// The most we read of a credential's file: a certificate chain and its key
// take a few kilobytes.
constexpr qint64 kMaxFile = 64 * 1024;

struct BioFree
{
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free
{
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct Pkcs12Free
{
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A read-only BIO over bytes in place: no copy of them.
Bio readBio(QByteArrayView bytes)
{
    return Bio(BIO_new_mem_buf(bytes.data(), int(bytes.size())));
}

// What a memory BIO holds, copied out. A secret one is a BIO_s_secmem,
// which wipes its own buffer when it goes.
QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// One credential: where it lies, and how a problem names it. A file is read
// into a buffer of its own; an inline block is a view into the profile's
// text. The buffer is wiped when the text goes.
struct Text
{
    QString name; // "the file client.crt (openvpn_cert)"; empty: not given
    QString path; // the file to read; empty when inline
    QByteArrayView view;
    QByteArray buffer;
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { wipeBytes(buffer); }
    bool given() const { return !name.isEmpty(); }
};

// Reads a file unbuffered (no copy stays behind in a read buffer) and
// bounded; false with the problem, and nothing of the file kept.
bool readFile(Text *t, QString *why)
{
    QFile file(t->path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *why =
            QStringLiteral("%1 cannot be read: %2.").arg(capitalized(t->name), file.errorString());
        return false;
    }
    if (file.size() <= kMaxFile)
        t->buffer = file.read(kMaxFile + 1);
    if (file.size() > kMaxFile || t->buffer.size() > kMaxFile) {
        wipeBytes(t->buffer);
        *why = QStringLiteral("%1 is larger than such a file can be.").arg(capitalized(t->name));
        return false;
    }
    t->view = t->buffer;
    return true;
}

// Calls f(name, header, der, size) for each PEM block of the text until f
// returns false. libcrypto decodes each block into secure memory, which is
// wiped after f: a private key lying in a certificate's file leaves nothing.
template <typename F> void forEachPem(QByteArrayView text, F f)
{
    Bio in = readBio(text);
    for (bool go = in != nullptr; go;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *der = nullptr;
        long size = 0;
        if (PEM_read_bio_ex(in.get(), &name, &header, &der, &size,
                            PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) <= 0)
            break;
        go = f(QByteArrayView(name), QByteArrayView(header), der, size);
        OPENSSL_secure_clear_free(der, size_t(size));
        OPENSSL_secure_free(name);
        OPENSSL_secure_free(header);
    }
    // The end of the text reads as an error: nothing to keep.
    ERR_clear_error();
}

// The certificates of a PEM text, each written anew and nothing else of
// the text; the first in *leaf.
bool readCertificates(const Text &t, QByteArray *pem, Cert *leaf, QString *why)
{
    Bio out(BIO_new(BIO_s_mem()));
    bool bad = false;
    forEachPem(t.view,
               [&](QByteArrayView name, QByteArrayView, const unsigned char *der, long size) {
                   if (name != "CERTIFICATE" && name != "X509 CERTIFICATE")
                       return true;
                   Cert cert(d2i_X509(nullptr, &der, size));
                   bad = !cert || !PEM_write_bio_X509(out.get(), cert.get());
                   if (!bad && !*leaf)
                       *leaf = std::move(cert);
                   return !bad;
               });
    if (bad || !*leaf) {
        *why = bad ? QStringLiteral("%1 holds a certificate that cannot be read.")
                         .arg(capitalized(t.name))
                   : QStringLiteral("%1 holds no certificate (PEM, \"BEGIN CERTIFICATE\").")
                         .arg(capitalized(t.name));
        return false;
    }
    *pem = bioBytes(out.get());
    return true;
}

// The private key of a PEM text, unencrypted: one that needs a passphrase
// is refused without asking for it.
bool readPrivateKey(const Text &t, Key *key, QString *why)
{
    enum { None, Encrypted, Unreadable, Read } found = None;
    forEachPem(t.view, [&](QByteArrayView name, QByteArrayView header, const unsigned char *der,
                           long size) {
        if (!name.endsWith("PRIVATE KEY"))
            return true;
        // PKCS#8 with a passphrase, or the traditional form's encrypted header.
        if (name == "ENCRYPTED PRIVATE KEY" || header.contains("ENCRYPTED")) {
            found = Encrypted;
            return false;
        }
        key->reset(d2i_AutoPrivateKey(nullptr, &der, size));
        found = *key ? Read : Unreadable;
        return false;
    });
    ERR_clear_error();
    switch (found) {
    case Read:
        return true;
    case Encrypted:
        *why = QStringLiteral("%1 holds a private key protected by a passphrase, which the check "
                              "never asks for: give it the key without one.")
                   .arg(capitalized(t.name));
        return false;
    case Unreadable:
        *why =
            QStringLiteral("%1 holds a private key that cannot be read.").arg(capitalized(t.name));
        return false;
    case None:
        break;
    }
    *why = QStringLiteral("%1 holds no private key (PEM, \"BEGIN PRIVATE KEY\").")
               .arg(capitalized(t.name));
    return false;
}

// The key as PKCS#8 PEM, written into memory that wipes itself.
bool writeKeyPem(EVP_PKEY *key, QByteArray *pem)
{
    Bio out(BIO_new(BIO_s_secmem()));
    if (!out || !PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        return false;
    *pem = bioBytes(out.get());
    return true;
}

// The certificate and key of a PKCS#12 file (DER, or base64 inline) without
// a password; its other certificates follow the client's as its chain.
bool readPkcs12(const Text &t, bool base64, QByteArray *certPem, QByteArray *caPem, Cert *leaf,
                Key *key, QString *why)
{
    QByteArray der;
    const auto wipeDer = qScopeGuard([&der] { wipeBytes(der); });
    QByteArrayView bytes = t.view;
    if (base64) {
        der = QByteArray::fromBase64(QByteArray::fromRawData(t.view.data(), t.view.size()));
        bytes = der;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
    std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, long(bytes.size())));
    if (!p12) {
        ERR_clear_error();
        *why = QStringLiteral("%1 is not a PKCS#12 file%2.")
                   .arg(capitalized(t.name), base64 ? QStringLiteral(" in base64") : QString());
        return false;
    }
    // A file without a password carries a MAC under no password or the empty one.
    if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), nullptr, 0) &&
        !PKCS12_verify_mac(p12.get(), "", 0)) {
        ERR_clear_error();
        *why = QStringLiteral("%1 is protected by a password, which the check never asks for: "
                              "give it one without a password, or the certificate and key as "
                              "PEM files (openvpn_cert, openvpn_key).")
                   .arg(capitalized(t.name));
        return false;
    }
    EVP_PKEY *k = nullptr;
    X509 *c = nullptr;
    STACK_OF(X509) *chain = nullptr;
    const bool parsed = PKCS12_parse(p12.get(), nullptr, &k, &c, &chain) == 1;
    key->reset(k);
    leaf->reset(c);
    const auto freeChain = qScopeGuard([&chain] { sk_X509_pop_free(chain, X509_free); });
    if (!parsed) {
        // Older exports seal the certificates with RC2, which OpenSSL 3
        // reads only with its legacy provider: say so, not "unsupported".
        bool unsupported = false;
        const char *reason = nullptr;
        while (const unsigned long e = ERR_get_error()) {
            unsupported = unsupported || ERR_GET_REASON(e) == ERR_R_UNSUPPORTED;
            reason = ERR_reason_error_string(e);
        }
        if (unsupported)
            *why = QStringLiteral("%1 is sealed with an old cipher (such as RC2) that this "
                                  "system's libcrypto no longer reads: export it again without "
                                  "-legacy, or give the certificate and key as PEM files "
                                  "(openvpn_cert, openvpn_key).")
                       .arg(capitalized(t.name));
        else
            *why = QStringLiteral("%1 cannot be read: %2.")
                       .arg(capitalized(t.name), reason ? QString::fromLatin1(reason)
                                                        : QStringLiteral("libcrypto refused it"));
        return false;
    }
    if (!*leaf || !*key) {
        *why = QStringLiteral("%1 holds no certificate with its private key.")
                   .arg(capitalized(t.name));
        return false;
    }
    Bio out(BIO_new(BIO_s_mem()));
    bool ok = out && PEM_write_bio_X509(out.get(), leaf->get());
    for (int i = 0; ok && i < sk_X509_num(chain); ++i)
        ok = PEM_write_bio_X509(out.get(), sk_X509_value(chain, i));
    if (!ok) {
        ERR_clear_error();
        *why = QStringLiteral("%1: its certificates cannot be written as PEM.")
                   .arg(capitalized(t.name));
        return false;
    }
    *certPem = bioBytes(out.get());
    Bio cas(BIO_new(BIO_s_mem()));
    for (int i = 0; cas && i < sk_X509_num(chain); ++i)
        PEM_write_bio_X509(cas.get(), sk_X509_value(chain, i));
    *caPem = cas ? bioBytes(cas.get()) : QByteArray();
    ERR_clear_error();
    return true;
}

// Strips what ends a line, as OpenVPN reads its login file: CRLF counts.
QByteArrayView chomped(QByteArrayView line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace

bool loadCredentials(const Settings &s, const QString &programDir, Credentials *c, QString *problem)
{
    c->wipe();
    c->certPem.clear();
    c->userPassNeeded = false;
    Credentials got;
    auto fail = [&](const QString &why) {
        got.wipe();
        if (problem)
            *problem = why;
        return false;
    };

    // The profile's text, read once when a credential lies inline in it;
    // every view below points into it, and it is wiped on every way out.
    QByteArray profileText;
    const auto wipeProfile = qScopeGuard([&profileText] { wipeBytes(profileText); });
    const QString profileName = QFileInfo(s.openvpnProfile).fileName();
    if (s.openvpnInlineCert || s.openvpnInlineClientKey || s.openvpnInlinePkcs12 ||
        s.openvpnInlineAuthUserPass) {
        QString why;
        if (!Profile::readProfileText(s.openvpnProfile, &profileText, &why))
            return fail(why);
    }
    // Where a credential lies and its name for problems: a [DEEPCHECK] key
    // (or the CLI's, which stands for it), the profile's line, or its block.
    auto locate = [&](Text *t, SettingKey key, const QString &file, bool isInline,
                      const char *option) {
        if (isInline) {
            t->name = QStringLiteral("the <%1> block of the profile %2")
                          .arg(QLatin1String(option), profileName);
            t->view = inlineBlock(profileText, option);
        } else if (!file.isEmpty()) {
            t->path = besideProgram(file, programDir);
            t->name =
                s.given(key)
                    ? QStringLiteral("the file %1 (%2)")
                          .arg(QFileInfo(t->path).fileName(), SettingsKeys::name(key))
                    : QStringLiteral("the file %1 (the %2 line of the profile %3)")
                          .arg(QFileInfo(t->path).fileName(), QLatin1String(option), profileName);
        }
    };
    // Reads a file's text; an inline one is there already.
    QString why;
    auto load = [&](Text *t) { return t->path.isEmpty() || readFile(t, &why); };

    Text cert, key, pkcs12, login;
    locate(&cert, SettingKey::OpenVpnCert, s.openvpnCert, s.openvpnInlineCert, "cert");
    locate(&key, SettingKey::OpenVpnKey, s.openvpnKey, s.openvpnInlineClientKey, "key");
    locate(&pkcs12, SettingKey::OpenVpnPkcs12, s.openvpnPkcs12, s.openvpnInlinePkcs12, "pkcs12");
    locate(&login, SettingKey::OpenVpnAuthUserPass, s.openvpnAuthUserPass,
           s.openvpnInlineAuthUserPass, "auth-user-pass");

    if (pkcs12.given() && (cert.given() || key.given()))
        return fail(QStringLiteral("%1 and %2 both give the client's certificate; a client "
                                   "takes it from a PKCS#12 file or from a certificate and key, "
                                   "not both.")
                        .arg(capitalized(pkcs12.name), cert.given() ? cert.name : key.name));
    if (cert.given() != key.given())
        return fail(cert.given()
                        ? QStringLiteral("%1 gives the client's certificate without its private "
                                         "key: name it in openvpn_key.")
                              .arg(capitalized(cert.name))
                        : QStringLiteral("%1 gives a private key without the client's "
                                         "certificate: name it in openvpn_cert.")
                              .arg(capitalized(key.name)));

    Cert leaf;
    Key privateKey;
    if (pkcs12.given()) {
        if (!load(&pkcs12) || !readPkcs12(pkcs12, s.openvpnInlinePkcs12, &got.certPem,
                                          &got.pkcs12CaPem, &leaf, &privateKey, &why))
            return fail(why);
    } else if (cert.given()) {
        if (!load(&cert) || !readCertificates(cert, &got.certPem, &leaf, &why) || !load(&key) ||
            !readPrivateKey(key, &privateKey, &why))
            return fail(why);
        if (X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
            ERR_clear_error();
            return fail(QStringLiteral("The private key of %1 does not belong to the certificate "
                                       "of %2.")
                            .arg(key.name, cert.name));
        }
    }
    if (privateKey && !writeKeyPem(privateKey.get(), &got.keyPem)) {
        ERR_clear_error();
        return fail(QStringLiteral("The private key of %1 cannot be written as PEM.")
                        .arg(pkcs12.given() ? pkcs12.name : key.name));
    }

    got.userPassNeeded = s.openvpnUserPassNeeded || login.given();
    if (login.given()) {
        if (!load(&login))
            return fail(why);
        // The user name on the first line, the password on the second.
        const qsizetype end = login.view.indexOf('\n');
        const QByteArrayView user = chomped(end < 0 ? login.view : login.view.first(end));
        const QByteArrayView rest = end < 0 ? QByteArrayView() : login.view.sliced(end + 1);
        const qsizetype end2 = rest.indexOf('\n');
        const QByteArrayView pass = chomped(end2 < 0 ? rest : rest.first(end2));
        if (user.isEmpty())
            return fail(QStringLiteral("%1 has an empty first line: it holds the user name, and "
                                       "the password on the second line.")
                            .arg(capitalized(login.name)));
        if (pass.isEmpty())
            return fail(QStringLiteral("%1 holds no password on its second line (the user name "
                                       "on the first, the password on the second); the check "
                                       "never asks for one.")
                            .arg(capitalized(login.name)));
        got.username = QByteArray(user.data(), user.size());
        got.password = QByteArray(pass.data(), pass.size());
    }
    *c = got;
    return true;
}

} // namespace Deep::OpenVpn
