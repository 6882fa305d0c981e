// The OpenVPN control-packet codec against fixed bytes: packets a real
// OpenVPN 2.6 server accepted and answered in the lab, the server answers
// captured there, and malformed packets and key files.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "deep/openvpn.h"

using namespace Deep::OpenVpn;

// Drives the codec one layer at a time: encode and parse for plain packets, wrap and unwrap for
// the tls-auth and tls-crypt seals, frame and deframe for TCP, and the reading of static key
// files. Outgoing bytes run from clientHardReset through wrap and are compared with fixed vectors;
// server replies run back through unwrap and parse to answersReset, with deframe first for TCP.
// The sealed tests load their key from the lab key file and stop the program without it. No test
// leaves state for another. The metatype declarations let QTest columns hold these enums, and must
// stay outside any namespace.
Q_DECLARE_METATYPE(Deep::OpenVpn::Wrap)
Q_DECLARE_METATYPE(Deep::OpenVpn::Digest)
Q_DECLARE_METATYPE(Deep::OpenVpn::Direction)

namespace {

// The client session id in the packets below. A server reply counts as ours only if it carries
// these eight bytes back as its remote session id.
const QByteArray kSid = QByteArray::fromHex("0102030405060708");
// Packet id 1 and this time are in every sealed vector below.
constexpr quint32 kTime = 0x6b21ff59;

QString dataFile(const char *name)
{
    // The macro must expand to a string literal, since it is joined to the path by literal
    // concatenation. The data is therefore found in the source tree, whatever the working
    // directory.
    return QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/") + QLatin1String(name);
}

// Returns a value, so QVERIFY, which leaves with a bare return, cannot be used here. qFatal ends
// the whole run instead, and no test goes on with an unread key.
StaticKey labKey()
{
    StaticKey key;
    QString reason;
    if (!readStaticKeyFile(dataFile("openvpn_lab.key"), &key, &reason))
        qFatal("lab key: %s", qPrintable(reason));
    return key;
}

// The text of a key file around 512 hex digits.
QByteArray keyText(const QByteArray &hex)
{
    // The digits go in as one line between the markers, with no check of length or content, so
    // that callers can also build broken files from it.
    return "#\n# 2048 bit OpenVPN Static key\n#\n-----BEGIN OpenVPN Static key V1-----\n" + hex +
           "\n-----END OpenVPN Static key V1-----\n";
}

} // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data fills the table
// for the slot it is named after. Renaming one of such a pair without the other cuts the test off
// from its rows.
class TestOpenVpn : public QObject
{
    Q_OBJECT
private slots:
    void clientResetBytes();
    void capturedServerReset();
    void ackPacket();
    void malformed_data();
    void malformed();
    void tlsAuthVectors_data();
    void tlsAuthVectors();
    void tlsAuthCapturedReply_data();
    void tlsAuthCapturedReply();
    void tlsCryptVectorAndCapturedReply();
    void sealRoundTrip_data();
    void sealRoundTrip();
    void sealRejects_data();
    void sealRejects();
    void tcpFraming();
    void keyFile_data();
    void keyFile();
    void keyFileErrorsNameNoSecret();
};

void TestOpenVpn::clientResetBytes()
{
    // The 14 bytes are 0x38 (opcode 7 in the high five bits, key id 0 in the low three), eight of
    // session id, an ack count of 0 and a four-byte message id of 0.
    const QByteArray reset = clientHardReset(kSid);
    QCOMPARE(reset.toHex(), QByteArray("3801020304050607080000000000"));
    Packet p;
    QString reason;
    QVERIFY2(parse(reset, &p, &reason), qPrintable(reason));
    QCOMPARE(p.opcode, quint8(HardResetClientV2));
    QCOMPARE(p.keyId, quint8(0));
    QVERIFY(p.acks.isEmpty());
    QVERIFY(p.hasMessageId);
    QCOMPARE(p.messageId, 0u);
}

