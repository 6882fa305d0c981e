// The IKE_SA_INIT codec against fixed bytes: the request's layout, the
// NAT detection hash against a worked value, an answer captured from a real
// strongSwan gateway, malformed answers, and the key pairs from libcrypto.

#include <algorithm>
#include <functional>

#include <QFile>
#include <QHostAddress>
#include <QTest>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "deep/ike/keys.h"
#include "deep/ike/message.h"
#include "ikebytes.h"

using namespace IkeBytes;

namespace {

// The SPI bytes run in sequence and the two SPIs differ, so a shifted or swapped SPI shows up in a
// comparison.
const QByteArray kSpiI = QByteArray::fromHex("0102030405060708");
const QByteArray kSpiR = QByteArray::fromHex("1112131415161718");

// The defaults describe a well-formed answer: 0x20 is the response flag, 34 is IKE_SA_INIT,
// version 0x20 is 2.0 and the message ID is 0. Rows of malformed answers override one of these at
// a time. The inner call is qualified so that it names the shared builder, not this wrapper.
QByteArray message(const QList<Part> &parts, quint8 flags = 0x20, quint8 exchange = 34,
                   quint8 version = 0x20, quint32 messageId = 0)
{
    return IkeBytes::message(kSpiI, kSpiR, parts, flags, exchange, version, messageId);
}

// The order is relied on by index: 0 is the SA, 1 the KE, 2 the nonce, 3 and 4 the NAT detection
// hashes, 5 the fragmentation notify. The last payload must also stay 8 bytes long (4 of header, 4
// of notify, no data), because one malformed row finds its header at size() - 8.
QList<Part> accepted()
{
    return {{33, chosen(19)},
            {34, ke(19, 64)},
            {40, QByteArray(32, '\x11')},
            {41, notify(16388, QByteArray(20, '\x01'))},
            {41, notify(16389, QByteArray(20, '\x02'))},
            {41, notify(16430)}};
}

// The answer of strongSwan 5.9.8 to a request of this code, and the address
// and port the request came from as the gateway saw them (tests/lab/lab_ike.sh
// records them with VPNCHECKUP_IKE_CAPTURE).
struct Capture
{
    QByteArray request, response;
    // Addresses are kept in host byte order, as toIPv4Address() returns them and as
    // natDetectionHash() is given them elsewhere in this test.
    quint32 clientIp = 0, gatewayIp = 0;
    quint16 clientPort = 0, gatewayPort = 0;
};

// Reads "key = value" lines and skips comments and lines without '='. A file that does not open
// gives an empty Capture, so the caller has to check response before using the rest.
Capture capture()
{
    Capture c;
    QFile f(QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/strongswan_ike_sa_init.txt"));
    if (!f.open(QIODevice::ReadOnly))
        return c;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine().trimmed();
        const qsizetype eq = line.indexOf('=');
        if (line.startsWith('#') || eq < 0)
            continue;
        const QByteArray key = line.left(eq).trimmed(), value = line.mid(eq + 1).trimmed();
        // Only client and gateway hold "ip:port". A hex value has no colon, so the split gives a
        // single element: endpoint[0] still exists, the port stays 0, and the address worked out
        // from it goes unused.
        const QList<QByteArray> endpoint = value.split(':');
        const quint32 ip = QHostAddress(QString::fromLatin1(endpoint[0])).toIPv4Address();
        const quint16 port = endpoint.size() == 2 ? endpoint[1].toUShort() : 0;
        if (key == "request") {
            c.request = QByteArray::fromHex(value);
        } else if (key == "response") {
            c.response = QByteArray::fromHex(value);
        } else if (key == "client") {
            c.clientIp = ip;
            c.clientPort = port;
        } else if (key == "gateway") {
            c.gatewayIp = ip;
            c.gatewayPort = port;
        }
    }
    return c;
}

} // namespace

