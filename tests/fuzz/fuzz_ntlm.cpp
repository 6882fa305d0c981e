// The NTLM challenge message (type 2) a proxy sends, and the authenticate
// message (type 3) built from it.
//
// Input: the raw challenge message, as decoded from the header's Base64.
//
// Checked: what is read from the challenge lies inside it; the answer's
// security buffers all lie inside the answer and carry the user, the domain
// and the proof with the server's target info.

#include <cstddef>
#include <cstdint>

#include <QtEndian>

#include "components/proxyauth.h"
#include "fuzzcheck.h"

namespace {

using namespace ProxyAuth;

// The data of the security buffer at `at`; every buffer must lie inside.
QByteArray secBuf(const QByteArray &msg, int at)
{
    FUZZ_CHECK(at + 8 <= msg.size());
    const quint16 len = qFromLittleEndian<quint16>(msg.constData() + at);
    const quint16 allocated = qFromLittleEndian<quint16>(msg.constData() + at + 2);
    const quint32 offset = qFromLittleEndian<quint32>(msg.constData() + at + 4);
    FUZZ_CHECK(len == allocated);
    FUZZ_CHECK(quint64(offset) + len <= quint64(msg.size()));
    FUZZ_CHECK(offset >= 64); // after the fixed part
    return msg.mid(offset, len);
}

QByteArray utf16le(const QString &s)
{
    QByteArray out;
    for (QChar c : s) {
        out += char(c.unicode() & 0xff);
        out += char(c.unicode() >> 8);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char *>(data), qsizetype(size));
    const auto challenge = parseNtlmChallenge(message);
    // As the header carries it.
    const auto fromHeader = base64Decode(base64Encode(message));
    FUZZ_CHECK(fromHeader && *fromHeader == message);
    if (!challenge)
        return 0;

    FUZZ_CHECK(message.size() >= 32 && message.startsWith(QByteArray("NTLMSSP\0\2\0\0\0", 12)));
    FUZZ_CHECK(challenge->serverChallenge == message.mid(24, 8));
    FUZZ_CHECK(challenge->targetInfo.size() <= 32 * 1024);
    if (challenge->flags & NtlmNegotiateTargetInfo) {
        const quint16 len = qFromLittleEndian<quint16>(message.constData() + 40);
        const quint32 offset = qFromLittleEndian<quint32>(message.constData() + 44);
        FUZZ_CHECK(challenge->targetInfo == message.mid(offset, len));
    } else {
        FUZZ_CHECK(challenge->targetInfo.isEmpty());
    }
    const std::optional<quint64> stamp = ntlmTargetTimestamp(challenge->targetInfo);
    char stampBytes[8];
    qToLittleEndian<quint64>(stamp.value_or(0x01c3b436d3900000ULL), stampBytes);
    if (stamp)
        FUZZ_CHECK(challenge->targetInfo.contains(QByteArray(stampBytes, 8)));

    const QString user = QStringLiteral("Us\u00e9r"), domain = QStringLiteral("DOM");
    const QByteArray clientChallenge = QByteArray::fromHex("ffffff0011223344");
    const QByteArray answer =
        ntlmAuthenticate(*challenge, domain + QLatin1Char('\\') + user, QStringLiteral("Password"),
                         clientChallenge, stamp.value_or(0x01c3b436d3900000ULL));
    FUZZ_CHECK(answer.startsWith(QByteArray("NTLMSSP\0\3\0\0\0", 12)));
    const QByteArray lm = secBuf(answer, 12);
    const QByteArray nt = secBuf(answer, 20);
    const QByteArray gotDomain = secBuf(answer, 28);
    const QByteArray gotUser = secBuf(answer, 36);
    FUZZ_CHECK(secBuf(answer, 44).isEmpty()); // no workstation
    FUZZ_CHECK(secBuf(answer, 52).isEmpty()); // no session key
    FUZZ_CHECK(lm.size() == 24 && lm.endsWith(clientChallenge));
    // proof, blob header, time stamp, client challenge, 4 zero bytes, target
    // info, 4 zero bytes
    FUZZ_CHECK(nt.size() == 16 + 28 + challenge->targetInfo.size() + 4);
    FUZZ_CHECK(nt.mid(16 + 8, 8) == QByteArray(stampBytes, 8)); // the server's time, if it sent one
    FUZZ_CHECK(nt.mid(16 + 16, 8) == clientChallenge);
    FUZZ_CHECK(nt.mid(16 + 28, challenge->targetInfo.size()) == challenge->targetInfo);
    const bool unicode = challenge->flags & NtlmNegotiateUnicode;
    FUZZ_CHECK(gotUser == (unicode ? utf16le(user) : user.toLocal8Bit()));
    FUZZ_CHECK(gotDomain == (unicode ? utf16le(domain) : domain.toLocal8Bit()));
    const quint32 flags = qFromLittleEndian<quint32>(answer.constData() + 60);
    FUZZ_CHECK(bool(flags & NtlmNegotiateUnicode) == unicode);
    FUZZ_CHECK(bool(flags & NtlmNegotiateOem) == !unicode);
    return 0;
}
