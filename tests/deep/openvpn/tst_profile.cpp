// The provider's OpenVPN profile as the deep check's source: what the reader
// takes from it, what it names as not honoured, what it refuses (by line,
// never quoting a secret), and how [DEEPCHECK] and the profile combine.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "deep/openvpn/profile.h"
#include "deep/openvpn/settings.h"
#include "deep/profile.h"
#include "deep/settings.h"

using namespace Deep;
using namespace Deep::OpenVpn;

namespace {

// Stands for key material: no error or note may ever show it.
const QByteArray kSecret = "5ec2e75ec2e75ec2e75ec2e75ec2e75e";

const QByteArray kProvider = "client\n"
                             "dev tun\n"
                             "remote vpn1.example.net 1194\n"
                             "remote 192.0.2.7 443 tcp-client\n"
                             "remote vpn3.example.net\n"
                             "proto udp\n"
                             "port 1195\n"
                             "nobind\npersist-key\npersist-tun\nverb 3\n"
                             "cipher AES-256-GCM\n"
                             "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\n"
                             "key-direction 1\n"
                             "auth sha512\n"
                             "remote-cert-tls server\n"
                             "verify-x509-name server.example.net name\n"
                             "tls-version-min 1.2 or-highest\n"
                             "<ca>\n-----BEGIN CERTIFICATE-----\nMIIBCA==\n"
                             "-----END CERTIFICATE-----\n</ca>\n"
                             "<key>\n" +
                             kSecret +
                             "\n</key>\n"
                             "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n" +
                             kSecret +
                             "\n-----END OpenVPN Static key V1-----\n</tls-auth>\n"
                             "<pkcs12>\n" +
                             kSecret + "\n</pkcs12>\n";

void write(const QString &path, const QByteArray &text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

} // namespace

class TestOvpnProfile : public QObject
{
    Q_OBJECT
private slots:
    void providerProfile();
    void connectionBlocks_data();
    void connectionBlocks();
    void malformed_data();
    void malformed();
    void strayKeyLineIsNotQuoted();
    void credentialLines_data();
    void credentialLines();
    void settingsTakeWhatTheyDoNotSay();
    void keyGivenAsTheWrongKind_data();
    void keyGivenAsTheWrongKind();
    void keyGivenAsAProfile_data();
    void keyGivenAsAProfile();
    void oversizedProfileLeavesNothing();
};

void TestOvpnProfile::providerProfile()
{
    OpenVpnProfile p;
    QString error;
    QVERIFY2(parseOpenVpn(kProvider, &p, &error), qPrintable(error));
    // Every remote, in order; proto and port given later still count for
    // remotes that name none, as OpenVPN reads them.
    QCOMPARE(p.remotes.size(), 3);
    QCOMPARE(p.remotes[0].host, QStringLiteral("vpn1.example.net"));
    QCOMPARE(p.remotes[0].proto, QStringLiteral("udp"));
    QCOMPARE(p.remotes[0].port, quint16(1194));
    QCOMPARE(p.remotes[1].host, QStringLiteral("192.0.2.7"));
    QCOMPARE(p.remotes[1].proto, QStringLiteral("tcp"));
    QCOMPARE(p.remotes[1].port, quint16(443));
    QCOMPARE(p.remotes[2].port, quint16(1195));
    QCOMPARE(p.keyOption, QStringLiteral("tls-auth"));
    QVERIFY(p.keyInline);
    QCOMPARE(p.keyDirection, QStringLiteral("1"));
    QCOMPARE(p.auth, QStringLiteral("SHA512"));
    QVERIFY(p.caPem.startsWith("-----BEGIN CERTIFICATE-----\nMIIBCA==\n"));
    QVERIFY(p.remoteCertTls);
    QCOMPARE(p.verifyX509Name, QStringLiteral("server.example.net"));
    QCOMPARE(p.verifyX509Type, QStringLiteral("name"));
    QCOMPARE(p.tlsVersionMin, QStringLiteral("1.2"));
    // The control channel options it cannot apply are named; the tunnel's
    // own options and the client's credentials are not: those are recorded.
    QCOMPARE(p.notes.size(), 1);
    QVERIFY2(p.notes[0].startsWith(QLatin1String("line 13 (tls-cipher)")), qPrintable(p.notes[0]));
    QVERIFY(p.clientKeyInline && p.pkcs12Inline && !p.certInline);
    for (const QString &note : std::as_const(p.notes))
        QVERIFY(!note.contains(QLatin1String(kSecret)));
    // The key is read in place, from the text itself.
    const QByteArrayView block = inlineBlock(kProvider, "tls-auth");
    QVERIFY(block.data() > kProvider.constData());
    QVERIFY(QByteArrayView(block).contains(kSecret));
}

// Providers write each server as a <connection> block: its remote, with the
// block's own proto and port, starting from those the profile set above it.
void TestOvpnProfile::connectionBlocks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("remotes"); // "host proto port", in order
    QTest::addColumn<QStringList>("notes");   // how each note starts
    QTest::newRow("each block its own proto and port")
        << QByteArray("client\ndev tun\nproto udp\nport 1195\n"
                      "<connection>\nremote vpn1.example.net 1194 udp\nexplicit-exit-notify\n"
                      "</connection>\n"
                      "<connection>\nremote vpn1.example.net 443 tcp-client\n"
                      "connect-timeout 10\n</connection>\n"
                      "<connection>\nremote vpn2.example.net\n</connection>\n")
        << QStringList{"vpn1.example.net udp 1194", "vpn1.example.net tcp 443",
                       "vpn2.example.net udp 1195"}
        << QStringList{};
    // Lines after a block change the blocks after them only, as in OpenVPN.
    QTest::newRow("proto and port inside a block, and after it")
        << QByteArray("<connection>\nremote a.example.net\nproto tcp-client\nport 8443\n"
                      "</connection>\nproto tcp\n<connection>\nremote b.example.net\n"
                      "</connection>\n")
        << QStringList{"a.example.net tcp 8443", "b.example.net tcp 1194"} << QStringList{};
    QTest::newRow("a remote outside the blocks is not tried")
        << QByteArray("remote c.example.net 1194\n<connection>\nremote a.example.net\n"
                      "</connection>\n")
        << QStringList{"a.example.net udp 1194"}
        << QStringList{"line 1 (remote): a client with <connection> blocks does not use"};
    // One seal for all: a block's own key is named, never read.
    QTest::newRow("a block's own key")
        << QByteArray("<connection>\nremote a.example.net\ntls-crypt tc.key\n</connection>\n"
                      "<connection>\nremote b.example.net\n<tls-auth>\n" +
                      kSecret + "\n</tls-auth>\n</connection>\n")
        << QStringList{"a.example.net udp 1194", "b.example.net udp 1194"}
        << QStringList{"line 3 (tls-crypt): the key of one connection block is not applied",
                       "line 7 (<tls-auth>): the key of one connection block"};
}

