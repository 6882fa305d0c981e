// The WireGuard probe: its verdict rendered as rows, findings and summary
// (measurements in, words out), the profile reader, and the probe against a
// WireGuard responder on loopback built from the codec's responder side. The
// real server is in tests/lab/lab_wireguard.sh.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "components/probecause.h"
#include "deep/profile.h"
#include "deep/wireguard/noise.h"
#include "deep/wireguard/probe.h"
#include "deep/wireguard/profile.h"
#include "support/fakewireguard.h"

using namespace Deep;
using namespace Deep::WireGuard;

// Outside the namespaces and ahead of its first use: addColumn() and QFETCH in the renderings test
// need the type known to Qt's meta-type system to keep it in a table of test data.
Q_DECLARE_METATYPE(Deep::WireGuard::WireGuardEndpointVerdict)

namespace {

// Both are private keys, in the base64 form a profile has. publicOf() derives the public halves,
// so a profile and the fake server cannot drift apart. probe() also searches what is rendered for
// kClientKey and kPsk, which must not turn up there.
const char kClientKey[] = "yKGn0eDLb0otK4oebE4Lnzp9XC4fCpuMfW5fSjssHUA=";
const char kServerKey[] = "YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGls=";
const char kPsk[] = "Dx4tPEtaaXiHlqW0w9Lh8AESIzRFVmd4iZqrvM3e7/A=";

Key key(const char *base64)
{
    Key k;
    decodeKey(QByteArray(base64), &k, nullptr);
    return k;
}

QByteArray publicOf(const char *privateBase64)
{
    PublicKey pub;
    publicKeyOf(key(privateBase64), &pub);
    return toBase64(pub);
}

// The file is closed, and with that flushed, when f goes out of scope, so the path can be read at
// once. The name is fixed: a second call in the same directory overwrites the first, and
// notConfigured() counts on the name. dir belongs to the caller and has to live as long as the
// file is needed.
QString writeProfile(const QTemporaryDir &dir, const QByteArray &text)
{
    const QString path = dir.filePath(QStringLiteral("provider.conf"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return path;
}

// A wg-quick profile as the client has it: its own private key and the server's public one.
// extraPeerLines land inside [Peer] ahead of Endpoint and have to bring their own line end, as the
// PresharedKey line in probe() does.
QByteArray profileFor(quint16 port, const QByteArray &extraPeerLines = {})
{
    return "[Interface]\nPrivateKey = " + QByteArray(kClientKey) +
           "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n[Peer]\nPublicKey = " +
           publicOf(kServerKey) + "\n" + extraPeerLines +
           "Endpoint = 127.0.0.1:" + QByteArray::number(port) + "\nAllowedIPs = 0.0.0.0/0\n";
}

WireGuardEndpointVerdict endpoint(std::optional<bool> handshake, int sent, int received,
                                  const QString &cause = {})
{
    WireGuardEndpointVerdict v;
    v.endpoint = QStringLiteral("vpn.example.test:51820");
    v.port = 51820;
    v.handshake = handshake;
    if (handshake.value_or(false))
        v.handshakeMs = 31;
    v.handshakeCause = cause;
    v.pingAddress = QStringLiteral("10.66.0.1");
    v.dataSent = sent;
    v.dataReceived = received;
    if (received > 0)
        v.rttMedianMs = 12.34;
    return v;
}

} // namespace

// There are two main kinds of test. One fills a WireGuardVerdict by hand and checks what
// wireGuardRows(), wireGuardFindings(), wireGuardSummary() and waysOf() make of it, so rare
// outcomes need no network. The other writes a profile to a temporary directory, lets
// WireGuardProbe run against FakeWireGuardServer on loopback and compares its findings with what
// the server counted. The profile reader and the settings are tested on short texts. Slots share
// no state, so they can run in any order.
class TestWireGuardProbe : public QObject
{
    Q_OBJECT
private slots:
    void initiationTime_data();
    void initiationTime();
    void ways_data();
    void ways();
    void renderings_data();
    void renderings();
    void severalEndpoints();
    void profileReader_data();
    void profileReader();
    void profileKind_data();
    void profileKind();
    void probe_data();
    void probe();
    void ipv6Endpoint();
    void settingsKeys_data();
    void settingsKeys();
    void notConfigured();
    void brokenProfile();
};

// Each row takes one verdict through all three renderings, so a change in wording or in a rule has
// to be made in each row it touches. Rows are written as state|cause|text, where state 1 is a pass
// and 0 is not. summary is a regular expression, hence the escaped brackets.
void TestWireGuardProbe::renderings_data()
{
    QTest::addColumn<WireGuardEndpointVerdict>("verdict");
    QTest::addColumn<QString>("finding");
    QTest::addColumn<QString>("handshakeRow"); // state|cause|text
    QTest::addColumn<QString>("dataRow");
    QTest::addColumn<QString>("summary"); // a regular expression for the one line

    QTest::newRow("works")
        << endpoint(true, 20, 20)
        << R"({"data_received":20,"data_sent":20,"endpoint":"vpn.example.test:51820","handshake":true,"handshake_ms":31,"loss_percent":0,"rtt_median_ms":12.3})"
        << "1||WireGuard handshake with vpn.example.test:51820: answered in 31 ms"
        << "1||WireGuard data through the tunnel via vpn.example.test:51820: 20 of 20 pings to "
           "10.66.0.1 came back (median 12 ms)"
        << "WireGuard works here: the handshake with vpn.example.test:51820 passed and all 20 "
           "pings through the tunnel came back \\(median 12 ms\\)\\.";
    // 7 of 20 pings are missing, which is 35 percent. The data row still passes, and the loss
    // shows in the findings and in the summary's words.
    QTest::newRow("loss")
        << endpoint(true, 20, 13)
        << R"({"data_received":13,"data_sent":20,"endpoint":"vpn.example.test:51820","handshake":true,"handshake_ms":31,"loss_percent":35,"rtt_median_ms":12.3})"
        << "1||WireGuard handshake with vpn.example.test:51820: answered in 31 ms"
        << "1||WireGuard data through the tunnel via vpn.example.test:51820: 13 of 20 pings to "
           "10.66.0.1 came back (median 12 ms)"
        << "WireGuard works here, with loss: .* 13 of 20 pings .*";
    // Here the handshake passed and all the data was lost. No data cause is set in the verdict, so
    // timeout in the data row is the renderer's own conclusion from 0 of 20.
    QTest::newRow("data dropped after the handshake")
        << endpoint(true, 20, 0, {})
        << R"({"data_received":0,"data_sent":20,"endpoint":"vpn.example.test:51820","handshake":true,"handshake_ms":31,"loss_percent":100,"rtt_median_ms":null})"
        << "1||WireGuard handshake with vpn.example.test:51820: answered in 31 ms"
        << "0|timeout|WireGuard data through the tunnel via vpn.example.test:51820: none of 20 "
           "pings to 10.66.0.1 came back"
        << "The WireGuard handshake with .* passed, but the tunnel carried nothing back: .*"
           "\"connected\" and nothing flows\\.";
    // loss_percent is null and not 100, because no ping was sent and there is nothing to divide
    // by. The data row takes over the handshake's cause.
    QTest::newRow("silence, no echo on the port")
        << endpoint(false, 0, 0, ProbeCause::Timeout)
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":false,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|timeout|WireGuard handshake with vpn.example.test:51820: no answer"
        << "0|timeout|WireGuard data through the tunnel via vpn.example.test:51820: not tried, "
           "no handshake"
        << "The WireGuard server at .* did not answer the handshake\\. A WireGuard server is "
           "also silent to a key it does not know.*";
    // The same silence with one more fact, that the UDP echo on this port passed. The findings and
    // both rows stay as they were; the summary alone may now speak of filtering.
    WireGuardEndpointVerdict echoed = endpoint(false, 0, 0, ProbeCause::Timeout);
    echoed.udpEchoPassed = true;
    QTest::newRow("silence where the echo passed")
        << echoed
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":false,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|timeout|WireGuard handshake with vpn.example.test:51820: no answer"
        << "0|timeout|WireGuard data through the tunnel via vpn.example.test:51820: not tried, "
           "no handshake"
        << ".* got no answer, although UDP 51820 passed the check-up's echo in this run: this "
           "network may filter WireGuard's handshake\\..*";
    WireGuardEndpointVerdict echoFailed = echoed;
    echoFailed.udpEchoPassed = false;
    QTest::newRow("silence where the echo failed too")
        << echoFailed
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":false,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|timeout|WireGuard handshake with vpn.example.test:51820: no answer"
        << "0|timeout|WireGuard data through the tunnel via vpn.example.test:51820: not tried, "
           "no handshake"
        << "The WireGuard server at .* did not answer the handshake\\..*";
    QTest::newRow("port closed")
        << endpoint(false, 0, 0, ProbeCause::PortClosed)
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":false,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|port_closed|WireGuard handshake with vpn.example.test:51820: port closed"
        << "0|port_closed|WireGuard data through the tunnel via vpn.example.test:51820: not "
           "tried, no handshake"
        << "The WireGuard handshake with .* failed: port closed\\.";
    // The handshake stays unset and not false: a cookie proves that a server is there, though the
    // handshake was not completed. The flag then gives the text, in place of what no_reply alone
    // would say.
    WireGuardEndpointVerdict cookie = endpoint(std::nullopt, 0, 0, ProbeCause::NoReply);
    cookie.cookieReply = true;
    QTest::newRow("only a cookie reply: answered, not measured")
        << cookie
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":null,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|no_reply|WireGuard handshake with vpn.example.test:51820: the server answered with "
           "a cookie (it is under load)"
        << "0|no_reply|WireGuard data through the tunnel via vpn.example.test:51820: not tried, "
           "no handshake"
        << "The WireGuard server at .* answered, but it is under load .*";
    QTest::newRow("name not found")
        << endpoint(std::nullopt, 0, 0, ProbeCause::Lookup)
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":null,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|lookup|WireGuard handshake with vpn.example.test:51820: the server was not found"
        << "0|lookup|WireGuard data through the tunnel via vpn.example.test:51820: not tried, no "
           "handshake"
        << "The WireGuard handshake with .* was not measured: the server was not found\\.";
    // Same cause as the row above, lookup. lookupUnanswered separates a name that was not found
    // from a name server that kept silent.
    WireGuardEndpointVerdict unanswered = endpoint(std::nullopt, 0, 0, ProbeCause::Lookup);
    unanswered.lookupUnanswered = true;
    QTest::newRow("the name server never answered")
        << unanswered
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":null,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|lookup|WireGuard handshake with vpn.example.test:51820: the name server did not "
           "answer for its name"
        << "0|lookup|WireGuard data through the tunnel via vpn.example.test:51820: not tried, no "
           "handshake"
        << "The WireGuard handshake with .* was not measured: the name server did not answer "
           "for its name\\.";
    // The cause is timeout as in the silent rows, but handshake is unset and not false, and that
    // turns "no answer" into "ran out of time": the server is not blamed for a check that was cut
    // off.
    QTest::newRow("the deep check's time ran out before an answer")
        << endpoint(std::nullopt, 0, 0, ProbeCause::Timeout)
        << R"({"data_received":0,"data_sent":0,"endpoint":"vpn.example.test:51820","handshake":null,"handshake_ms":null,"loss_percent":null,"rtt_median_ms":null})"
        << "0|timeout|WireGuard handshake with vpn.example.test:51820: the deep check ran out of "
           "time"
        << "0|timeout|WireGuard data through the tunnel via vpn.example.test:51820: not tried, "
           "no handshake"
        << "The WireGuard handshake with .* was not measured: the deep check ran out of time\\.";
    // Loss is counted against the 7 pings sent and not against the 20 of a full run, so it is 0
    // percent. dataCause is set, yet the row passes and shows no cause.
    WireGuardEndpointVerdict cut = endpoint(true, 7, 7);
    cut.dataCause = ProbeCause::Timeout;
    QTest::newRow("cut short after 7 pings")
        << cut
        << R"({"data_received":7,"data_sent":7,"endpoint":"vpn.example.test:51820","handshake":true,"handshake_ms":31,"loss_percent":0,"rtt_median_ms":12.3})"
        << "1||WireGuard handshake with vpn.example.test:51820: answered in 31 ms"
        << "1||WireGuard data through the tunnel via vpn.example.test:51820: 7 of 7 pings to "
           "10.66.0.1 came back (median 12 ms)"
        << "WireGuard works here: .* all 7 pings .*";
}

void TestWireGuardProbe::renderings()
{
    QFETCH(WireGuardEndpointVerdict, verdict);
    QFETCH(QString, finding);
    QFETCH(QString, handshakeRow);
    QFETCH(QString, dataRow);
    QFETCH(QString, summary);
    WireGuardVerdict all;
    all.endpoints.append(verdict);

    const QJsonObject f = wireGuardFindings(all);
    // QJsonObject keeps its keys sorted, so the compact text is stable and the expected strings
    // list the keys in alphabetical order.
    QCOMPARE(
        QJsonDocument(f[QStringLiteral("wireguard")].toObject()).toJson(QJsonDocument::Compact),
        finding.toUtf8());
    QCOMPARE(f[QStringLiteral("wireguard_endpoints")].toArray().size(), 1);

    const QList<Row> rows = wireGuardRows(all);
    QCOMPARE(rows.size(), 2);
    // cause and text go in with one arg() call, so a percent sign followed by a digit in the cause
    // cannot be taken for a placeholder.
    auto render = [](const Row &r) {
        return QStringLiteral("%1|%2|%3").arg(r.state).arg(r.cause, r.text);
    };
    QCOMPARE(rows[0].id, QStringLiteral("wireguard_handshake"));
    QCOMPARE(render(rows[0]), handshakeRow);
    QCOMPARE(rows[1].id, QStringLiteral("wireguard_data"));
    QCOMPARE(render(rows[1]), dataRow);

    const QStringList lines = wireGuardSummary(all);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(
        QRegularExpression(QRegularExpression::anchoredPattern(summary)).match(lines[0]).hasMatch(),
        qPrintable(lines[0]));
    // Words never go beyond the finding: only evidence names filtering.
    if (!verdict.udpEchoPassed.value_or(false))
        QVERIFY(!lines[0].contains(QLatin1String("filter")));
}

void TestWireGuardProbe::severalEndpoints()
{
    WireGuardVerdict all;
    all.profileErrors = {QStringLiteral("The WireGuard profile a.conf cannot be used: line 3: "
                                        "PrivateKey is not a key (44 characters of base64).")};
    all.endpoints = {endpoint(true, 20, 20), endpoint(false, 0, 0, ProbeCause::Timeout)};
    all.endpoints[1].endpoint = QStringLiteral("203.0.113.9:443");
    QStringList ids;
    for (const Row &r : wireGuardRows(all))
        ids << r.id;
    // The unusable profile comes first, then a pair of rows for each endpoint. The first pair
    // keeps the plain ids and numbering starts with _2, so a single endpoint looks the same as in
    // renderings().
    QCOMPARE(ids, (QStringList{"wireguard_profile", "wireguard_handshake", "wireguard_data",
                               "wireguard_handshake_2", "wireguard_data_2"}));
    const QJsonObject f = wireGuardFindings(all);
    QCOMPARE(f[QStringLiteral("wireguard")].toObject()[QStringLiteral("endpoint")].toString(),
             QStringLiteral("vpn.example.test:51820"));
    QCOMPARE(f[QStringLiteral("wireguard_endpoints")].toArray().size(), 2);
    QCOMPARE(wireGuardSummary(all).size(), 3);

    // Nothing measured: both keys there, null.
    const QJsonObject none = wireGuardFindings(WireGuardVerdict{});
    QVERIFY(none.contains(QStringLiteral("wireguard")) &&
            none[QStringLiteral("wireguard")].isNull());
    QVERIFY(none[QStringLiteral("wireguard_endpoints")].isNull());
}

void TestWireGuardProbe::profileReader_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error"); // empty: reads
    const QByteArray iface = "[Interface]\nPrivateKey = " + QByteArray(kClientKey) + "\n";
    const QByteArray peer = "[Peer]\nPublicKey = " + publicOf(kServerKey) + "\n";
    QTest::newRow("provider's profile")
        << QByteArray("# from the provider\n" + iface +
                      "Address = 10.66.0.2/32, fd00::2/128\nDNS = 10.66.0.1, search.example\n"
                      "MTU = 1420\n\n" +
                      peer + "PresharedKey = " + kPsk +
                      "\nEndpoint = vpn.example.test:51820\n"
                      "AllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n")
        << QString();
    // No spaces around '=' and a carriage return before each line feed: one left on a key or on
    // the port would make the value invalid.
    QTest::newRow("lower-case keys, CRLF")
        << QByteArray("[interface]\r\nprivatekey=" + QByteArray(kClientKey) +
                      "\r\n[peer]\r\n"
                      "publickey=" +
                      publicOf(kServerKey) + "\r\nendpoint=192.0.2.1:51820\r\n")
        << QString();
    QTest::newRow("bad private key")
        << QByteArray("[Interface]\nPrivateKey = abc\n" + peer + "Endpoint = h:1\n")
        << "line 2: PrivateKey is not a key";
    QTest::newRow("bad preshared key")
        << QByteArray(iface + peer + "PresharedKey = " + QByteArray(kPsk).left(40) +
                      "\nEndpoint = h:1\n")
        << "line 5: PresharedKey is not a key";
    QTest::newRow("endpoint without port")
        << QByteArray(iface + peer + "Endpoint = h\n") << "line 5: Endpoint is not host:port";
    QTest::newRow("endpoint port 0")
        << QByteArray(iface + peer + "Endpoint = h:0\n") << "line 5: Endpoint is not host:port";
    QTest::newRow("peer without public key")
        << QByteArray(iface + "\n[Peer]\nEndpoint = h:1\n") << "line 4: [Peer] without a PublicKey";
    QTest::newRow("no private key")
        << QByteArray("[Interface]\nAddress = 10.0.0.2/32\n" + peer + "Endpoint = h:1\n")
        << "line 1: [Interface] without a PrivateKey";
    QTest::newRow("no endpoint") << QByteArray(iface + peer) << "line 3: no [Peer] has an Endpoint";
    QTest::newRow("no peer") << iface << "line 1: no [Peer] section";
    QTest::newRow("key before a section") << QByteArray("PrivateKey = x\n" + iface)
                                          << "line 1: a setting outside [Interface] and [Peer]";
    // A key pasted without its name. It ends in '=', so it can look like a setting; the error must
    // name the place and not repeat the text.
    QTest::newRow("a bare key before a section")
        << QByteArray(QByteArray(kClientKey) + "\n" + iface)
        << "line 1: a setting outside [Interface] and [Peer]";
    QTest::newRow("not key = value")
        << QByteArray(iface + "garbage\n") << "line 3: not \"Key = Value\"";
    QTest::newRow("bad address") << QByteArray(iface + "Address = 10.0.0.300/32\n" + peer +
                                               "Endpoint = h:1\n")
                                 << "line 3: Address is not a list of addresses";
    QTest::newRow("empty") << QByteArray() << "line 1: no [Interface] section";
}

void TestWireGuardProbe::profileReader()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    WireGuardProfile p;
    QString why;
    const bool ok = parseWireGuard(text, &p, &why);
    QCOMPARE(ok, error.isEmpty());
    if (!ok) {
        QVERIFY2(why.startsWith(error), qPrintable(why));
        // No value of the profile in the error.
        QVERIFY(!why.contains(QLatin1String(kClientKey).left(10)));
        QVERIFY(!why.contains(QLatin1String(kPsk).left(10)));
        return;
    }
    QCOMPARE(p.peers.size(), 1);
    PublicKey ours;
    publicKeyOf(p.privateKey, &ours);
    QCOMPARE(toBase64(ours), publicOf(kClientKey));
    QCOMPARE(toBase64(p.peers[0].publicKey), publicOf(kServerKey));
    QVERIFY(p.peers[0].endpointPort == 51820);
    if (QTest::currentDataTag() == QLatin1String("provider's profile")) {
        QCOMPARE(p.peers[0].endpointHost, QStringLiteral("vpn.example.test"));
        QVERIFY(p.peers[0].hasPreshared);
        // The profile's DNS line also has search.example; a search domain is no address, so one
        // entry is left.
        QCOMPARE(p.dns, (QList<QHostAddress>{QHostAddress(QStringLiteral("10.66.0.1"))}));
        QCOMPARE(p.addresses.size(), 2);
        QCOMPARE(p.peers[0].allowedIps.size(), 2);
    }
}

