/*
 * Builds and opens WireGuard's handshake, cookie and data messages for both ends, as functions
 * over byte arrays that do no network work. An initiator calls buildInitiation, keeps the
 * Handshake it fills and passes it to consumeResponse for a Session; a cookie from
 * consumeCookieReply goes into another buildInitiation. A responder calls consumeInitiation, then
 * buildResponse, and also ends with a Session, which sealTransport and openTransport use. Both
 * ends run the same chaining key and transcript hash, so the order of the mixKey and mixHash steps
 * must match exactly on the two sides. Functions report failure by false or an empty array.
 */
#include "deep/wireguard/noise.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <sodium.h>

#include <QtEndian>

namespace Deep::WireGuard {

namespace {

// Both ends hash these strings without the terminating zero, so changing a single byte makes every
// handshake with another implementation fail.
const char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
const char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// The two labels are exactly 8 characters long, and their callers pass a literal 8 to hash2.
const char kLabelMac1[] = "mac1----";
const char kLabelCookie[] = "cookie--";

using Hash = std::array<unsigned char, 32>;
using Bytes = const unsigned char *;

// Offsets in the initiation and the response.
constexpr int kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88, kInitMac1 = 116,
              kInitMac2 = 132;
// Each offset is the sum of the fields before it: 4 header + 4 sender + 4 receiver = 12, + 32 key
// = 44, + 16 for the tag of an empty text = 60, + 16 for mac1 = 76.
constexpr int kRespEphemeral = 12, kRespEmpty = 44, kRespMac1 = 60, kRespMac2 = 76;
// The nonce fills the 24 bytes between the two offsets; the box after it holds the 16-byte cookie
// and its tag.
constexpr int kCookieNonce = 8, kCookieBox = 32;

// Borrows the array's bytes without a copy, so the pointer holds only while the array lives and is
// not changed.
Bytes u(const QByteArray &b)
{
    return reinterpret_cast<Bytes>(b.constData());
}

// Does not check bounds: callers first establish the message's length, through readHeader or a
// size test of their own.
quint32 le32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

void putLe32(QByteArray &out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

void putLe64(QByteArray &out, quint64 v)
{
    char b[8];
    qToLittleEndian(v, b);
    out.append(b, 8);
}

// The type byte and three reserved zero bytes; readHeader refuses a message where one of the three
// is set.
QByteArray header(MessageType type)
{
    return QByteArray(1, char(type)) + QByteArray(3, '\0');
}

// HASH(a || b)
Hash hash2(Bytes a, size_t an, Bytes b, size_t bn)
{
    Hash out{};
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
    EVP_DigestUpdate(ctx, a, an);
    // With bn 0 the second input is skipped and b may be null, which is how initialState hashes a
    // single string.
    if (bn)
        EVP_DigestUpdate(ctx, b, bn);
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
}

// H = HASH(H || data). Since H is also the additional data of each sealed handshake field, a
// difference in anything mixed so far makes the next open fail.
void mixHash(Hash &h, Bytes data, size_t n)
{
    h = hash2(h.data(), h.size(), data, n);
}

void mixHash(Hash &h, const QByteArray &data)
{
    mixHash(h, u(data), size_t(data.size()));
}

// HMAC-BLAKE2s, the KDF's building block.
void hmac(Bytes key, Bytes data, size_t n, unsigned char out[32])
{
    unsigned int len = 0;
    HMAC(EVP_blake2s256(), key, kKeySize, data, n, out, &len);
}

// KDF_n(key, input): writes n 32-byte outputs. The intermediate values are
// wiped: they are keys.
void kdf(Bytes key, Bytes input, size_t inputSize, int n, unsigned char *out[3])
{
    Key t0, t;
    hmac(key, input, inputSize, t0.data());
    // One byte longer than a key, to hold the previous output followed by the round number.
    unsigned char prev[kKeySize + 1];
    size_t prevSize = 0;
    for (int i = 0; i < n; ++i) {
        // In the first round prevSize is 0 and the input is the single byte 1; in the second it is
        // the first output followed by the byte 2, that is 33 bytes. All rounds are keyed with t0,
        // not with the caller's key.
        prev[prevSize] = static_cast<unsigned char>(i + 1);
        hmac(t0.data(), prev, prevSize + 1, t.data());
        std::memcpy(out[i], t.data(), kKeySize);
        std::memcpy(prev, t.data(), kKeySize);
        prevSize = kKeySize;
    }
    // A plain array still holding the last output. OPENSSL_cleanse is used because a memset just
    // before the return could be optimised away.
    OPENSSL_cleanse(prev, sizeof prev);
}

// 16-byte keyed BLAKE2s, for mac1 and mac2.
Mac mac(Bytes key, size_t keySize, Bytes data, size_t n)
{
    Mac out{};
    EVP_MAC *m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!m)
        return out;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(m);
    size_t size = kMacSize;
    // The output length is part of BLAKE2s's own parameters, so a 16-byte MAC is not the first
    // half of a 32-byte one. It has to be set at init; cutting a longer result would not match the
    // peer's.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                 OSSL_PARAM_construct_end()};
    size_t written = 0;
    if (ctx && EVP_MAC_init(ctx, key, keySize, params) && EVP_MAC_update(ctx, data, n))
        EVP_MAC_final(ctx, out.data(), &written, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(m);
    return out;
}

// MACs the bytes before offset at, which is where the mac1 field itself begins. So the same call
// serves a sender whose message ends there and a receiver holding the whole message. The key comes
// from the receiver's public key alone, so it can be checked before any DH.
Mac mac1(const PublicKey &receiverPublic, const QByteArray &message, int at)
{
    const Hash key = hash2(reinterpret_cast<Bytes>(kLabelMac1), 8, receiverPublic.data(), kKeySize);
    return mac(key.data(), key.size(), u(message), size_t(at));
}

// Depends only on the server's public key, so the server and a client that knows it derive the
// same key for the cookie box.
Hash cookieKey(const PublicKey &serverPublic)
{
    return hash2(reinterpret_cast<Bytes>(kLabelCookie), 8, serverPublic.data(), kKeySize);
}

// X25519; false when libcrypto refuses or the result is all zero (a
// low-order point, which WireGuard rejects).
bool dh(const Key &ownPrivate, const PublicKey &peerPublic, Key *shared)
{
    EVP_PKEY *own =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ownPrivate.data(), kKeySize);
    EVP_PKEY *peer =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), kKeySize);
    EVP_PKEY_CTX *ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
    // Goes in as the room in shared and comes back as the number of bytes written, hence the check
    // after the derivation.
    size_t n = kKeySize;
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) > 0 &&
              EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
              EVP_PKEY_derive(ctx, shared->data(), &n) > 0 && n == size_t(kKeySize);
    // The free functions accept null, so a failure at any step above ends in this one cleanup
    // path.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    // Compares with an all-zero value in constant time, since the shared secret must not show in
    // how long the check takes.
    if (ok)
        ok = CRYPTO_memcmp(shared->data(), PublicKey{}.data(), kKeySize) != 0;
    // On failure the caller's buffer holds no partial or unusable secret.
    if (!ok)
        shared->wipe();
    return ok;
}