void TestOvpnProfile::connectionBlocks()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, remotes);
    QFETCH(QStringList, notes);
    OpenVpnProfile p;
    QString error;
    QVERIFY2(parseOpenVpn(text, &p, &error), qPrintable(error));
    QStringList read;
    for (const OpenVpnRemote &r : std::as_const(p.remotes))
        read << QStringLiteral("%1 %2 %3").arg(r.host, r.proto).arg(r.port);
    QCOMPARE(read, remotes);
    QCOMPARE(p.notes.size(), notes.size());
    for (int i = 0; i < notes.size(); ++i) {
        QVERIFY2(p.notes[i].startsWith(notes[i]), qPrintable(p.notes[i]));
        QVERIFY(!p.notes[i].contains(QLatin1String(kSecret)));
    }
    QVERIFY(p.keyOption.isEmpty());
}

void TestOvpnProfile::malformed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("no remote") << QByteArray("client\ndev tun\n") << "line 2: no remote line";
    QTest::newRow("bad port") << QByteArray("client\nremote a 70000\n")
                              << "line 2: remote with a port";
    QTest::newRow("bad proto") << QByteArray("remote a 1194 sctp\n")
                               << "line 1: remote with a protocol";
    QTest::newRow("two seals") << QByteArray("remote a\ntls-auth ta.key 1\ntls-crypt tc.key\n")
                               << "line 3: tls-crypt beside tls-auth on line 2";
    QTest::newRow("block without its end") << QByteArray("remote a\n<tls-crypt>\n" + kSecret + "\n")
                                           << "line 2: <tls-crypt> without its end";
    QTest::newRow("inline without a block") << QByteArray("remote a\ntls-crypt-v2 [inline]\n")
                                            << "line 2: tls-crypt-v2 [inline] without";
    QTest::newRow("unknown digest for tls-auth")
        << QByteArray("remote a\nauth " + kSecret + "\n<tls-auth>\nx\n</tls-auth>\n")
        << "line 2: auth names a digest tls-auth cannot use";
    QTest::newRow("key direction")
        << QByteArray("remote a\nkey-direction 2\n") << "line 2: key-direction";
    QTest::newRow("tls version") << QByteArray("remote a\ntls-version-min 2.0\n")
                                 << "line 2: tls-version-min";
    QTest::newRow("connection block without a remote")
        << QByteArray("client\n<connection>\nproto tcp\n</connection>\n")
        << "line 2: a <connection> block without a remote line";
    QTest::newRow("connection block without its end")
        << QByteArray("client\n<connection>\nremote a\n") << "line 2: <connection> without its end";
    QTest::newRow("connection block inside another")
        << QByteArray("<connection>\nremote a\n<connection>\nremote b\n</connection>\n")
        << "line 3: a <connection> block inside another";
    QTest::newRow("bad port in a connection block")
        << QByteArray("<connection>\nremote a\nport 0\n</connection>\n") << "line 3: port is not";
    QTest::newRow("cert without a file")
        << QByteArray("remote a\ncert\n") << "line 2: cert without a file";
    QTest::newRow("inline key without its block")
        << QByteArray("remote a\nkey [inline]\n") << "line 2: key [inline] without its <key> block";
    QTest::newRow("inline login without its block")
        << QByteArray("remote a\nauth-user-pass [inline]\n")
        << "line 2: auth-user-pass [inline] without its <auth-user-pass> block";
}

