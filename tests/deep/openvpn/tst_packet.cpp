// The OpenVPN control-packet codec against fixed bytes: packets a real
// OpenVPN 2.6 server accepted and answered in the lab, the server answers
// captured there, and malformed packets and key files.

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "deep/openvpn/packet.h"

using namespace Deep::OpenVpn;

// Table cells travel as QVariant from addColumn through the row to QFETCH, so the codec's own
// types are made known to Qt's metatype system here. The macro specialises a template and has to
// stand outside any namespace, which is why the names are written in full.
Q_DECLARE_METATYPE(Deep::OpenVpn::Wrap)
Q_DECLARE_METATYPE(Deep::OpenVpn::Digest)
Q_DECLARE_METATYPE(Deep::OpenVpn::Direction)

namespace {

// Eight bytes, the length of an OpenVPN session id. The vectors below were built around this
// value: with another one the expected hex, the HMACs and the captured replies that name it would
// no longer fit.
const QByteArray kSid = QByteArray::fromHex("0102030405060708");
// Packet id 1 and this time are in every sealed vector below.
constexpr quint32 kTime = 0x6b21ff59;

// VPNCHECKUP_SOURCE_DIR has to be a string literal set by the build, because it is joined to the
// path by literal concatenation. The result does not depend on the folder the test is started in.
QString dataFile(const char *name)
{
    return QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/") + QLatin1String(name);
}

// The sealed vectors hang on this one key, so an unreadable file ends the run with qFatal instead
// of showing up later as a series of HMAC mismatches. QVERIFY would not do in a function with a
// result, since it leaves with a bare return.
StaticKey labKey()
{
    StaticKey key;
    QString reason;
    if (!readStaticKeyFile(dataFile("openvpn_lab.key"), &key, &reason))
        qFatal("lab key: %s", qPrintable(reason));
    return key;
}

// Called while a data table is being built, before a test body could report a failed lookup, so a
// failure ends the run at once with the reason the lookup gave.
Digest byName(const char *name)
{
    Digest d;
    QString reason;
    if (!digestByName(QString::fromLatin1(name), &d, &reason))
        qFatal("digest %s: %s", name, qPrintable(reason));
    return d;
}

// Some tables cut their rows out of what this returns. An empty array from a missing file would
// give rows that test something else, so the run ends here instead.
QByteArray readData(const char *name)
{
    QFile file(dataFile(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", name);
    return file.readAll();
}

// The text of a key file around 512 hex digits.
QByteArray keyText(const QByteArray &hex)
{
    // The text in front of the digits is 72 characters long, and nothing here checks the digits:
    // callers pass too few, too many or wrong ones on purpose. They stay on one line, however many
    // there are.
    return "#\n# 2048 bit OpenVPN Static key\n#\n-----BEGIN OpenVPN Static key V1-----\n" + hex +
           "\n-----END OpenVPN Static key V1-----\n";
}

} // namespace

// QTest runs the private slots one by one, and where a slot has a partner ending in _data, that
// one first builds the table and the slot then runs once per row. The class has no fields, so no
// test depends on what another left behind and each can be run alone.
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
    void tlsAuthLargerDigests_data();
    void tlsAuthLargerDigests();
    void digestNames_data();
    void digestNames();
    void tlsCryptVectorAndCapturedReply();
    void tlsCryptV2ResetAndCapturedReply();
    void tlsCryptV2KeyErrors_data();
    void tlsCryptV2KeyErrors();
    void keyKinds();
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
    const QByteArray reset = clientHardReset(kSid);
    // Read from the left: 38 is opcode 7 shifted up three bits with key id 0 in the low bits, then
    // the eight bytes of the session id, 00 for no acknowledgements, and the four-byte message id
    // 0. With no acknowledgements no remote session id follows, so the packet is 14 bytes long.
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
    // The first byte is 0x40, and 0x40 >> 3 is 8 with key id 0. After the server's session id come
    // the count 01, the acknowledged id 0, our session id and the message id: 1 + 8 + 1 + 4 + 8 +
    // 4 = 26 bytes.
    QCOMPARE(p.opcode, quint8(HardResetServerV2));
    QCOMPARE(p.sessionId.toHex(), QByteArray("504e8ff12a379fd1"));
    QCOMPARE(p.acks, QList<quint32>{0});
    QCOMPARE(p.remoteSessionId, kSid);
    QCOMPARE(p.messageId, 0u);
    QVERIFY(p.payload.isEmpty());
    // Both sides of the rule are checked: the remote session id in the reply must be the id the
    // reset was sent with, and one that differs in its last byte alone is turned down.
    QVERIFY(answersReset(p, kSid));
    // Not an answer to another session's reset.
    QVERIFY(!answersReset(p, QByteArray::fromHex("0102030405060709")));
    // Encoding the parsed packet has to give back the captured bytes, so parse loses no field and
    // encode puts them in the order a real server uses.
    QCOMPARE(encode(p), wire);
}

void TestOpenVpn::ackPacket()
{
    Packet ack;
    ack.opcode = AckV1;
    ack.sessionId = QByteArray::fromHex("1111111111111111");
    ack.acks = {0};
    ack.remoteSessionId = kSid;
    const QByteArray wire = encode(ack);
    // 28 is opcode 5 with key id 0. An acknowledgement has no message id of its own, and
    // hasMessageId was left alone above, so the packet ends after the remote session id, at 22
    // bytes.
    QCOMPARE(wire.toHex(), QByteArray("28111111111111111101000000000102030405060708"));
    Packet p;
    QString reason;
    QVERIFY2(parse(wire, &p, &reason), qPrintable(reason));
    // The two questions are kept apart: an acknowledgement shows that the server has our packet,
    // but it is not the server's own reset and must not count as an answer.
    QVERIFY(acknowledges(p, kSid));
    QVERIFY(!answersReset(p, kSid));
}

void TestOpenVpn::malformed_data()
{
    QTest::addColumn<QByteArray>("hex");
    // A fragment that the parser's reason must contain. It proves that a packet was turned down
    // for the fault the row is about and not for some other one.
    QTest::addColumn<QString>("reason");
    QTest::newRow("empty") << QByteArray() << "too short";
    QTest::newRow("header only") << QByteArray("400102030405060708") << "too short";
    QTest::newRow("data channel opcode")
        << QByteArray("4801020304050607080000000000") << "opcode 9";
    QTest::newRow("opcode 0") << QByteArray("0001020304050607080000000000") << "opcode 0";
    // The count says two acknowledgements, which take 8 bytes, but only 6 follow. A parser that
    // trusted the count would read beyond the buffer.
    QTest::newRow("acks past the end")
        << QByteArray("40010203040506070802000000000000") << "past the end";
    // The one acknowledgement is complete, but of the eight bytes of remote session id that must
    // follow it only three are there.
    QTest::newRow("remote session cut")
        << QByteArray("4001020304050607080100000000010203") << "past the end";
    // Every field is present at its full length here, 10 + 36 + 8 + 4 = 58 bytes, so the count of
    // nine is the only thing left to object to.
    QTest::newRow("nine acks") << QByteArray("400102030405060708") + QByteArray("09") +
                                      QByteArray("00000000").repeated(9) +
                                      QByteArray("0102030405060708") + QByteArray("00000000")
                               << "more than a packet carries";
    // Four bytes follow a count of 255, so the packet is also far too short. The expected reason
    // shows that the count is judged before the length is worked out from it.
    QTest::newRow("ack count 255")
        << QByteArray("400102030405060708ff00000000") << "more than a packet carries";
    QTest::newRow("message id cut") << QByteArray("4001020304050607080000") << "message id";
    QTest::newRow("ack of nothing") << QByteArray("28010203040506070800") << "acknowledges nothing";
    // A complete 22-byte acknowledgement with one byte more. Leftover bytes are an error and are
    // not skipped.
    QTest::newRow("ack with trailing bytes")
        << QByteArray("2801020304050607080100000000010203040506070800") << "bytes after";
    // The hex pair is repeated, so this decodes to kMaxPacket + 1 bytes, exactly one over the
    // limit. The first byte by itself is a valid opcode.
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
    // In tls-auth the HMAC stands between the session id and the replay fields. For SHA256 that is
    // 9 bytes of header, 32 of HMAC, packet id 00000001, time 6b21ff59 and the last 5 bytes of the
    // plain reset: 54 bytes. With SHA1 the HMAC takes 20 and the packet 42.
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
    // The same bytes as in the row before: on the sending side, direction 0 and no direction pick
    // the same HMAC key. The difference shows in reading, which the captured reply below tests.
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
    // The packet id and time are handed in and not taken from a counter or clock, which is what
    // makes the sealed bytes repeatable and comparable with a fixed vector.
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
    // The server signs with the first half of the key. A client with direction 1 reads with that
    // half, and so does one with no direction, while direction 0 makes it read with the other half
    // and the HMAC fails.
    QCOMPARE(unwrap(keys, wire, &plain, &reason, &replay), valid);
    if (!valid) {
        QVERIFY2(reason.contains(QLatin1String("HMAC")), qPrintable(reason));
        // The rejected row ends here, because there is no opened packet and no replay data to look
        // at.
        return;
    }
    QCOMPARE(replay.packetId, 1u);
    QCOMPARE(replay.time, kTime);
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, kSid));
    // The same reply under a SHA1 reading does not check out.
    const WrapKeys sha1 = clientKeys(Wrap::TlsAuth, labKey(), direction, Digest::Sha1);
    // SHA1 also moves the fields: with a 20-byte HMAC the packet id would be read 12 bytes too
    // early. The replay argument is left out, as a caller that does not need it may do.
    QVERIFY(!unwrap(sha1, wire, &plain, &reason));
}