// QtTest runs the private slots as test functions, and a slot ending in _data supplies the rows
// for the slot of the same name without that ending.
class TestIkev2 : public QObject
{
    Q_OBJECT
private slots:
    void requestLayout();
    void requestWithCookieAndPadding();
    void natDetectionHash();
    void capturedResponse();
    void validResponses_data();
    void validResponses();
    void malformedResponses_data();
    void malformedResponses();
    void responseMatching();
    void nonEspMarker();
    void publicValues_data();
    void publicValues();
};

// The offsets below add up from the payload lengths: 28 of header + 164 of SA = 192, + 72 of KE =
// 264, + 36 of nonce = 300, + 28 for each of two NAT detection notifies = 356, + 8 of
// fragmentation notify = 364, which is 0x16c. A payload that changes size moves every offset after
// it.
void TestIkev2::requestLayout()
{
    Deep::Ike::InitRequest r;
    r.spiI = kSpiI;
    r.keGroup = 19;
    r.keData = QByteArray(64, '\x77');
    r.nonce = QByteArray(32, '\x33');
    r.localIp = 0xc6336401; // 198.51.100.1
    r.localPort = 500;
    r.remoteIp = 0xc6336402;
    r.remotePort = 500;
    const QByteArray m = Deep::Ike::buildInitRequest(r);

    // Header: our SPI, a zero responder SPI, SA first, version 2.0,
    // IKE_SA_INIT, the initiator flag, message ID 0, the whole length.
    QCOMPARE(m.size(), 364);
    // In 21202208, 0x21 is the first payload's type (33, SA), 0x20 the version, 0x22 the exchange
    // (34) and 0x08 the initiator flag.
    QCOMPARE(m.left(28).toHex(), QByteArray("0102030405060708"
                                            "0000000000000000"
                                            "21202208"
                                            "00000000"
                                            "0000016c"));
    // SA: AES-CBC 128/256 with SHA-2 integrity, then AES-GCM-16 128/256;
    // PRF SHA2-256/384; the KE's group first, then the others.
    const QByteArray prfDh = "0300000802000005"
                             "0300000802000006"
                             "0300000804000013"
                             "030000080400000e"
                             "0000000804000014";
    // 0xa4 is 164: 4 of payload header, 88 (0x58) for the first proposal and 72 (0x48) for the
    // second. The first has 9 transforms: two ciphers, two integrity, two PRFs and three groups.
    // The second has 7, since GCM authenticates by itself and takes no integrity transform. Each
    // transform opens with 03 while another follows and 00 when it is the last.
    QCOMPARE(m.mid(28, 164).toHex(), QByteArray("220000a4") + "02000058010100" + "09" +
                                         "0300000c0100000c800e0080" + "0300000c0100000c800e0100" +
                                         "030000080300000c" + "030000080300000d" + prfDh +
                                         "00000048020100" + "07" + "0300000c01000014800e0080" +
                                         "0300000c01000014800e0100" + prfDh);
    // KE with the group and the public value, then the nonce.
    QCOMPARE(m.mid(192, 8).toHex(), QByteArray("2800004800130000"));
    QCOMPARE(m.mid(200, 64), r.keData);
    QCOMPARE(m.mid(264, 4).toHex(), QByteArray("29000024"));
    QCOMPARE(m.mid(268, 32), r.nonce);
    // NAT detection of the source, of the destination, then fragmentation.
    QCOMPARE(m.mid(300, 8).toHex(), QByteArray("2900001c00004004"));
    // The responder's SPI is hashed as eight zero bytes because the initiator does not know it
    // yet, matching the zero SPI in the header.
    QCOMPARE(m.mid(308, 20),
             Deep::Ike::natDetectionHash(kSpiI, QByteArray(8, '\0'), r.localIp, 500));
    QCOMPARE(m.mid(328, 8).toHex(), QByteArray("2900001c00004005"));
    QCOMPARE(m.mid(336, 20),
             Deep::Ike::natDetectionHash(kSpiI, QByteArray(8, '\0'), r.remoteIp, 500));
    // mid(356) without a length takes everything to the end, so this also shows that nothing
    // follows. The leading 00 ends the payload chain.
    QCOMPARE(m.mid(356).toHex(), QByteArray("000000080000402e"));
}