void TestOvpnProfile::malformed()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    OpenVpnProfile p;
    QString why;
    QVERIFY(!parseOpenVpn(text, &p, &why));
    QVERIFY2(why.startsWith(error), qPrintable(why));
    QVERIFY(!why.contains(QLatin1String(kSecret)));
}

void TestOvpnProfile::strayKeyLineIsNotQuoted()
{
    // A key's line pasted outside its block reads as an unknown option: it is
    // named by its line only.
    OpenVpnProfile p;
    QString error;
    QVERIFY(parseOpenVpn("remote a\n" + kSecret + "\nfrobnicate-channel 3\nhunter\n", &p, &error));
    QCOMPARE(p.notes.size(), 3);
    QVERIFY2(p.notes[0].startsWith(QLatin1String("line 2: ")), qPrintable(p.notes[0]));
    QVERIFY(!p.notes[0].contains(QLatin1String(kSecret)));
    QVERIFY2(p.notes[1].startsWith(QLatin1String("line 3 (frobnicate-channel)")),
             qPrintable(p.notes[1]));
    // A lone word could be a password: named by its line only.
    QVERIFY2(p.notes[2].startsWith(QLatin1String("line 4: ")), qPrintable(p.notes[2]));
    QVERIFY(!p.notes[2].contains(QLatin1String("hunter")));
}