void TestWireGuardProbe::profileKind_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("kind");
    QTest::newRow("wg-quick") << profileFor(51820) << int(Profile::Kind::WireGuard);
    QTest::newRow("ovpn") << QByteArray("client\ndev tun\nproto udp\nremote vpn.example.test 1194\n"
                                        "<ca>\n-----BEGIN CERTIFICATE-----\n</ca>\n")
                          << int(Profile::Kind::OpenVpn);
    // It has sections in brackets like a WireGuard profile, so the brackets alone must not decide.
    QTest::newRow("an INI file") << QByteArray("[GENERAL]\nvservername=x\n")
                                 << int(Profile::Kind::Unknown);
    QTest::newRow("empty") << QByteArray() << int(Profile::Kind::Unknown);
}

void TestWireGuardProbe::profileKind()
{
    QFETCH(QByteArray, text);
    QFETCH(int, kind);
    QCOMPARE(int(Profile::kindOf(text)), kind);
}

// mode and the two preshared flags set up the exchange; the others are what must come out of it.
// handshake is JSON text, so that null could be told from false. initiations is counted on the
// server and shows the resends.
void TestWireGuardProbe::probe_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("serverPsk");
    QTest::addColumn<bool>("profilePsk");
    QTest::addColumn<QString>("handshake"); // JSON
    QTest::addColumn<int>("received");
    QTest::addColumn<int>("initiations"); // what the server saw
    QTest::addColumn<QString>("cause");   // of the handshake row
    QTest::newRow("answers") << int(FakeWireGuardServer::Answer) << false << false << "true" << 20
                             << 1 << "";
    QTest::newRow("preshared key")
        << int(FakeWireGuardServer::Answer) << true << true << "true" << 20 << 1 << "";
    // The server answers, but its answer does not decrypt without the shared key. That is
    // bad_answer and not timeout, and the probe spends its second initiation on it all the same.
    QTest::newRow("server has a preshared key, profile not")
        << int(FakeWireGuardServer::Answer) << true << false << "false" << 0 << 2 << "bad_answer";
    QTest::newRow("data dropped") << int(FakeWireGuardServer::DropData) << false << false << "true"
                                  << 0 << 1 << "";
    QTest::newRow("silent: one resend")
        << int(FakeWireGuardServer::Silent) << false << false << "false" << 0 << 2 << "timeout";
    // The first initiation earns a cookie, the second carries mac2 made from it: two in all, and
    // here the handshake succeeds.
    QTest::newRow("cookie first, then the handshake with mac2")
        << int(FakeWireGuardServer::CookieFirst) << false << false << "true" << 20 << 2 << "";
}

