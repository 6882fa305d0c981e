// What an OpenVPN client says after TLS, and its data channel: key method
// 2 both ways, the server's pushed options, the compression framing, the
// key derivations and the AEAD packets. The real servers are in
// tests/lab/lab_openvpn_data.sh; packets of real sessions are in
// tests/deep/data/openvpn_data_vectors.txt.

#include <QFile>
#include <QMap>
#include <QTest>
#include <QtEndian>

#include "deep/icmp.h"
#include "deep/openvpn/data.h"

using namespace Deep::OpenVpn;

namespace {

template <int N> void fill(Deep::Secret<N> &secret, unsigned char from)
{
    for (int i = 0; i < N; ++i)
        secret.bytes[size_t(i)] = static_cast<unsigned char>(from + i);
}

Key2 testKeys()
{
    Key2 keys;
    fill(keys, 1);
    return keys;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

class TestOpenVpnData : public QObject
{
    Q_OBJECT

private slots:
    void keyMethod2BothWays();
    void serverKeyMethod2Framing();
    void controlMessages();
    void pushReply_data();
    void pushReply();
    void pushReplyInParts();
    void compression_data();
    void compression();
    void compressedPacketsAreNamed();
    void tls1PrfKnownAnswer();
    void prfKeysDependOnEveryInput();
    void dataChannelBothWays_data();
    void dataChannelBothWays();
    void dataChannelWireLayout();
    void dataChannelRefuses();
    void capturedSessions();
    void occAndKeepalive();
};

void TestOpenVpnData::keyMethod2BothWays()
{
    ClientKeySource source;
    source.randomize();
    ClientHello hello;
    hello.tcp = true;
    hello.ciphers = dataCipherNames();
    hello.version = QStringLiteral("1.2.3");
    const QByteArray message =
        keyMethod2(source, hello, QByteArrayLiteral("alice"), QByteArrayLiteral("s3cret"));
    // 0, method 2, 48 + 32 + 32 bytes of key material, then the strings.
    QCOMPARE(message.left(5), hex("0000000002"));

    ClientKeySource read;
    QString options, info, reason;
    QByteArray user, password;
    QVERIFY2(parseClientKeyMethod2(message, &read, &options, &user, &password, &info, &reason),
             qPrintable(reason));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(read.preMaster.data()), kPreMasterSize),
             QByteArray(reinterpret_cast<const char *>(source.preMaster.data()), kPreMasterSize));
    QCOMPARE(user, QByteArrayLiteral("alice"));
    QCOMPARE(password, QByteArrayLiteral("s3cret"));
    QVERIFY(options.contains(QLatin1String("proto TCPv4_CLIENT")));
    QVERIFY(options.endsWith(QLatin1String("key-method 2,tls-client")));
    QVERIFY(info.contains(QLatin1String("IV_PROTO=10\n")));
    QVERIFY(info.contains(QLatin1String("IV_CIPHERS=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\n")));
    QVERIFY(info.contains(QLatin1String("IV_GUI_VER=vpncheckup_1.2.3\n")));

    // No login: two empty strings, as a client without auth-user-pass sends.
    const QByteArray plain = keyMethod2(source, hello, {}, {});
    QVERIFY(parseClientKeyMethod2(plain, &read, &options, &user, &password, &info, &reason));
    QVERIFY(user.isEmpty() && password.isEmpty());
    QVERIFY(!plain.contains("s3cret"));
    // A login with an empty password keeps the password's NUL.
    const QByteArray emptyPassword = keyMethod2(source, hello, QByteArrayLiteral("bob"), {});
    QVERIFY(emptyPassword.contains(QByteArray("\x00\x04"
                                              "bob\x00\x00\x01\x00",
                                              9)));
}