// The client's own credentials are recorded, never noted as options the
// check cannot honour, and never copied out of the text.
void TestOvpnProfile::credentialLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("read");      // what the reader took, as credentialsOf() writes it
    QTest::addColumn<QStringList>("notes"); // how each note starts
    QTest::newRow("files")
        << QByteArray("remote a\nca ca.crt\ncert keys/client.crt\nkey \"my key.pem\"\n"
                      "auth-user-pass login.txt\n")
        << "cert=keys/client.crt key=my key.pem pkcs12= login=login.txt inline= needed"
        << QStringList{};
    QTest::newRow("inline blocks")
        << QByteArray("remote a\n<cert>\n-----BEGIN CERTIFICATE-----\nMIIB\n"
                      "-----END CERTIFICATE-----\n</cert>\n<key>\n" +
                      kSecret + "\n</key>\n<auth-user-pass>\nalice\n" + kSecret +
                      "\n</auth-user-pass>\n")
        << "cert= key= pkcs12= login= inline=cert,key,login needed" << QStringList{};
    // The last line of each counts, as in OpenVPN.
    QTest::newRow("[inline] lines, and a file after a block")
        << QByteArray("remote a\ncert [inline]\nkey [inline]\n<cert>\nx\n</cert>\n<key>\n" +
                      kSecret +
                      "\n</key>\ncert c.crt\nauth-user-pass [inline]\n"
                      "<auth-user-pass>\nu\np\n</auth-user-pass>\n")
        << "cert=c.crt key= pkcs12= login= inline=key,login needed" << QStringList{};
    // Its client would ask on a terminal: the login is needed, no file named.
    QTest::newRow("auth-user-pass without a file")
        << QByteArray("remote a\nauth-user-pass\n") << "cert= key= pkcs12= login= inline= needed"
        << QStringList{};
    QTest::newRow("auth-user-pass username-only")
        << QByteArray("remote a\nauth-user-pass username-only\n")
        << "cert= key= pkcs12= login= inline= needed" << QStringList{};
    QTest::newRow("pkcs12 beside a CA")
        << QByteArray("remote a\n<ca>\nx\n</ca>\npkcs12 id.p12\n")
        << "cert= key= pkcs12=id.p12 login= inline=" << QStringList{};
    // Without a CA of its own, its client trusts the one inside the file.
    // Its own CA is the one the check trusts then, as the client does: no note.
    QTest::newRow("inline pkcs12, no CA")
        << QByteArray("remote a\n<pkcs12>\n" + kSecret + "\n</pkcs12>\n")
        << "cert= key= pkcs12= login= inline=pkcs12" << QStringList{};
}

namespace {

QString credentialsOf(const OpenVpnProfile &p)
{
    QStringList inlined;
    if (p.certInline)
        inlined << QStringLiteral("cert");
    if (p.clientKeyInline)
        inlined << QStringLiteral("key");
    if (p.pkcs12Inline)
        inlined << QStringLiteral("pkcs12");
    if (p.authUserPassInline)
        inlined << QStringLiteral("login");
    return QStringLiteral("cert=%1 key=%2 pkcs12=%3 login=%4 inline=%5%6")
        .arg(p.certFile, p.clientKeyFile, p.pkcs12File, p.authUserPassFile,
             inlined.join(QLatin1Char(',')),
             p.authUserPass ? QStringLiteral(" needed") : QString());
}

} // namespace

void TestOvpnProfile::credentialLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, read);
    QFETCH(QStringList, notes);
    OpenVpnProfile p;
    QString error;
    QVERIFY2(parseOpenVpn(text, &p, &error), qPrintable(error));
    QCOMPARE(credentialsOf(p), read);
    QCOMPARE(p.notes.size(), notes.size());
    for (int i = 0; i < notes.size(); ++i)
        QVERIFY2(p.notes[i].startsWith(notes[i]), qPrintable(p.notes[i]));
    for (const QString &note : std::as_const(p.notes))
        QVERIFY(!note.contains(QLatin1String(kSecret)));
}