void TestWireGuardProbe::probe()
{
    QFETCH(int, mode);
    QFETCH(bool, serverPsk);
    QFETCH(bool, profilePsk);
    QFETCH(QString, handshake);
    QFETCH(int, received);
    QFETCH(int, initiations);
    QFETCH(QString, cause);
    // The server takes both private keys and is asked for its port afterwards, so it has to exist
    // before the profile that names that port is written.
    FakeWireGuardServer server(FakeWireGuardServer::Mode(mode), kServerKey, kClientKey,
                               serverPsk ? QByteArray(kPsk) : QByteArray());
    QTemporaryDir dir;
    const QByteArray psk = profilePsk ? "PresharedKey = " + QByteArray(kPsk) + "\n" : QByteArray();
    Context context;
    context.settings.profiles = {writeProfile(dir, profileFor(server.port(), psk))};
    WireGuardProbe probe(context);
    // Connected before start(), so that no finished() is missed. wait() counts signals that arrive
    // while it runs, which means the probe has to finish from the event loop and not inside
    // start().
    QSignalSpy done(&probe, &Probe::finished);
    QElapsedTimer clock;
    clock.start();
    probe.start();
    QVERIFY(done.wait(WireGuardProbe::kWaitMs + 1000));
    // kWaitMs is the probe's own limit, with 200 ms added for the loop; the wait above is longer,
    // so that a slightly late finish is reported here and not as a missing signal.
    QVERIFY(clock.elapsed() <= WireGuardProbe::kWaitMs + 200);

    const QJsonObject f = probe.findings()[QStringLiteral("wireguard")].toObject();
    // A QJsonDocument holds an array or an object, so the single value is wrapped in one:
    // "[false]" and "[null]" then stay different, where toBool() would give false for both.
    QCOMPARE(
        QJsonDocument(QJsonArray{f[QStringLiteral("handshake")]}).toJson(QJsonDocument::Compact),
        QStringLiteral("[%1]").arg(handshake).toUtf8());
    QCOMPARE(f[QStringLiteral("data_received")].toInt(), received);
    // Without a handshake nothing may be sent. With one, all 20 pings go out even when no reply
    // comes, as in the DropData row.
    QCOMPARE(f[QStringLiteral("data_sent")].toInt(), handshake == QLatin1String("true") ? 20 : 0);
    QCOMPARE(server.initiations(), initiations);
    if (handshake == QLatin1String("true"))
        QCOMPARE(server.pings(), 20);
    QCOMPARE(probe.rows().size(), 2);
    QCOMPARE(probe.rows()[0].cause, cause);
    // No secret in anything the probe renders.
    const QByteArray all = QJsonDocument(probe.findings()).toJson() +
                           probe.summary().join(QLatin1Char('\n')).toUtf8() +
                           probe.rows()[0].detail.toUtf8() + probe.rows()[1].detail.toUtf8();
    QVERIFY(!all.contains(kClientKey) && !all.contains(kPsk));
}

