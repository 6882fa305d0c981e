// The login challenges a proxy sends and the answers built from them: the
// choice among several Proxy-Authenticate values, the Digest challenge
// reader and answer, Basic, and Base64.
//
// Input: the values of the Proxy-Authenticate lines, one per line.
//
// Checked: the chosen challenge is one of the values offered; a Digest
// answer never carries a control character into our request and reads back
// with the realm, nonce and opaque it was built from; Base64 round-trips.

#include <cstddef>
#include <cstdint>

#include "components/proxyauth.h"
#include "fuzzcheck.h"

namespace {

using namespace ProxyAuth;

bool startsWithScheme(const QByteArray &value, const char *name)
{
    const QByteArray n(name);
    return value.left(n.size()).compare(n, Qt::CaseInsensitive) == 0;
}

bool hasControl(const QByteArray &text)
{
    for (char c : text)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return true;
    return false;
}

void checkChoice(const QList<QByteArray> &values)
{
    const Challenge chosen = chooseChallenge(values);
    const char *names[] = {"", "Basic", "Digest", "NTLM"};
    bool offered[4] = {};
    for (const QByteArray &v : values)
        for (int s = 1; s < 4; ++s)
            offered[s] = offered[s] || startsWithScheme(v.trimmed(), names[s]);
    // NTLM over Digest over Basic.
    const int expected = offered[3] ? 3 : offered[2] ? 2 : offered[1] ? 1 : 0;
    FUZZ_CHECK(int(chosen.scheme) == expected);
    if (chosen.scheme == Scheme::None)
        return;
    FUZZ_CHECK(chosen.params == chosen.params.trimmed());
    bool found = false;
    for (const QByteArray &v : values)
        found = found || v.contains(chosen.params);
    FUZZ_CHECK(found);
}

void checkDigest(const QByteArray &params)
{
    const auto challenge = parseDigestChallenge(params);
    if (!challenge)
        return;
    FUZZ_CHECK(!challenge->nonce.isEmpty());
    FUZZ_CHECK(!hasControl(challenge->realm) && !hasControl(challenge->nonce) &&
               !hasControl(challenge->opaque) && !hasControl(challenge->algorithm));
    FUZZ_CHECK(!challenge->hasQop || challenge->qopAuth);

    const auto answer =
        digestAuthorization(*challenge, "ada", "s3cret", "CONNECT", "127.0.2.250:443", "0a4f113b");
    FUZZ_CHECK(answer.has_value());
    FUZZ_CHECK(!hasControl(*answer)); // nothing can end our header line early
    FUZZ_CHECK(answer->startsWith("Digest username=\"ada\", "));
    // Our answer is itself a well-formed list of the same fields.
    const auto again = parseDigestChallenge(answer->mid(7));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->realm == challenge->realm);
    FUZZ_CHECK(again->nonce == challenge->nonce);
    FUZZ_CHECK(again->hasOpaque == challenge->hasOpaque);
    FUZZ_CHECK(again->opaque == challenge->opaque);
    FUZZ_CHECK(again->qopAuth == challenge->qopAuth);
}

void checkBase64(const QByteArray &bytes)
{
    const auto back = base64Decode(base64Encode(bytes));
    FUZZ_CHECK(back && *back == bytes);
    if (const auto decoded = base64Decode(bytes)) {
        FUZZ_CHECK(bytes.size() % 4 == 0);
        FUZZ_CHECK(decoded->size() <= bytes.size() / 4 * 3);
        const auto again = base64Decode(base64Encode(*decoded));
        FUZZ_CHECK(again && *again == *decoded);
    }
}

void checkBasic(const QByteArray &bytes)
{
    const qsizetype half = bytes.size() / 2;
    const QByteArray user = bytes.left(half), password = bytes.mid(half);
    const QByteArray answer = basicAuthorization(user, password);
    FUZZ_CHECK(answer.startsWith("Basic "));
    const auto decoded = base64Decode(answer.mid(6));
    FUZZ_CHECK(decoded && *decoded == user + ':' + password);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> values = input.split('\n');
    for (QByteArray &v : values)
        if (v.endsWith('\r'))
            v.chop(1);
    checkChoice(values);
    for (const QByteArray &v : values) {
        const QByteArray t = v.trimmed();
        checkDigest(startsWithScheme(t, "Digest") ? t.mid(6).trimmed() : t);
    }
    checkBase64(input);
    checkBasic(input);
    return 0;
}