void TestOvpnProfile::settingsTakeWhatTheyDoNotSay()
{
    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("provider.ovpn"));
    write(profile, "client\nremote 192.0.2.1 1194 udp\nremote 192.0.2.2 443 tcp\n"
                   "tls-crypt keys/tc.key\nauth SHA384\nca ca.crt\n");
    // [DEEPCHECK] names the digest and the TCP ports; the profile gives the rest.
    const QString ini = dir.filePath(QStringLiteral("vpncheckup.ini"));
    write(ini, "[DEEPCHECK]\nprofile=provider.ovpn\nopenvpn_tcp=8443\nopenvpn_auth=SHA1\n");
    Settings s = Settings::read(ini);
    s.listProfiles(dir.path());
    useProfile(s);
    QVERIFY(s.problems.isEmpty());
    QCOMPARE(s.openvpnProfile, profile);
    QCOMPARE(s.openvpnHost, QStringLiteral("192.0.2.1"));
    QVERIFY(s.openvpnRemotes.isEmpty()); // the settings name the ports: theirs are tried
    QCOMPARE(s.openvpnUdp, QList<quint16>{1194});
    QCOMPARE(s.openvpnTcp, QList<quint16>{8443});
    QCOMPARE(s.openvpnAuth, QStringLiteral("SHA1"));
    QCOMPARE(s.openvpnTlsCrypt, dir.filePath(QStringLiteral("keys/tc.key")));
    QCOMPARE(s.openvpnCa, dir.filePath(QStringLiteral("ca.crt")));

    // Without OpenVPN keys in [DEEPCHECK], every remote is tried as the profile says.
    write(ini, "[DEEPCHECK]\nprofile=provider.ovpn\n");
    Settings t = Settings::read(ini);
    t.listProfiles(dir.path());
    useProfile(t);
    QCOMPARE(t.openvpnRemotes.size(), 2);
    QCOMPARE(t.openvpnRemotes[1].host, QStringLiteral("192.0.2.2"));
    QCOMPARE(t.openvpnRemotes[1].proto, QStringLiteral("tcp"));
    QCOMPARE(t.openvpnRemotes[1].port, quint16(443));
    // With tls-crypt the profile's auth is the data channel's: tls-auth's
    // digest stays as it was.
    QCOMPARE(t.openvpnAuth, QStringLiteral("SHA1"));
    QVERIFY(t.openvpnInlineKey.isEmpty());

    // A second OpenVPN profile is named, not silently dropped; the command
    // line's comes before profile=.
    const QString second = dir.filePath(QStringLiteral("second.ovpn"));
    write(second, "client\nremote 192.0.2.9 1194\n<tls-auth>\nx\n</tls-auth>\nauth SHA512\n");
    Settings v = Settings::read(ini);
    v.profiles = {second};
    v.listProfiles(dir.path());
    useProfile(v);
    QCOMPARE(v.openvpnProfile, second);
    QCOMPARE(v.openvpnInlineKey, QStringLiteral("tls-auth"));
    QCOMPARE(v.openvpnAuth, QStringLiteral("SHA512"));
    QCOMPARE(v.openvpnProfileNotes.size(), 1);
    QVERIFY2(v.openvpnProfileNotes[0].contains(QLatin1String("provider.ovpn")),
             qPrintable(v.openvpnProfileNotes[0]));

    // A profile that does not read is a settings problem naming its line.
    write(profile, "client\nremote 192.0.2.1 0\n");
    Settings u = Settings::read(ini);
    u.listProfiles(dir.path());
    useProfile(u);
    QCOMPARE(u.problems.size(), 1);
    QCOMPARE(u.problems[0].key, QStringLiteral("openvpn_profile"));
    QVERIFY2(u.problems[0].text.contains(QLatin1String("line 2")), qPrintable(u.problems[0].text));
    QVERIFY(u.openvpnHost.isEmpty());
}