void TestOpenVpn::capturedServerReset()
{
    // OpenVPN 2.6 (mode server, UDP) answering the reset above.
    const QByteArray wire =
        QByteArray::fromHex("40504e8ff12a379fd10100000000010203040506070800000000");
    Packet p;
    QString reason;
    QVERIFY2(parse(wire, &p, &reason), qPrintable(reason));
    QCOMPARE(p.opcode, quint8(HardResetServerV2));
    QCOMPARE(p.sessionId.toHex(), QByteArray("504e8ff12a379fd1"));
    // A list holding the single id 0, not an empty list: the server acknowledges message 0, the
    // client's reset.
    QCOMPARE(p.acks, QList<quint32>{0});
    QCOMPARE(p.remoteSessionId, kSid);
    QCOMPARE(p.messageId, 0u);
    QVERIFY(p.payload.isEmpty());
    QVERIFY(answersReset(p, kSid));
    // Not an answer to another session's reset.
    QVERIFY(!answersReset(p, QByteArray::fromHex("0102030405060709")));
    // Encoding the parsed packet must give back the same 26 bytes, which shows that parse lost
    // nothing and that both sides agree on the field order.
    QCOMPARE(encode(p), wire);
}

void TestOpenVpn::ackPacket()
{
    Packet ack;
    // An ACK has opcode 5, so its first byte is 5 << 3 = 0x28. It carries no message id of its
    // own: the 22 bytes end with the remote session id.
    ack.opcode = AckV1;
    ack.sessionId = QByteArray::fromHex("1111111111111111");
    ack.acks = {0};
    ack.remoteSessionId = kSid;
    const QByteArray wire = encode(ack);
    QCOMPARE(wire.toHex(), QByteArray("28111111111111111101000000000102030405060708"));
    Packet p;
    QString reason;
    QVERIFY2(parse(wire, &p, &reason), qPrintable(reason));
    QVERIFY(acknowledges(p, kSid));
    // The ACK names our session and message 0, yet it is no server reset, so acknowledges accepts
    // it and answersReset must not.
    QVERIFY(!answersReset(p, kSid));
}

void TestOpenVpn::malformed_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "too short";
    // Nine bytes hold the opcode and session id, but the ack count that must follow is absent.
    QTest::newRow("header only") << QByteArray("400102030405060708") << "too short";
    QTest::newRow("data channel opcode")
        << QByteArray("4801020304050607080000000000") << "opcode 9";
    QTest::newRow("opcode 0") << QByteArray("0001020304050607080000000000") << "opcode 0";
    // The count says two acks, which need eight bytes, and only six follow.
    QTest::newRow("acks past the end")
        << QByteArray("40010203040506070802000000000000") << "past the end";
    // With an ack present a full remote session id must follow; here three of its eight bytes are
    // there.
    QTest::newRow("remote session cut")
        << QByteArray("4001020304050607080100000000010203") << "past the end";
    // All nine ids and the fields after them are present, so the count itself has to be the reason
    // for refusal, not a lack of bytes.
    QTest::newRow("nine acks") << QByteArray("400102030405060708") + QByteArray("09") +
                                      QByteArray("00000000").repeated(9) +
                                      QByteArray("0102030405060708") + QByteArray("00000000")
                               << "more than a packet carries";
    // Both too many acks and too few bytes for them. The expected reason requires the count limit
    // to be checked before the length.
    QTest::newRow("ack count 255")
        << QByteArray("400102030405060708ff00000000") << "more than a packet carries";
    // With an ack count of 0 there is no remote session id, so the message id comes next, and one
    // of its four bytes is left.
    QTest::newRow("message id cut") << QByteArray("4001020304050607080000") << "message id";
    QTest::newRow("ack of nothing") << QByteArray("28010203040506070800") << "acknowledges nothing";
    QTest::newRow("ack with trailing bytes")
        << QByteArray("2801020304050607080100000000010203040506070800") << "bytes after";
    // Decodes to kMaxPacket + 1 bytes of 0x40. The ack count would read as 64, also too many, so
    // the expected reason requires the size check to come first.
    QTest::newRow("longer than a control packet")
        << QByteArray("40").repeated(kMaxPacket + 1) << "more than a control packet";
}