// Four zero bytes, then the counter in little-endian: counter 1 gives 00 00 00 00 01 followed by
// seven zero bytes.
void nonceOf(quint64 counter, unsigned char nonce[12])
{
    std::memset(nonce, 0, 4);
    qToLittleEndian(counter, nonce + 4);
}

// ChaCha20-Poly1305 with a 64-bit counter nonce: ciphertext || tag.
QByteArray seal(Bytes key, quint64 counter, const QByteArray &plain, Bytes aad, size_t aadSize)
{
    unsigned char nonce[12];
    nonceOf(counter, nonce);
    QByteArray out(plain.size() + kTagSize, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // An update with a null output buffer feeds the additional data; it must come before the text.
    // The tag can be read only after the final step, and goes right behind the ciphertext.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) &&
                    (aadSize == 0 || EVP_EncryptUpdate(ctx, nullptr, &n, aad, int(aadSize))) &&
                    EVP_EncryptUpdate(ctx, o, &n, u(plain), int(plain.size())) &&
                    EVP_EncryptFinal_ex(ctx, o + n, &m) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    // Empty means failure without ambiguity, because even an empty text seals to a tag of kTagSize
    // bytes.
    return ok ? out : QByteArray();
}

// The reverse of seal, with the same key, counter and additional data. Writes *plain only when the
// tag matches; text decrypted under a wrong tag never reaches the caller.
bool open(Bytes key, quint64 counter, Bytes sealed, size_t size, Bytes aad, size_t aadSize,
          QByteArray *plain)
{
    if (size < size_t(kTagSize))
        return false;
    unsigned char nonce[12];
    nonceOf(counter, nonce);
    const int textSize = int(size) - kTagSize;
    QByteArray out(textSize, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    unsigned char tag[kTagSize];
    // Copied because the control call below takes a pointer to non-const data, while sealed is
    // const.
    std::memcpy(tag, sealed + textSize, kTagSize);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The expected tag must be set before the final step, which is the one that compares it and
    // fails on a mismatch.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce) &&
                    (aadSize == 0 || EVP_DecryptUpdate(ctx, nullptr, &n, aad, int(aadSize))) &&
                    EVP_DecryptUpdate(ctx, o, &n, sealed, textSize) &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) &&
                    EVP_DecryptFinal_ex(ctx, o + n, &m) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    *plain = out;
    return true;
}

// The chaining key and hash every handshake starts from, for a responder's
// public key.
void initialState(const PublicKey &responderPublic, Key *chainingKey, Hash *h)
{
    const Hash c =
        hash2(reinterpret_cast<Bytes>(kConstruction), sizeof kConstruction - 1, nullptr, 0);
    std::memcpy(chainingKey->data(), c.data(), kKeySize);
    *h = hash2(c.data(), c.size(), reinterpret_cast<Bytes>(kIdentifier), sizeof kIdentifier - 1);
    // The initiator passes its peer's key and the responder its own, so both start from the same
    // hash; with any other key the first sealed field already fails to open.
    mixHash(*h, responderPublic.data(), kKeySize);
}

// C = KDF1(C, input)
void mixKey1(Key &c, Bytes input, size_t n)
{
    unsigned char *out[] = {c.data()};
    // kdf writes its first output over c, so the old chaining key is read from a copy.
    Key copy = c;
    kdf(copy.data(), input, n, 1, out);
}

// (C, k) = KDF2(C, input)
void mixKey2(Key &c, Bytes input, size_t n, Key *k)
{
    // k is new after every call, which is why the handshake can seal each field with counter 0
    // without repeating a nonce under one key.
    unsigned char *out[] = {c.data(), k->data()};
    Key copy = c;
    kdf(copy.data(), input, n, 2, out);
}

// The response's key schedule after its ephemeral key, shared by both sides:
// C = KDF1(C, E_r^pub); then the two DH results; then the preshared key.
void responseKeys(Key &c, Hash &h, const PublicKey &responderEphemeral, const Key &dhEE,
                  const Key &dhSE, const Key &preshared, Key *k)
{
    // Each side computes the two DH results from its own private keys: the initiator with its
    // ephemeral and static keys against the responder's ephemeral key, the responder with its
    // ephemeral key against the initiator's two. The values agree, and so does everything derived
    // here as long as the order stays the same.
    mixKey1(c, responderEphemeral.data(), kKeySize);
    mixHash(h, responderEphemeral.data(), kKeySize);
    mixKey1(c, dhEE.data(), kKeySize);
    mixKey1(c, dhSE.data(), kKeySize);
    Key tau;
    unsigned char *out[] = {c.data(), tau.data(), k->data()};
    Key copy = c;
    kdf(copy.data(), preshared.data(), kKeySize, 3, out);
    // tau carries the preshared key into the transcript, so a different preshared key changes both
    // k and the additional data of the response's empty field.
    mixHash(h, tau.data(), kKeySize);
}

// Derives the two transport keys from the final chaining key with an empty input. The first is for
// data from initiator to responder, the second for the way back, so the two ends assign them
// crosswise.
void sessionKeys(const Key &c, Key *first, Key *second)
{
    unsigned char *out[] = {first->data(), second->data()};
    kdf(c.data(), nullptr, 0, 2, out);
}

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

bool sodiumReady()
{
    // The static runs sodium_init once, at the first use. It returns 1 when the library was
    // already initialised, so only a negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

// --- keys -----------------------------------------------------------------------

bool decodeKey(QByteArrayView base64, Key *key, QString *reason)
{
    // No copy of the text: the view may point into a profile's secrets.
    const QByteArray text = QByteArray::fromRawData(base64.data(), base64.size());
    // 32 bytes are ten groups of three (40 characters) and two bytes over (three characters and
    // one '='), so 44 in all. A text ending in "==" would hold 31 bytes.
    bool ok = text.size() == 44 && text.endsWith('=') && !text.endsWith("==");
    if (ok) {
        auto decoded =
            QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        ok = decoded && decoded.decoded.size() == kKeySize;
        if (ok)
            std::memcpy(key->data(), decoded.decoded.constData(), kKeySize);
        // The decoded copy is wiped whether or not it was accepted, as it may be a private key.
        wipeBytes(decoded.decoded);
    }
    // The reason does not quote the text, which may be a secret. On this path *key has not been
    // touched.
    if (!ok)
        setReason(reason, QStringLiteral("not a key (44 characters of base64)"));
    return ok;
}

bool decodePublicKey(QByteArrayView base64, PublicKey *key, QString *reason)
{
    // Goes through a Key so that private and public keys obey the same rules, and *key changes
    // only on success.
    Key k;
    if (!decodeKey(base64, &k, reason))
        return false;
    std::memcpy(key->data(), k.data(), kKeySize);
    return true;
}

bool publicKeyOf(const Key &privateKey, PublicKey *publicKey)
{
    EVP_PKEY *pkey =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), kKeySize);
    size_t n = kKeySize;
    const bool ok = pkey && EVP_PKEY_get_raw_public_key(pkey, publicKey->data(), &n) > 0 &&
                    n == size_t(kKeySize);
    EVP_PKEY_free(pkey);
    return ok;
}

