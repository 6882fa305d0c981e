// WireGuard's messages against fixed bytes and a responder: an initiation
// built from a fixed ephemeral key and timestamp (a real WireGuard server
// accepted these bytes in the lab and answered with the response below),
// round trips through a responder built from the same primitives, and
// malformed messages.

#include <QTest>

#include "deep/wireguard/noise.h"

using namespace Deep::WireGuard;

namespace {

// The text has to hold 64 hex digits: kKeySize bytes are copied whatever fromHex() returns, and it
// skips characters that are not hex digits, so a typo in a constant shortens the array.
Key keyFromHex(const char *hex)
{
    const QByteArray b = QByteArray::fromHex(hex);
    Key k;
    memcpy(k.data(), b.constData(), kKeySize);
    return k;
}

QByteArray hex(const PublicKey &k)
{
    return QByteArray(reinterpret_cast<const char *>(k.data()), kKeySize).toHex();
}

// The lab's fixed pairs (tests/lab/lab_wireguard.sh holds the same keys).
const char kClientPrivate[] = "c8a1a7d1e0cb6f4a2d2b8a1e6c4e0b9f3a7d5c2e1f0a9b8c7d6e5f4a3b2c1d40";
const char kServerPrivate[] = "6072f4c1f5f7a44e10a2c0bd6c9d0a91e8b3f2c7d0e1f2a3b4c5d6e7f8091a5b";
const char kPreshared[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
const char kEphemeral[] = "a0b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e5f";
const char kServerEphemeral[] = "d8c7b6a5f4e3d2c1b0a9f8e7d6c5b4a3928170615243f4e5d6c7b8a9f0e1d255";

struct Pair
{
    Keys client, server;
};

// Both public keys are derived from the private ones before they are crossed over, so each side's
// peerPublic matches the other's ownPrivate by construction. Without preshared that field stays as
// Keys constructs it on both sides, and they still agree.
Pair pair(bool preshared)
{
    Pair p;
    p.client.ownPrivate = keyFromHex(kClientPrivate);
    p.server.ownPrivate = keyFromHex(kServerPrivate);
    publicKeyOf(p.client.ownPrivate, &p.client.ownPublic);
    publicKeyOf(p.server.ownPrivate, &p.server.ownPublic);
    p.client.peerPublic = p.server.ownPublic;
    p.server.peerPublic = p.client.ownPublic;
    if (preshared) {
        p.client.preshared = keyFromHex(kPreshared);
        p.server.preshared = keyFromHex(kPreshared);
    }
    return p;
}

// Built by buildInitiation from the values above; wireguard-go took it
// (tests/lab/lab_wireguard.sh sends it) and answered with kLabResponseHex.
const char kFixedInitiationHex[] =
    "0100000044332211f4b60c209785b3d1d48d2a1f9a0d49b00aeffde95c9c9e7c"
    "9e14091f84692b6a6de9bfefa60f55eb0cf2ca570fcd56d96b8ca1f917f0d2b3"
    "b8902c785964f7880a9f48482f590b1ae887bf44d2a09f583613df78efba43ee"
    "82bb685e6e7cdd8ab6fc36661d30436afc4ea1480aad157ddd585cef671bb5bf"
    "f5d7165a00000000000000000000000000000000";
const char kLabResponseHex[] = "020000000bfd3c2344332211a25da53e3cc0f225ad20260742fc05afe3810c6a"
                               "ad3d28f59cf49e7a08face374edaaa6ef7fbdf6e30c13af11c7af168001eaf01"
                               "19e9bdc9fbc4a6b190dfe19f00000000000000000000000000000000";

// 2026-12-16 00:00:00.250 UTC
constexpr qint64 kTimeMs = 1797379200250;

// No cookie is passed, so mac2 stays zero. The index, the ephemeral key and kTimeMs are all part
// of the pinned bytes: changing one breaks fixedInitiationBytes(), and labResponse() with it,
// since that answer was computed over this message.
QByteArray fixedInitiation(const Keys &client, Handshake *state)
{
    return buildInitiation(client, 0x11223344, keyFromHex(kEphemeral), tai64n(kTimeMs), state);
}

} // namespace

// The tests go from single primitives to pinned messages and then to a client and a responder that
// run against each other in memory, with no socket. The pinned bytes matter because the two sides
// share their primitives, so a mistake made alike on both would pass each round trip. Each slot
// builds its own keys and sessions, so none depends on another having run.
class TestWireGuard : public QObject
{
    Q_OBJECT
private slots:
    void x25519Vector();
    void keyText_data();
    void keyText();
    void timestamp();
    void fixedInitiationBytes();
    void labResponse();
    void roundTrip_data();
    void roundTrip();
    void responseRejected_data();
    void responseRejected();
    void headers_data();
    void headers();
    void transportRejected();
    void cookieReply();
    void ping();
    void pingRejected_data();
    void pingRejected();
};

void TestWireGuard::x25519Vector()
{
    // RFC 7748, section 6.1: Alice's pair.
    PublicKey pub;
    QVERIFY(publicKeyOf(
        keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"), &pub));
    QCOMPARE(hex(pub),
             QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
}

void TestWireGuard::keyText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("key") << QByteArray("YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGls=") << true;
    QTest::newRow("one short") << QByteArray("YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGl=")
                               << false;
    // This is 44 characters as well, but with no '=' it would decode to 33 bytes, so the length of
    // the text alone is not enough.
    QTest::newRow("no padding") << QByteArray("YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGlsA")
                                << false;
    QTest::newRow("bad character")
        << QByteArray("YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJ*ls=") << false;
    // Hex digits are all base64 characters too; the 64 of them would decode to 48 bytes, so it is
    // the length that gives this away.
    QTest::newRow("hex") << QByteArray(kServerPrivate) << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestWireGuard::keyText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    Key key;
    QString reason;
    QCOMPARE(decodeKey(text, &key, &reason), ok);
    // On failure the reason must not quote the key: the first eight characters are looked for in
    // it. Empty text is let through, because contains() is true for an empty string and the check
    // would fail for nothing.
    if (ok)
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(key.data()), kKeySize).toHex(),
                 QByteArray(kServerPrivate));
    else
        QVERIFY(!reason.contains(QString::fromLatin1(text.left(8))) || text.isEmpty());
}

// For kTimeMs the seconds are 1797379200, plus 10 gives 0x6b21d48a, the low half of the label; the
// remaining 250 ms are 250000000 ns, or 0x0ee6b280.
void TestWireGuard::timestamp()
{
    // TAI64 label 2^62 + 10 + seconds, then nanoseconds, big-endian.
    QCOMPARE(tai64n(kTimeMs).toHex(), QByteArray("400000006b21d48a0ee6b280"));
}

void TestWireGuard::fixedInitiationBytes()
{
    const Pair p = pair(false);
    Handshake state;
    const QByteArray msg = fixedInitiation(p.client, &state);
    QCOMPARE(msg.size(), kInitiationSize);
    QCOMPARE(msg.left(8).toHex(), QByteArray("0100000044332211"));
    QCOMPARE(msg.toHex(), QByteArray(kFixedInitiationHex));
    // mac2 stays zero without a cookie.
    QCOMPARE(msg.right(16), QByteArray(16, '\0'));
}

void TestWireGuard::labResponse()
{
    // A real server's answer to the pinned initiation: its index, and the
    // keys it leads to carry data both ways with a responder that derived
    // them from the same exchange.
    const Pair p = pair(false);
    Handshake state;
    // The returned bytes are dropped: the server has already answered them, and the state of the
    // same initiation is what opens its answer.
    fixedInitiation(p.client, &state);
    Session session;
    QString reason;
    QVERIFY2(
        consumeResponse(p.client, state, QByteArray::fromHex(kLabResponseHex), &session, &reason),
        qPrintable(reason));
    // Bytes 4 to 7 of the answer, 0b fd 3c 23, read little-endian.
    QCOMPARE(session.remoteIndex, 0x233cfd0bu);
    QCOMPARE(session.localIndex, 0x11223344u);
    QCOMPARE(session.sendCounter, quint64(0));
    // The same answer to another initiation (another ephemeral key) is not one.
    Handshake other;
    // It keeps the index 0x11223344, so the receiver index in the answer still fits and the
    // refusal has to come from the keys.
    buildInitiation(p.client, 0x11223344, keyFromHex(kServerEphemeral), tai64n(kTimeMs), &other);
    QVERIFY(
        !consumeResponse(p.client, other, QByteArray::fromHex(kLabResponseHex), &session, &reason));
}

void TestWireGuard::roundTrip_data()
{
    QTest::addColumn<bool>("preshared");
    QTest::newRow("no preshared key") << false;
    QTest::newRow("preshared key") << true;
}

// The client's initiation gives the server an Initiator, buildResponse() turns that into an answer
// and the server's Session, and consumeResponse() uses the client's Handshake to reach the
// matching Session. The data messages then show that both sides hold the same keys in opposite
// directions.
void TestWireGuard::roundTrip()
{
    QFETCH(bool, preshared);
    const Pair p = pair(preshared);
    Handshake state;
    const QByteArray init = fixedInitiation(p.client, &state);

    Initiator in;
    QString reason;
    QVERIFY2(consumeInitiation(p.server, init, &in, &reason), qPrintable(reason));
    QCOMPARE(hex(in.staticPublic), hex(p.client.ownPublic));
    QCOMPARE(in.timestamp, tai64n(kTimeMs));
    QCOMPARE(in.senderIndex, 0x11223344u);

    Session server, client;
    const QByteArray resp =
        buildResponse(p.server, in, 0xa0b0c0d0, keyFromHex(kServerEphemeral), &server);
    QCOMPARE(resp.size(), kResponseSize);
    QVERIFY2(consumeResponse(p.client, state, resp, &client, &reason), qPrintable(reason));
    QCOMPARE(client.remoteIndex, 0xa0b0c0d0u);
    QCOMPARE(client.localIndex, 0x11223344u);

    // Data both ways; counters advance, padding to 16 bytes.
    const QByteArray packet = QByteArray("an IP packet of 27 bytes...");
    // The 27 bytes are padded to 32, so wire is header, 32 and tag, and the opened packet keeps
    // five zero bytes at its end; parsePing() has to cope with such a tail.
    for (quint64 i = 0; i < 3; ++i) {
        const QByteArray wire = sealTransport(client, packet);
        QCOMPARE(wire.size(), kTransportHeaderSize + 32 + kTagSize);
        QByteArray opened;
        quint64 counter = 99;
        QVERIFY2(openTransport(server, wire, &opened, &counter, &reason), qPrintable(reason));
        QCOMPARE(counter, i);
        QCOMPARE(opened, packet + QByteArray(5, '\0'));
    }
    const QByteArray back = sealTransport(server, QByteArray());
    QByteArray opened = "x";
    QVERIFY(openTransport(client, back, &opened, nullptr, &reason));
    QVERIFY(opened.isEmpty()); // a keepalive
    // Our own message is not for us.
    QVERIFY(!openTransport(client, sealTransport(client, packet), &opened, nullptr, &reason));
}

// change is the word that responseRejected() acts on, reason a part of the message it must get
// back. The expected reasons also fix the order of the checks: a changed receiver index breaks
// mac1 as well, yet the index is what must be reported.
void TestWireGuard::responseRejected_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");
    QTest::newRow("other receiver index") << "receiver"
                                          << "another initiation";
    QTest::newRow("mac1 flipped") << "mac1"
                                  << "mac1";
    QTest::newRow("payload flipped: mac1 covers it") << "empty"
                                                     << "mac1";
    // mac1 does not depend on the preshared key, so this answer passes that check and fails at the
    // decryption.
    QTest::newRow("server with another preshared key") << "psk"
                                                       << "does not decrypt";
    QTest::newRow("truncated") << "short"
                               << "not 92";
    QTest::newRow("an initiation") << "type"
                                   << "not a handshake response";
}