void TestOpenVpn::tlsAuthLargerDigests_data()
{
    QTest::addColumn<Digest>("digest");
    // The packet grows with the digest: 1 + 8 + HMAC + 8 + 5 bytes gives 86 for SHA512 and 70 for
    // SHA384. SHA3-256 gives 54, the same as SHA256, so there the length cannot tell the two apart
    // and only the HMAC does.
    QTest::addColumn<QByteArray>("reset");
    QTest::addColumn<QByteArray>("reply");
    // Built by an independent script, accepted and answered by OpenVPN 2.6
    // ("tls-auth key 0", "auth <digest>"): our reset must be these bytes, and
    // the server's answer must check out with the same digest only.
    QTest::newRow("SHA512")
        << Digest::Sha512
        << QByteArray("38010203040506070863cd5890d2940e20791cfef3efbc4a4c69f9909517e9583c82dc3a6d"
                      "dcb45ed6229f68ea998cc515eb2fe50acaeed3a9345835cd29a8bab47bda01a5ab90800400"
                      "0000016b21ff590000000000")
        << QByteArray("4022d89243bbc82f6d9166a21e7967ece1afe3bb5c96b9ce460a87c5afd53a8f301eec55b0"
                      "4084cc5cc93c32371ab3780d4f69cb022735cfe0ec69bf72367db5df1564f95cadd181df00"
                      "0000016b229dce0100000000010203040506070800000000");
    QTest::newRow("SHA384")
        << Digest::Sha384
        << QByteArray("380102030405060708409022ca85900d43ca2eb6a2085c2e6a77df3ffdafc6d630720fe7be"
                      "3f41a28a297b496580401c2d643510e4bba16f2d000000016b21ff590000000000")
        << QByteArray("40ab86062be37ef61e70f6b26a13ea1921a10860877f8bb447bfdbdf66db669737abdb4dbf"
                      "6a664b2f3ecb59100ee5242985955f276ee1b6d1000000016b229dd0010000000001020304"
                      "0506070800000000");
    QTest::newRow("SHA3-256, a digest known only by name")
        << byName("sha3-256")
        << QByteArray("380102030405060708dbd79b134df19566b7862ac2e13e6a5ad03a50e6d1b505a01ee269cc"
                      "66a5b6f7000000016b21ff590000000000")
        << QByteArray("40f36042d215f0b131e9f3884ddb60a4f58d4d1347609a62071e8165130e91c9c0e2181ea9"
                      "28d74956000000016b229dd30100000000010203040506070800000000");
}

