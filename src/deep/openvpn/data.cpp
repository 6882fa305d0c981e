/*
 * Builds and parses the bytes that pass between an OpenVPN client and server once TLS is up, then
 * seals and opens the data packets. Key method 2 messages carry both sides' random material;
 * prfKeys turns it into a 256-byte Key2, or ekmKeys takes the Key2 from the TLS session instead.
 * DataChannel::setUp cuts that block into a key and implicit IV per direction, and must succeed
 * before seal or open will work. parsePushReply supplies the choices these steps depend on:
 * cipher, peer id, key derivation and compression framing. Lasting state sits in DataChannel
 * alone; the free functions work on what the caller passes in.
 */
#include "deep/openvpn/data.h"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <QtEndian>

namespace Deep::OpenVpn {

namespace {

constexpr int kTagSize = 16;
// Also the width of the nonce's leading part, so the id read from the wire is enough to rebuild
// the sender's nonce.
constexpr int kPacketIdSize = 4;
constexpr int kMaxOptions = 2048; // the longest options string a peer may send
constexpr int kMaxReason = 200;   // of the server's text we keep

constexpr unsigned char kPingString[] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                         0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
constexpr unsigned char kOccMagic[] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                       0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};
constexpr unsigned char kOccExit = 6;

constexpr unsigned char kNoCompress = 0xfa;
constexpr unsigned char kNoCompressSwap = 0xfb;
constexpr unsigned char kV2Indicator = 0x50;

// Lets every parser report a reason without checking whether its caller wants one.
void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

const unsigned char *u(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// Big-endian whatever the host's byte order, to match the reads in Reader::u16.
void putU16(QByteArray &out, quint16 v)
{
    char b[2];
    qToBigEndian(v, b);
    out.append(b, 2);
}

void putU32(QByteArray &out, quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    out.append(b, 4);
}

// OpenVPN's strings: a 16-bit length that counts the closing NUL, then the
// bytes and the NUL. An empty string with no bytes at all is length 0.
void putString(QByteArray &out, const QByteArray &text)
{
    if (text.isEmpty()) {
        putU16(out, 0);
        return;
    }
    // "abc" becomes 00 04 61 62 63 00. The count has to fit 16 bits, so the text may be at most
    // 65534 bytes.
    putU16(out, quint16(text.size() + 1));
    out.append(text);
    out.append('\0');
}

// A reader over a message that never reads past its end.
struct Reader
{
    // A reference, not a copy: the array must outlive the reader and stay unchanged until the last
    // read.
    const QByteArray &bytes;
    qsizetype at = 0;
    bool take(void *out, qsizetype n)
    {
        // Comparing with what remains, not adding n to the position, leaves no sum that could
        // overflow. A refused take moves nothing.
        if (n < 0 || bytes.size() - at < n)
            return false;
        std::memcpy(out, bytes.constData() + at, size_t(n));
        at += n;
        return true;
    }
    bool u16(quint16 *v)
    {
        unsigned char b[2];
        if (!take(b, 2))
            return false;
        *v = qFromBigEndian<quint16>(b);
        return true;
    }
    // A string of at most maxSize bytes; its NUL is not kept.
    bool string(QByteArray *out, int maxSize)
    {
        // The limit applies to the count with its NUL, so 2048 admits 2047 bytes of text. A
        // failure after the count was read leaves the position behind those two bytes; a caller
        // that wants to go on must put it back itself.
        quint16 n = 0;
        if (!u16(&n) || n > maxSize || bytes.size() - at < n)
            return false;
        QByteArray s = bytes.mid(at, n);
        at += n;
        // Counts 0 and 1 both give an empty string: the first has no bytes at all, the second just
        // the NUL.
        if (n > 0) {
            if (s.back() != '\0')
                return false;
            s.chop(1);
        }
        *out = s;
        return true;
    }
    bool atEnd() const { return at == bytes.size(); }
};

// Text from the network as the rows may show it: printable, capped.
QString printable(const QByteArray &bytes)
{
    // The cap counts bytes before decoding, so it can fall inside a multi-byte character.
    QString text = QString::fromUtf8(bytes.left(kMaxReason));
    // Goes by UTF-16 unit, so a character outside the basic plane turns into two question marks.
    // Control characters are replaced before the trim, so a closing newline shows as '?' and is
    // not trimmed away.
    for (QChar &c : text) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    return text.trimmed();
}

// The returned objects belong to OpenSSL and are not freed by the caller.
const EVP_CIPHER *evpCipher(DataCipher cipher)
{
    switch (cipher) {
    case DataCipher::Aes128Gcm:
        return EVP_aes_128_gcm();
    case DataCipher::Aes256Gcm:
        return EVP_aes_256_gcm();
    case DataCipher::ChaCha20Poly1305:
        return EVP_chacha20_poly1305();
    }
    return nullptr;
}

int keySize(DataCipher cipher)
{
    // How much of each 64-byte cipher slot in Key2 is really used; the rest of the slot is
    // ignored.
    return cipher == DataCipher::Aes128Gcm ? 16 : 32;
}

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// One AEAD operation: nonce = packet id (4 bytes) || implicit IV (8 bytes).
bool aead(bool encrypt, DataCipher cipher, const unsigned char *key, const unsigned char *iv8,
          const QByteArray &ad, quint32 packetId, const unsigned char *in, int inSize,
          unsigned char *out, unsigned char *tag)
{
    // Packet id 1 gives 00 00 00 01 and then the eight IV bytes. The IV is fixed for a key, so the
    // packet id alone keeps nonces apart and must not repeat under one key.
    unsigned char nonce[12];
    qToBigEndian(packetId, nonce);
    std::memcpy(nonce + 4, iv8, 8);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The order matters: the cipher is chosen first without a key, then the nonce length is set,
    // and only then do key and nonce go in. The -1 keeps the direction chosen by the first call.
    // An update with no output buffer feeds the associated data, which must come before the text.
    bool ok = ctx &&
              EVP_CipherInit_ex(ctx.get(), evpCipher(cipher), nullptr, nullptr, nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, -1) == 1 &&
              EVP_CipherUpdate(ctx.get(), nullptr, &n, u(ad), int(ad.size())) == 1;
    // When opening, the expected tag has to be in place before the final call, which does the
    // comparison.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
    // Empty text skips this update, and n then still holds the length of the associated data (8
    // for a P_DATA_V2 packet). That is why the final call below uses offset 0 in that case and not
    // n.
    ok = ok && (inSize == 0 || EVP_CipherUpdate(ctx.get(), out, &n, in, inSize) == 1);
    int last = 0;
    // When opening, this is where a wrong tag shows. By then out already holds decrypted bytes, so
    // a caller must discard them on false.
    ok = ok && EVP_CipherFinal_ex(ctx.get(), out + (inSize == 0 ? 0 : n), &last) == 1;
    // The tag exists only after the final call, so it is fetched last.
    if (ok && encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
    // The nonce contains the implicit IV, which is part of the key material.
    OPENSSL_cleanse(nonce, sizeof nonce);
    return ok;
}

} // namespace

// preMaster and random1 go into the master secret in prfKeys, random2 into the key expansion. With
// keys from TLS's exporter the values are still sent, but the keys do not depend on them.
void ClientKeySource::randomize()
{
    RAND_bytes(preMaster.data(), kPreMasterSize);
    RAND_bytes(random1.data(), kRandomSize);
    RAND_bytes(random2.data(), kRandomSize);
}

// Only hello.tcp changes the text; the ciphers the client can really use are announced in
// peerInfo.
QByteArray optionsString(const ClientHello &hello)
{
    // The options a client of the negotiated kind announces; a server only
    // compares it with its own and notes differences in its log.
    return QByteArrayLiteral("V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto ") +
           (hello.tcp ? QByteArrayLiteral("TCPv4_CLIENT") : QByteArrayLiteral("UDPv4")) +
           QByteArrayLiteral(",cipher AES-256-GCM,auth [null-digest],keysize 256,key-method 2,"
                             "tls-client");
}

QByteArray peerInfo(const ClientHello &hello)
{
    // IV_PROTO: P_DATA_V2 (2) and the keying material exporter (8). Nothing
    // the check cannot honour is announced: no pushes without a request, no
    // exit notice on the control channel.
    QByteArray info = QByteArrayLiteral("IV_VER=2.6.0\nIV_PLAT=linux\nIV_TCPNL=1\nIV_MTU=1500\n");
    // The value 2 tells the server that both AES-GCM ciphers are available, so it is left out when
    // either is missing from the list.
    if (hello.ciphers.contains(QLatin1String("AES-128-GCM")) &&
        hello.ciphers.contains(QLatin1String("AES-256-GCM")))
        info += QByteArrayLiteral("IV_NCP=2\n");
    // The list's order is kept, as in "AES-256-GCM:AES-128-GCM".
    info += "IV_CIPHERS=" + hello.ciphers.join(QLatin1Char(':')).toLatin1() + '\n';
    info += QByteArrayLiteral("IV_PROTO=10\n");
    if (!hello.version.isEmpty())
        info += "IV_GUI_VER=vpncheckup_" + hello.version.toLatin1() + '\n';
    return info;
}

QByteArray keyMethod2(const ClientKeySource &source, const ClientHello &hello,
                      const QByteArray &username, const QByteArray &password)
{
    QByteArray out;
    // While the strings fit in the 512 spare bytes the buffer does not move. A move would leave a
    // copy of the key material in freed memory, out of reach of the caller's wipe.
    out.reserve(4 + 1 + kPreMasterSize + 2 * kRandomSize + 512);
    // Four zero bytes and the method number 2: the same five bytes both parsers below check first.
    putU32(out, 0);
    out.append(char(2));
    out.append(reinterpret_cast<const char *>(source.preMaster.data()), kPreMasterSize);
    out.append(reinterpret_cast<const char *>(source.random1.data()), kRandomSize);
    out.append(reinterpret_cast<const char *>(source.random2.data()), kRandomSize);
    putString(out, optionsString(hello));
    // The username alone decides. Without one, both slots are still written as length 0, because
    // the reader expects three strings before the peer info.
    if (username.isEmpty()) {
        putString(out, {});
        putString(out, {});
    } else {
        // A login's strings keep their NUL even when empty, as a client's do.
        for (const QByteArray *text : {&username, &password}) {
            // An empty password beside a username goes out as 00 01 00, where putString would
            // write 00 00.
            putU16(out, quint16(text->size() + 1));
            out.append(*text);
            out.append('\0');
        }
    }
    putString(out, peerInfo(hello));
    return out;
}

// Every call parses from the front of the buffer and removes bytes only on Done. After NeedMore
// the caller appends more TLS text and calls again; source may have been partly filled by then and
// is simply written over.
Take takeServerKeyMethod2(QByteArray *buffer, ServerKeySource *source, QString *options,
                          QString *reason)
{
    Reader r{*buffer};
    unsigned char head[5];
    if (!r.take(head, 5))
        return Take::NeedMore;
    // Five bytes are enough to refuse a wrong message, without waiting for the rest.
    if (qFromBigEndian<quint32>(head) != 0 || head[4] != 2) {
        setReason(reason, QStringLiteral("not a key method 2 message"));
        return Take::Bad;
    }
    QByteArray text, user, password;
    if (!r.take(source->random1.data(), kRandomSize) ||
        !r.take(source->random2.data(), kRandomSize) || !r.string(&text, kMaxOptions) ||
        !r.string(&user, 4096) || !r.string(&password, 4096)) {
        // The reason is set for NeedMore as well, so it means something only when the result is
        // Bad.
        setReason(reason, QStringLiteral("a key method 2 message cut short"));
        // The longest message up to the password is 5 + 64 + 6 + 2048 + 8192 = 10315 bytes: head,
        // two randoms, three length fields, options and login. With more than that in the buffer,
        // lack of data cannot be the cause of the failure.
        return buffer->size() > 5 + 2 * kRandomSize + 6 + kMaxOptions + 2 * 4096 ? Take::Bad
                                                                                 : Take::NeedMore;
    }
    // Its peer info, where it sends one (OpenVPN 2.3 and later).
    const qsizetype end = r.at;
    // Read only to step over it. If what follows is no complete string, the position goes back to
    // the end of the password and those bytes stay in the buffer.
    QByteArray info;
    if (!r.string(&info, 8192))
        r.at = end;
    if (options)
        *options = printable(text);
    // Must come after the last read, since the reader looks straight into this buffer.
    buffer->remove(0, r.at);
    return Take::Done;
}

QByteArray serverKeyMethod2(const ServerKeySource &source, const QByteArray &options)
{
    QByteArray out;
    putU32(out, 0);
    out.append(char(2));
    out.append(reinterpret_cast<const char *>(source.random1.data()), kRandomSize);
    out.append(reinterpret_cast<const char *>(source.random2.data()), kRandomSize);
    putString(out, options);
    // The empty username and password slots, which takeServerKeyMethod2 reads before it accepts
    // the message.
    putString(out, {});
    putString(out, {});
    return out;
}

// Expects the whole message at once, so a short one is an error here and not a request for more.
// source, username and password must not be null, and may be partly written when it returns false;
// options, peerInfo and reason may be null.
bool parseClientKeyMethod2(const QByteArray &message, ClientKeySource *source, QString *options,
                           QByteArray *username, QByteArray *password, QString *peerInfo,
                           QString *reason)
{
    Reader r{message};
    unsigned char head[5];
    QByteArray text, info;
    if (!r.take(head, 5) || qFromBigEndian<quint32>(head) != 0 || head[4] != 2 ||
        !r.take(source->preMaster.data(), kPreMasterSize) ||
        !r.take(source->random1.data(), kRandomSize) ||
        !r.take(source->random2.data(), kRandomSize) || !r.string(&text, kMaxOptions) ||
        !r.string(username, 4096) || !r.string(password, 4096)) {
        setReason(reason, QStringLiteral("not a client's key method 2 message"));
        return false;
    }
    // No bytes after the password means no peer info, which is fine; bytes that do not form a
    // string are an error.
    if (!r.atEnd() && !r.string(&info, 8192)) {
        setReason(reason, QStringLiteral("a peer info that is cut short"));
        return false;
    }
    if (options)
        *options = printable(text);
    // Kept as sent, with its line breaks, unlike the options, which pass through printable().
    if (peerInfo)
        *peerInfo = QString::fromUtf8(info);
    return true;
}

QList<QByteArray> takeControlMessages(QByteArray *buffer)
{
    QList<QByteArray> messages;
    qsizetype end = 0;
    // With "A", NUL, "B", NUL, "C" in the buffer this returns A and B and leaves C until its NUL
    // arrives. Two NULs in a row give an empty message.
    while ((end = buffer->indexOf('\0')) >= 0) {
        messages.append(buffer->left(end));
        buffer->remove(0, end + 1);
    }
    return messages;
}

QByteArray controlMessage(const QByteArray &text)
{
    return text + '\0';
}

QByteArray frameCompression(Compression compression, const QByteArray &packet)
{
    switch (compression) {
    case Compression::None:
        break;
    case Compression::Lzo:
        // The marker goes in front and the packet stays in order: 45 00 01 becomes fa 45 00 01.
        return char(kNoCompress) + packet;
    case Compression::Stub:
        // There is no first byte to move, so the marker goes alone; unframeCompression turns it
        // back into an empty packet.
        if (packet.isEmpty())
            return QByteArray(1, char(kNoCompressSwap));
        // The marker takes the place of the first byte, which moves to the end: 45 00 01 becomes
        // fb 00 01 45.
        return char(kNoCompressSwap) + packet.mid(1) + packet.at(0);
    // A packet 50 11 goes out as 50 00 50 11; one that starts with 45 goes out unchanged.
    case Compression::V2:
        // Only a packet that would read as the indicator needs a marker.
        if (!packet.isEmpty() && quint8(packet.at(0)) == kV2Indicator)
            return QByteArray("\x50\x00", 2) + packet;
        break;
    }
    return packet;
}

bool unframeCompression(Compression compression, const QByteArray &payload, QByteArray *packet,
                        QString *reason)
{
    switch (compression) {
    case Compression::None:
        *packet = payload;
        return true;
    case Compression::Lzo:
    // Both framings are read alike: either marker is accepted, whichever of the two was pushed.
    case Compression::Stub: {
        // Even an empty packet carries its marker in these framings, so a payload without bytes is
        // malformed.
        if (payload.isEmpty()) {
            setReason(reason, QStringLiteral("an empty packet"));
            return false;
        }
        const quint8 head = quint8(payload.at(0));
        if (head == kNoCompress) {
            *packet = payload.mid(1);
            return true;
        }
        // Undoes the swap: from fb 00 01 45 the last byte comes first, then the middle 00 01,
        // giving 45 00 01. A marker alone is an empty packet.
        if (head == kNoCompressSwap) {
            *packet = payload.size() > 1 ? payload.right(1) + payload.mid(1, payload.size() - 2)
                                         : QByteArray();
            return true;
        }
        setReason(reason, QStringLiteral("a compressed packet (0x%1), which the check does not "
                                         "open")
                              .arg(head, 2, 16, QLatin1Char('0')));
        return false;
    }
    case Compression::V2:
        if (!payload.isEmpty() && quint8(payload.at(0)) == kV2Indicator) {
            // A zero second byte means uncompressed, and both bytes are dropped. Any other value,
            // or a lone 0x50, is refused.
            if (payload.size() >= 2 && payload.at(1) == 0) {
                *packet = payload.mid(2);
                return true;
            }
            setReason(reason, QStringLiteral("a compressed packet, which the check does not open"));
            return false;
        }
        *packet = payload;
        return true;
    }
    // Reached only with a value outside the enum.
    return false;
}

// A pushed route-gateway wins. Otherwise the second ifconfig word is used, unless the topology is
// subnet or the word starts with "255.": with no topology pushed, that start is what tells a
// netmask from a peer's address.
QString PushReply::gateway() const
{
    if (!routeGateway.isEmpty())
        return routeGateway;
    // net30 and p2p: the second address of ifconfig is the server's end.
    if (topology != QLatin1String("subnet") && !ifconfigSecond.isEmpty() &&
        !ifconfigSecond.startsWith(QLatin1String("255.")))
        return ifconfigSecond;
    return {};
}

// Fields that a part does not mention keep their values, so one PushReply can be passed through
// several messages. On false, the options before the bad one have already been stored.
bool parsePushReply(const QByteArray &message, PushReply *reply, QString *reason)
{
    if (!message.startsWith("PUSH_REPLY")) {
        setReason(reason, QStringLiteral("not a PUSH_REPLY"));
        return false;
    }
    // Each part sets this afresh, and only "push-continuation 2" in the same part clears it again.
    // A last part without that option therefore ends the series.
    reply->complete = true;
    const QList<QByteArray> options = message.split(',');
    // Starts at 1 because the first piece is the PUSH_REPLY keyword itself.
    for (qsizetype i = 1; i < options.size(); ++i) {
        const QList<QByteArray> words = options.at(i).trimmed().split(' ');
        const QByteArray &name = words.first();
        // value() gives an empty array for a missing word, so an option without arguments needs no
        // check of its own.
        const QByteArray first = words.value(1), second = words.value(2);
        if (name == "ifconfig") {
            reply->ifconfigLocal = QString::fromLatin1(first);
            reply->ifconfigSecond = QString::fromLatin1(second);
        } else if (name == "route-gateway") {
            reply->routeGateway = QString::fromLatin1(first);
        } else if (name == "topology") {
            reply->topology = QString::fromLatin1(first);
        } else if (name == "peer-id") {
            bool ok = false;
            const uint id = first.toUInt(&ok);
            // The peer id shares a 32-bit header word with the opcode byte, which leaves it 24
            // bits.
            if (!ok || id > 0xffffff) {
                setReason(reason, QStringLiteral("a peer-id that is not one"));
                return false;
            }
            reply->peerId = int(id);
        } else if (name == "cipher") {
            reply->cipher = QString::fromLatin1(first.left(64));
        } else if (name == "key-derivation") {
            // This option sets the flag either way, while protocol-flags below can only turn it
            // on. A later key-derivation with another value turns it off again.
            reply->tlsEkm = first == "tls-ekm";
        } else if (name == "protocol-flags") {
            // OpenVPN 2.6 and later say it so, among other flags.
            reply->tlsEkm = reply->tlsEkm || words.contains("tls-ekm");
        } else if (name == "comp-lzo") {
            reply->compression = Compression::Lzo;
            reply->compressionOption = QString::fromLatin1(options.at(i).trimmed().left(40));
        } else if (name == "compress") {
            // Everything but the three named algorithms gets the stub framing, including a bare
            // "compress". If comp-lzo and compress are both pushed, the later one holds.
            reply->compression = (first == "stub-v2" || first == "lz4-v2") ? Compression::V2
                                 : first == "lzo"                          ? Compression::Lzo
                                                                           : Compression::Stub;
            reply->compressionOption = QString::fromLatin1(options.at(i).trimmed().left(40));
        } else if (name == "push-continuation") {
            reply->complete = first != "2";
        }
    }
    // comp-lzo no is the stub without the swap: the same framing as LZO's.
    return true;
}

// Only the start of the message is compared, so arguments after the keyword do not matter. No
// keyword here is the start of another, so the order of the tests is free.
ControlKind controlKind(const QByteArray &message)
{
    if (message.startsWith("PUSH_REPLY"))
        return ControlKind::PushReply;
    if (message.startsWith("AUTH_FAILED"))
        return ControlKind::AuthFailed;
    if (message.startsWith("AUTH_PENDING"))
        return ControlKind::AuthPending;
    if (message.startsWith("RESTART"))
        return ControlKind::Restart;
    if (message.startsWith("HALT"))
        return ControlKind::Halt;
    if (message.startsWith("INFO"))
        return ControlKind::Info;
    return ControlKind::Other;
}

QString authFailedReason(const QByteArray &message)
{
    // The first comma ends the keyword; later commas belong to the reason and are kept. Without a
    // comma the result is empty.
    const qsizetype comma = message.indexOf(',');
    if (!message.startsWith("AUTH_FAILED") || comma < 0)
        return {};
    return printable(message.mid(comma + 1));
}

bool tls1Prf(const unsigned char *secret, int secretSize, const QByteArray &seed,
             unsigned char *out, int outSize)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so this one can go at once, and
    // freeing null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx)
        return false;
    char digest[] = "MD5-SHA1";
    // The parameters only point at digest, secret and seed, so all three must stay alive until the
    // derive call. A length of 0 for the digest name means it is measured up to its NUL.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<unsigned char *>(secret), size_t(secretSize)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char *>(seed.constData()),
                                          size_t(seed.size())),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out, size_t(outSize), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

// Works in two rounds: the pre-master and both random1 values give a 48-byte master secret, which
// with both random2 values and the session ids gives the 256 bytes of Key2. Both sides must join
// the pieces in the same order, client before server, or their keys differ.
bool prfKeys(const ClientKeySource &client, const ServerKeySource &server,
             const QByteArray &clientSession, const QByteArray &serverSession, Key2 *keys)
{
    auto bytes = [](const unsigned char *p, int n) {
        return QByteArray(reinterpret_cast<const char *>(p), n);
    };
    Deep::Secret<48> master;
    QByteArray seed = QByteArrayLiteral("OpenVPN master secret") +
                      bytes(client.random1.data(), kRandomSize) +
                      bytes(server.random1.data(), kRandomSize);
    bool ok = tls1Prf(client.preMaster.data(), kPreMasterSize, seed, master.data(), 48);
    // Wiped before the next assignment, while seed still refers to the bytes that hold the
    // randoms.
    wipeBytes(seed);
    seed = QByteArrayLiteral("OpenVPN key expansion") + bytes(client.random2.data(), kRandomSize) +
           bytes(server.random2.data(), kRandomSize) + clientSession + serverSession;
    // Skipped when the first round failed, so keys stay untouched in that case.
    ok = ok && tls1Prf(master.data(), 48, seed, keys->data(), kKey2Size);
    wipeBytes(seed);
    return ok;
}

bool ekmKeys(SSL *ssl, Key2 *keys)
{
    static constexpr char kLabel[] = "EXPORTER-OpenVPN-datakeys";
    // The label goes in without its NUL, as its length is passed separately, and no context is
    // used. Both ends must agree on this to get the same bytes.
    return SSL_export_keying_material(ssl, keys->data(), kKey2Size, kLabel, sizeof kLabel - 1,
                                      nullptr, 0, 0) == 1;
}

bool dataCipherByName(const QString &name, DataCipher *cipher)
{
    // Accepts any letter case; for an unknown name *cipher keeps its value.
    const QString n = name.toUpper();
    if (n == QLatin1String("AES-128-GCM"))
        *cipher = DataCipher::Aes128Gcm;
    else if (n == QLatin1String("AES-256-GCM"))
        *cipher = DataCipher::Aes256Gcm;
    else if (n == QLatin1String("CHACHA20-POLY1305"))
        *cipher = DataCipher::ChaCha20Poly1305;
    else
        return false;
    return true;
}

QString dataCipherName(DataCipher cipher)
{
    switch (cipher) {
    case DataCipher::Aes128Gcm:
        return QStringLiteral("AES-128-GCM");
    case DataCipher::Aes256Gcm:
        return QStringLiteral("AES-256-GCM");
    case DataCipher::ChaCha20Poly1305:
        return QStringLiteral("CHACHA20-POLY1305");
    }
    return {};
}

QStringList dataCipherNames()
{
    // The spelling must match what dataCipherByName accepts and what peerInfo looks for.
    return {QStringLiteral("AES-256-GCM"), QStringLiteral("AES-128-GCM"),
            QStringLiteral("CHACHA20-POLY1305")};
}

bool DataChannel::setUp(DataCipher cipher, const Key2 &keys, bool client, quint8 keyId, int peerId,
                        QString *reason)
{
    // The header has 3 bits for the key id and 24 for the peer id. A negative peer id is allowed
    // and selects P_DATA_V1. A refusal comes before any member changes, so an earlier set-up stays
    // in force.
    if (keyId > 7 || peerId > 0xffffff) {
        setReason(reason, QStringLiteral("a key id or peer id out of range"));
        return false;
    }
    m_cipher = cipher;
    m_keyId = keyId;
    m_peerId = peerId;
    // Counting restarts with every set-up, which suits fresh keys only: the same keys again would
    // repeat nonces.
    m_nextPacketId = 1;
    // key2: [cipher 0][hmac 0][cipher 1][hmac 1], 64 bytes each. The client
    // sends with key 0; AEAD's implicit IV is the start of its HMAC key.
    const unsigned char *k = keys.data();
    // A client sends with bytes 0 to 63 and the IV at 64, and receives with the key at 128 and the
    // IV at 192. A server swaps the two halves, so each side's sending key is the other's
    // receiving key.
    const unsigned char *send = k + (client ? 0 : 128);
    const unsigned char *receive = k + (client ? 128 : 0);
    const int size = keySize(cipher);
    // A 16-byte key fills only half of its 32-byte field, so without this the tail of an earlier,
    // longer key would remain.
    m_sendKey.wipe();
    m_receiveKey.wipe();
    std::memcpy(m_sendKey.data(), send, size_t(size));
    std::memcpy(m_receiveKey.data(), receive, size_t(size));
    std::memcpy(m_sendIv.data(), send + 64, 8);
    std::memcpy(m_receiveIv.data(), receive + 64, 8);
    m_ready = true;
    return true;
}

QByteArray DataChannel::seal(const QByteArray &plain)
{
    if (!m_ready)
        return {};
    QByteArray header;
    if (m_peerId >= 0) {
        // Opcode 9 and key id 1 make the first byte 0x49; with peer id 5 the header is 49 00 00
        // 05. P_DATA_V1 has just the one byte, 0x31 for the same key id.
        putU32(header, quint32(kDataV2 << 3 | m_keyId) << 24 | quint32(m_peerId));
    } else {
        header.append(char(kDataV1 << 3 | m_keyId));
    }
    // The id is used up before sealing, so even a failed attempt does not leave it for another
    // packet.
    const quint32 packetId = m_nextPacketId++;
    // P_DATA_V2's header is authenticated with the packet id; P_DATA_V1's
    // opcode goes on after the sealing, outside it.
    QByteArray ad = m_peerId >= 0 ? header : QByteArray();
    // The associated data is 8 bytes for P_DATA_V2 and only the 4 bytes of the packet id for
    // P_DATA_V1; open must rebuild exactly the same.
    putU32(ad, packetId);
    QByteArray out = header;
    putU32(out, packetId);
    // The tag stands before the ciphertext. For P_DATA_V2 it starts at 8 and the ciphertext at 24,
    // so a 100-byte packet gives 124 bytes on the wire.
    const qsizetype tagAt = out.size();
    out.resize(tagAt + kTagSize + plain.size());
    // Taken after the resize, which may move the buffer.
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    if (!aead(true, m_cipher, m_sendKey.data(), m_sendIv.data(), ad, packetId, u(plain),
              int(plain.size()), o + tagAt + kTagSize, o + tagAt))
        return {};
    return out;
}

bool DataChannel::open(const QByteArray &wire, QByteArray *plain, quint32 *packetId,
                       QString *reason) const
{
    if (!m_ready || wire.isEmpty()) {
        setReason(reason, QStringLiteral("no data channel"));
        return false;
    }
    const quint8 op = quint8(wire.at(0)) >> 3, keyId = quint8(wire.at(0)) & 7;
    // The version is read from the packet, not from m_peerId, so a channel that sends P_DATA_V1
    // can still open P_DATA_V2.
    const int headerSize = op == kDataV2 ? 4 : op == kDataV1 ? 1 : -1;
    if (headerSize < 0 || keyId != m_keyId) {
        setReason(reason, QStringLiteral("not a data packet of this key"));
        return false;
    }
    const int adSize = headerSize + kPacketIdSize;
    // The least is 24 bytes for P_DATA_V2 and 21 for P_DATA_V1. Exactly that many is valid and
    // opens to an empty packet. The check also keeps the offsets below inside the packet.
    if (wire.size() < adSize + kTagSize) {
        setReason(reason, QStringLiteral("a data packet of %1 bytes").arg(wire.size()));
        return false;
    }
    const QByteArray ad = op == kDataV2 ? wire.left(adSize) : wire.mid(headerSize, kPacketIdSize);
    const quint32 id = qFromBigEndian<quint32>(u(wire) + headerSize);
    // A copy of its own, because aead takes a writable tag for both directions.
    QByteArray tag = wire.mid(adSize, kTagSize);
    const qsizetype size = wire.size() - adSize - kTagSize;
    // Decrypted into a local array, so *plain and *packetId change only once the tag has checked.
    QByteArray out(size, '\0');
    if (!aead(false, m_cipher, m_receiveKey.data(), m_receiveIv.data(), ad, id,
              u(wire) + adSize + kTagSize, int(size), reinterpret_cast<unsigned char *>(out.data()),
              reinterpret_cast<unsigned char *>(tag.data()))) {
        setReason(reason, QStringLiteral("a data packet whose tag does not check"));
        return false;
    }
    *plain = out;
    if (packetId)
        *packetId = id;
    return true;
}

void DataChannel::wipe()
{
    m_sendKey.wipe();
    m_receiveKey.wipe();
    m_sendIv.wipe();
    m_receiveIv.wipe();
    // From here seal returns nothing and open refuses, until setUp runs again.
    m_ready = false;
}

bool isDataPacket(const QByteArray &wire)
{
    if (wire.isEmpty())
        return false;
    // The low three bits, the key id, are dropped here; open compares them with its own key.
    const quint8 op = quint8(wire.at(0)) >> 3;
    return op == kDataV1 || op == kDataV2;
}

QByteArray keepalivePing()
{
    return QByteArray(reinterpret_cast<const char *>(kPingString), sizeof kPingString);
}

bool isKeepalivePing(const QByteArray &payload)
{
    // The whole payload must match, so any compression framing has to be removed first: a leading
    // 0xfa would make a ping go unrecognised.
    return payload == keepalivePing();
}

QByteArray occExit()
{
    // 17 bytes: the 16 that mark an OCC message, then its type.
    return QByteArray(reinterpret_cast<const char *>(kOccMagic), sizeof kOccMagic) + char(kOccExit);
}

bool isOccMessage(const QByteArray &payload)
{
    // Strictly longer than the marker, so a payload that passes has a type byte at index 16.
    return payload.size() > qsizetype(sizeof kOccMagic) &&
           std::memcmp(payload.constData(), kOccMagic, sizeof kOccMagic) == 0;
}

} // namespace Deep::OpenVpn