// An IPv6 endpoint is spoken to over IPv6 and named in brackets.
void TestWireGuardProbe::ipv6Endpoint()
{
    FakeWireGuardServer server(FakeWireGuardServer::Answer, kServerKey, kClientKey, {},
                               QHostAddress(QHostAddress::LocalHostIPv6));
    if (server.port() == 0)
        QSKIP("no IPv6 loopback here");
    QTemporaryDir dir;
    QByteArray text = profileFor(server.port());
    // The brackets keep the colons of the address apart from the one before the port, and the
    // findings must give the endpoint in the same form.
    text.replace("127.0.0.1:", "[::1]:");
    Context context;
    context.settings.profiles = {writeProfile(dir, text)};
    WireGuardProbe probe(context);
    QSignalSpy done(&probe, &Probe::finished);
    probe.start();
    QVERIFY(done.wait(WireGuardProbe::kWaitMs + 1000));
    const QJsonObject f = probe.findings()[QStringLiteral("wireguard")].toObject();
    QCOMPARE(f[QStringLiteral("endpoint")].toString(),
             QStringLiteral("[::1]:%1").arg(server.port()));
    QCOMPARE(f[QStringLiteral("handshake")].toBool(), true);
    QCOMPARE(f[QStringLiteral("data_received")].toInt(), 20);
}