// The key exchange value belongs to group 14 while the SA offers only group 19. The builder must
// keep keGroup and groups apart, and must count the cookie and the padding in the lengths.
void TestIkev2::requestWithCookieAndPadding()
{
    Deep::Ike::InitRequest r;
    r.spiI = kSpiI;
    r.keGroup = 14;
    r.keData = QByteArray(256, '\x77');
    r.nonce = QByteArray(32, '\x33');
    r.cookie = QByteArray::fromHex("c0c0c0c0c0c0c0c0");
    r.padTo = 2996;
    r.groups = {19};
    const QByteArray m = Deep::Ike::buildInitRequest(r);

    // The cookie comes first; the Vendor ID at the end makes up the size.
    QCOMPARE(quint8(m[16]), quint8(41));
    // The cookie notify is 16 bytes (0x10): 4 of header, 4 of notify fields and 8 of cookie. 0x21
    // links it to the SA behind it, and 0x4006 is 16390.
    QCOMPARE(m.mid(28, 16).toHex(), QByteArray("2100001000004006") + "c0c0c0c0c0c0c0c0");
    QCOMPARE(m.size(), 2996);
    // The length field has to count the padding too: 0xbb4 is 2996, the value of padTo.
    QCOMPARE(m.mid(24, 4).toHex(), QByteArray("00000bb4"));
    // Only the group we name is offered, whatever the KE carries.
    QVERIFY(m.contains(QByteArray::fromHex("0000000804000013")));
    // A transform for group 14 would begin with 03 if another followed it and with 00 if it were
    // the last, so both forms have to be absent.
    QVERIFY(!m.contains(QByteArray::fromHex("030000080400000e")));
    QVERIFY(!m.contains(QByteArray::fromHex("000000080400000e")));
    // The text is the start of the Vendor ID's body, so its payload header lies 4 bytes before it.
    // The next-payload byte there must be 0, and its length must reach exactly to the end of the
    // message.
    const qsizetype vid = m.indexOf("vpncheckup large IKE message test") - 4;
    QCOMPARE(quint8(m[vid]), quint8(0));
    QCOMPARE(m.mid(vid + 2, 2).toHex(), QByteArray::number(2996 - vid, 16).rightJustified(4, '0'));
}

void TestIkev2::natDetectionHash()
{
    // SHA-1 over 0102030405060708 | 0000000000000000 | c6336401 | 01f4,
    // worked out by hand with another SHA-1.
    QCOMPARE(Deep::Ike::natDetectionHash(kSpiI, QByteArray(8, '\0'), 0xc6336401, 500).toHex(),
             QByteArray("3a02de24d181fd88168057d5ab63bd418473444a"));
    // The second value has a responder SPI that is not zero and another port (4500 is 0x1194), as
    // when the hashes of an answer are checked.
    QCOMPARE(Deep::Ike::natDetectionHash(kSpiI, kSpiR, 0xcb007102, 4500).toHex(),
             QByteArray("783ccc933308bea2e0b1059b6f9ff51f7369c41d"));
}

