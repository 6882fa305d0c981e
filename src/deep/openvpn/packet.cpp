/*
 * Builds, seals, opens and reads OpenVPN control packets as byte arrays, with no socket and no
 * state kept between calls. A key text is parsed into a static or tls-crypt-v2 key, clientKeys()
 * or serverKeys() picks the blocks one side sends and receives with, and the resulting WrapKeys
 * steers every seal. Outgoing packets pass encode(), wrap() and, for TCP, frame(); incoming ones
 * pass deframe(), unwrap() and parse() in that order, because parse() understands only unsealed
 * bytes. Replay ids, resends and stream buffers belong to the caller.
 */
#include "deep/openvpn/packet.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QFile>
#include <QFileInfo>

#include "components/bytes.h"

namespace Deep::OpenVpn {

namespace {

// The markers are searched for anywhere in the text, so comments before them or a whole profile
// around them do no harm. The server key has only its BEGIN line here because it is recognised by
// keyKindOf() and not parsed.
const QByteArray kBegin = QByteArrayLiteral("-----BEGIN OpenVPN Static key V1-----");
const QByteArray kEnd = QByteArrayLiteral("-----END OpenVPN Static key V1-----");
const QByteArray kV2ClientBegin =
    QByteArrayLiteral("-----BEGIN OpenVPN tls-crypt-v2 client key-----");
const QByteArray kV2ClientEnd = QByteArrayLiteral("-----END OpenVPN tls-crypt-v2 client key-----");
const QByteArray kV2ServerBegin =
    QByteArrayLiteral("-----BEGIN OpenVPN tls-crypt-v2 server key-----");

// Bytes of op | session id, the part every packet starts with.
constexpr int kHeader = 1 + kSessionIdSize;
// pid | time
constexpr int kReplaySize = 8;
constexpr int kCryptTagSize = 32;
constexpr int kCryptKeySize = 32;

// Gives 0 to 15, or -1 for anything that is not a hex digit; the caller tests the sign before it
// shifts the value into a byte.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

using Bytes::get32;
using Bytes::put32;

// Eight bytes, packet id first and time second. unwrap() reads them back at offsets 0 and 4, so
// the two orders must stay the same.
QByteArray replayBytes(const Replay &replay)
{
    QByteArray out;
    put32(out, replay.packetId);
    put32(out, replay.time);
    return out;
}

// The key blocks are 64 bytes long, but only the first keySize bytes sign: 20 of them for SHA-1,
// 32 for SHA-256. An unknown digest name or a failed HMAC gives an empty array, which callers
// recognise by its size.
QByteArray hmac(const QByteArray &digestName, const unsigned char *key, int keySize,
                const QByteArray &data)
{
    // The fetched digest is a reference we own, so it is freed below before the result is tested,
    // which covers success and failure alike.
    EVP_MD *digest = EVP_MD_fetch(nullptr, digestName.constData(), nullptr);
    if (!digest)
        return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outSize = 0;
    const bool ok =
        HMAC(digest, key, keySize, reinterpret_cast<const unsigned char *>(data.constData()),
             size_t(data.size()), out, &outSize) != nullptr;
    EVP_MD_free(digest);
    if (!ok)
        return {};
    return QByteArray(reinterpret_cast<const char *>(out), int(outSize));
}

// AES-256-CTR is its own inverse: the same call seals and opens.
bool aes256ctr(const unsigned char *key, const QByteArray &iv16, const QByteArray &in,
               QByteArray *out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    // CTR is a stream mode without padding, so the output is exactly as long as the input. The
    // size check further down relies on that.
    out->resize(in.size());
    int written = 0, tail = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key,
                           reinterpret_cast<const unsigned char *>(iv16.constData())) == 1 &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out->data()), &written,
                          reinterpret_cast<const unsigned char *>(in.constData()),
                          int(in.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out->data()) + written, &tail) ==
            1;
    EVP_CIPHER_CTX_free(ctx);
    // Whatever was written before a failure is dropped, so the caller gets either the whole text
    // or an empty array.
    if (!ok || written + tail != in.size()) {
        out->clear();
        return false;
    }
    return true;
}