void TestWireGuardProbe::settingsKeys_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("ping");
    QTest::addColumn<int>("problems");
    QTest::newRow("both") << QByteArray(
                                 "wireguard_config=provider.conf\nwireguard_ping=10.66.0.1\n")
                          << "provider.conf"
                          << "10.66.0.1" << 0;
    QTest::newRow("none") << QByteArray() << ""
                          << "" << 0;
    QTest::newRow("ping not an address") << QByteArray("wireguard_ping=gateway\n") << ""
                                         << "" << 1;
    // A valid address, but refused: the pings are built as IPv4 packets.
    QTest::newRow("ping IPv6") << QByteArray("wireguard_ping=fd00::1\n") << ""
                               << "" << 1;
}

void TestWireGuardProbe::settingsKeys()
{
    QFETCH(QByteArray, section);
    QFETCH(QString, config);
    QFETCH(QString, ping);
    QFETCH(int, problems);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("vpncheckup.INI"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[GENERAL]\nvservername=localhost\n[DEEPCHECK]\n" + section);
    // Settings::read() opens the file by its path, so what is still in f's buffer has to be
    // written out before.
    f.close();
    QStringList found;
    const Settings s = Settings::read(ini, &found);
    QCOMPARE(s.wireguardConfig, config);
    QCOMPARE(s.wireguardPing, ping);
    QCOMPARE(found.size(), problems);
}

void TestWireGuardProbe::notConfigured()
{
    Context context;
    QVERIFY(wireGuardProfiles(context).isEmpty());
    // An OpenVPN profile on the command line is not a WireGuard one.
    QTemporaryDir dir;
    context.settings.profiles = {writeProfile(dir, "client\nremote vpn.example.test 1194\n")};
    QVERIFY(wireGuardProfiles(context).isEmpty());
    // wireguard_config is one by name, found beside the program.
    context.settings.wireguardConfig = QStringLiteral("provider.conf");
    // A bare file name is looked for in programDir. The file still holds the OpenVPN text written
    // above, and it is returned all the same: a profile named by wireguard_config is not sorted by
    // its content as those in profiles are.
    context.programDir = dir.path();
    QCOMPARE(wireGuardProfiles(context),
             QStringList{dir.filePath(QStringLiteral("provider.conf"))});
}

void TestWireGuardProbe::brokenProfile()
{
    QTemporaryDir dir;
    Context context;
    // The full path is given, yet the detail below has just the file name. The added x makes the
    // key 45 characters.
    context.settings.wireguardConfig =
        writeProfile(dir, "[Interface]\nPrivateKey = " + QByteArray(kClientKey) + "x\n");
    WireGuardProbe probe(context);
    QSignalSpy done(&probe, &Probe::finished);
    probe.start();
    // No server is involved, so a second is plenty; finished() still has to come through the event
    // loop after start() has returned.
    QVERIFY(done.wait(1000));
    QCOMPARE(probe.rows().size(), 1);
    QCOMPARE(probe.rows()[0].id, QStringLiteral("wireguard_profile"));
    QCOMPARE(probe.rows()[0].detail,
             QStringLiteral("The WireGuard profile provider.conf cannot be used: line 2: "
                            "PrivateKey is not a key (44 characters of base64)."));
    QVERIFY(probe.findings()[QStringLiteral("wireguard")].isNull());
    QVERIFY(probe.findings().contains(QStringLiteral("wireguard")));
}

// address tells whether anything could be sent; handshake uses a number because a third state, not
// finished, is needed. The last two columns are the keys of what was seen and of the conclusion
// drawn from it, which are not the same thing.
void TestWireGuardProbe::ways_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("handshake"); // -1 not finished, 0 no, 1 yes
    QTest::addColumn<bool>("cookie");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("received");
    QTest::addColumn<QString>("evidence");
    QTest::addColumn<QString>("verdict");
    const QString a = QStringLiteral("192.0.2.9");
    QTest::newRow("data through the tunnel") << a << 1 << false << 20 << 19 << "data"
                                             << "works";
    // The handshake alone is no way in when the tunnel then carries nothing.
    // Nor is it proof of the network: the server's ping target may be silent.
    QTest::newRow("handshake, data dropped") << a << 1 << false << 20 << 0 << "handshake"
                                             << "not_confirmed";
    // Nothing was sent here, so nothing was lost, and the handshake alone is enough. With 20 sent
    // and none back, as in the row above, it is not.
    QTest::newRow("handshake, no ping target") << a << 1 << false << 0 << 0 << "handshake"
                                               << "works";
    // Silence also answers a key the server does not know: never "blocked".
    QTest::newRow("silence") << a << 0 << false << 0 << 0 << "none"
                             << "not_confirmed";
    QTest::newRow("under load") << a << 1 << true << 0 << 0 << "answered"
                                << "refused_by_server";
    QTest::newRow("not found: nothing sent") << QString() << -1 << false << 0 << 0 << "not_measured"
                                             << "not_measured";
    QTest::newRow("cut short") << a << -1 << false << 0 << 0 << "not_measured"
                               << "not_measured";
}

