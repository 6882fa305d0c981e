// Proxy login schemes against published vectors, and their defences against
// malformed challenges.

#include <QtEndian>
#include <QtTest>

#include "components/proxyauth.h"
#include "support/lebytes.h"

using namespace ProxyAuth;

namespace {

using LeBytes::putLe16;
using LeBytes::putLe32;

// Lets byte strings be written as they are printed in the published examples; two digits make one
// byte.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// The target info of the worked NTLMv2 example: NetBIOS domain "Domain",
// NetBIOS server "Server", end marker.
const QByteArray kExampleTargetInfo = hex("02000c0044006f006d00610069006e000100"
                                          "0c005300650072007600650072000000"
                                          "0000");

// Builds an NTLM challenge with a 48-byte header: signature at 0, type at 8, target name buffer at
// 12, flags at 20, server challenge at 24, reserved bytes at 32, target info buffer at 40. The
// tests below patch or cut the message at these positions, so a change in the order here moves all
// of them.
QByteArray challengeMessage(quint32 flags, const QByteArray &targetInfo)
{
    // The explicit length keeps the closing NUL, which belongs to the signature; without it the
    // array would end after seven letters and shift every later field.
    QByteArray m("NTLMSSP\0", 8);
    putLe32(m, 2);
    // An empty target name: length and allocated length are 0, and the offset points to the end of
    // the header.
    putLe16(m, 0);
    putLe16(m, 0);
    putLe32(m, 48);
    putLe32(m, flags);
    m += hex("0123456789abcdef");
    m += QByteArray(8, '\0');
    // A buffer is described by its length, its allocated length and its offset, hence the same
    // size twice. The data follows the header directly, at offset 48.
    putLe16(m, static_cast<quint16>(targetInfo.size()));
    putLe16(m, static_cast<quint16>(targetInfo.size()));
    putLe32(m, 48);
    return m + targetInfo;
}

// Follows the buffer description at position at: two bytes of length, two of allocated length,
// which are skipped, and four of offset. The message must hold at least at + 8 bytes, as the reads
// themselves are not checked; mid() only limits the data taken.
QByteArray field(const QByteArray &msg, int at)
{
    const quint16 len = qFromLittleEndian<quint16>(msg.constData() + at);
    const quint32 off = qFromLittleEndian<quint32>(msg.constData() + at + 4);
    return msg.mid(off, len);
}

} // namespace

// The slots follow the course of a login: pick a scheme from the proxy's offers, parse its
// challenge, build the answer. The parsers return an optional, so the slots for malformed input
// only have to see that it is empty.
class TestProxyAuth : public QObject
{
    Q_OBJECT
private slots:
    void base64_data();
    void base64();
    void base64RejectsMalformed_data();
    void base64RejectsMalformed();
    void basic();
    void chooseChallenge_data();
    void chooseChallenge();
    void digestCircleOfLife();
    void digestAuthorizationLine();
    void digestWithoutQop();
    void digestRejectsMalformed_data();
    void digestRejectsMalformed();
    void ntlmWorkedExample();
    void ntlmNegotiateMessage();
    void ntlmAuthenticateCarriesResponses();
    void ntlmRejectsMalformed_data();
    void ntlmRejectsMalformed();
    void ntlmAcceptsOldStyleChallenge();
    void splitUser_data();
    void splitUser();
};

void TestProxyAuth::base64_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QByteArray>("encoded");
    // RFC 4648, section 10
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("f") << QByteArray("f") << QByteArray("Zg==");
    QTest::newRow("fo") << QByteArray("fo") << QByteArray("Zm8=");
    QTest::newRow("foo") << QByteArray("foo") << QByteArray("Zm9v");
    QTest::newRow("foob") << QByteArray("foob") << QByteArray("Zm9vYg==");
    QTest::newRow("fooba") << QByteArray("fooba") << QByteArray("Zm9vYmE=");
    QTest::newRow("foobar") << QByteArray("foobar") << QByteArray("Zm9vYmFy");
}

void TestProxyAuth::base64()
{
    QFETCH(QByteArray, plain);
    QFETCH(QByteArray, encoded);
    QCOMPARE(base64Encode(plain), encoded);
    const auto decoded = base64Decode(encoded);
    QVERIFY(decoded.has_value());
    QCOMPARE(*decoded, plain);
}

void TestProxyAuth::base64RejectsMalformed_data()
{
    QTest::addColumn<QByteArray>("text");
    // Three characters are not a whole group of four; missing padding is not made up for.
    QTest::newRow("short") << QByteArray("Zm9");
    QTest::newRow("stray character") << QByteArray("Zm9v!A==");
    // With the blank skipped this would be the valid Zm9v, so the row shows that blanks are not
    // passed over.
    QTest::newRow("blank inside") << QByteArray("Zm 9v");
    // Two valid encodings in a row, "f" and "foo". Padding may only end the text, so the whole is
    // refused and not cut after the first part.
    QTest::newRow("padding inside") << QByteArray("Zg==Zm9v");
}