// The sizes are compared first because CRYPTO_memcmp takes one length for both sides. Its running
// time does not depend on where the first difference is, so a wrong tag gives no hint of how much
// of it was right.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// The block index counts in units of 64 bytes: block 3 starts at byte 192 and ends at 256, the
// last byte of the key. The target must hold at least 64 bytes.
template <int N> void copyBlock(Secret<N> &to, const StaticKey &key, int block)
{
    std::memcpy(to.bytes.data(), key.bytes.data() + block * 64, 64);
}

// Block index in the key file of each side's cipher and HMAC keys.
enum Block { Cipher0 = 0, Hmac0 = 1, Cipher1 = 2, Hmac1 = 3 };

// What one side sends with, the other must receive with. A tls-auth client with direction Inverse
// signs with Hmac1 (bytes 192 to 255) and checks with Hmac0 (bytes 64 to 127), so its server needs
// Normal on the same key. The client flag matters for tls-crypt alone, where it replaces the
// direction given.
WrapKeys keysFor(Wrap wrap, const StaticKey &key, Direction direction, Digest digest, bool client)
{
    WrapKeys keys;
    keys.wrap = wrap;
    if (wrap == Wrap::None)
        return keys;
    if (wrap == Wrap::TlsCrypt) {
        // Fixed directions: the client sends with the second half.
        keys.digest = Digest::Sha256;
        direction = client ? Direction::Inverse : Direction::Normal;
    } else {
        keys.digest = digest;
    }
    int outHalf = 0, inHalf = 0; // 0: blocks cipher0/hmac0, 1: cipher1/hmac1
    // Direction::None matches neither branch and leaves both halves at 0, so both ways then share
    // the first HMAC block.
    if (direction == Direction::Normal) {
        outHalf = 0;
        inHalf = 1;
    } else if (direction == Direction::Inverse) {
        outHalf = 1;
        inHalf = 0;
    }
    copyBlock(keys.outHmac, key, outHalf ? Hmac1 : Hmac0);
    copyBlock(keys.inHmac, key, inHalf ? Hmac1 : Hmac0);
    // tls-auth only signs: its cipher halves stay in the key file.
    if (wrap == Wrap::TlsCrypt) {
        copyBlock(keys.outCipher, key, outHalf ? Cipher1 : Cipher0);
        copyBlock(keys.inCipher, key, inHalf ? Cipher1 : Cipher0);
    }
    return keys;
}

} // namespace

// --- the static key ---------------------------------------------------------

bool parseStaticKey(const QByteArray &text, StaticKey *key, QString *reason)
{
    // Every failure wipes the key, so a text that breaks off halfway leaves no partly filled key
    // behind.
    auto fail = [&](const QString &why) {
        if (reason)
            *reason = why;
        key->wipe();
        return false;
    };
    const qsizetype begin = text.indexOf(kBegin);
    if (begin < 0)
        return fail(QStringLiteral("it holds no \"OpenVPN Static key V1\" (no BEGIN line)"));
    const qsizetype from = begin + kBegin.size();
    const qsizetype end = text.indexOf(kEnd, from);
    if (end < 0)
        return fail(QStringLiteral("the static key has no END line"));
    int nibbles = 0;
    int high = 0;
    for (qsizetype i = from; i < end; ++i) {
        const char c = text.at(i);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        const int v = hexValue(c);
        if (v < 0)
            return fail(QStringLiteral("the static key holds a character that is not a hex digit"));
        // This test stands before the write, which keeps the index below at 255 or less.
        if (nibbles >= kStaticKeySize * 2)
            return fail(QStringLiteral("the static key is longer than 2048 bits"));
        // Two digits make one byte: for "4f" the 4 waits in high, then the f stores 0x4f at
        // nibbles / 2. Digit number 511 completes byte 255.
        if (nibbles % 2 == 0)
            high = v;
        else
            key->bytes[size_t(nibbles / 2)] = static_cast<unsigned char>(high << 4 | v);
        ++nibbles;
    }
    // The last high digit is key material as well and is cleared with the same care as the key.
    high = 0;
    if (nibbles != kStaticKeySize * 2)
        return fail(QStringLiteral("the static key is %1 bits long, not 2048").arg(nibbles * 4));
    return true;
}