void TestWireGuard::responseRejected()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);
    Pair p = pair(true);
    Handshake state;
    const QByteArray init = fixedInitiation(p.client, &state);
    // Changed before the initiation is read: the preshared key enters with the response, so
    // consumeInitiation() still succeeds.
    if (change == QLatin1String("psk"))
        p.server.preshared = keyFromHex(kEphemeral);
    Initiator in;
    QString why;
    QVERIFY(consumeInitiation(p.server, init, &in, &why));
    Session server, client;
    QByteArray resp = buildResponse(p.server, in, 7, keyFromHex(kServerEphemeral), &server);
    if (change == QLatin1String("receiver"))
        resp[8] = char(resp[8] ^ 1);
    else if (change == QLatin1String("mac1"))
        resp[60] = char(resp[60] ^ 1);
    else if (change == QLatin1String("empty"))
        resp[44] = char(resp[44] ^ 1);
    else if (change == QLatin1String("short"))
        resp.chop(1);
    else if (change == QLatin1String("type"))
        resp = init;
    QVERIFY(!consumeResponse(p.client, state, resp, &client, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

// A zero byte ends a C string, so the prefixes are given with their length; z then fills the
// message up to the size the row needs. In refused rows type and receiver are placeholders that
// headers() does not compare.
void TestWireGuard::headers_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("type");
    QTest::addColumn<quint32>("receiver");
    const QByteArray z = QByteArray(200, '\0');
    QTest::newRow("empty") << QByteArray() << false << 0 << 0u;
    QTest::newRow("three bytes") << QByteArray("\x04\0\0", 3) << false << 0 << 0u;
    QTest::newRow("type 0") << z.left(32) << false << 0 << 0u;
    QTest::newRow("type 5") << QByteArray("\x05\0\0\0", 4) + z.left(60) << false << 0 << 0u;
    // 4 + 88 is 92, the right size for a response, so the reserved byte is the one thing wrong.
    QTest::newRow("reserved set") << QByteArray("\x02\0\x01\0", 4) + z.left(88) << false << 0 << 0u;
    QTest::newRow("initiation 147")
        << QByteArray("\x01\0\0\0", 4) + z.left(143) << false << 0 << 0u;
    QTest::newRow("initiation") << QByteArray("\x01\0\0\0", 4) + z.left(144) << true << 1 << 0u;
    // A response has the sender index first and the receiver at offset 8: 1 is the sender, 0x2a
    // the 42 expected.
    QTest::newRow("response") << QByteArray("\x02\0\0\0\1\0\0\0\x2a\0\0\0", 12) + z.left(80) << true
                              << 2 << 42u;
    QTest::newRow("response 93") << QByteArray("\x02\0\0\0", 4) + z.left(89) << false << 0 << 0u;
    QTest::newRow("cookie") << QByteArray("\x03\0\0\0\x09\0\0\0", 8) + z.left(56) << true << 3
                            << 9u;
    // 16 bytes of header and a 16-byte tag: 32 is the smallest data message, and the next row is
    // one byte short of it.
    QTest::newRow("data, keepalive")
        << QByteArray("\x04\0\0\0\x05\0\0\0", 8) + z.left(24) << true << 4 << 5u;
    QTest::newRow("data without tag")
        << QByteArray("\x04\0\0\0", 4) + z.left(27) << false << 0 << 0u;
    QTest::newRow("data too large")
        << QByteArray("\x04\0\0\0", 4) + QByteArray(kMaxMessage, 'x') << false << 0 << 0u;
}

void TestWireGuard::headers()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, ok);
    QFETCH(int, type);
    QFETCH(quint32, receiver);
    Header h;
    QString reason;
    QCOMPARE(readHeader(message, &h, &reason), ok);
    if (ok) {
        QCOMPARE(int(h.type), type);
        QCOMPARE(h.receiver, receiver);
    } else {
        QVERIFY(!reason.isEmpty());
    }
}