void TestWireGuardProbe::ways()
{
    QFETCH(QString, address);
    QFETCH(int, handshake);
    QFETCH(bool, cookie);
    QFETCH(int, sent);
    QFETCH(int, received);
    QFETCH(QString, evidence);
    QFETCH(QString, verdict);
    WireGuardVerdict v;
    WireGuardEndpointVerdict e;
    e.endpoint = QStringLiteral("vpn.example.net:51820");
    e.address = address;
    e.port = 51820;
    // -1 leaves handshake unset, 0 gives false, and 1 gives true unless there was a cookie: a
    // server that sends one has answered without completing the handshake.
    if (handshake >= 0)
        e.handshake = handshake == 1 && !cookie;
    e.cookieReply = cookie;
    e.handshakeCause = handshake == 0 ? ProbeCause::Timeout : QString();
    e.dataSent = sent;
    e.dataReceived = received;
    v.endpoints << e;
    const QList<Way> ways = waysOf(v);
    QCOMPARE(ways.size(), 1);
    QCOMPARE(evidenceKey(ways[0].evidence), evidence);
    QCOMPARE(outcomeKey(ways[0]), verdict);
    QCOMPARE(ways[0].works(), verdict == QLatin1String("works"));
    QCOMPARE(ways[0].port, quint16(51820));
}