void TestOpenVpnData::serverKeyMethod2Framing()
{
    ServerKeySource sent;
    fill(sent.random1, 0x10);
    fill(sent.random2, 0x40);
    const QByteArray km2 = serverKeyMethod2(sent, QByteArrayLiteral("V4,tls-server"));
    // The server's peer info string follows; a control message may follow
    // in the same read.
    QByteArray buffer = km2;
    buffer += QByteArray("\x00\x06IV_X\n\x00", 8);
    buffer += QByteArrayLiteral("PUSH_REPLY,ping 10");
    buffer += '\0';

    // Cut anywhere before its end: more is needed, nothing is taken.
    for (qsizetype n : {qsizetype(0), qsizetype(4), qsizetype(40), km2.size() - 1}) {
        QByteArray part = km2.left(n);
        ServerKeySource got;
        QCOMPARE(takeServerKeyMethod2(&part, &got, nullptr, nullptr), Take::NeedMore);
        QCOMPARE(part.size(), n);
    }
    ServerKeySource got;
    QString options;
    QCOMPARE(takeServerKeyMethod2(&buffer, &got, &options, nullptr), Take::Done);
    QCOMPARE(options, QStringLiteral("V4,tls-server"));
    QCOMPARE(got.random2.bytes, sent.random2.bytes);
    QCOMPARE(takeControlMessages(&buffer), QList<QByteArray>{"PUSH_REPLY,ping 10"});

    QByteArray notKm2 = QByteArrayLiteral("AUTH_FAILED") + '\0';
    QString reason;
    QCOMPARE(takeServerKeyMethod2(&notKm2, &got, nullptr, &reason), Take::Bad);
    QVERIFY(!reason.isEmpty());
}

void TestOpenVpnData::controlMessages()
{
    QByteArray stream = QByteArray("AUTH_FAILED,bad password\0PUSH_REP", 33);
    QCOMPARE(takeControlMessages(&stream), QList<QByteArray>{"AUTH_FAILED,bad password"});
    QCOMPARE(stream, QByteArrayLiteral("PUSH_REP"));

    const struct
    {
        const char *message;
        ControlKind kind;
        const char *reason;
    } cases[] = {
        {"PUSH_REPLY,ping 10", ControlKind::PushReply, ""},
        {"AUTH_FAILED", ControlKind::AuthFailed, ""},
        {"AUTH_FAILED,SESSION: expired", ControlKind::AuthFailed, "SESSION: expired"},
        {"AUTH_FAILED,bad\x01text", ControlKind::AuthFailed, "bad?text"},
        {"AUTH_PENDING,timeout 30", ControlKind::AuthPending, ""},
        {"RESTART,server shutting down", ControlKind::Restart, ""},
        {"HALT", ControlKind::Halt, ""},
        {"INFO,hello", ControlKind::Info, ""},
        {"RELAY", ControlKind::Other, ""},
    };
    for (const auto &c : cases) {
        QCOMPARE(controlKind(c.message), c.kind);
        QCOMPARE(authFailedReason(c.message), QString::fromLatin1(c.reason));
    }
    QCOMPARE(authFailedReason("AUTH_FAILED," + QByteArray(500, 'x')).size(), 200);
}