void TestWireGuard::transportRejected()
{
    const Pair p = pair(false);
    Handshake state;
    Initiator in;
    QString why;
    Session server, client;
    QVERIFY(consumeInitiation(p.server, fixedInitiation(p.client, &state), &in, &why));
    QVERIFY(consumeResponse(p.client, state,
                            buildResponse(p.server, in, 7, keyFromHex(kServerEphemeral), &server),
                            &client, &why));
    const QByteArray good = sealTransport(server, QByteArray("ping"));
    QByteArray out;
    QVERIFY(openTransport(client, good, &out, nullptr, &why));
    // In turn the receiver index, the counter, the first encrypted byte and the last byte of the
    // tag, each with its top bit flipped. The counter is the nonce, so a changed one makes the tag
    // fail too.
    for (int at : {4, 8, 16, int(good.size()) - 1}) {
        QByteArray bad = good;
        bad[at] = char(bad[at] ^ 0x80);
        QVERIFY2(!openTransport(client, bad, &out, nullptr, &why), qPrintable(QString::number(at)));
    }
}

void TestWireGuard::cookieReply()
{
    const Pair p = pair(false);
    Handshake state;
    const QByteArray init = fixedInitiation(p.client, &state);
    const QByteArray cookie = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray reply =
        buildCookieReply(p.server.ownPublic, init, cookie, QByteArray(24, '\x07'));
    QCOMPARE(reply.size(), kCookieReplySize);
    QByteArray got;
    QString why;
    // The reply is bound to mac1 of the initiation it answers, which is why the Handshake state is
    // needed to open it.
    QVERIFY2(consumeCookieReply(p.server.ownPublic, state, reply, &got, &why), qPrintable(why));
    QCOMPARE(got, cookie);
    // The cookie keys mac2 of the next initiation, which the server checks.
    Handshake next;
    // The stamp is a second later, because a WireGuard server takes an initiation from a known key
    // only when its timestamp is newer than the last.
    const QByteArray again =
        buildInitiation(p.client, 0x55, keyFromHex(kEphemeral), tai64n(kTimeMs + 1000), &next, got);
    QVERIFY(hasMac2(again, cookie));
    QVERIFY(!hasMac2(again, QByteArray(16, '\0')));
    QVERIFY(!hasMac2(init, cookie));
    // A reply to another initiation, or under another server key, is refused.
    QVERIFY(!consumeCookieReply(p.server.ownPublic, next, reply, &got, &why));
    QVERIFY(!consumeCookieReply(p.client.ownPublic, state, reply, &got, &why));
}