void TestOvpnProfile::keyGivenAsTheWrongKind_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("words");
    QTest::newRow("v2 server key as v2 client key") << "openvpn_tls_crypt_v2"
                                                    << "tls_crypt_v2_server.key"
                                                    << "a tls-crypt-v2 server key";
    QTest::newRow("v2 client key as tls-crypt") << "openvpn_tls_crypt"
                                                << "tls_crypt_v2_client.key"
                                                << "name this file in openvpn_tls_crypt_v2";
    QTest::newRow("static key as v2") << "openvpn_tls_crypt_v2"
                                      << "openvpn_lab.key"
                                      << "needs a tls-crypt-v2 client key";
    QTest::newRow("the right kind") << "openvpn_tls_crypt_v2"
                                    << "tls_crypt_v2_client.key"
                                    << "";
}

void TestOvpnProfile::keyGivenAsTheWrongKind()
{
    QFETCH(QString, key);
    QFETCH(QString, file);
    QFETCH(QString, words);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("vpncheckup.ini"));
    write(ini, QStringLiteral("[DEEPCHECK]\n%1=%2\n").arg(key, file).toUtf8());
    Settings s = Settings::read(ini);
    checkKeyKinds(s, QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data"));
    if (words.isEmpty()) {
        QVERIFY(s.problems.isEmpty());
        return;
    }
    QCOMPARE(s.problems.size(), 1);
    QCOMPARE(s.problems[0].key, key);
    QCOMPARE(s.problems[0].value, file);
    QVERIFY2(s.problems[0].text.contains(words), qPrintable(s.problems[0].text));
    QVERIFY(s.hasProblem(QStringLiteral("openvpn_")));
}

// The provider's whole profile named where a key file belongs: its key goes
// with the profile's own key direction and digest, as the server's do, not
// with those another profile (profile=) brought.
void TestOvpnProfile::keyGivenAsAProfile_data()
{
    QTest::addColumn<QString>("key");        // the [DEEPCHECK] key naming the profile
    QTest::addColumn<QByteArray>("profile"); // the profile's text
    QTest::addColumn<QString>("settings");   // further [DEEPCHECK] lines
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QString>("auth");
    QTest::addColumn<QString>("file");    // the key file then used, beside the profile; "": itself
    QTest::addColumn<QString>("problem"); // in the problem's text; "": none
    auto row = [](const char *name, const char *key, const QByteArray &profile,
                  const char *settings, const char *direction, const char *auth,
                  const char *file = "", const char *problem = "") {
        QTest::newRow(name) << QString::fromLatin1(key) << profile << QString::fromLatin1(settings)
                            << QString::fromLatin1(direction) << QString::fromLatin1(auth)
                            << QString::fromLatin1(file) << QString::fromLatin1(problem);
    };
    const QByteArray block = "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n" + kSecret +
                             "\n-----END OpenVPN Static key V1-----\n</tls-auth>\n";
    const QByteArray crypt = "remote a\n<tls-crypt>\n" + kSecret + "\n</tls-crypt>\n";
    row("inline tls-auth, key-direction 1, SHA512", "openvpn_tls_auth",
        "client\nremote vpn.example.net\nkey-direction 1\nauth sha512\n" + block, "", "1",
        "SHA512");
    row("a piece of a profile: the key and its options, no remote", "openvpn_tls_auth",
        "key-direction 1\nauth SHA384\n" + block, "", "1", "SHA384");
    row("no key-direction, no auth: bidirectional and OpenVPN's SHA1", "openvpn_tls_auth",
        "remote a\n" + block, "", "", "SHA1");
    row("the settings name the direction and digest: theirs win", "openvpn_tls_auth",
        "key-direction 1\nauth SHA512\n" + block, "openvpn_key_direction=1\nopenvpn_auth=SHA1", "1",
        "SHA1");
    row("its key in a file beside it", "openvpn_tls_auth",
        "remote a\ntls-auth keys/ta.key 1\nauth SHA384\n", "", "1", "SHA384", "keys/ta.key");
    row("inline tls-crypt", "openvpn_tls_crypt", crypt, "", "", "SHA1");
    row("a tls-crypt profile given as tls-auth", "openvpn_tls_auth", crypt, "", "", "", "",
        "seals the control channel with tls-crypt, not tls-auth: name it in openvpn_tls_crypt");
    row("a profile that does not read", "openvpn_tls_auth", "remote a 0\n" + block, "", "", "", "",
        "cannot be read: line 1: remote with a port");
}