void TestOpenVpn::malformed()
{
    QFETCH(QByteArray, hex);
    QFETCH(QString, reason);
    Packet p;
    QString why;
    QVERIFY(!parse(QByteArray::fromHex(hex), &p, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

void TestOpenVpn::tlsAuthVectors_data()
{
    QTest::addColumn<Digest>("digest");
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<QByteArray>("hex");
    // Accepted and answered by OpenVPN 2.6 with "tls-auth key 0" and auth SHA256.
    QTest::newRow("SHA256, direction 1")
        << Digest::Sha256 << Direction::Inverse
        << QByteArray("380102030405060708f737c86e18e4a12fd6353b16228bb2fb26c68e49cd67b8815bbb08bc"
                      "08378c86000000016b21ff590000000000");
    QTest::newRow("SHA1, direction 1")
        << Digest::Sha1 << Direction::Inverse
        << QByteArray("38010203040506070867c4d67c75416d9d27553aa3365c47c0fabe6d10000000016b21ff59"
                      "0000000000");
    // Without a direction both sides sign with the first HMAC key, as with 0.
    QTest::newRow("SHA1, no direction")
        << Digest::Sha1 << Direction::None
        << QByteArray("3801020304050607084cb79baf0bfa6853f53590c697d295b0a7ede258000000016b21ff59"
                      "0000000000");
    QTest::newRow("SHA1, direction 0")
        << Digest::Sha1 << Direction::Normal
        << QByteArray("3801020304050607084cb79baf0bfa6853f53590c697d295b0a7ede258000000016b21ff59"
                      "0000000000");
}

void TestOpenVpn::tlsAuthVectors()
{
    QFETCH(Digest, digest);
    QFETCH(Direction, direction);
    QFETCH(QByteArray, hex);
    const WrapKeys keys = clientKeys(Wrap::TlsAuth, labKey(), direction, digest);
    // The HMAC sits between the session id and the replay fields: 9 bytes of header, 32 (SHA256)
    // or 20 (SHA1) of HMAC, 4 of packet id, 4 of time, then the remaining 5 of the reset. That
    // makes 54 or 42 bytes.
    QCOMPARE(wrap(keys, clientHardReset(kSid), Replay{1, kTime}).toHex(), hex);
}

void TestOpenVpn::tlsAuthCapturedReply_data()
{
    QTest::addColumn<Direction>("direction");
    QTest::addColumn<bool>("valid");
    QTest::newRow("direction 1: the server's own HMAC") << Direction::Inverse << true;
    QTest::newRow("direction 0: the wrong half") << Direction::Normal << false;
    QTest::newRow("no direction: the first half, as this server signs") << Direction::None << true;
}

void TestOpenVpn::tlsAuthCapturedReply()
{
    QFETCH(Direction, direction);
    QFETCH(bool, valid);
    // The server (key direction 0, SHA256) answering the SHA256 vector above.
    // With no direction a client reads with the first half, the one this
    // server signs with: so that case checks out too.
    const QByteArray wire = QByteArray::fromHex(
        "4039ff84b307bb4843a2c120725da99428ee2f3156990e02c951a2c24bd02aa94e76c84308ce249028000000"
        "016b21ff590100000000010203040506070800000000");
    const WrapKeys keys = clientKeys(Wrap::TlsAuth, labKey(), direction, Digest::Sha256);
    QByteArray plain;
    QString reason;
    Replay replay;
    // A client with direction 1 signs with one half of the key and reads with the other, the half
    // this server signs with. Direction 0 swaps them, so the same reply fails.
    QCOMPARE(unwrap(keys, wire, &plain, &reason, &replay), valid);
    if (!valid) {
        QVERIFY2(reason.contains(QLatin1String("HMAC")), qPrintable(reason));
        return;
    }
    QCOMPARE(replay.packetId, 1u);
    QCOMPARE(replay.time, kTime);
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, kSid));
    // The same reply under a SHA1 reading does not check out.
    const WrapKeys sha1 = clientKeys(Wrap::TlsAuth, labKey(), direction, Digest::Sha1);
    // The digest also fixes where the HMAC ends: SHA1 takes 20 bytes where this packet has 32, so
    // the fields after it are misread too.
    QVERIFY(!unwrap(sha1, wire, &plain, &reason));
}

void TestOpenVpn::tlsCryptVectorAndCapturedReply()
{
    // tls-crypt is given no direction here. The digest is SHA1, yet the tag in these packets is 32
    // bytes long: 9 of header, 8 of replay fields, 32 of tag and 5 of ciphertext make the 54 of
    // the first vector.
    const WrapKeys keys = clientKeys(Wrap::TlsCrypt, labKey(), Direction::None, Digest::Sha1);
    // Accepted and answered by OpenVPN 2.6 (tls-crypt, TCP).
    QCOMPARE(wrap(keys, clientHardReset(kSid), Replay{1, 0x6b21ff64}).toHex(),
             QByteArray("380102030405060708000000016b21ff646ef71f0725622336c9c19d14313a742120"
                        "83d175e4dfab00b67cb65da3307a11cd7e6f9921"));
    // Its answer, as it came over TCP.
    QByteArray stream = QByteArray::fromHex(
        "0042402e3a36d779769c6c000000016b21ff656c30454fda5f6b6881e0eb021d3fc710c9e96072392d7b0275"
        "53b51d945c17916fe340e40f240d28472059890590d45f12");
    QByteArray wire, plain;
    QString reason;
    // The prefix 0x0042 announces 66 bytes. deframe must take both prefix and packet off the
    // stream, which is then empty, and hand on the packet without the prefix.
    QCOMPARE(deframe(&stream, &wire, &reason), Deframe::Packet);
    QVERIFY(stream.isEmpty());
    QVERIFY2(unwrap(keys, wire, &plain, &reason), qPrintable(reason));
    // The first nine bytes, opcode and session id, travel in the clear and match the wire. The
    // other 17 come from the ciphertext: 66 - 9 - 8 - 32 = 17.
    QCOMPARE(plain.toHex(), QByteArray("402e3a36d779769c6c0100000000010203040506070800000000"));
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, kSid));
}