void TestWireGuard::ping()
{
    Ping out;
    out.source = 0x0a420002;
    out.destination = 0x0a420001;
    out.identifier = 0x4242;
    out.sequence = 7;
    out.payload = QByteArray("0123456789abcdef0123456789abcdef");
    const QByteArray packet = buildPing(out);
    QCOMPARE(packet.size(), 20 + 8 + 32);
    // Header and ICMP checksums as a kernel computes them for these bytes.
    QCOMPARE(packet.left(20).toHex(), QByteArray("4500003c00070000400166340a4200020a420001"));
    Ping in;
    QString why;
    // A 60-byte packet reaches the receiver padded to 64, so parsePing() must go by the length in
    // the IP header and leave the four zero bytes out of the payload.
    QVERIFY2(parsePing(packet + QByteArray(4, '\0'), &in, &why), qPrintable(why));
    QCOMPARE(in.sequence, quint16(7));
    QCOMPARE(in.identifier, quint16(0x4242));
    QCOMPARE(in.source, out.source);
    QCOMPARE(in.payload, out.payload);
    QVERIFY(!in.reply);
}

void TestWireGuard::pingRejected_data()
{
    QTest::addColumn<int>("at");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("reason");
    // Changes to the IP header other than its checksum come with a checksum
    // that fits them, so each row meets the check it names.
    QTest::newRow("IPv6") << 0 << 0x60 << "IPv4";
    QTest::newRow("header checksum") << 10 << 0 << "checksum";
    QTest::newRow("length beyond the packet") << 2 << 0x7f << "lengths";
    QTest::newRow("not ICMP") << 9 << 17 << "ICMP";
    // The ICMP checksum is not mended for this row, so the type has to be looked at first.
    QTest::newRow("ICMP unreachable") << 20 << 3 << "not an echo";
    QTest::newRow("ICMP checksum") << 22 << 0 << "checksum";
}

void TestWireGuard::pingRejected()
{
    QFETCH(int, at);
    QFETCH(int, value);
    QFETCH(QString, reason);
    Ping p;
    p.source = 1;
    p.destination = 2;
    QByteArray packet = buildPing(p);
    packet[at] = char(value);
    // Byte 10 belongs to the checksum itself, whose row needs it wrong, and from 20 on the IP
    // header is untouched. For other offsets the header checksum is made to fit the change.
    if (at < 20 && at != 10) {
        packet[10] = packet[11] = 0;
        quint32 sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += quint32(quint8(packet[i])) << 8 | quint8(packet[i + 1]);
        // Carries above 16 bits are added back in until none is left, as the ones' complement sum
        // requires.
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        packet[10] = char(~sum >> 8);
        packet[11] = char(~sum);
    }
    Ping in;
    QString why;
    QVERIFY(!parsePing(packet, &in, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
    QVERIFY(!parsePing(packet.left(19), &in, &why));
}

QTEST_GUILESS_MAIN(TestWireGuard)
#include "tst_noise.moc"