QByteArray toBase64(const PublicKey &key)
{
    return QByteArray(reinterpret_cast<const char *>(key.data()), kKeySize).toBase64();
}

// Eight bytes of seconds and four of nanoseconds, for a time at or after the epoch. For 1500 ms
// the seconds field is 0x400000000000000b and the nanoseconds 500000000. Big-endian makes a plain
// byte comparison follow time order. The resolution is a millisecond, so two calls within the same
// one give equal stamps.
QByteArray tai64n(qint64 msSinceEpoch)
{
    QByteArray out(kTimestampSize, '\0');
    qToBigEndian(quint64(0x400000000000000aULL + quint64(msSinceEpoch / 1000)), out.data());
    qToBigEndian(quint32((msSinceEpoch % 1000) * 1000000), out.data() + 8);
    return out;
}

// --- the initiator ------------------------------------------------------------

QByteArray buildInitiation(const Keys &keys, quint32 senderIndex, const Key &ephemeralPrivate,
                           const QByteArray &timestamp, Handshake *state, const QByteArray &cookie)
{
    // Every failure returns an empty array and leaves *state as it was; the caller's handshake is
    // replaced only at the end.
    if (timestamp.size() != kTimestampSize)
        return {};
    Handshake s;
    s.senderIndex = senderIndex;
    s.ephemeralPrivate = ephemeralPrivate;
    if (!publicKeyOf(ephemeralPrivate, &s.ephemeralPublic))
        return {};
    Hash h;
    initialState(keys.peerPublic, &s.chainingKey, &h);

    // The fields are appended in wire order, so the length must reach each offset above in turn:
    // 40 after the ephemeral key, 88 after the sealed static key, 116 after the sealed timestamp,
    // 132 after mac1.
    QByteArray msg = header(Initiation);
    putLe32(msg, senderIndex);
    msg.append(reinterpret_cast<const char *>(s.ephemeralPublic.data()), kKeySize);
    mixKey1(s.chainingKey, s.ephemeralPublic.data(), kKeySize);
    mixHash(h, s.ephemeralPublic.data(), kKeySize);

    Key shared, k;
    // Ephemeral key against the peer's static key: our own public key below is sealed under this,
    // so only the holder of the peer's private key can read who is calling.
    if (!dh(ephemeralPrivate, keys.peerPublic, &shared))
        return {};
    mixKey2(s.chainingKey, shared.data(), kKeySize, &k);
    const QByteArray encStatic = seal(
        k.data(), 0, QByteArray(reinterpret_cast<const char *>(keys.ownPublic.data()), kKeySize),
        h.data(), h.size());
    // The ciphertext is mixed in after sealing, not before: the responder opens the field with the
    // hash as it stood and then mixes the same bytes.
    mixHash(h, encStatic);
    msg += encStatic;

    // Static against static. Only the owner of the private key belonging to the sealed public key
    // can compute it, so a timestamp that opens proves the initiator's identity.
    if (!dh(keys.ownPrivate, keys.peerPublic, &shared))
        return {};
    mixKey2(s.chainingKey, shared.data(), kKeySize, &k);
    const QByteArray encTime = seal(k.data(), 0, timestamp, h.data(), h.size());
    mixHash(h, encTime);
    msg += encTime;
    // Checks both seal results in one place, before the MACs are added and the state is handed
    // out.
    if (encStatic.isEmpty() || encTime.isEmpty())
        return {};

    // Kept in the state as well, because a cookie reply is sealed with this mac1 as additional
    // data.
    s.mac1 = mac1(keys.peerPublic, msg, kInitMac1);
    msg.append(reinterpret_cast<const char *>(s.mac1.data()), kMacSize);
    // A cookie of any other size, an empty one included, counts as no cookie and leaves mac2 zero.
    if (cookie.size() == kMacSize) {
        // Covers the first 132 bytes, so mac1 must already be appended.
        const Mac m2 = mac(u(cookie), kMacSize, u(msg), kInitMac2);
        msg.append(reinterpret_cast<const char *>(m2.data()), kMacSize);
    } else {
        msg.append(QByteArray(kMacSize, '\0'));
    }
    // The transcript ends with the sealed timestamp; the two MACs are not part of it.
    s.hash = h;
    *state = s;
    return msg;
}