void TestOpenVpn::tlsAuthLargerDigests()
{
    QFETCH(Digest, digest);
    QFETCH(QByteArray, reset);
    QFETCH(QByteArray, reply);
    const WrapKeys keys = clientKeys(Wrap::TlsAuth, labKey(), Direction::Inverse, digest);
    QCOMPARE(wrap(keys, clientHardReset(kSid), Replay{1, kTime}).toHex(), reset);
    QByteArray plain;
    QString reason;
    QVERIFY2(unwrap(keys, QByteArray::fromHex(reply), &plain, &reason), qPrintable(reason));
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, kSid));
    // Read with SHA256 instead, the HMAC does not check out: no silent fallback.
    const WrapKeys other = clientKeys(Wrap::TlsAuth, labKey(), Direction::Inverse, Digest::Sha256);
    QVERIFY(!unwrap(other, QByteArray::fromHex(reply), &plain, &reason));
}

void TestOpenVpn::digestNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("reason");
    QTest::newRow("SHA1") << "SHA1" << true << 20 << "";
    // The name comes from what a user types, so blanks around it and the case of its letters must
    // not matter.
    QTest::newRow("lower case, blanks") << " sha512 " << true << 64 << "";
    QTest::newRow("SHA224") << "SHA224" << true << 28 << "";
    QTest::newRow("dashed alias") << "SHA-256" << true << 32 << "";
    QTest::newRow("SHA512-256") << "SHA512-256" << true << 32 << "";
    QTest::newRow("BLAKE2b512") << "BLAKE2b512" << true << 64 << "";
    QTest::newRow("unknown") << "SHA1024" << false << 0 << "no digest of that name";
    QTest::newRow("empty") << "" << false << 0 << "not the name";
    // An XOF puts out as many bytes as it is asked for. It has no fixed size, so the place where
    // the HMAC ends in a packet would be undefined.
    QTest::newRow("an XOF") << "SHAKE256" << false << 0 << "open length";
}