// On failure *text is wiped. An empty file counts as read; it is the parser that then finds no
// BEGIN line in it.
bool readKeyFileText(const QString &fileName, QByteArray *text, QString *reason)
{
    QFile file(fileName);
    const QString name = QFileInfo(fileName).fileName();
    auto fail = [&](const QString &why) {
        wipeBytes(*text);
        if (reason)
            *reason = why;
        return false;
    };
    // Unbuffered: no copy of the key stays behind in a read buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(
            QStringLiteral("The key file %1 cannot be read: %2.").arg(name, file.errorString()));
    if (file.size() > kMaxKeyFile)
        return fail(QStringLiteral("The key file %1 is larger than a key file can be.").arg(name));
    *text = file.read(kMaxKeyFile + 1);
    // The size told beforehand may be stale or 0 for something that is not a plain file. The read
    // asks for one byte over the limit, so 65537 bytes coming back prove that the content is too
    // long.
    if (text->size() > kMaxKeyFile)
        return fail(QStringLiteral("The key file %1 is larger than a key file can be.").arg(name));
    return true;
}

bool readStaticKeyFile(const QString &fileName, StaticKey *key, QString *reason)
{
    QByteArray text;
    if (!readKeyFileText(fileName, &text, reason))
        return false;
    QString why;
    const bool ok = parseStaticKey(text, key, &why);
    // The text goes as soon as it is parsed, on success and failure alike. The parser's reason is
    // a clause without a full stop, ready to be put into the sentence below.
    wipeBytes(text);
    if (!ok && reason)
        *reason = QStringLiteral("The key file %1 is not a static key: %2.")
                      .arg(QFileInfo(fileName).fileName(), why);
    return ok;
}

// The first marker found in this order decides, so a text that holds both a static key and a
// tls-crypt-v2 key counts as static.
KeyKind keyKindOf(const QByteArray &text)
{
    if (text.contains(kBegin))
        return KeyKind::Static;
    if (text.contains(kV2ClientBegin))
        return KeyKind::TlsCryptV2Client;
    if (text.contains(kV2ServerBegin))
        return KeyKind::TlsCryptV2Server;
    return KeyKind::Unknown;
}

QString keyKindName(KeyKind kind)
{
    switch (kind) {
    case KeyKind::Static:
        return QStringLiteral("a static key (tls-auth or tls-crypt)");
    case KeyKind::TlsCryptV2Client:
        return QStringLiteral("a tls-crypt-v2 client key");
    case KeyKind::TlsCryptV2Server:
        return QStringLiteral("a tls-crypt-v2 server key");
    case KeyKind::Unknown:
        break;
    }
    return QStringLiteral("no OpenVPN key");
}

void TlsCryptV2ClientKey::wipe()
{
    kc.wipe();
    wipeBytes(wkc);
}