// Checks type, reserved bytes and length, and fills *header only on success. Callers rely on the
// length check to read at fixed offsets without further tests.
bool readHeader(const QByteArray &message, Header *header, QString *reason)
{
    if (message.size() < 4) {
        setReason(
            reason,
            QStringLiteral("%1 bytes, shorter than any WireGuard message").arg(message.size()));
        return false;
    }
    const quint8 type = quint8(message[0]);
    if (message[1] || message[2] || message[3]) {
        setReason(reason, QStringLiteral("not a WireGuard message (reserved bytes set)"));
        return false;
    }
    int want = 0;
    switch (type) {
    case Initiation:
        want = kInitiationSize;
        break;
    case Response:
        want = kResponseSize;
        break;
    case CookieReply:
        want = kCookieReplySize;
        break;
    case Transport:
        // Data messages have no fixed size, only bounds. They return from here and skip the exact
        // comparison below.
        if (message.size() < kMinTransportSize || message.size() > kMaxMessage) {
            setReason(reason, QStringLiteral("a data message of %1 bytes").arg(message.size()));
            return false;
        }
        header->type = Transport;
        // A data message carries no sender index; the four bytes after the header are the
        // receiver's.
        header->sender = 0;
        header->receiver = le32(message, 4);
        header->counter = qFromLittleEndian<quint64>(message.constData() + 8);
        return true;
    default:
        setReason(reason, QStringLiteral("not a WireGuard message (type %1)").arg(type));
        return false;
    }
    if (message.size() != want) {
        setReason(reason, QStringLiteral("a message of type %1 with %2 bytes, not %3")
                              .arg(type)
                              .arg(message.size())
                              .arg(want));
        return false;
    }
    header->type = MessageType(type);
    header->sender = type == CookieReply ? 0 : le32(message, 4);
    // A response names its sender first and the receiver at 8; a cookie reply has only a receiver,
    // at 4. An initiation has no receiver yet, so it gets 0.
    header->receiver = type == Response      ? le32(message, 8)
                       : type == CookieReply ? le32(message, 4)
                                             : 0;
    header->counter = 0;
    return true;
}