void TestOpenVpn::digestNames()
{
    QFETCH(QString, name);
    QFETCH(bool, usable);
    QFETCH(int, size);
    QFETCH(QString, reason);
    // A start value that no row expects: SHA384 gives 48 bytes, and the sizes in the table are 20,
    // 28, 32 and 64. A lookup that reports success without writing the result would therefore be
    // caught.
    Digest d = Digest::Sha384;
    QString why;
    QCOMPARE(digestByName(name, &d, &why), usable);
    if (usable) {
        QCOMPARE(d.size, size);
    } else {
        QVERIFY2(why.contains(reason), qPrintable(why));
        QCOMPARE(d, Digest::Sha384); // left as it was
    }
}

void TestOpenVpn::tlsCryptVectorAndCapturedReply()
{
    // The direction and digest are passed only because the function takes them. The tag in the
    // vector below is 32 bytes long although SHA1 is given, so tls-crypt does not follow this
    // digest.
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
    // The prefix 0042 announces 66 bytes, and all of them are there. deframe strips the prefix,
    // moves the packet to wire and takes it out of the stream, which is empty afterwards.
    QCOMPARE(deframe(&stream, &wire, &reason), Deframe::Packet);
    QVERIFY(stream.isEmpty());
    QVERIFY2(unwrap(keys, wire, &plain, &reason), qPrintable(reason));
    // Opening removes the replay fields and the 32-byte tag and decrypts the rest: 66 - 8 - 32 =
    // 26 bytes. The opcode and session id were in the clear and stay in front, so parse can take
    // the result as it is.
    QCOMPARE(plain.toHex(), QByteArray("402e3a36d779769c6c0100000000010203040506070800000000"));
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, kSid));
}