void TestOpenVpn::sealRoundTrip_data()
{
    QTest::addColumn<Wrap>("mode");
    QTest::addColumn<Digest>("digest");
    QTest::addColumn<Direction>("direction");
    QTest::newRow("none") << Wrap::None << Digest::Sha1 << Direction::None;
    QTest::newRow("tls-auth SHA1 1") << Wrap::TlsAuth << Digest::Sha1 << Direction::Inverse;
    QTest::newRow("tls-auth SHA256 none") << Wrap::TlsAuth << Digest::Sha256 << Direction::None;
    QTest::newRow("tls-crypt") << Wrap::TlsCrypt << Digest::Sha256 << Direction::None;
}

void TestOpenVpn::sealRoundTrip()
{
    QFETCH(Wrap, mode);
    QFETCH(Digest, digest);
    QFETCH(Direction, direction);
    const StaticKey key = labKey();
    const WrapKeys client = clientKeys(mode, key, direction, digest);
    // The server's direction is the client's other half (none stays none).
    const Direction serverDirection =
        direction == Direction::Inverse ? Direction::Normal : direction;
    // Client and server keys come from the same file and differ just in which half each side sends
    // with, so the directions must be opposite, or both None.
    const WrapKeys server = serverKeys(mode, key, serverDirection, digest);

    Packet reply;
    reply.opcode = HardResetServerV2;
    reply.sessionId = QByteArray::fromHex("a1a2a3a4a5a6a7a8");
    reply.acks = {0};
    reply.remoteSessionId = kSid;
    reply.hasMessageId = true;
    reply.payload = QByteArray::fromHex("000f0002");
    const QByteArray plain = encode(reply);
    const QByteArray wire = wrap(server, plain, Replay{7, 1234567});
    QByteArray opened;
    QString reason;
    Replay replay;
    QVERIFY2(unwrap(client, wire, &opened, &reason, &replay), qPrintable(reason));
    QCOMPARE(opened, plain);
    // Without a wrap there is no packet id or time to compare, so the replay values are checked
    // for the sealed modes alone.
    if (mode != Wrap::None) {
        QCOMPARE(replay.packetId, 7u);
        QCOMPARE(replay.time, 1234567u);
        // tls-crypt hides everything after the replay fields.
        if (mode == Wrap::TlsCrypt)
            QVERIFY(!wire.contains(kSid));
    }
    // And the other way: what the client sends, the server opens.
    const QByteArray hello = clientHardReset(kSid);
    QVERIFY2(unwrap(server, wrap(client, hello, Replay{1, kTime}), &opened, &reason),
             qPrintable(reason));
    QCOMPARE(opened, hello);
}