bool consumeResponse(const Keys &keys, const Handshake &state, const QByteArray &message,
                     Session *session, QString *reason)
{
    Header hd;
    if (!readHeader(message, &hd, reason))
        return false;
    if (hd.type != Response) {
        setReason(
            reason,
            QStringLiteral("a message of type %1, not a handshake response").arg(int(hd.type)));
        return false;
    }
    // The index we chose in the initiation comes back here and ties the response to this
    // handshake.
    if (hd.receiver != state.senderIndex) {
        setReason(reason, QStringLiteral("a handshake response to another initiation"));
        return false;
    }
    // A cheap keyed hash that turns away messages for another key before the two DH computations.
    const Mac m1 = mac1(keys.ownPublic, message, kRespMac1);
    if (CRYPTO_memcmp(m1.data(), message.constData() + kRespMac1, kMacSize) != 0) {
        setReason(reason, QStringLiteral("a handshake response whose mac1 is not for our key"));
        return false;
    }
    PublicKey re;
    std::memcpy(re.data(), message.constData() + kRespEphemeral, kKeySize);
    // Works on copies, so a bad response leaves the handshake as it was and a later good one can
    // still complete it.
    Key c = state.chainingKey;
    Hash h = state.hash;
    Key ee, se, k;
    if (!dh(state.ephemeralPrivate, re, &ee) || !dh(keys.ownPrivate, re, &se)) {
        setReason(reason, QStringLiteral("a handshake response with an unusable ephemeral key"));
        return false;
    }
    responseKeys(c, h, re, ee, se, keys.preshared, &k);
    QByteArray empty;
    // The field has no text, only a tag. That it verifies shows that the other end reached the
    // same chaining key, transcript and preshared key.
    if (!open(k.data(), 0, u(message) + kRespEmpty, kTagSize, h.data(), h.size(), &empty)) {
        setReason(reason, QStringLiteral("a handshake response that does not decrypt (another "
                                         "key pair, or another preshared key)"));
        return false;
    }
    Session s;
    s.localIndex = state.senderIndex;
    s.remoteIndex = hd.sender;
    sessionKeys(c, &s.sendKey, &s.receiveKey);
    *session = s;
    return true;
}