void TestProxyAuth::base64RejectsMalformed()
{
    QFETCH(QByteArray, text);
    QVERIFY(!base64Decode(text).has_value());
}

void TestProxyAuth::basic()
{
    // RFC 7617's example
    QCOMPARE(basicAuthorization("Aladdin", "open sesame"),
             QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
}

void TestProxyAuth::chooseChallenge_data()
{
    QTest::addColumn<QList<QByteArray>>("values");
    QTest::addColumn<int>("scheme");
    QTest::addColumn<QByteArray>("params");
    // The strength of the scheme decides and not the order of the offers: NTLM stands in the
    // middle here. It comes without data, so the parameters are empty.
    QTest::newRow("ntlm over digest over basic")
        << QList<QByteArray>{"Basic realm=\"a\"", "NTLM", "Digest realm=\"b\", nonce=\"n\""}
        << int(Scheme::Ntlm) << QByteArray();
    QTest::newRow("digest over basic")
        << QList<QByteArray>{"Digest realm=\"b\", nonce=\"n\"", "Basic realm=\"a\""}
        << int(Scheme::Digest) << QByteArray("realm=\"b\", nonce=\"n\"");
    // Scheme names match in any case, and a later offer of the same scheme replaces the earlier
    // one.
    QTest::newRow("last value of a scheme counts")
        << QList<QByteArray>{"basic realm=\"first\"", "BASIC realm=\"last\""} << int(Scheme::Basic)
        << QByteArray("realm=\"last\"");
    // Only the scheme name ignores case. The data has to come through unchanged, because upper and
    // lower case differ in base64.
    QTest::newRow("ntlm challenge data, any case")
        << QList<QByteArray>{"ntlm TlRMTVNTUAACAAAA"} << int(Scheme::Ntlm)
        << QByteArray("TlRMTVNTUAACAAAA");
    QTest::newRow("nothing we speak")
        << QList<QByteArray>{"Negotiate", "Bearer x"} << int(Scheme::None) << QByteArray();
}

void TestProxyAuth::chooseChallenge()
{
    QFETCH(QList<QByteArray>, values);
    QFETCH(int, scheme);
    QFETCH(QByteArray, params);
    // The namespace has to be written out: inside this class the plain name finds the test slot
    // and not the function under test.
    const Challenge c = ProxyAuth::chooseChallenge(values);
    QCOMPARE(int(c.scheme), scheme);
    QCOMPARE(c.params, params);
}

void TestProxyAuth::digestCircleOfLife()
{
    // RFC 2617, section 3.5
    QCOMPARE(digestResponse("", "Mufasa", "testrealm@host.com", "Circle Of Life",
                            "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                            "GET", "/dir/index.html"),
             QByteArray("6629fae49393a05397450978507c4ef1"));
}

void TestProxyAuth::digestAuthorizationLine()
{
    // The proxy offers two kinds of protection, and the answer must pick plain auth.
    const auto challenge =
        parseDigestChallenge("realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                             "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    QVERIFY(challenge.has_value());
    const auto line = digestAuthorization(*challenge, "Mufasa", "Circle Of Life", "GET",
                                          "/dir/index.html", "0a4f113b");
    QVERIFY(line.has_value());
    // The whole line is compared, so the order and the quoting of the fields are fixed too: qop
    // and nc stand without quotes, cnonce with them. The count is not passed in, and the line
    // carries 00000001. The response is the one from digestCircleOfLife().
    QCOMPARE(*line, QByteArray("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                               "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                               "uri=\"/dir/index.html\", "
                               "response=\"6629fae49393a05397450978507c4ef1\", "
                               "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
                               "qop=auth, nc=00000001, cnonce=\"0a4f113b\""));
}

void TestProxyAuth::digestWithoutQop()
{
    // The older form: MD5(HA1:nonce:HA2), no cnonce or nc on the line. The
    // value was worked out with an independent MD5 tool.
    const auto challenge =
        parseDigestChallenge("realm=\"testrealm@host.com\", "
                             "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=MD5");
    QVERIFY(challenge.has_value());
    // A client nonce is passed all the same and must leave no trace, since the proxy offered no
    // qop.
    const auto line = digestAuthorization(*challenge, "Mufasa", "Circle Of Life", "GET",
                                          "/dir/index.html", "ignored");
    QVERIFY(line.has_value());
    QVERIFY(line->contains("response=\"670fd8c2df070c60b045671b8b24ff02\""));
    // The algorithm is repeated because this challenge named one; the line in the test above has
    // none.
    QVERIFY(line->contains("algorithm=MD5"));
    QVERIFY(!line->contains("cnonce"));
    QVERIFY(!line->contains("qop"));
}

void TestProxyAuth::digestRejectsMalformed_data()
{
    QTest::addColumn<QByteArray>("params");
    QTest::newRow("no nonce") << QByteArray("realm=\"r\", qop=\"auth\"");
    QTest::newRow("no realm") << QByteArray("nonce=\"n\"");
    // The string opened before r runs on to the next quote and swallows the nonce, so what is left
    // does not parse.
    QTest::newRow("unterminated quote") << QByteArray("realm=\"r, nonce=\"n");
    QTest::newRow("no value") << QByteArray("realm, nonce=\"n\"");
    QTest::newRow("unknown algorithm") << QByteArray("realm=\"r\", nonce=\"n\", algorithm=SHA-256");
    // Offered alone, auth-int leaves nothing to choose; next to auth, as in
    // digestAuthorizationLine(), it does no harm.
    QTest::newRow("only auth-int") << QByteArray("realm=\"r\", nonce=\"n\", qop=\"auth-int\"");
    // Realm and nonce are both there, so only the control character can be the reason. It is
    // refused even inside quotes.
    QTest::newRow("control character") << QByteArray("realm=\"r\x01\", nonce=\"n\"");
    QTest::newRow("empty") << QByteArray();
}

void TestProxyAuth::digestRejectsMalformed()
{
    QFETCH(QByteArray, params);
    QVERIFY(!parseDigestChallenge(params).has_value());
}

void TestProxyAuth::ntlmWorkedExample()
{
    // The published NTLMv2 worked example of the NTLM authentication
    // protocol: user "User", domain "Domain", password "Password",
    // server challenge 0123456789abcdef, client challenge aa.., time 0.
    QCOMPARE(ntHash(QStringLiteral("Password")), hex("a46ecfd7d3e5be03630ec990b6f5164d"));
    // The steps build on each other: password hash, then the key bound to user and domain, then
    // the responses. Checking each one shows at which step a fault begins.
    const QByteArray key =
        ntowfV2(QStringLiteral("Password"), QStringLiteral("User"), QStringLiteral("Domain"));
    QCOMPARE(key, hex("0c868a403bfd7a93a3001ef22ef02e3f"));

    // The client challenge and the time are parameters, so the result can be repeated; with random
    // bytes or the real clock no fixed vector could match.
    const NtlmV2Result r = ntlmV2Response(key, hex("0123456789abcdef"), hex("aaaaaaaaaaaaaaaa"), 0,
                                          kExampleTargetInfo);
    QCOMPARE(r.ntProofStr, hex("68cd0ab851e51c96aabc927bebef6a1c"));
    QCOMPARE(r.sessionBaseKey, hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
    // 24 bytes: a 16-byte hash followed by the 8 bytes of the client challenge.
    QCOMPARE(r.lmResponse, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    // The proof comes first, then the data it was computed over: header, time, client challenge,
    // four zero bytes, target info and four more. That is 16 + 8 + 8 + 8 + 4 + 36 + 4 = 84 bytes,
    // and one byte out of place changes the proof as well.
    QCOMPARE(r.ntResponse, hex("68cd0ab851e51c96aabc927bebef6a1c"
                               "0101000000000000"
                               "0000000000000000"
                               "aaaaaaaaaaaaaaaa"
                               "00000000") +
                               kExampleTargetInfo + hex("00000000"));
}

void TestProxyAuth::ntlmNegotiateMessage()
{
    const QByteArray m = ntlmNegotiate();
    QCOMPARE(m.left(8), QByteArray("NTLMSSP\0", 8));
    // The type number after the signature: 1 opens the exchange, 2 is the proxy's challenge and 3
    // the final answer.
    QCOMPARE(qFromLittleEndian<quint32>(m.constData() + 8), 1u);
    const quint32 flags = qFromLittleEndian<quint32>(m.constData() + 12);
    // Only these two bits are required; the test leaves the others open.
    QVERIFY(flags & NtlmNegotiateNtlm);
    QVERIFY(flags & NtlmNegotiateUnicode);
}

void TestProxyAuth::ntlmAuthenticateCarriesResponses()
{
    const auto challenge = parseNtlmChallenge(challengeMessage(
        NtlmNegotiateUnicode | NtlmNegotiateNtlm | NtlmNegotiateTargetInfo, kExampleTargetInfo));
    QVERIFY(challenge.has_value());
    QCOMPARE(challenge->serverChallenge, hex("0123456789abcdef"));
    QCOMPARE(challenge->targetInfo, kExampleTargetInfo);

    // Password, challenges and time are those of ntlmWorkedExample(), so the same vectors must
    // turn up inside the message. The identity goes in as one text and has to be split on the way.
    const QByteArray m = ntlmAuthenticate(*challenge, QStringLiteral("Domain\\User"),
                                          QStringLiteral("Password"), hex("aaaaaaaaaaaaaaaa"), 0);
    QCOMPARE(m.left(8), QByteArray("NTLMSSP\0", 8));
    QCOMPARE(qFromLittleEndian<quint32>(m.constData() + 8), 3u);
    // The buffer descriptions stand at 12 for the LM response, 20 for the NT response, 28 for the
    // domain and 36 for the user.
    QCOMPARE(field(m, 12), hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    // The first 16 bytes are enough, because the proof covers the rest of the response.
    QCOMPARE(field(m, 20).left(16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
    // Names are sent as UTF-16, low byte first, so six letters take 12 bytes. The length is given
    // because of the NULs in between.
    QCOMPARE(field(m, 28), QByteArray("D\0o\0m\0a\0i\0n\0", 12));
    QCOMPARE(field(m, 36), QByteArray("U\0s\0e\0r\0", 8));
}

void TestProxyAuth::ntlmRejectsMalformed_data()
{
    QTest::addColumn<QByteArray>("message");
    // A message that is well formed in itself, so each row below fails for the one thing it
    // changes.
    const QByteArray good =
        challengeMessage(NtlmNegotiateUnicode | NtlmNegotiateTargetInfo, kExampleTargetInfo);
    // The server challenge takes bytes 24 to 31, so 31 bytes cut off its last one.
    QTest::newRow("short") << good.left(31);
    QTest::newRow("wrong signature") << QByteArray("NTLMSSX\0", 8) + good.mid(8);
    QByteArray type3 = good;
    type3[8] = 3;
    QTest::newRow("not a challenge") << type3;
    // The header promises 36 bytes from offset 48, up to 84, but only 80 are left.
    QTest::newRow("target info beyond the end") << good.left(good.size() - 4);
    QByteArray farOffset = good;
    // Sets the lowest and the highest byte of the target info offset, turning 48 into 0x7f0000ff.
    // This is still positive as a signed 32-bit number, so a check for negative offsets would not
    // catch it.
    farOffset[44] = '\xff';
    farOffset[47] = '\x7f';
    QTest::newRow("offset far outside") << farOffset;
    QTest::newRow("empty") << QByteArray();
}

void TestProxyAuth::ntlmRejectsMalformed()
{
    QFETCH(QByteArray, message);
    QVERIFY(!parseNtlmChallenge(message).has_value());
}

void TestProxyAuth::ntlmAcceptsOldStyleChallenge()
{
    // The shape a common proxy's test helper sends: a 40-byte header without
    // target info, a bogus target name buffer, then the domain in plain text.
    QByteArray m = challengeMessage(NtlmNegotiateUnicode | NtlmNegotiateNtlm, {}).left(40);
    // Bytes 16 to 19 are the offset of the target name, here 0xaaaaaaae and far outside the
    // message. The length is still 0, so the offset must not matter.
    m[16] = '\xae';
    m[17] = '\xaa';
    m[18] = '\xaa';
    m[19] = '\xaa';
    // This text now lies where the target info buffer would be described. The flag for target info
    // is not set, so the letters must not be read as a length and an offset.
    m += "WORKGROUP";
    const auto challenge = parseNtlmChallenge(m);
    QVERIFY(challenge.has_value());
    QCOMPARE(challenge->serverChallenge, hex("0123456789abcdef"));
    QVERIFY(challenge->targetInfo.isEmpty());
}

void TestProxyAuth::splitUser_data()
{
    // Both spellings give the same parts, although the domain comes first with a backslash and
    // last with an @.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("domain");
    QTest::newRow("domain backslash user") << "CORP\\ada"
                                           << "ada"
                                           << "CORP";
    QTest::newRow("user at domain") << "ada@corp.example"
                                    << "ada"
                                    << "corp.example";
    // Without a separator the whole text is the user, and the domain stays empty.
    QTest::newRow("bare user") << "ada"
                               << "ada"
                               << "";
}

void TestProxyAuth::splitUser()
{
    QFETCH(QString, text);
    QFETCH(QString, user);
    QFETCH(QString, domain);
    const NtlmIdentity id = splitNtlmUser(text);
    QCOMPARE(id.user, user);
    QCOMPARE(id.domain, domain);
}

QTEST_GUILESS_MAIN(TestProxyAuth)
#include "tst_proxyauth.moc"