void TestOpenVpn::tlsCryptV2ResetAndCapturedReply()
{
    // The client key of a lab server's tls-crypt-v2 server key (openvpn
    // --genkey tls-crypt-v2-client). The reset below was built by an
    // independent script, and OpenVPN 2.6 answered it with the reply below.
    TlsCryptV2ClientKey key;
    QString reason;
    QVERIFY2(parseTlsCryptV2ClientKey(readData("tls_crypt_v2_client.key"), &key, &reason),
             qPrintable(reason));
    // WKc ends with its own length.
    QCOMPARE(quint8(key.wkc.at(key.wkc.size() - 2)) << 8 | quint8(key.wkc.back()),
             int(key.wkc.size()));
    const QList<QByteArray> captured = readData("tls_crypt_v2_reset.txt").split('\n');
    // The first line holds the reset and the second the reply. The check comes before at(1), which
    // must not be called on a shorter list.
    QVERIFY(captured.size() >= 2);
    const QByteArray sid = QByteArray::fromHex("0123456789abcdef");
    const WrapKeys keys = clientKeys(key);
    // With a wrapped key in the keys, firstPacket builds the V3 reset, seals it and puts WKc
    // behind it. The id, packet id and time repeat those of the stored reset, so the bytes can be
    // compared whole.
    const QByteArray reset = firstPacket(keys, sid, Replay{1, 1700000000});
    QCOMPARE(reset.toHex(), captured.at(0).trimmed());
    // P_CONTROL_HARD_RESET_CLIENT_V3, key id 0; WKc rides in the clear at the end.
    QCOMPARE(quint8(reset.at(0)), quint8(0x50));
    QVERIFY(reset.endsWith(key.wkc));
    QByteArray plain;
    QVERIFY2(unwrap(keys, QByteArray::fromHex(captured.at(1).trimmed()), &plain, &reason),
             qPrintable(reason));
    Packet p;
    QVERIFY2(parse(plain, &p, &reason), qPrintable(reason));
    QVERIFY(answersReset(p, sid));
    // Later packets are plain tls-crypt with Kc: the same keys without WKc.
    WrapKeys later = keys;
    later.wrappedKey.clear();
    // The part sealed with Kc is the same whether or not the keys hold WKc. So WKc is simply
    // appended and is not covered by the seal, and the server has to cut it off before it opens
    // the packet.
    QCOMPARE(wrap(later, clientHardResetV3(sid), Replay{1, 1700000000}) + key.wkc, reset);
    // Without the wrapped key, it is the V2 reset sealed with Kc.
    QCOMPARE(quint8(firstPacket(later, sid, Replay{1, 1700000000}).at(0)), quint8(0x38));
}

void TestOpenVpn::tlsCryptV2KeyErrors_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    const QByteArray good = readData("tls_crypt_v2_client.key");
    // Takes the lines between BEGIN and END, including the last newline. The rows below put their
    // own frame around this body, so each differs from a good key in one respect only.
    const QByteArray body =
        good.mid(good.indexOf('\n') + 1, good.indexOf("-----END") - good.indexOf('\n') - 1);
    const QByteArray begin = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
    const QByteArray end = "-----END OpenVPN tls-crypt-v2 client key-----\n";
    QTest::newRow("no key") << QByteArray("remote x\n") << "no BEGIN line";
    QTest::newRow("no end") << QByteArray(begin + body) << "no END line";
    QTest::newRow("static key") << readData("openvpn_lab.key") << "no BEGIN line";
    QTest::newRow("not base64") << QByteArray(begin + "AAA$AAAA\n" + end) << "not base64";
    QTest::newRow("too short") << QByteArray(begin + "QUJD\n" + end) << "too short";
    // One line less: WKc's own length no longer matches.
    const QByteArray cut = body.left(body.lastIndexOf('\n', body.size() - 2) + 1);
    // The cut searches for a newline from the last but one character backwards, which skips the
    // one at the very end and so drops exactly one whole line. What is left is still valid base64,
    // and only the length that WKc states about itself gives the loss away.
    QTest::newRow("cut short") << QByteArray(begin + cut + end) << "says";
    QTest::newRow("longer than a key")
        << QByteArray(begin + body + body + body + end) << "longer than";
}