bool consumeCookieReply(const PublicKey &serverPublic, const Handshake &state,
                        const QByteArray &message, QByteArray *cookie, QString *reason)
{
    Header hd;
    if (!readHeader(message, &hd, reason))
        return false;
    if (hd.type != CookieReply || hd.receiver != state.senderIndex) {
        setReason(reason, QStringLiteral("not a cookie reply to our initiation"));
        return false;
    }
    if (!sodiumReady()) {
        setReason(reason, QStringLiteral("libsodium cannot start"));
        return false;
    }
    const Hash key = cookieKey(serverPublic);
    unsigned char plain[kMacSize];
    unsigned long long n = 0;
    // The mac1 of our last initiation is the additional data, so a reply made for a different
    // initiation does not decrypt even if the index matches.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain, &n, nullptr, u(message) + kCookieBox,
                                                   kMacSize + kTagSize, state.mac1.data(), kMacSize,
                                                   u(message) + kCookieNonce, key.data()) != 0 ||
        n != kMacSize) {
        setReason(reason, QStringLiteral("a cookie reply that does not decrypt"));
        return false;
    }
    *cookie = QByteArray(reinterpret_cast<const char *>(plain), kMacSize);
    return true;
}

QByteArray sealTransport(Session &session, const QByteArray &packet)
{
    QByteArray padded = packet;
    // Pads with zeros to a multiple of 16: 84 bytes become 96, while 80 stay 80 and an empty
    // packet stays empty.
    if (const int rest = padded.size() % 16)
        padded.append(QByteArray(16 - rest, '\0'));
    QByteArray msg = header(Transport);
    putLe32(msg, session.remoteIndex);
    putLe64(msg, session.sendCounter);
    // The same counter goes into the header and the nonce; the receiver rebuilds the nonce from
    // the header, so an altered counter fails the tag.
    const QByteArray sealed = seal(session.sendKey.data(), session.sendCounter, padded, nullptr, 0);
    if (sealed.isEmpty())
        return {};
    // Advances only after a successful seal, so each message sent under this key has its own
    // nonce.
    ++session.sendCounter;
    return msg + sealed;
}