bool parseTlsCryptV2ClientKey(const QByteArray &text, TlsCryptV2ClientKey *key, QString *reason)
{
    auto fail = [&](const QString &why) {
        if (reason)
            *reason = why;
        key->wipe();
        return false;
    };
    const qsizetype begin = text.indexOf(kV2ClientBegin);
    if (begin < 0)
        return fail(QStringLiteral("it holds no \"OpenVPN tls-crypt-v2 client key\" (no BEGIN "
                                   "line)"));
    const qsizetype from = begin + kV2ClientBegin.size();
    const qsizetype end = text.indexOf(kV2ClientEnd, from);
    if (end < 0)
        return fail(QStringLiteral("the tls-crypt-v2 client key has no END line"));
    // Base64 by hand into a fixed buffer: QByteArray::fromBase64 would leave
    // copies of the key behind in buffers nobody wipes.
    Secret<kStaticKeySize + kMaxWrappedKey> raw;
    // acc collects six bits a character and bits counts those not yet written. For "TW" that is
    // 19, then 22: twelve bits, 0x4d6, of which the upper eight go out as 0x4d and four stay.
    // Older bits run off the top of acc harmlessly, as the cast keeps only the low eight after the
    // shift.
    int size = 0, bits = 0, pad = 0;
    quint32 acc = 0;
    for (qsizetype i = from; i < end; ++i) {
        const char c = text.at(i);
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            // Padding adds no bits. After the first '=' only white space and further '=' are
            // accepted.
            ++pad;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else {
            acc = 0;
            return fail(QStringLiteral("the tls-crypt-v2 client key holds a character that is not "
                                       "base64"));
        }
        if (pad) {
            acc = 0;
            return fail(QStringLiteral("the tls-crypt-v2 client key has data after its padding"));
        }
        acc = (acc << 6) | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (size >= int(raw.bytes.size())) {
                acc = 0;
                return fail(QStringLiteral("the tls-crypt-v2 client key is longer than such a key "
                                           "can be"));
            }
            raw.bytes[size_t(size++)] = static_cast<unsigned char>(acc >> bits);
        }
    }
    acc = 0;
    // Checked before the length is read: 258 bytes are a whole Kc and the two length bytes that
    // end WKc.
    if (size < kStaticKeySize + 2)
        return fail(QStringLiteral("the tls-crypt-v2 client key is %1 bytes, too short for a "
                                   "client key and its wrapped copy")
                        .arg(size));
    const int wkcSize = size - kStaticKeySize;
    // WKc ends with its own length: a key cut short or glued together shows here.
    const int told = raw.bytes[size_t(size - 2)] << 8 | raw.bytes[size_t(size - 1)];
    // The length counts itself. With 546 bytes decoded, 290 are left after Kc, and the last two
    // bytes must read 0x01 0x22.
    if (told != wkcSize)
        return fail(QStringLiteral("the wrapped part of the tls-crypt-v2 client key says %1 bytes "
                                   "but is %2")
                        .arg(told)
                        .arg(wkcSize));
    std::memcpy(key->kc.bytes.data(), raw.bytes.data(), kStaticKeySize);
    // Wiped before the resize, which may move to a new buffer and leave the old bytes behind in
    // the former one.
    wipeBytes(key->wkc);
    key->wkc.resize(wkcSize);
    std::memcpy(key->wkc.data(), raw.bytes.data() + kStaticKeySize, size_t(wkcSize));
    return true;
}

// --- keys ---------------------------------------------------------------------

void WrapKeys::wipe()
{
    // From here on wrap() passes packets through unsealed, so the keys may be wiped only when
    // nothing more will be sent with them.
    wrap = Wrap::None;
    wipeBytes(wrappedKey);
    for (Secret<64> *s : {&outHmac, &inHmac, &outCipher, &inCipher})
        s->wipe();
}

// Serves as the HMAC's length on the wire and as the length of its key. For tls-crypt it is 32
// whatever digest is set.
int WrapKeys::hmacSize() const
{
    return wrap == Wrap::TlsCrypt ? Digest::Sha256.size : digest.size;
}

WrapKeys clientKeys(Wrap wrap, const StaticKey &key, Direction direction, Digest digest)
{
    return keysFor(wrap, key, direction, digest, true);
}

WrapKeys serverKeys(Wrap wrap, const StaticKey &key, Direction direction, Digest digest)
{
    return keysFor(wrap, key, direction, digest, false);
}