void TestOpenVpn::tlsCryptV2KeyErrors()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    TlsCryptV2ClientKey key;
    // Put there beforehand to see that a failed parse clears it. A caller that reuses the
    // structure must not go on with the wrapped key of an earlier file.
    key.wkc = "left over";
    QString why;
    QVERIFY(!parseTlsCryptV2ClientKey(text, &key, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
    QVERIFY(key.wkc.isEmpty());
}

void TestOpenVpn::keyKinds()
{
    QCOMPARE(keyKindOf(readData("openvpn_lab.key")), KeyKind::Static);
    QCOMPARE(keyKindOf(readData("tls_crypt_v2_client.key")), KeyKind::TlsCryptV2Client);
    QCOMPARE(keyKindOf(readData("tls_crypt_v2_server.key")), KeyKind::TlsCryptV2Server);
    QCOMPARE(keyKindOf("client\nremote x\n"), KeyKind::Unknown);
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
    // The two ends have to use opposite halves: what the client signs with the server reads with,
    // and the other way round. So 1 on the client needs 0 on the server, while no direction stays
    // the same on both ends.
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
    // Without a wrapper the packet has no packet id and time, so there is nothing to compare in
    // replay.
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
    // For tls-auth with SHA1 the HMAC is at bytes 9 to 28, the packet id at 29 to 32 and the time
    // at 33 to 36, so 36 hits the time and 41 the body. In tls-crypt the packet id is at 9 to 12,
    // the time at 13 to 16, the tag at 17 to 48 and the ciphertext after it.
    QTest::addColumn<int>("flip"); // byte to change, -1: cut to 20 bytes
    QTest::addColumn<QString>("reason");
    QTest::newRow("tls-auth: op changed") << Wrap::TlsAuth << 0 << "HMAC";
    QTest::newRow("tls-auth: HMAC changed") << Wrap::TlsAuth << 12 << "HMAC";
    QTest::newRow("tls-auth: time changed") << Wrap::TlsAuth << 36 << "HMAC";
    QTest::newRow("tls-auth: body changed") << Wrap::TlsAuth << 41 << "HMAC";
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
    // The 20 bytes left are fewer than the fixed fields need: tls-auth with SHA1 takes 9 + 20 + 8
    // = 37 and tls-crypt 9 + 8 + 32 = 49. In the other rows one flipped bit has to be enough for a
    // rejection.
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
    // NeedMore has to leave the partial packet in the stream, since the next line but one appends
    // the missing bytes to it.
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::NeedMore);
    stream += frame(a + "xy").mid(5);
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::Packet);
    QCOMPARE(packet, a + "xy");
    QVERIFY(stream.isEmpty());
    QCOMPARE(deframe(&stream, &packet, &reason), Deframe::NeedMore);

    // The lengths are 0, 2049 and 65535 with three bytes behind them. They must be called bad at
    // once: an answer of NeedMore would leave the caller waiting for bytes that may never come.
    for (const char *bad : {"0000", "0801", "ffff"}) {
        QByteArray s = QByteArray::fromHex(bad) + "abc";
        QCOMPARE(deframe(&s, &packet, &reason), Deframe::Bad);
    }
}

void TestOpenVpn::keyFile_data()
{
    // 16 digits repeated 32 times are 512, which is 256 bytes or 2048 bits. The first byte is 01
    // and the last ef, which the test checks in the parsed key.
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
    // The digits end at character 584 and the END line begins at 585, so the first 600 characters
    // hold the whole key and a piece of the END line. A complete key is still refused when its
    // frame is not closed.
    QTest::newRow("no END line") << keyText(hex).left(600) << "no END line";
    QTest::newRow("1024 bits") << keyText(hex.left(256)) << "1024 bits long";
    // Each digit carries four bits: 511 of them are 2044. The length is given in bits, so half a
    // byte missing is still visible in the message.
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
    // An empty reason in the table stands for success, so this one comparison covers the good and
    // the bad rows.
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
    // Closing writes out what the file object still buffers. Without it the reader could find a
    // shorter file and give another reason.
    bad.close();
    QVERIFY(!readStaticKeyFile(bad.fileName(), &key, &reason));
    QVERIFY2(reason.contains(QLatin1String("bad.key")), qPrintable(reason));
    QVERIFY(!reason.contains(QLatin1String("5a17"), Qt::CaseInsensitive));

    QFile big(dir.filePath(QStringLiteral("big.key")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    // One byte over the limit, and only comment characters. The expected reason is the size, not
    // the missing BEGIN line.
    big.write(QByteArray(int(kMaxKeyFile) + 1, '#'));
    big.close();
    QVERIFY(!readStaticKeyFile(big.fileName(), &key, &reason));
    QVERIFY2(reason.contains(QLatin1String("larger")), qPrintable(reason));
}

// Runs the tests with a QCoreApplication, so no display is needed. The class with Q_OBJECT is in a
// .cpp file, hence moc's output is included at the end.
QTEST_GUILESS_MAIN(TestOpenVpn)
#include "tst_packet.moc"