void TestOvpnProfile::keyGivenAsAProfile()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, profile);
    QFETCH(QString, settings);
    QFETCH(QString, direction);
    QFETCH(QString, auth);
    QFETCH(QString, file);
    QFETCH(QString, problem);
    QTemporaryDir dir;
    write(dir.filePath(QStringLiteral("provider.ovpn")), profile);
    // The servers' profile, without a key: its direction and digest are not
    // the key's.
    write(dir.filePath(QStringLiteral("servers.ovpn")),
          "client\nremote 192.0.2.1\nkey-direction 0\nauth SHA256\n");
    const QString ini = dir.filePath(QStringLiteral("vpncheckup.ini"));
    write(ini, QStringLiteral("[DEEPCHECK]\nprofile=servers.ovpn\n%1=provider.ovpn\n%2\n")
                   .arg(key, settings)
                   .toUtf8());
    // As the deep check prepares its settings.
    Settings s = Settings::read(ini);
    s.listProfiles(dir.path());
    useProfile(s);
    checkKeyKinds(s, dir.path());
    if (!problem.isEmpty()) {
        QCOMPARE(s.problems.size(), 1);
        QCOMPARE(s.problems[0].key, key);
        QVERIFY2(s.problems[0].text.contains(problem), qPrintable(s.problems[0].text));
        QVERIFY(!s.problems[0].text.contains(QLatin1String(kSecret)));
        return;
    }
    QVERIFY(s.problems.isEmpty());
    QCOMPARE(s.openvpnKeyDirection, direction);
    QCOMPARE(s.openvpnAuth, auth);
    const QString &given =
        key == QLatin1String("openvpn_tls_auth") ? s.openvpnTlsAuth : s.openvpnTlsCrypt;
    QCOMPARE(given, file.isEmpty() ? QStringLiteral("provider.ovpn") : dir.filePath(file));
}

// A profile that turns out larger than a profile can be only as it is read
// (a pipe, as "--profile <(decrypt provider.ovpn)" gives, tells no size up
// front) leaves nothing of its text with the caller, which is the probe
// reading its inline key.
void TestOvpnProfile::oversizedProfileLeavesNothing()
{
    QTemporaryDir dir;
    const QByteArray pipe = QFile::encodeName(dir.filePath(QStringLiteral("provider.ovpn")));
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    QByteArray big = "remote a\n<tls-auth>\n" + kSecret + "\n</tls-auth>\n";
    big += QByteArray(int(Profile::kMaxProfileSize) + 1 - int(big.size()), '#');
    std::thread writer([&] {
        const int fd = ::open(pipe.constData(), O_WRONLY);
        for (qsizetype at = 0; fd >= 0 && at < big.size();) {
            const ssize_t n = ::write(fd, big.constData() + at, size_t(big.size() - at));
            if (n <= 0)
                break;
            at += n;
        }
        ::close(fd);
    });
    QByteArray text;
    QString error;
    const bool read = Profile::readProfileText(QFile::decodeName(pipe), &text, &error);
    writer.join();
    QVERIFY(!read);
    QVERIFY2(error.contains(QLatin1String("larger than a profile can be")), qPrintable(error));
    QVERIFY(text.isEmpty());
}

QTEST_GUILESS_MAIN(TestOvpnProfile)
#include "tst_profile.moc"