void TestIkev2::capturedResponse()
{
    const Capture c = capture();
    QVERIFY2(!c.response.isEmpty(), "the captured answer is missing");
    Deep::Ike::InitResponse r;
    QString reason;
    QVERIFY2(Deep::Ike::parseInitResponse(c.response, &r, &reason), qPrintable(reason));
    // The first 8 bytes of an IKE message are the initiator's SPI, which the answer has to repeat.
    QVERIFY(Deep::Ike::isResponseTo(c.response, c.request.left(8)));
    QVERIFY(r.accepted());
    QCOMPARE(r.keGroup, quint16(14));
    QCOMPARE(r.keData.size(), 256);
    QCOMPARE(r.nonce.size(), 32);
    QCOMPARE(r.describeChosen(), QStringLiteral("AES-CBC 128, HMAC-SHA2-256, PRF SHA2-256, "
                                                "group 14 (MODP 2048)"));
    QVERIFY(r.notify(Deep::Ike::NotifyFragmentationSupported));
    QCOMPARE(r.error(), quint16(0));
    // The gateway's hashes are the ones we compute for the addresses it saw.
    const QList<QByteArray> us = r.notifyData(Deep::Ike::NotifyNatDetectionDestinationIp);
    const QList<QByteArray> them = r.notifyData(Deep::Ike::NotifyNatDetectionSourceIp);
    QCOMPARE(us.size(), 1);
    QCOMPARE(us[0], Deep::Ike::natDetectionHash(r.spiI, r.spiR, c.clientIp, c.clientPort));
    // contains() is used here because a sender may give several source hashes, one for each
    // address it might send from.
    QVERIFY(them.contains(Deep::Ike::natDetectionHash(r.spiI, r.spiR, c.gatewayIp, c.gatewayPort)));
    // The counter-check: a port that is off by one must not match, or the comparison above would
    // prove little.
    QVERIFY(
        !us.contains(Deep::Ike::natDetectionHash(r.spiI, r.spiR, c.clientIp, c.clientPort + 1)));
}

// Refusals and cookie requests are well-formed answers: parsing succeeds and only accepted() is
// false. A cookie is a status notify, not an error, so its row expects error 0.
void TestIkev2::validResponses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<quint16>("error");
    QTest::addColumn<quint16>("requestedGroup");
    QTest::addColumn<QByteArray>("cookie");

    QTest::newRow("accepted") << message(accepted()) << true << quint16(0) << quint16(0)
                              << QByteArray();
    QTest::newRow("no proposal chosen")
        << message({{41, notify(14)}}) << false << quint16(14) << quint16(0) << QByteArray();
    QTest::newRow("invalid KE asks for group 20") << message({{41, notify(17, be16(20))}}) << false
                                                  << quint16(17) << quint16(20) << QByteArray();
    QTest::newRow("cookie") << message({{41, notify(16390, "cookie-bytes")}}) << false << quint16(0)
                            << quint16(0) << QByteArray("cookie-bytes");
    QList<Part> unknown = accepted();
    // Index 3 puts the unknown payload between the nonce and the first NAT detection hash, so the
    // parser must step over it and still read what follows. It lacks the critical flag; with 0x80
    // set, as in a malformed row below, the answer is refused.
    unknown.insert(3, {50, QByteArray("skipped")});
    unknown.append({43, QByteArray("vendor")});
    QTest::newRow("unknown payload and vendor ID skipped")
        << message(unknown) << true << quint16(0) << quint16(0) << QByteArray();
}

void TestIkev2::validResponses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QFETCH(quint16, error);
    QFETCH(quint16, requestedGroup);
    QFETCH(QByteArray, cookie);
    Deep::Ike::InitResponse r;
    QString reason;
    QVERIFY2(Deep::Ike::parseInitResponse(bytes, &r, &reason), qPrintable(reason));
    QCOMPARE(r.accepted(), accepted);
    QCOMPARE(r.error(), error);
    QCOMPARE(r.requestedGroup(), requestedGroup);
    // A missing cookie is compared as empty bytes, so one column serves every row. A cookie that
    // is present but empty cannot be mistaken for it, since the parser refuses that answer.
    QCOMPARE(r.notify(Deep::Ike::NotifyCookie) ? r.notify(Deep::Ike::NotifyCookie)->data
                                               : QByteArray(),
             cookie);
    QCOMPARE(r.spiR, kSpiR);
}