WrapKeys clientKeys(const TlsCryptV2ClientKey &key)
{
    // Kc has the layout of a static key, so the tls-crypt path takes it as it is. keysFor() sets
    // direction and digest itself for tls-crypt.
    WrapKeys keys = keysFor(Wrap::TlsCrypt, key.kc, Direction::Inverse, Digest::Sha256, true);
    // Plain assignment would share one buffer with the key, whose destructor wipes its own copy. A
    // buffer of its own keeps the two lifetimes apart.
    keys.wrappedKey.resize(key.wkc.size());
    std::memcpy(keys.wrappedKey.data(), key.wkc.constData(), size_t(key.wkc.size()));
    return keys;
}

// --- packets --------------------------------------------------------------------

QByteArray clientHardReset(const QByteArray &sessionId)
{
    Packet p;
    p.opcode = HardResetClientV2;
    p.sessionId = sessionId;
    // Key id and message id stay 0 by default, but the flag must be set: without it encode()
    // leaves out the four id bytes that parse() demands of every opcode except AckV1.
    p.hasMessageId = true;
    return encode(p);
}

QByteArray clientHardResetV3(const QByteArray &sessionId)
{
    Packet p;
    p.opcode = HardResetClientV3;
    p.sessionId = sessionId;
    p.hasMessageId = true;
    return encode(p);
}

QByteArray firstPacket(const WrapKeys &keys, const QByteArray &sessionId, const Replay &replay)
{
    if (keys.wrappedKey.isEmpty())
        return wrap(keys, clientHardReset(sessionId), replay);
    // WKc goes in the clear: the server needs it to find the key of the rest.
    QByteArray sealed = wrap(keys, clientHardResetV3(sessionId), replay);
    // Empty means that wrap() failed. Appending WKc would turn that failure into a packet made of
    // WKc alone.
    if (!sealed.isEmpty())
        sealed.append(keys.wrappedKey);
    return sealed;
}

QByteArray encode(const Packet &packet)
{
    QByteArray out;
    // Opcode 7 with key id 0 gives 0x38, and opcode 10 gives 0x50.
    out.append(char(packet.opcode << 3 | (packet.keyId & 7)));
    // A short id is padded with zeros and a long one cut, so the fields behind it keep their
    // offsets.
    out.append(packet.sessionId.left(kSessionIdSize).leftJustified(kSessionIdSize, '\0'));
    out.append(char(packet.acks.size()));
    for (quint32 ack : packet.acks)
        put32(out, ack);
    // The remote session id exists only together with acknowledgements; parse() counts its eight
    // bytes under the same condition.
    if (!packet.acks.isEmpty())
        out.append(packet.remoteSessionId.left(kSessionIdSize).leftJustified(kSessionIdSize, '\0'));
    if (packet.hasMessageId)
        put32(out, packet.messageId);
    out.append(packet.payload);
    return out;
}