void TestOpenVpnData::pushReply_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("local");
    QTest::addColumn<int>("peerId");
    QTest::addColumn<QString>("cipher");
    QTest::addColumn<bool>("ekm");
    QTest::addColumn<int>("compression");

    QTest::newRow("2.6 subnet") << QByteArray("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,"
                                              "ping 10,ping-restart 120,ifconfig 10.8.0.2 "
                                              "255.255.255.0,peer-id 3,cipher AES-256-GCM,"
                                              "key-derivation tls-ekm")
                                << "10.8.0.1"
                                << "10.8.0.2" << 3 << "AES-256-GCM" << true
                                << int(Compression::None);
    QTest::newRow("2.6 protocol flags")
        << QByteArray("PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,"
                      "peer-id 0,cipher AES-128-GCM,protocol-flags cc-exit tls-ekm dyn-tls-crypt")
        << "10.8.0.1"
        << "10.8.0.2" << 0 << "AES-128-GCM" << true << int(Compression::None);
    QTest::newRow("net30") << QByteArray("PUSH_REPLY,route 10.8.0.1,topology net30,ifconfig "
                                         "10.8.0.6 10.8.0.5,cipher CHACHA20-POLY1305")
                           << "10.8.0.5"
                           << "10.8.0.6" << -1 << "CHACHA20-POLY1305" << false
                           << int(Compression::None);
    QTest::newRow("subnet without gateway")
        << QByteArray("PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0") << ""
        << "10.8.0.2" << -1 << "" << false << int(Compression::None);
    QTest::newRow("comp-lzo no") << QByteArray("PUSH_REPLY,comp-lzo no,route-gateway 10.8.0.1")
                                 << "10.8.0.1"
                                 << "" << -1 << "" << false << int(Compression::Lzo);
    QTest::newRow("compress") << QByteArray("PUSH_REPLY,compress,route-gateway 10.8.0.1")
                              << "10.8.0.1"
                              << "" << -1 << "" << false << int(Compression::Stub);
    QTest::newRow("compress lz4-v2")
        << QByteArray("PUSH_REPLY,compress lz4-v2,route-gateway 10.8.0.1") << "10.8.0.1"
        << "" << -1 << "" << false << int(Compression::V2);
    QTest::newRow("compress lzo") << QByteArray("PUSH_REPLY,compress lzo") << ""
                                  << "" << -1 << "" << false << int(Compression::Lzo);
}

void TestOpenVpnData::pushReply()
{
    QFETCH(QByteArray, message);
    PushReply reply;
    QString reason;
    QVERIFY2(parsePushReply(message, &reply, &reason), qPrintable(reason));
    QTEST(reply.gateway(), "gateway");
    QTEST(reply.ifconfigLocal, "local");
    QTEST(reply.peerId, "peerId");
    QTEST(reply.cipher, "cipher");
    QTEST(reply.tlsEkm, "ekm");
    QTEST(int(reply.compression), "compression");
    QVERIFY(reply.complete);
}

void TestOpenVpnData::pushReplyInParts()
{
    PushReply reply;
    QVERIFY(
        parsePushReply("PUSH_REPLY,route-gateway 10.8.0.1,push-continuation 2", &reply, nullptr));
    QVERIFY(!reply.complete);
    QVERIFY(parsePushReply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 1,"
                           "push-continuation 1",
                           &reply, nullptr));
    QVERIFY(reply.complete);
    QCOMPARE(reply.gateway(), QStringLiteral("10.8.0.1"));
    QCOMPARE(reply.peerId, 1);

    QString reason;
    QVERIFY(!parsePushReply("PUSH_REPLY,peer-id 16777216", &reply, &reason));
    QVERIFY(!parsePushReply("AUTH_FAILED", &reply, &reason));
}

void TestOpenVpnData::compression_data()
{
    QTest::addColumn<int>("compression");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("framed");
    QTest::newRow("none") << int(Compression::None) << hex("450001") << hex("450001");
    QTest::newRow("lzo") << int(Compression::Lzo) << hex("450001") << hex("fa450001");
    // The stub swaps the packet's first byte to its end.
    QTest::newRow("stub") << int(Compression::Stub) << hex("450001") << hex("fb000145");
    QTest::newRow("v2") << int(Compression::V2) << hex("450001") << hex("450001");
    QTest::newRow("v2 escaped") << int(Compression::V2) << hex("5001") << hex("50005001");
}

void TestOpenVpnData::compression()
{
    QFETCH(int, compression);
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, framed);
    const auto c = Compression(compression);
    QCOMPARE(frameCompression(c, packet), framed);
    QByteArray back;
    QString reason;
    QVERIFY2(unframeCompression(c, framed, &back, &reason), qPrintable(reason));
    QCOMPARE(back, packet);
}