// The reason column holds a fragment of the expected message. It pins down which check refused the
// answer, so a row cannot pass because some other check happened to fail first.
void TestIkev2::malformedResponses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    const QByteArray good = message(accepted());
    // Overwrites bytes in a copy and leaves the size and the other length fields alone, for damage
    // to the framing itself.
    auto replace = [](QByteArray m, qsizetype at, const QByteArray &with) {
        return m.replace(at, with.size(), with);
    };
    // Changes the payload list and builds the message anew, so the fault sits in a payload's
    // content while the framing around it still fits.
    auto withParts = [](const std::function<void(QList<Part> &)> &change) {
        QList<Part> parts = accepted();
        change(parts);
        return message(parts);
    };

    QTest::newRow("empty") << QByteArray() << "shorter than an IKE header";
    QTest::newRow("header cut") << good.left(27) << "27 bytes, shorter than an IKE header";
    QTest::newRow("message cut") << good.left(good.size() - 1) << "the header's length says";
    QTest::newRow("bytes beyond the length") << good + "x"
                                             << "the header's length says";
    QTest::newRow("IKEv1") << message(accepted(), 0x20, 34, 0x10) << "IKE version 1.0, not 2";
    QTest::newRow("other exchange") << message(accepted(), 0x20, 35) << "exchange type 35";
    // 0x28 sets the response flag (0x20) and the initiator flag (0x08) together; the next row has
    // the initiator flag alone.
    QTest::newRow("initiator's message") << message(accepted(), 0x28) << "not a responder";
    QTest::newRow("request") << message(accepted(), 0x08) << "not a responder";
    QTest::newRow("message ID") << message(accepted(), 0x20, 34, 0x20, 1) << "message ID 1";
    // The first payload starts at 28 and its length field is at 30. A length of 3 is less than the
    // 4-byte payload header and would not carry the walk past it.
    QTest::newRow("payload length below its header")
        << replace(good, 30, be16(3)) << "length 3 does not fit";
    QTest::newRow("payload length past the end")
        << replace(good, 30, be16(0xffff)) << "length 65535 does not fit";
    // size() - 8 is the next-payload byte of the last notify. Changing it from 0 to 41 promises
    // one more payload where the message ends.
    QTest::newRow("chain names a payload that is not there")
        << replace(good, good.size() - 8, QByteArray(1, char(41))) << "runs past the end";
    // The header's length at offset 24 is raised along with the 4 extra bytes. Otherwise the
    // length check would refuse the message before the payload walk found them.
    QTest::newRow("bytes after the chain")
        << replace(good + QByteArray(4, '\0'), 24, be32(quint32(good.size() + 4)))
        << "4 bytes after the last payload";
    QTest::newRow("too many payloads")
        << message(QList<Part>(65, Part{43, "v"})) << "more than 64 payloads";
    QTest::newRow("two proposals") << withParts([](QList<Part> &p) {
        p[0].body = proposal(QByteArray(), 0, false) + proposal(QByteArray(), 0);
    }) << "more than one proposal";
    // Byte 7 of the SA body is the proposal's transform count, and byte 5, changed in a row below,
    // is its protocol.
    QTest::newRow("transforms miscounted")
        << withParts([](QList<Part> &p) { p[0].body[7] = 4; }) << "counts 4 transforms, holds 3";
    // The transform is 8 bytes long but its length field says 0xff, which is 255.
    QTest::newRow("transform longer than its proposal") << withParts([](QList<Part> &p) {
        p[0].body = proposal(QByteArray::fromHex("000000ff04000013"), 1);
    }) << "transform length 255 does not fit";
    // Type 000e has its top bit clear, so the next two bytes are a length, here 16 with no value
    // behind it. The usual 800e form carries the value itself in those two bytes.
    QTest::newRow("attribute longer than its transform") << withParts([](QList<Part> &p) {
        p[0].body = proposal(transform(1, 20, false, QByteArray::fromHex("000e0010")) +
                                 transform(2, 5, false) + transform(4, 19, true),
                             3);
    }) << "attribute length 16 does not fit";
    QTest::newRow("proposal for ESP")
        << withParts([](QList<Part> &p) { p[0].body[5] = 3; }) << "proposal for protocol 3";
    QTest::newRow("no group chosen") << withParts([](QList<Part> &p) {
        p[0].body = proposal(transform(1, 20, false) + transform(2, 5, true), 2);
    }) << "lacks a cipher, PRF or group";
    // Cipher 12 is AES-CBC, which needs an integrity transform; the AES-GCM answer of accepted()
    // does without one.
    QTest::newRow("CBC without integrity") << withParts([](QList<Part> &p) {
        p[0].body =
            proposal(transform(1, 12, false) + transform(2, 5, false) + transform(4, 19, true), 3);
    }) << "lacks integrity";
    QTest::newRow("public value of the wrong size")
        << withParts([](QList<Part> &p) { p[1].body = ke(19, 63); }) << "KE: 63 bytes for group 19";
    // 96 bytes is the right size for group 20, so only the mismatch with the SA can be at fault.
    QTest::newRow("KE of another group than the SA")
        << withParts([](QList<Part> &p) { p[1].body = ke(20, 96); })
        << "KE for group 20 (ECP 384), but the SA chose group 19";
    QTest::newRow("KE without a value")
        << withParts([](QList<Part> &p) { p[1].body = ke(19, 0); }) << "KE payload of 4 bytes";
    QTest::newRow("SA without KE")
        << withParts([](QList<Part> &p) { p.removeAt(1); }) << "needs SA, KE and nonce";
    QTest::newRow("two KE payloads")
        << withParts([](QList<Part> &p) { p.insert(1, p[1]); }) << "two KE payloads";
    QTest::newRow("short nonce") << withParts([](QList<Part> &p) {
        p[2].body = QByteArray(8, 'n');
    }) << "nonce of 8 bytes";
    QTest::newRow("NAT detection hash cut") << withParts([](QList<Part> &p) { p[4].body.chop(1); })
                                            << "NAT_DETECTION_DESTINATION_IP of 19 bytes";
    // The body says its SPI is 8 bytes long (the 08) but ends right after the notify type.
    QTest::newRow("notify SPI beyond the payload")
        << withParts([](QList<Part> &p) { p[5].body = QByteArray::fromHex("0008402e"); })
        << "notify: SPI of 8 bytes does not fit";
    QTest::newRow("INVALID_KE_PAYLOAD without a group")
        << message({{41, notify(17, "x")}}) << "INVALID_KE_PAYLOAD of 1 bytes";
    QTest::newRow("empty cookie") << message({{41, notify(16390)}}) << "COOKIE of 0 bytes";
    QTest::newRow("unknown critical payload")
        << message({{41, notify(14)}, {50, "x", 0x80}}) << "unknown critical payload 50";
    QTest::newRow("only status notifies")
        << message({{41, notify(16430)}}) << "neither an SA nor an error or cookie";
}