void TestOpenVpn::sealRejects_data()
{
    QTest::addColumn<Wrap>("mode");
    // The offsets fit the layouts of the reply built below. tls-auth with SHA1 has its HMAC at 9
    // to 28, packet id at 29 to 32, time at 33 to 36 and body from 37. tls-crypt has its packet id
    // at 9 to 12, time at 13 to 16, tag at 17 to 48 and ciphertext from 49. A change of layout or
    // digest moves them.
    QTest::addColumn<int>("flip"); // byte to change, -1: cut to 20 bytes
    QTest::addColumn<QString>("reason");
    // Flipping the lowest bit turns 0x40 into 0x41, which is still opcode 8 with another key id,
    // so the HMAC has to cover the first byte.
    QTest::newRow("tls-auth: op changed") << Wrap::TlsAuth << 0 << "HMAC";
    QTest::newRow("tls-auth: HMAC changed") << Wrap::TlsAuth << 12 << "HMAC";
    QTest::newRow("tls-auth: time changed") << Wrap::TlsAuth << 36 << "HMAC";
    QTest::newRow("tls-auth: body changed") << Wrap::TlsAuth << 41 << "HMAC";
    // Twenty bytes are fewer than the 37 that come before the body in tls-auth with SHA1, and
    // fewer than the 49 before the tls-crypt ciphertext.
    QTest::newRow("tls-auth: too short") << Wrap::TlsAuth << -1 << "too short";
    QTest::newRow("tls-crypt: pid changed") << Wrap::TlsCrypt << 10 << "tag";
    QTest::newRow("tls-crypt: tag changed") << Wrap::TlsCrypt << 20 << "tag";
    QTest::newRow("tls-crypt: ciphertext changed") << Wrap::TlsCrypt << 50 << "tag";
    QTest::newRow("tls-crypt: too short") << Wrap::TlsCrypt << -1 << "too short";
}

void TestOpenVpn::sealRejects()
{
    QFETCH(Wrap, mode);
    QFETCH(int, flip);
    QFETCH(QString, reason);
    const StaticKey key = labKey();
    const WrapKeys client = clientKeys(mode, key, Direction::Inverse, Digest::Sha1);
    const WrapKeys server = serverKeys(mode, key, Direction::Normal, Digest::Sha1);
    Packet reply;
    reply.opcode = HardResetServerV2;
    reply.sessionId = QByteArray(8, 'S');
    reply.acks = {0};
    reply.remoteSessionId = kSid;
    reply.hasMessageId = true;
    QByteArray wire = wrap(server, encode(reply), Replay{1, kTime});
    if (flip < 0)
        wire.truncate(20);
    else
        wire[flip] = char(wire.at(flip) ^ 0x01);
    QByteArray plain;
    QString why;
    QVERIFY(!unwrap(client, wire, &plain, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

void TestOpenVpn::tcpFraming()
{
    const QByteArray a = clientHardReset(kSid);
    QCOMPARE(frame(a).left(2).toHex(), QByteArray("000e"));
    // Two packets in one read, the second in pieces.
    QByteArray stream = frame(a) + frame(a + "xy").left(5);
    QByteArray packet;
    QString reason;
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::Packet);
    QCOMPARE(packet, a);
    // NeedMore must leave the partial packet in the stream, because the remaining 13 bytes are
    // appended to it next.
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::NeedMore);
    stream += frame(a + "xy").mid(5);
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::Packet);
    QCOMPARE(packet, a + "xy");
    QVERIFY(stream.isEmpty());
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::NeedMore);

    // Lengths of 0, 2049 and 65535. Three bytes follow each, too few for the larger two, so
    // deframe must refuse on the length alone rather than wait for more.
    for (const char *bad : {"0000", "0801", "ffff"}) {
        QByteArray s = QByteArray::fromHex(bad) + "abc";
        QCOMPARE(deframe(&s, &packet, &reason), Deframe::Bad);
    }
}