// Each length is checked before the bytes are read, and the result is built in a local Packet, so
// a failed call leaves *packet as it was.
bool parse(const QByteArray &bytes, Packet *packet, QString *reason)
{
    auto fail = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (bytes.size() > kMaxPacket)
        return fail(
            QStringLiteral("packet of %1 bytes, more than a control packet").arg(bytes.size()));
    // Ten bytes are the header and the acknowledgement count, which is read below without another
    // check.
    if (bytes.size() < kHeader + 1)
        return fail(
            QStringLiteral("packet of %1 bytes, too short for a control packet").arg(bytes.size()));
    Packet p;
    const quint8 first = quint8(bytes.at(0));
    p.opcode = first >> 3;
    p.keyId = first & 7;
    if (p.opcode != ControlV1 && p.opcode != AckV1 && p.opcode != HardResetClientV2 &&
        p.opcode != HardResetServerV2 && p.opcode != HardResetClientV3)
        return fail(QStringLiteral("opcode %1 is not a control packet we know").arg(p.opcode));
    p.sessionId = bytes.mid(1, kSessionIdSize);
    int at = kHeader;
    const int ackCount = quint8(bytes.at(at++));
    if (ackCount > kMaxAcks)
        return fail(
            QStringLiteral("%1 acknowledgements, more than a packet carries").arg(ackCount));
    // Two acknowledgements take 2 * 4 + 8 = 16 bytes; none take nothing, as the remote session id
    // is absent too.
    const int ackBytes = ackCount * 4 + (ackCount ? kSessionIdSize : 0);
    if (bytes.size() - at < ackBytes)
        return fail(QStringLiteral("the acknowledgements run past the end of the packet"));
    for (int i = 0; i < ackCount; ++i, at += 4)
        p.acks.append(get32(bytes, at));
    if (ackCount) {
        p.remoteSessionId = bytes.mid(at, kSessionIdSize);
        at += kSessionIdSize;
    }
    // An acknowledgement has no message id or payload and must end exactly here. In the other
    // packets all that follows the message id is payload.
    if (p.opcode == AckV1) {
        if (ackCount == 0)
            return fail(QStringLiteral("an acknowledgement packet that acknowledges nothing"));
        if (at != bytes.size())
            return fail(QStringLiteral("bytes after the acknowledgements"));
    } else {
        if (bytes.size() - at < 4)
            return fail(QStringLiteral("the message id runs past the end of the packet"));
        p.hasMessageId = true;
        p.messageId = get32(bytes, at);
        at += 4;
        p.payload = bytes.mid(at);
    }
    *packet = p;
    return true;
}

// Message 0 is our reset. parse() leaves remoteSessionId empty when nothing is acknowledged, so a
// server reset without acknowledgements does not match our id.
bool answersReset(const Packet &packet, const QByteArray &ourSessionId)
{
    return packet.opcode == HardResetServerV2 && packet.keyId == 0 &&
           packet.remoteSessionId == ourSessionId && packet.acks.contains(0u);
}

bool acknowledges(const Packet &packet, const QByteArray &ourSessionId)
{
    return packet.opcode == AckV1 && packet.remoteSessionId == ourSessionId &&
           packet.acks.contains(0u);
}

// --- the seal ---------------------------------------------------------------------

QByteArray wrap(const WrapKeys &keys, const QByteArray &plain, const Replay &replay)
{
    if (keys.wrap == Wrap::None || plain.size() < kHeader)
        return plain;
    const QByteArray head = plain.left(kHeader); // op | sid
    const QByteArray rest = plain.mid(kHeader);
    const QByteArray fields = replayBytes(replay);
    const int hmacSize = keys.hmacSize();
    if (keys.wrap == Wrap::TlsAuth) {
        // The replay fields move to the front for the HMAC.
        const QByteArray mac =
            hmac(keys.digest.name, keys.outHmac.bytes.data(), hmacSize, fields + head + rest);
        // On the wire the HMAC stands before the replay fields, unlike in the signed bytes. A
        // 14-byte reset sealed with SHA-1 becomes 9 + 20 + 8 + 5 = 42 bytes.
        return head + mac + fields + rest;
    }
    // The tag is made over the unencrypted bytes, and its first 16 bytes are the cipher's IV, so
    // it has to come before the encryption. A new replay id changes the tag and with it the key
    // stream. The same reset becomes 9 + 8 + 32 + 5 = 54 bytes.
    const QByteArray tag =
        hmac(Digest::Sha256.name, keys.outHmac.bytes.data(), hmacSize, head + fields + rest);
    QByteArray sealed;
    if (tag.size() != kCryptTagSize ||
        !aes256ctr(keys.outCipher.bytes.data(), tag.left(16), rest, &sealed))
        return {};
    return head + fields + tag + sealed;
}