// An initiation's stamp is never ahead of the true time nor of this PC's
// clock: a stamp from the future locks the key out until the clock passes it.
void TestWireGuardProbe::initiationTime_data()
{
    QTest::addColumn<bool>("measured");
    QTest::addColumn<double>("offsetMs"); // positive: this PC's clock is behind
    QTest::addColumn<qint64>("stampMs");
    const qint64 pc = 1765000000000;
    QTest::newRow("not measured: this PC's clock") << false << 0.0 << pc;
    QTest::newRow("right") << true << 0.0 << pc;
    QTest::newRow("two hours fast: the true time") << true << -7200000.0 << pc - 7200000;
    // The true time is pc - 0.4, so the stamp is rounded down to pc - 1; rounding to the nearest
    // would give pc, 0.4 ms in the future.
    QTest::newRow("a fraction fast: never after it") << true << -0.4 << pc - 1;
    // The customer's own client stamps with this PC's clock: the check's
    // stamp stays behind it, or it would lock that client out.
    QTest::newRow("two hours slow: this PC's clock") << true << 7200000.0 << pc;
}

// The rows fit the earlier of two times: this PC's clock, and the clock plus the offset rounded
// down. Two hours slow gives pc + 7200000, and the clock's pc is kept.
void TestWireGuardProbe::initiationTime()
{
    QFETCH(bool, measured);
    QFETCH(double, offsetMs);
    QFETCH(qint64, stampMs);
    const qint64 pc = 1765000000000;
    QCOMPARE(Deep::WireGuard::initiationTimeMs(pc, measured ? std::optional<double>(offsetMs)
                                                            : std::nullopt),
             stampMs);
}

// QSignalSpy::wait() and the sockets need an event loop; this main brings one through
// QCoreApplication, without a display.
QTEST_GUILESS_MAIN(TestWireGuardProbe)
#include "tst_probe.moc"