bool openTransport(const Session &session, const QByteArray &message, QByteArray *packet,
                   quint64 *counter, QString *reason)
{
    Header hd;
    if (!readHeader(message, &hd, reason))
        return false;
    if (hd.type != Transport || hd.receiver != session.localIndex) {
        setReason(reason, QStringLiteral("not a data message for our session"));
        return false;
    }
    // The packet comes out with the sender's zero padding still on it, so its real length has to
    // come from the packet's own header.
    if (!open(session.receiveKey.data(), hd.counter, u(message) + kTransportHeaderSize,
              size_t(message.size() - kTransportHeaderSize), nullptr, 0, packet)) {
        setReason(reason, QStringLiteral("a data message that does not decrypt"));
        return false;
    }
    // The session is const and records nothing about what arrived; the counter is handed out so
    // the caller can recognise repeats and order.
    if (counter)
        *counter = hd.counter;
    return true;
}

// --- the responder ---------------------------------------------------------

bool consumeInitiation(const Keys &keys, const QByteArray &message, Initiator *initiator,
                       QString *reason, bool checkPeer)
{
    Header hd;
    if (!readHeader(message, &hd, reason))
        return false;
    if (hd.type != Initiation) {
        setReason(reason, QStringLiteral("not a handshake initiation"));
        return false;
    }
    const Mac m1 = mac1(keys.ownPublic, message, kInitMac1);
    if (CRYPTO_memcmp(m1.data(), message.constData() + kInitMac1, kMacSize) != 0) {
        setReason(reason, QStringLiteral("an initiation whose mac1 is not for our key"));
        return false;
    }
    Initiator in;
    in.senderIndex = hd.sender;
    std::memcpy(in.ephemeralPublic.data(), message.constData() + kInitEphemeral, kKeySize);
    Hash h;
    // Our own public key is the responder key here, the counterpart of peerPublic in
    // buildInitiation; from here on the steps mirror that function.
    initialState(keys.ownPublic, &in.chainingKey, &h);
    mixKey1(in.chainingKey, in.ephemeralPublic.data(), kKeySize);
    mixHash(h, in.ephemeralPublic.data(), kKeySize);
    Key shared, k;
    if (!dh(keys.ownPrivate, in.ephemeralPublic, &shared)) {
        setReason(reason, QStringLiteral("an initiation with an unusable ephemeral key"));
        return false;
    }
    mixKey2(in.chainingKey, shared.data(), kKeySize, &k);
    QByteArray plain;
    if (!open(k.data(), 0, u(message) + kInitStatic, kKeySize + kTagSize, h.data(), h.size(),
              &plain)) {
        setReason(reason, QStringLiteral("an initiation whose static key does not decrypt"));
        return false;
    }
    std::memcpy(in.staticPublic.data(), plain.constData(), kKeySize);
    // With checkPeer false any static key goes on, and the caller learns from staticPublic whose
    // it is.
    if (checkPeer && in.staticPublic != keys.peerPublic) {
        setReason(reason, QStringLiteral("an initiation from an unknown peer"));
        return false;
    }
    // Mixes the sealed bytes as received, not the decrypted key, to match what the initiator
    // hashed.
    mixHash(h, u(message) + kInitStatic, kKeySize + kTagSize);
    if (!dh(keys.ownPrivate, in.staticPublic, &shared)) {
        setReason(reason, QStringLiteral("an initiation with an unusable static key"));
        return false;
    }
    mixKey2(in.chainingKey, shared.data(), kKeySize, &k);
    // The timestamp is returned to the caller; it is not compared with earlier ones here.
    if (!open(k.data(), 0, u(message) + kInitTimestamp, kTimestampSize + kTagSize, h.data(),
              h.size(), &in.timestamp)) {
        setReason(reason, QStringLiteral("an initiation whose timestamp does not decrypt"));
        return false;
    }
    mixHash(h, u(message) + kInitTimestamp, kTimestampSize + kTagSize);
    in.hash = h;
    *initiator = in;
    return true;
}