void TestOpenVpnData::compressedPacketsAreNamed()
{
    QByteArray packet;
    QString reason;
    QVERIFY(!unframeCompression(Compression::Lzo, hex("66aabb"), &packet, &reason));
    QVERIFY(reason.contains(QLatin1String("0x66")));
    QVERIFY(!unframeCompression(Compression::Stub, hex("69aabb"), &packet, &reason));
    QVERIFY(!unframeCompression(Compression::V2, hex("5001aabb"), &packet, &reason));
    QVERIFY(!unframeCompression(Compression::Lzo, {}, &packet, &reason));
}

void TestOpenVpnData::tls1PrfKnownAnswer()
{
    // OpenVPN's own test of the PRF it derives keys with.
    const QByteArray secret = "Lorem ipsum dolor sit amet, consectetur adipisici elit, sed "
                              "eiusmod tempor incidunt ut labore et dolore magna aliqua.";
    const QByteArray seed = "Quis aute iure reprehenderit in voluptate velit esse cillum dolore";
    unsigned char out[32];
    QVERIFY(tls1Prf(reinterpret_cast<const unsigned char *>(secret.constData()), int(secret.size()),
                    seed, out, sizeof out));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), sizeof out),
             hex("d98c8518c85e946927916acfc2d592fbb1567e4b4b1459e6a904ac2ddab72d67"));
}

void TestOpenVpnData::prfKeysDependOnEveryInput()
{
    ClientKeySource client;
    fill(client.preMaster, 1);
    fill(client.random1, 2);
    fill(client.random2, 3);
    ServerKeySource server;
    fill(server.random1, 4);
    fill(server.random2, 5);
    const QByteArray ours("CLIENTID"), theirs("SERVERID");
    Key2 base;
    QVERIFY(prfKeys(client, server, ours, theirs, &base));
    // The sessions' order matters: the client's comes first.
    Key2 swapped;
    QVERIFY(prfKeys(client, server, theirs, ours, &swapped));
    QVERIFY(swapped.bytes != base.bytes);
    ServerKeySource other = server;
    other.random2.bytes[0] ^= 1;
    Key2 changed;
    QVERIFY(prfKeys(client, other, ours, theirs, &changed));
    QVERIFY(changed.bytes != base.bytes);
}

void TestOpenVpnData::dataChannelBothWays_data()
{
    QTest::addColumn<int>("cipher");
    QTest::addColumn<int>("peerId");
    QTest::newRow("AES-256-GCM V2") << int(DataCipher::Aes256Gcm) << 7;
    QTest::newRow("AES-128-GCM V2") << int(DataCipher::Aes128Gcm) << 0;
    QTest::newRow("CHACHA20-POLY1305 V2") << int(DataCipher::ChaCha20Poly1305) << 0xabcdef;
    QTest::newRow("AES-256-GCM V1") << int(DataCipher::Aes256Gcm) << -1;
}

void TestOpenVpnData::dataChannelBothWays()
{
    QFETCH(int, cipher);
    QFETCH(int, peerId);
    const Key2 keys = testKeys();
    DataChannel client, server;
    QString reason;
    QVERIFY(client.setUp(DataCipher(cipher), keys, true, 0, peerId, &reason));
    QVERIFY(server.setUp(DataCipher(cipher), keys, false, 0, peerId, &reason));
    Deep::Ip::Ping ping{0x0a080002, 0x0a080001, 0x1234, 0, false, "data"};
    for (quint16 n = 0; n < 3; ++n) {
        ping.sequence = n;
        const QByteArray wire = client.seal(Deep::Ip::buildPing(ping));
        QByteArray plain;
        quint32 packetId = 0;
        QVERIFY2(server.open(wire, &plain, &packetId, &reason), qPrintable(reason));
        QCOMPARE(packetId, quint32(n + 1));
        Deep::Ip::Ping back;
        QVERIFY(Deep::Ip::parsePing(plain, &back, &reason));
        QCOMPARE(back.sequence, n);
        // Each side reads only the other's direction.
        QVERIFY(!client.open(wire, &plain, nullptr, &reason));
    }
    const QByteArray answer = server.seal("pong");
    QByteArray plain;
    QVERIFY(client.open(answer, &plain, nullptr, &reason));
    QCOMPARE(plain, QByteArrayLiteral("pong"));
}

