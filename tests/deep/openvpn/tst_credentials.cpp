// The client's own credentials for a whole OpenVPN connection, as the probe
// gets them: from [DEEPCHECK], the CLI's --auth-user-pass and the provider's
// profile (files beside it, or inline), through the settings as the deep
// check prepares them. Keys and certificates are made here with libcrypto;
// no problem may ever show a secret.

#include <cstring>
#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "deep/openvpn/credentials.h"
#include "deep/openvpn/settings.h"
#include "deep/settings.h"

using namespace Deep;
using namespace Deep::OpenVpn;

namespace {

// Stand for secrets: no problem may ever show them.
const QByteArray kUser = "alice-5ec2e7";
const QByteArray kPassword = "pw 5ec2e7 with blanks";
const char kPassphrase[] = "passphrase-5ec2e7";

struct Identity
{
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    QByteArray certPem, keyPem;
};

QByteArray bioText(const std::function<int(BIO *)> &write)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!write(bio.get()))
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, size);
}

// A P-256 key and a self-signed certificate for it.
Identity makeIdentity(const char *commonName)
{
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    id.cert.reset(X509_new(), X509_free);
    X509 *x = id.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, id.key.get());
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, id.key.get(), EVP_sha256());
    id.certPem = bioText([&](BIO *b) { return PEM_write_bio_X509(b, x); });
    id.keyPem = bioText([&](BIO *b) {
        return PEM_write_bio_PrivateKey(b, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return id;
}

// A PKCS#12 file of the identity with a second certificate as its chain;
// password null: neither encrypted nor sealed with a MAC.
QByteArray makePkcs12(const Identity &id, const Identity &chain, const char *password)
{
    STACK_OF(X509) *ca = sk_X509_new_null();
    sk_X509_push(ca, chain.cert.get());
    const int none = password ? 0 : -1;
    PKCS12 *p12 =
        PKCS12_create(password, "client", id.key.get(), id.cert.get(), ca, none, none, 0, none, 0);
    sk_X509_free(ca);
    const QByteArray der = bioText([&](BIO *b) { return p12 && i2d_PKCS12_bio(b, p12); });
    PKCS12_free(p12);
    return der;
}

void write(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

int count(const QByteArray &text, const QByteArray &what)
{
    return int(text.count(what));
}

} // namespace

class TestOvpnCredentials : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void load_data();
    void load();

private:
    Identity m_client, m_other, m_ca;
    QMap<QByteArray, QByteArray> m_fixtures; // {NAME} -> its text
};

void TestOvpnCredentials::initTestCase()
{
    m_client = makeIdentity("client");
    m_other = makeIdentity("another client");
    m_ca = makeIdentity("provider CA");
    QVERIFY(!m_client.certPem.isEmpty() && !m_client.keyPem.isEmpty());
    const QByteArray p12 = makePkcs12(m_client, m_ca, "");
    m_fixtures = {
        {"{CERT}", m_client.certPem},
        {"{KEY}", m_client.keyPem},
        {"{OTHER_CERT}", m_other.certPem},
        {"{OTHER_KEY}", m_other.keyPem},
        {"{KEY_PKCS8_ENCRYPTED}", bioText([&](BIO *b) {
             return PEM_write_bio_PKCS8PrivateKey(b, m_client.key.get(), EVP_aes_256_cbc(),
                                                  kPassphrase, int(strlen(kPassphrase)), nullptr,
                                                  nullptr);
         })},
        {"{KEY_TRADITIONAL_ENCRYPTED}", bioText([&](BIO *b) {
             return PEM_write_bio_PrivateKey_traditional(
                 b, m_client.key.get(), EVP_aes_256_cbc(),
                 reinterpret_cast<unsigned char *>(const_cast<char *>(kPassphrase)),
                 int(strlen(kPassphrase)), nullptr, nullptr);
         })},
        // As "openssl pkcs12 -export -passout pass:" makes it, and with no
        // protection at all.
        {"{P12}", p12},
        {"{P12_BASE64}", p12.toBase64() + "\n"},
        {"{P12_BARE}", makePkcs12(m_client, m_ca, nullptr)},
        {"{P12_PASSWORD}", makePkcs12(m_client, m_ca, kPassphrase)},
        // An older export without a password, its certificates sealed with
        // RC2 ("openssl pkcs12 -export -legacy -passout pass:").
        {"{P12_RC2}",
         [] {
             QFile f(
                 QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/openvpn_client_rc2.p12"));
             return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
         }()},
    };
    for (auto it = m_fixtures.cbegin(); it != m_fixtures.cend(); ++it)
        QVERIFY2(!it.value().isEmpty(), it.key().constData());
    QVERIFY(m_fixtures["{KEY_TRADITIONAL_ENCRYPTED}"].contains("Proc-Type: 4,ENCRYPTED"));
}

void TestOvpnCredentials::load_data()
{
    // The program's folder holds the settings and the files their bare names
    // name; the profile lies in a folder of its own, with the files it names.
    QTest::addColumn<QByteArray>("profile");   // vendor/provider.ovpn; empty: none
    QTest::addColumn<QByteArray>("settings");  // further [DEEPCHECK] lines
    QTest::addColumn<QByteArrayList>("files"); // "path={FIXTURE}" below the test's folder
    QTest::addColumn<QString>("cli");          // --auth-user-pass for this run; "": none
    QTest::addColumn<int>("certificates");     // in certPem, the client's first; 0: none
    QTest::addColumn<QByteArray>("user");      // and the password kPassword, when not empty
    QTest::addColumn<bool>("needed");          // userPassNeeded
    QTest::addColumn<QString>("problem");      // in the problem; "": none
    const QByteArray remote = "client\nremote 192.0.2.1 1194\n";
    const QByteArray login = "login.txt=" + kUser + "\n" + kPassword + "\n";
    auto row = [](const char *name, const QByteArray &profile, const QByteArray &settings,
                  const QByteArrayList &files, int certificates, const QByteArray &user,
                  bool needed, const char *problem, const QString &cli = {}) {
        QTest::newRow(name) << profile << settings << files << cli << certificates << user << needed
                            << QString::fromLatin1(problem);
    };

    // The client's certificate and key.
    row("inline <cert> and <key>", remote + "<cert>\n{CERT}</cert>\n<key>\n{KEY}</key>\n", "", {},
        1, "", false, "");
    row("cert and key files beside the profile", remote + "cert keys/client.crt\nkey keys/c.key\n",
        "", {"vendor/keys/client.crt={CERT}", "vendor/keys/c.key={KEY}"}, 1, "", false, "");
    row("one file named by both lines: only the certificate goes in certPem",
        remote + "cert client.pem\nkey client.pem\n", "", {"vendor/client.pem={CERT}{KEY}"}, 1, "",
        false, "");
    row("settings keys: bare names beside the program", "",
        "openvpn_cert=client.crt\nopenvpn_key=client.key",
        {"prog/client.crt={CERT}", "prog/client.key={KEY}"}, 1, "", false, "");
    row("settings keys win over the profile's",
        remote + "<cert>\n{OTHER_CERT}</cert>\n<key>\n{OTHER_KEY}</key>\n",
        "openvpn_cert=client.crt\nopenvpn_key=client.key",
        {"prog/client.crt={CERT}", "prog/client.key={KEY}"}, 1, "", false, "");
    row("pkcs12 without a password, its chain after the client's", remote + "pkcs12 client.p12\n",
        "", {"vendor/client.p12={P12}"}, 2, "", false, "");
    row("inline <pkcs12> in base64", remote + "<pkcs12>\n{P12_BASE64}</pkcs12>\n", "", {}, 2, "",
        false, "");
    row("pkcs12 neither encrypted nor sealed", "", "openvpn_pkcs12=bare.p12",
        {"prog/bare.p12={P12_BARE}"}, 2, "", false, "");
    row("openvpn_pkcs12 keeps the profile's cert and key out",
        remote + "<cert>\n{OTHER_CERT}</cert>\n<key>\n{OTHER_KEY}</key>\n",
        "openvpn_pkcs12=client.p12", {"prog/client.p12={P12}"}, 2, "", false, "");
    row("pkcs12 with a password", remote + "pkcs12 client.p12\n", "",
        {"vendor/client.p12={P12_PASSWORD}"}, 0, "", false,
        "The file client.p12 (the pkcs12 line of the profile provider.ovpn) is protected by a "
        "password");
    row("pkcs12 sealed with RC2", "", "openvpn_pkcs12=old.p12", {"prog/old.p12={P12_RC2}"}, 0, "",
        false, "The file old.p12 (openvpn_pkcs12) is sealed with an old cipher");
    row("encrypted PKCS#8 key", "", "openvpn_cert=client.crt\nopenvpn_key=client.key",
        {"prog/client.crt={CERT}", "prog/client.key={KEY_PKCS8_ENCRYPTED}"}, 0, "", false,
        "The file client.key (openvpn_key) holds a private key protected by a passphrase");
    row("encrypted traditional key, inline",
        remote + "<cert>\n{CERT}</cert>\n<key>\n{KEY_TRADITIONAL_ENCRYPTED}</key>\n", "", {}, 0, "",
        false,
        "The <key> block of the profile provider.ovpn holds a private key protected by a "
        "passphrase");
    row("a key that is not the certificate's",
        remote + "<cert>\n{CERT}</cert>\n<key>\n{OTHER_KEY}</key>\n", "", {}, 0, "", false,
        "does not belong to the certificate");
    row("a certificate without its key", remote + "<cert>\n{CERT}</cert>\n", "", {}, 0, "", false,
        "The <cert> block of the profile provider.ovpn gives the client's certificate without its "
        "private key");
    row("a key file with no key", "", "openvpn_cert=client.crt\nopenvpn_key=client.key",
        {"prog/client.crt={CERT}", "prog/client.key={CERT}"}, 0, "", false,
        "The file client.key (openvpn_key) holds no private key");
    row("pkcs12 beside cert and key in one profile",
        remote + "pkcs12 client.p12\n<cert>\n{CERT}</cert>\n<key>\n{KEY}</key>\n", "",
        {"vendor/client.p12={P12}"}, 0, "", false, "both give the client's certificate");
    row("a file that is not there", "", "openvpn_cert=client.crt\nopenvpn_key=gone.key",
        {"prog/client.crt={CERT}"}, 0, "", false, "The file gone.key (openvpn_key) cannot be read");

    // The login.
    row("auth-user-pass file: two lines", remote + "auth-user-pass login.txt\n", "",
        {"vendor/" + login}, 0, kUser, true, "");
    row("CRLF, and no line end after the password", remote + "auth-user-pass login.txt\n", "",
        {"vendor/login.txt=" + kUser + "\r\n" + kPassword}, 0, kUser, true, "");
    row("inline <auth-user-pass>",
        remote + "<auth-user-pass>\n" + kUser + "\n" + kPassword + "\n</auth-user-pass>\n", "", {},
        0, kUser, true, "");
    row("one line", remote + "auth-user-pass login.txt\n", "", {"vendor/login.txt=" + kUser + "\n"},
        0, "", true,
        "The file login.txt (the auth-user-pass line of the profile provider.ovpn) holds no "
        "password on its second line");
    row("an empty user name", "", "openvpn_auth_user_pass=login.txt",
        {"prog/login.txt=\n" + kPassword + "\n"}, 0, "", true,
        "The file login.txt (openvpn_auth_user_pass) has an empty first line");
    row("auth-user-pass without a file: needed, nothing to read",
        remote + "auth-user-pass\n<cert>\n{CERT}</cert>\n<key>\n{KEY}</key>\n", "", {}, 1, "", true,
        "");
    row("openvpn_auth_user_pass wins over the profile's file",
        remote + "auth-user-pass theirs.txt\n", "openvpn_auth_user_pass=login.txt",
        {"prog/" + login, "vendor/theirs.txt=bob\nother\n"}, 0, kUser, true, "");
    row("the CLI's --auth-user-pass wins over the settings and the profile",
        remote + "auth-user-pass theirs.txt\n", "openvpn_auth_user_pass=settings.txt",
        {"cli/" + login, "prog/settings.txt=carol\nother\n", "vendor/theirs.txt=bob\nother\n"}, 0,
        kUser, true, "", QStringLiteral("cli/login.txt"));
    row("nothing given", remote, "", {}, 0, "", false, "");
}

void TestOvpnCredentials::load()
{
    QFETCH(QByteArray, profile);
    QFETCH(QByteArray, settings);
    QFETCH(QByteArrayList, files);
    QFETCH(QString, cli);
    QFETCH(int, certificates);
    QFETCH(QByteArray, user);
    QFETCH(bool, needed);
    QFETCH(QString, problem);
    auto fill = [&](QByteArray text) {
        for (auto it = m_fixtures.cbegin(); it != m_fixtures.cend(); ++it)
            text.replace(it.key(), it.value());
        return text;
    };
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("prog"));
    QByteArray ini = "[DEEPCHECK]\n" + settings + "\n";
    if (!profile.isEmpty()) {
        write(dir.filePath(QStringLiteral("vendor/provider.ovpn")), fill(profile));
        ini +=
            "profile=" + QFile::encodeName(dir.filePath(QStringLiteral("vendor/provider.ovpn"))) +
            "\n";
    }
    for (const QByteArray &file : std::as_const(files)) {
        const qsizetype eq = file.indexOf('=');
        write(dir.filePath(QString::fromUtf8(file.left(eq))), fill(file.mid(eq + 1)));
    }
    write(QDir(program).filePath(QStringLiteral("vpncheckup.INI")), ini);
    QMap<SettingKey, QString> overrides;
    if (!cli.isEmpty())
        overrides.insert(SettingKey::OpenVpnAuthUserPass, dir.filePath(cli));

    // As the deep check prepares its settings, then as the probe loads them.
    Settings s = Settings::read(QDir(program).filePath(QStringLiteral("vpncheckup.INI")), nullptr,
                                overrides);
    s.listProfiles(program);
    useProfile(s);
    QVERIFY(s.problems.isEmpty());
    Credentials c;
    QString why;
    const bool ok = loadCredentials(s, program, &c, &why);

    if (!problem.isEmpty()) {
        QVERIFY2(!ok, qPrintable(problem));
        QVERIFY2(why.contains(problem), qPrintable(why));
        QVERIFY(!c.hasCertificate() && !c.hasUserPass() && c.keyPem.isEmpty());
    } else {
        QVERIFY2(ok, qPrintable(why));
    }
    // No problem shows a secret: not the login, not a line of a key.
    for (const QByteArray &secret :
         {kUser, kPassword, QByteArray(kPassphrase), m_client.keyPem.split('\n').value(1),
          m_other.keyPem.split('\n').value(1)})
        QVERIFY2(!why.toUtf8().contains(secret), qPrintable(why));
    if (!ok)
        return;

    QCOMPARE(c.userPassNeeded, needed);
    QCOMPARE(c.hasCertificate(), certificates > 0);
    QCOMPARE(count(c.certPem, "-----BEGIN CERTIFICATE-----"), certificates);
    // The certificate goes out as it stands; a key never goes with it.
    QVERIFY(!c.certPem.contains("PRIVATE KEY"));
    if (certificates > 0) {
        QVERIFY(c.certPem.startsWith(m_client.certPem));
        QVERIFY(c.keyPem.startsWith("-----BEGIN PRIVATE KEY-----"));
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(c.keyPem.constData(), int(c.keyPem.size())), BIO_free);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        QVERIFY(key && EVP_PKEY_eq(key.get(), m_client.key.get()) == 1);
    }
    QCOMPARE(c.username, user);
    QCOMPARE(c.password, user.isEmpty() ? QByteArray() : kPassword);
}

QTEST_GUILESS_MAIN(TestOvpnCredentials)
#include "tst_credentials.moc"
