#pragma once

#include <array>
#include <cstdint>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "deep/icmp.h"
#include "deep/secret.h"

// WireGuard's handshake and transport messages as pure functions over bytes:
// the initiation a client sends (Noise_IKpsk2), the server's response and
// cookie reply, and the data messages that carry IP packets after the
// handshake; and the few IPv4/ICMP bytes it takes to ping through a tunnel.
// The responder's side is here too, so a fake server can answer in tests.
namespace Deep::WireGuard {

enum MessageType : quint8 {
    Initiation = 1,
    Response = 2,
    CookieReply = 3,
    Transport = 4,
};

constexpr int kKeySize = 32;
constexpr int kTagSize = 16;
constexpr int kMacSize = 16;
constexpr int kTimestampSize = 12;
constexpr int kInitiationSize = 148;
constexpr int kResponseSize = 92;
constexpr int kCookieReplySize = 64;
constexpr int kTransportHeaderSize = 16;
// The smallest transport message: a keepalive (no packet, only the tag).
constexpr int kMinTransportSize = kTransportHeaderSize + kTagSize;
// Largest message we take from a peer; our pings come back far smaller.
constexpr int kMaxMessage = 2048;

using Key = Secret<kKeySize>; // private keys, preshared keys, session keys
using PublicKey = std::array<unsigned char, kKeySize>;
using Mac = std::array<unsigned char, kMacSize>;

// A key as wg-quick files write it: 44 characters of base64. false when the
// text is not one (the reason never holds the text).
bool decodeKey(QByteArrayView base64, Key *key, QString *reason);
bool decodePublicKey(QByteArrayView base64, PublicKey *key, QString *reason);
// The public key (X25519) of a private key; false when libcrypto refuses it.
bool publicKeyOf(const Key &privateKey, PublicKey *publicKey);
QByteArray toBase64(const PublicKey &key);

// TAI64N of a time in ms since 1970: 8 bytes of seconds (with TAI64's
// offset) and 4 of nanoseconds, big-endian.
QByteArray tai64n(qint64 msSinceEpoch);

// The keys of one side of a tunnel: its own pair, the other side's public
// key and the preshared key (all zero when the profile has none).
struct Keys
{
    Key ownPrivate;
    PublicKey ownPublic{};
    PublicKey peerPublic{};
    Key preshared;
};

// What an initiator keeps between its initiation and the response.
struct Handshake
{
    quint32 senderIndex = 0;
    Key ephemeralPrivate;
    PublicKey ephemeralPublic{};
    Key chainingKey;
    std::array<unsigned char, 32> hash{};
    Mac mac1{}; // of the initiation sent: the cookie reply's associated data
};

// The keys of a finished handshake, one direction each.
struct Session
{
    quint32 localIndex = 0;  // ours: the peer puts it in what it sends us
    quint32 remoteIndex = 0; // the peer's: we put it in what we send
    Key sendKey, receiveKey;
    quint64 sendCounter = 0;
};

// The handshake initiation (148 bytes), from a given ephemeral private key
// and timestamp (random and now, in the probe; fixed in tests). A cookie
// from an earlier cookie reply fills mac2; without one mac2 is zero.
// Empty on a local crypto failure.
QByteArray buildInitiation(const Keys &keys, quint32 senderIndex, const Key &ephemeralPrivate,
                           const QByteArray &timestamp, Handshake *state,
                           const QByteArray &cookie = {});

// Checks the server's response against the handshake it answers: size,
// receiver index, mac1, the decryption of its empty payload. true with the
// session keys; false with a reason.
bool consumeResponse(const Keys &keys, const Handshake &state, const QByteArray &message,
                     Session *session, QString *reason);

// Opens a cookie reply to our initiation: false with a reason when it is not
// one, or (with libsodium) does not decrypt; *cookie then fills mac2.
bool consumeCookieReply(const PublicKey &serverPublic, const Handshake &state,
                        const QByteArray &message, QByteArray *cookie, QString *reason);

// A transport data message carrying one IP packet (padded to 16 bytes, as
// WireGuard does); advances the session's counter.
QByteArray sealTransport(Session &session, const QByteArray &packet);
// Opens a transport data message for this session: false with a reason when
// it is not one for us or does not decrypt. *packet may be empty (keepalive).
bool openTransport(const Session &session, const QByteArray &message, QByteArray *packet,
                   quint64 *counter, QString *reason);

// The fields every message shows without keys, for a first look at what came.
struct Header
{
    MessageType type = Initiation;
    quint32 sender = 0;   // initiation, response
    quint32 receiver = 0; // response, cookie reply, transport
    quint64 counter = 0;  // transport
};
// Reads a message's type and indexes and checks its size for that type.
bool readHeader(const QByteArray &message, Header *header, QString *reason);

// --- the responder's side (fake servers, tests) --------------------------------

// What a responder learned from a valid initiation.
struct Initiator
{
    PublicKey staticPublic{};
    PublicKey ephemeralPublic{};
    quint32 senderIndex = 0;
    QByteArray timestamp;
    Key chainingKey;
    std::array<unsigned char, 32> hash{};
};
// keys: the responder's own pair; peerPublic is ignored (it is learned from
// the message) unless checkPeer is set.
bool consumeInitiation(const Keys &keys, const QByteArray &message, Initiator *initiator,
                       QString *reason, bool checkPeer = true);
QByteArray buildResponse(const Keys &keys, const Initiator &initiator, quint32 senderIndex,
                         const Key &ephemeralPrivate, Session *session);
// Whether an initiation's mac2 is keyed with this cookie (a server under load
// takes only such initiations).
bool hasMac2(const QByteArray &initiation, const QByteArray &cookie);
// A cookie reply to an initiation (needs libsodium; empty without).
QByteArray buildCookieReply(const PublicKey &serverPublic, const QByteArray &initiation,
                            const QByteArray &cookie, const QByteArray &nonce24);

// --- pings through the tunnel ------------------------------------------------

using Deep::Ip::buildPing;
using Deep::Ip::parsePing;
using Deep::Ip::Ping;

} // namespace Deep::WireGuard