void TestOpenVpnData::dataChannelWireLayout()
{
    DataChannel client;
    QVERIFY(client.setUp(DataCipher::Aes256Gcm, testKeys(), true, 2, 0x010203, nullptr));
    const QByteArray wire = client.seal("abc");
    // P_DATA_V2 key id 2, peer id, packet id 1, 16-byte tag, 3 bytes.
    QCOMPARE(wire.left(8), hex("4a01020300000001"));
    QCOMPARE(wire.size(), 8 + 16 + 3);
    QCOMPARE(quint8(client.seal("abc").at(7)), quint8(2));

    DataChannel v1;
    QVERIFY(v1.setUp(DataCipher::Aes256Gcm, testKeys(), true, 0, -1, nullptr));
    QCOMPARE(v1.seal("abc").left(5), hex("3000000001"));
    QVERIFY(isDataPacket(wire) && !isDataPacket(hex("38")) && !isDataPacket({}));
}

void TestOpenVpnData::dataChannelRefuses()
{
    DataChannel client, server;
    QVERIFY(client.setUp(DataCipher::ChaCha20Poly1305, testKeys(), true, 0, 1, nullptr));
    QVERIFY(server.setUp(DataCipher::ChaCha20Poly1305, testKeys(), false, 0, 1, nullptr));
    const QByteArray wire = client.seal("payload");
    QByteArray plain;
    QString reason;
    const struct
    {
        const char *name;
        QByteArray wire;
    } cases[] = {
        {"tag", QByteArray(wire).replace(10, 1, "\x00")},
        {"ciphertext", wire.left(wire.size() - 1) + char(wire.back() ^ 1)},
        {"packet id (in the AD)", QByteArray(wire).replace(7, 1, "\x09")},
        {"peer id (in the AD)", QByteArray(wire).replace(3, 1, "\x02")},
        {"key id", QByteArray(wire).replace(0, 1, "\x49")},
        {"opcode", QByteArray(wire).replace(0, 1, "\x30")},
        {"short", wire.left(20)},
        {"control packet", hex("38") + wire.mid(1)},
    };
    for (const auto &c : cases)
        QVERIFY2(!server.open(c.wire, &plain, nullptr, &reason), c.name);
    QVERIFY(server.open(wire, &plain, nullptr, &reason));
    DataChannel wrongKey;
    Key2 other = testKeys();
    other.bytes[0] ^= 1;
    QVERIFY(wrongKey.setUp(DataCipher::ChaCha20Poly1305, other, false, 0, 1, nullptr));
    QVERIFY(!wrongKey.open(wire, &plain, nullptr, &reason));
}

