#pragma once

#include <array>
#include <cstdint>

#include <QByteArray>
#include <QList>
#include <QString>

#include "deep/digest.h"
#include "deep/secret.h"

// The first packets of an OpenVPN handshake, as pure functions over bytes:
// the client's hard reset, the server's answer to it, and the ways a provider
// seals its control channel with a key (tls-auth: an HMAC; tls-crypt: an HMAC
// tag and AES-256-CTR; tls-crypt-v2: tls-crypt with a key of the client's
// own, whose wrapped copy rides along on the first packet). No TLS, no data
// channel.
namespace Deep::OpenVpn {

// Opcodes, in the top five bits of a packet's first byte (key id below).
enum Opcode : quint8 {
    ControlV1 = 4,
    AckV1 = 5,
    HardResetClientV2 = 7,
    HardResetServerV2 = 8,
    HardResetClientV3 = 10, // the first packet of a tls-crypt-v2 client
};

constexpr int kSessionIdSize = 8;
// Most acknowledgements one packet may carry; more is not OpenVPN.
constexpr int kMaxAcks = 8;
// Largest control packet we take from a peer; the answers we wait for are a
// few dozen bytes.
constexpr int kMaxPacket = 2048;
// The static key: four 64-byte blocks [cipher0][hmac0][cipher1][hmac1].
constexpr int kStaticKeySize = 256;
// The most we read of a key file.
constexpr qint64 kMaxKeyFile = 64 * 1024;
// The most a tls-crypt-v2 wrapped client key (WKc) can be, its length included.
constexpr int kMaxWrappedKey = 1024;

using Deep::Secret;

using StaticKey = Secret<kStaticKeySize>;

// Reads a static key ("OpenVPN Static key V1", 2048 bits) from the text of a
// key file, or of a client profile holding it inline. false with a reason
// (never the key's bytes) when the text holds no such key.
bool parseStaticKey(const QByteArray &text, StaticKey *key, QString *reason);
// The same from a file; the reason names the file.
bool readStaticKeyFile(const QString &fileName, StaticKey *key, QString *reason);

// A tls-crypt-v2 client key: the client's own tls-crypt key Kc (laid out as a
// static key) and WKc, Kc wrapped with the server's key, which only the
// server can open.
struct TlsCryptV2ClientKey
{
    StaticKey kc;
    QByteArray wkc; // secret as well: wiped by wipe()
    void wipe();
    ~TlsCryptV2ClientKey() { wipe(); }
};
// Reads "-----BEGIN OpenVPN tls-crypt-v2 client key-----" from a text; false
// with a reason (never the key's bytes) when there is none or it is malformed.
bool parseTlsCryptV2ClientKey(const QByteArray &text, TlsCryptV2ClientKey *key, QString *reason);

// Which key a key file (or an inline block) holds, by its BEGIN line: what
// the error rows name when a key is given where another is needed.
enum class KeyKind { Unknown, Static, TlsCryptV2Client, TlsCryptV2Server };
KeyKind keyKindOf(const QByteArray &text);
QString keyKindName(KeyKind kind);
// Reads a key file unbuffered and bounded into *text; false with a reason
// that names the file. The caller wipes *text.
bool readKeyFileText(const QString &fileName, QByteArray *text, QString *reason);

enum class Wrap { None, TlsAuth, TlsCrypt };
// The digest of tls-auth's HMAC (the frame's Digest, shared with the settings).
using Deep::Digest;
using Deep::digestByName;

// The key direction of the client: none (both sides use the first key
// half), 0 (normal, as a server has it) or 1 (inverse, as clients have it).
enum class Direction { None, Normal, Inverse };

// The keys of one side of a sealed control channel: what it signs and
// encrypts its packets with, and what it checks the peer's with.
struct WrapKeys
{
    Wrap wrap = Wrap::None;
    // tls-crypt-v2: the wrapped client key that follows the first packet.
    // Every later packet is plain tls-crypt with the client's key.
    QByteArray wrappedKey;
    Digest digest = Digest::Sha1; // tls-auth only; tls-crypt is always SHA-256
    Secret<64> outHmac, inHmac;
    Secret<64> outCipher, inCipher; // tls-crypt only
    int hmacSize() const;           // bytes of the HMAC on the wire (and of its key)
    void wipe();
    // The last copy of the wrapped key wipes it; the Secrets wipe themselves.
    ~WrapKeys() { wipeBytes(wrappedKey); }
    WrapKeys() = default;
    WrapKeys(const WrapKeys &) = default;
    WrapKeys &operator=(const WrapKeys &) = default;
};

// The client's keys from a static key. tls-crypt ignores the direction: a
// client always sends with the second half and reads with the first.
WrapKeys clientKeys(Wrap wrap, const StaticKey &key, Direction direction, Digest digest);
// The client's keys of tls-crypt-v2: tls-crypt with Kc, and WKc for the reset.
WrapKeys clientKeys(const TlsCryptV2ClientKey &key);
// The server's side of the same, for tests and fake peers.
WrapKeys serverKeys(Wrap wrap, const StaticKey &key, Direction direction, Digest digest);

// The replay fields that tls-auth and tls-crypt put in front of a packet.
struct Replay
{
    quint32 packetId = 1;
    quint32 time = 0; // seconds since 1970
};

// One control packet without its seal: op | session id | acks | message id |
// payload.
struct Packet
{
    quint8 opcode = 0;
    quint8 keyId = 0;
    QByteArray sessionId;       // 8 bytes
    QList<quint32> acks;        // message ids the sender acknowledges
    QByteArray remoteSessionId; // 8 bytes when acks is not empty, else empty
    bool hasMessageId = false;  // false for P_ACK_V1
    quint32 messageId = 0;
    QByteArray payload;
};

// The client's first packet: P_CONTROL_HARD_RESET_CLIENT_V2, key id 0, no
// acks, message id 0, no payload (14 bytes, first byte 0x38).
QByteArray clientHardReset(const QByteArray &sessionId);
// The same for a tls-crypt-v2 client: P_CONTROL_HARD_RESET_CLIENT_V3.
QByteArray clientHardResetV3(const QByteArray &sessionId);
// The client's first packet as it goes on the wire with these keys: V2 and
// sealed, or with tls-crypt-v2 V3, sealed with Kc and WKc appended.
QByteArray firstPacket(const WrapKeys &keys, const QByteArray &sessionId, const Replay &replay);
// Any control packet, unsealed (for tests and fake peers).
QByteArray encode(const Packet &packet);

// Reads one unsealed control packet. false with a reason when it is
// malformed or not one of the opcodes above.
bool parse(const QByteArray &bytes, Packet *packet, QString *reason);

// Seals an unsealed packet for the wire: unchanged for Wrap::None.
QByteArray wrap(const WrapKeys &keys, const QByteArray &plain, const Replay &replay);
// Opens a sealed packet from the peer and checks its HMAC (tls-auth) or its
// tag (tls-crypt). false with a reason when it is too short or the check
// fails; *plain gets the unsealed packet, *replay its replay fields.
bool unwrap(const WrapKeys &keys, const QByteArray &wire, QByteArray *plain, QString *reason,
            Replay *replay = nullptr);

// The server's answer to our hard reset: P_CONTROL_HARD_RESET_SERVER_V2 that
// acknowledges our message 0 for our session id.
bool answersReset(const Packet &packet, const QByteArray &ourSessionId);
// A P_ACK_V1 for our session: the server got our reset and answers later.
bool acknowledges(const Packet &packet, const QByteArray &ourSessionId);

// OpenVPN over TCP: every packet behind its length, 2 bytes big-endian.
QByteArray frame(const QByteArray &packet);
// Takes the next whole packet off the front of a TCP stream buffer.
enum class Deframe { NeedMore, Packet, Bad };
Deframe deframe(QByteArray *buffer, QByteArray *packet, QString *reason);

} // namespace Deep::OpenVpn