QByteArray buildResponse(const Keys &keys, const Initiator &initiator, quint32 senderIndex,
                         const Key &ephemeralPrivate, Session *session)
{
    PublicKey ephemeralPublic;
    if (!publicKeyOf(ephemeralPrivate, &ephemeralPublic))
        return {};
    Key c = initiator.chainingKey;
    Hash h = initiator.hash;
    Key ee, se, k;
    // Both results use the new ephemeral private key, first with the initiator's ephemeral key and
    // then with its static one, matching ee and se in consumeResponse.
    if (!dh(ephemeralPrivate, initiator.ephemeralPublic, &ee) ||
        !dh(ephemeralPrivate, initiator.staticPublic, &se))
        return {};
    responseKeys(c, h, ephemeralPublic, ee, se, keys.preshared, &k);
    QByteArray msg = header(Response);
    putLe32(msg, senderIndex);
    putLe32(msg, initiator.senderIndex);
    msg.append(reinterpret_cast<const char *>(ephemeralPublic.data()), kKeySize);
    msg += seal(k.data(), 0, {}, h.data(), h.size());
    // Keyed with the initiator's static key, since the initiator is the receiver of this message.
    const Mac m1 = mac1(initiator.staticPublic, msg, kRespMac1);
    msg.append(reinterpret_cast<const char *>(m1.data()), kMacSize);
    msg.append(QByteArray(kMacSize, '\0'));
    Session s;
    s.localIndex = senderIndex;
    s.remoteIndex = initiator.senderIndex;
    // The responder sends with the second key and receives with the first.
    sessionKeys(c, &s.receiveKey, &s.sendKey);
    *session = s;
    // A failed seal leaves the message 16 bytes short, and this check turns that into an empty
    // result. *session is already written by then, so it counts only when the returned message is
    // not empty.
    return msg.size() == kResponseSize ? msg : QByteArray();
}

// Tells whether the initiation was built with this cookie, by recomputing mac2 over the bytes
// before it. Wrong sizes give false before any byte is read.
bool hasMac2(const QByteArray &initiation, const QByteArray &cookie)
{
    if (initiation.size() != kInitiationSize || cookie.size() != kMacSize)
        return false;
    const Mac m2 = mac(u(cookie), kMacSize, u(initiation), kInitMac2);
    return CRYPTO_memcmp(m2.data(), initiation.constData() + kInitMac2, kMacSize) == 0;
}

QByteArray buildCookieReply(const PublicKey &serverPublic, const QByteArray &initiation,
                            const QByteArray &cookie, const QByteArray &nonce24)
{
    // The box key is the same for every reply of this server, so the caller must supply a nonce
    // that does not repeat.
    if (!sodiumReady() || initiation.size() != kInitiationSize || cookie.size() != kMacSize ||
        nonce24.size() != 24)
        return {};
    const Hash key = cookieKey(serverPublic);
    QByteArray msg = header(CookieReply);
    // The initiation's sender index becomes the receiver of the reply, which consumeCookieReply
    // compares with its own.
    putLe32(msg, le32(initiation, 4));
    msg += nonce24;
    QByteArray box(kMacSize + kTagSize, '\0');
    unsigned long long n = 0;
    // Binds the reply to the initiation's mac1, which the initiator kept in its Handshake.
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char *>(box.data()), &n,
                                               u(cookie), kMacSize, u(initiation) + kInitMac1,
                                               kMacSize, nullptr, u(nonce24), key.data());
    return msg + box;
}

} // namespace Deep::WireGuard