void TestOpenVpnData::capturedSessions()
{
    QFile file(QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/openvpn_data_vectors.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QList<QMap<QByteArray, QByteArray>> vectors(1);
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith('#'))
            continue;
        if (line.trimmed().isEmpty()) {
            if (!vectors.last().isEmpty())
                vectors.append(QMap<QByteArray, QByteArray>());
            continue;
        }
        const qsizetype colon = line.indexOf(": ");
        vectors.last().insert(line.left(colon), line.mid(colon + 2).trimmed());
    }
    if (vectors.last().isEmpty())
        vectors.removeLast();
    QCOMPARE(vectors.size(), 6);
    for (const auto &v : std::as_const(vectors)) {
        const QByteArray name = v.value("vector");
        PushReply push;
        QVERIFY2(parsePushReply(v.value("push_reply"), &push, nullptr), name.constData());
        QCOMPARE(push.cipher.toLatin1(), v.value("cipher"));
        QCOMPARE(push.tlsEkm, v.value("key_derivation") == "tls-ekm");
        const QByteArray framing = v.value("framing");
        QCOMPARE(push.compression, framing == "fb"   ? Compression::Stub
                                   : framing == "fa" ? Compression::Lzo
                                                     : Compression::None);
        Key2 keys;
        const QByteArray block = QByteArray::fromHex(v.value("key_block"));
        QCOMPARE(block.size(), kKey2Size);
        std::copy(block.begin(), block.end(), keys.bytes.begin());
        if (!push.tlsEkm) {
            // OpenVPN's own derivation, from both sides' key material.
            ClientKeySource client;
            ServerKeySource server;
            auto put = [&](auto &secret, const char *key) {
                const QByteArray bytes = QByteArray::fromHex(v.value(key));
                QCOMPARE(size_t(bytes.size()), secret.bytes.size());
                std::copy(bytes.begin(), bytes.end(), secret.bytes.begin());
            };
            put(client.preMaster, "client_pre_master");
            put(client.random1, "client_random1");
            put(client.random2, "client_random2");
            put(server.random1, "server_random1");
            put(server.random2, "server_random2");
            Key2 derived;
            QVERIFY(prfKeys(client, server, QByteArray::fromHex(v.value("client_session_id")),
                            QByteArray::fromHex(v.value("server_session_id")), &derived));
            QVERIFY2(derived.bytes == keys.bytes, name.constData());
        }
        DataCipher cipher;
        QVERIFY(dataCipherByName(push.cipher, &cipher));
        DataChannel client, server;
        QVERIFY(client.setUp(cipher, keys, true, 0, push.peerId, nullptr));
        QVERIFY(server.setUp(cipher, keys, false, 0, push.peerId, nullptr));
        int packets = 0, pings = 0;
        for (const char *direction : {"c2s", "s2c"}) {
            for (int n = 1;
                 v.contains(QByteArray(direction) + '_' + QByteArray::number(n) + "_wire");
                 ++n, ++packets) {
                const QByteArray prefix = QByteArray(direction) + '_' + QByteArray::number(n);
                const QByteArray wire = QByteArray::fromHex(v.value(prefix + "_wire"));
                const QByteArray plain = QByteArray::fromHex(v.value(prefix + "_plain"));
                const bool fromClient = direction[0] == 'c';
                QByteArray opened;
                QString reason;
                QVERIFY2((fromClient ? server : client).open(wire, &opened, nullptr, &reason),
                         (name + ' ' + prefix + ": " + reason.toLatin1()).constData());
                QCOMPARE(opened, plain);
                // Sealed again with the same packet id, byte for byte.
                DataChannel &sender = fromClient ? client : server;
                const int idAt = push.peerId >= 0 ? 4 : 1;
                sender.setNextPacketId(qFromBigEndian<quint32>(wire.constData() + idAt));
                QCOMPARE(sender.seal(plain), wire);
                QByteArray packet;
                QVERIFY(unframeCompression(push.compression, plain, &packet, &reason));
                Deep::Ip::Ping ping;
                if (Deep::Ip::parsePing(packet, &ping, nullptr))
                    ++pings;
                else
                    QVERIFY2(isKeepalivePing(packet), prefix.constData());
            }
        }
        // The PRF session carried OpenVPN's keepalives only.
        QVERIFY2(packets >= 4 && (pings >= 4 || !push.tlsEkm), name.constData());
    }
}

void TestOpenVpnData::occAndKeepalive()
{
    QVERIFY(isOccMessage(occExit()));
    QCOMPARE(occExit().back(), char(6));
    QVERIFY(isKeepalivePing(keepalivePing()));
    QVERIFY(!isOccMessage(keepalivePing()));
    QVERIFY(!isKeepalivePing(occExit()));
}

QTEST_GUILESS_MAIN(TestOpenVpnData)
#include "tst_data.moc"