void TestOpenVpn::keyFile_data()
{
    // 16 digits times 32 is 512 digits, or 256 bytes, the full 2048 bits. The first byte is 0x01
    // and the last 0xef, which the test looks for.
    const QByteArray hex = QByteArray("0123456789abcdef").repeated(32);
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason"); // empty: the key is read
    QTest::newRow("as openvpn --genkey writes it") << keyText(hex) << QString();
    QTest::newRow("upper case, CRLF, one long line")
        << keyText(hex.toUpper()).replace("\n", "\r\n") << QString();
    QTest::newRow("inline in a client profile")
        << "client\nremote vpn.example 1194\n<tls-auth>\n" + keyText(hex) +
               "</tls-auth>\nkey-direction 1\n"
        << QString();
    QTest::newRow("empty file") << QByteArray() << "no BEGIN line";
    QTest::newRow("a certificate")
        << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n") << "no BEGIN line";
    // The header takes 72 characters and the digits with their newline 513, so 600 keeps the whole
    // key and cuts the END line after 15 characters.
    QTest::newRow("no END line") << keyText(hex).left(600) << "no END line";
    QTest::newRow("1024 bits") << keyText(hex.left(256)) << "1024 bits long";
    // 511 digits of four bits each make 2044 bits. An odd digit count must be reported, not
    // rounded down to whole bytes.
    QTest::newRow("one digit short") << keyText(hex.left(511)) << "2044 bits long";
    QTest::newRow("one byte too many") << keyText(hex + "00") << "longer than 2048 bits";
    QTest::newRow("not hex") << keyText(hex.left(510) + "zz") << "not a hex digit";
}

void TestOpenVpn::keyFile()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    StaticKey key;
    QString why;
    const bool ok = parseStaticKey(text, &key, &why);
    QCOMPARE(ok, reason.isEmpty());
    if (ok) {
        QCOMPARE(int(key.bytes[0]), 0x01);
        QCOMPARE(int(key.bytes[255]), 0xef);
    } else {
        QVERIFY2(why.contains(reason), qPrintable(why));
        // A rejected key leaves nothing half-read behind.
        QCOMPARE(key.bytes, StaticKey().bytes);
    }
}

void TestOpenVpn::keyFileErrorsNameNoSecret()
{
    QTemporaryDir dir;
    StaticKey key;
    QString reason;
    QVERIFY(!readStaticKeyFile(dir.filePath(QStringLiteral("missing.key")), &key, &reason));
    QVERIFY2(reason.contains(QLatin1String("missing.key")) &&
                 reason.contains(QLatin1String("cannot be read")),
             qPrintable(reason));

    // A key with one bad digit: the reason says what is wrong, never the digits.
    const QByteArray hex = QByteArray("5a17c0de").repeated(64);
    QFile bad(dir.filePath(QStringLiteral("bad.key")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write(keyText(hex.left(511) + "g"));
    // Closing flushes the buffered text to disk; the reader opens the file by name and could
    // otherwise find it empty or cut.
    bad.close();
    QVERIFY(!readStaticKeyFile(bad.fileName(), &key, &reason));
    QVERIFY2(reason.contains(QLatin1String("bad.key")), qPrintable(reason));
    // The digits 5a17 recur throughout this key, so a reason quoting a stretch of it would be
    // caught, in either letter case.
    QVERIFY(!reason.contains(QLatin1String("5a17"), Qt::CaseInsensitive));

    QFile big(dir.filePath(QStringLiteral("big.key")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // One byte over the limit and with no BEGIN line either, so the expected reason requires the
    // size to be tested before the text is parsed.
    big.write(QByteArray(int(kMaxKeyFile) + 1, '#'));
    big.close();
    QVERIFY(!readStaticKeyFile(big.fileName(), &key, &reason));
    QVERIFY2(reason.contains(QLatin1String("larger")), qPrintable(reason));
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestOpenVpn)
#include "tst_openvpn.moc"