bool unwrap(const WrapKeys &keys, const QByteArray &wire, QByteArray *plain, QString *reason,
            Replay *replay)
{
    auto fail = [&](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (wire.size() > kMaxPacket)
        return fail(
            QStringLiteral("packet of %1 bytes, more than a control packet").arg(wire.size()));
    if (keys.wrap == Wrap::None) {
        *plain = wire;
        return true;
    }
    const int hmacSize = keys.hmacSize();
    const int sealSize = keys.wrap == Wrap::TlsAuth ? hmacSize : kCryptTagSize;
    // With the fixed parts known to be there, the cuts below cannot come out short: 9 + 20 + 8 =
    // 37 bytes for tls-auth with SHA-1, 49 for tls-crypt.
    if (wire.size() < kHeader + sealSize + kReplaySize)
        return fail(
            QStringLiteral("packet of %1 bytes, too short for its %2")
                .arg(wire.size())
                .arg(keys.wrap == Wrap::TlsAuth ? QStringLiteral("HMAC") : QStringLiteral("tag")));
    const QByteArray head = wire.left(kHeader);
    QByteArray fields, rest;
    if (keys.wrap == Wrap::TlsAuth) {
        const QByteArray mac = wire.mid(kHeader, hmacSize);
        fields = wire.mid(kHeader + hmacSize, kReplaySize);
        rest = wire.mid(kHeader + hmacSize + kReplaySize);
        const QByteArray expected =
            hmac(keys.digest.name, keys.inHmac.bytes.data(), hmacSize, fields + head + rest);
        // If hmac() failed, expected is empty and differs in size, so the packet is refused then
        // too.
        if (!sameBytes(mac, expected))
            return fail(QStringLiteral("the tls-auth HMAC does not check out"));
    } else {
        fields = wire.mid(kHeader, kReplaySize);
        const QByteArray tag = wire.mid(kHeader + kReplaySize, kCryptTagSize);
        // Decryption has to come first because the tag covers the plain bytes. They stay in the
        // local rest until the tag agrees.
        if (!aes256ctr(keys.inCipher.bytes.data(), tag.left(16),
                       wire.mid(kHeader + kReplaySize + kCryptTagSize), &rest))
            return fail(QStringLiteral("the tls-crypt packet cannot be decrypted"));
        const QByteArray expected =
            hmac(Digest::Sha256.name, keys.inHmac.bytes.data(), hmacSize, head + fields + rest);
        if (!sameBytes(tag, expected))
            return fail(QStringLiteral("the tls-crypt tag does not check out"));
    }
    // Both results are written only after the seal checked out; a failed call leaves *plain and
    // *replay untouched.
    if (replay) {
        replay->packetId = get32(fields, 0);
        replay->time = get32(fields, 4);
    }
    *plain = head + rest;
    return true;
}

// --- TCP ------------------------------------------------------------------------------

QByteArray frame(const QByteArray &packet)
{
    QByteArray out;
    Bytes::put16(out, quint16(packet.size()));
    out.append(packet);
    return out;
}

// NeedMore and Bad leave the buffer as it is; a whole packet is taken off together with its
// length. Callers repeat the call until NeedMore, as one read may bring several packets.
Deframe deframe(QByteArray *buffer, QByteArray *packet, QString *reason)
{
    if (buffer->size() < 2)
        return Deframe::NeedMore;
    const int size = Bytes::get16(*buffer, 0);
    // The length is judged before its bytes are waited for, so a stream that is not OpenVPN shows
    // at once. After Bad the start of the next frame is unknown and the stream cannot be read
    // further.
    if (size == 0 || size > kMaxPacket) {
        if (reason)
            *reason = size == 0 ? QStringLiteral("a TCP frame of length 0")
                                : QStringLiteral("a TCP frame of %1 bytes, more than a control "
                                                 "packet")
                                      .arg(size);
        return Deframe::Bad;
    }
    if (buffer->size() < 2 + size)
        return Deframe::NeedMore;
    *packet = buffer->mid(2, size);
    buffer->remove(0, 2 + size);
    return Deframe::Packet;
}

} // namespace Deep::OpenVpn