// On a mismatch the test prints the parser's own reason, which shows which check refused the row
// instead.
void TestIkev2::malformedResponses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    Deep::Ike::InitResponse r;
    QString why;
    QVERIFY(!Deep::Ike::parseInitResponse(bytes, &r, &why));
    QVERIFY2(why.contains(reason), qPrintable(why));
}

// Each refusal changes one thing: the SPI, the response flag, or the header's length. The 27-byte
// case still holds the whole SPI, so a matching SPI alone is not enough.
void TestIkev2::responseMatching()
{
    const QByteArray good = message(accepted());
    QVERIFY(Deep::Ike::isResponseTo(good, kSpiI));
    QVERIFY(!Deep::Ike::isResponseTo(good, kSpiR));
    QVERIFY(!Deep::Ike::isResponseTo(message(accepted(), 0x08), kSpiI));
    QVERIFY(!Deep::Ike::isResponseTo(good.left(27), kSpiI));
}

void TestIkev2::nonEspMarker()
{
    QByteArray m;
    // The marker is four zero bytes put before the message, so stripping has to find all four.
    // Three zero bytes are refused as too short.
    QCOMPARE(Deep::Ike::addNonEspMarker("ike").toHex(),
             QByteArray("00000000") + QByteArray("ike").toHex());
    QVERIFY(Deep::Ike::stripNonEspMarker(Deep::Ike::addNonEspMarker("ike"), &m));
    QCOMPARE(m, QByteArray("ike"));
    // ESP carries its SPI where IKE has the marker.
    QVERIFY(!Deep::Ike::stripNonEspMarker(QByteArray::fromHex("00000001") + "esp", &m));
    QVERIFY(!Deep::Ike::stripNonEspMarker(QByteArray(3, '\0'), &m));
}

// The last two columns are the names libcrypto knows the key type and the group by.
void TestIkev2::publicValues_data()
{
    QTest::addColumn<quint16>("group");
    QTest::addColumn<QByteArray>("algorithm");
    QTest::addColumn<QByteArray>("groupName");
    QTest::newRow("MODP 2048") << quint16(14) << QByteArray("DH") << QByteArray("modp_2048");
    QTest::newRow("P-256") << quint16(19) << QByteArray("EC") << QByteArray("P-256");
    QTest::newRow("P-384") << quint16(20) << QByteArray("EC") << QByteArray("P-384");
}

void TestIkev2::publicValues()
{
    QFETCH(quint16, group);
    QFETCH(QByteArray, algorithm);
    QFETCH(QByteArray, groupName);
    QString error;
    const QByteArray value = Deep::Ike::newPublicValue(group, &error);
    QVERIFY2(!value.isEmpty(), qPrintable(error));
    QCOMPARE(value.size(), Deep::Ike::publicValueSize(group));
    // A second call must give another value: each call makes a new key pair.
    QVERIFY(value != Deep::Ike::newPublicValue(group));

    // libcrypto itself accepts the value as a public key of the group: a
    // point on the curve, a number in the group's range.
    QByteArray encoded = value;
    // The IKE value of a curve point is just its two coordinates, while libcrypto expects 0x04 in
    // front for an uncompressed point: 64 bytes become 65 for P-256. A MODP value is a big-endian
    // number and is reversed for a little-endian host.
    if (algorithm == "EC")
        encoded.prepend('\x04');
    else
        std::reverse(encoded.begin(), encoded.end()); // BIGNUM params are native-endian
    // The parameters point into groupName and encoded without copying them, so both must stay
    // alive and unchanged until EVP_PKEY_fromdata() has run. A length of 0 makes libcrypto measure
    // the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName.data(), 0),
        algorithm == "EC"
            ? OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(),
                                                size_t(encoded.size()))
            : OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char *>(encoded.data()),
                                      size_t(encoded.size())),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm.constData(), nullptr);
    EVP_PKEY *key = nullptr;
    QVERIFY(ctx && EVP_PKEY_fromdata_init(ctx) > 0);
    QVERIFY(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0);
    EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The result is kept and compared only after the frees, because a failing QCOMPARE returns
    // from the function at once and would skip them.
    const int valid = EVP_PKEY_public_check(check);
    EVP_PKEY_CTX_free(check);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    QCOMPARE(valid, 1);

    // A group that is not supported gives an empty value and an error naming it, not a value of
    // some other group.
    QVERIFY(Deep::Ike::newPublicValue(31, &error).isEmpty());
    QVERIFY(error.contains(QStringLiteral("group 31")));
}

// The guiless main sets up a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestIkev2)
#include "tst_message.moc"
