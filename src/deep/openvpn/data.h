#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "deep/secret.h"

typedef struct ssl_st SSL;

// What follows the TLS handshake of an OpenVPN client, as pure functions over
// bytes: key method 2 (the key material, the options string and the login
// the client sends inside TLS, and the server's answer), the control
// messages after it (PUSH_REQUEST, PUSH_REPLY, AUTH_FAILED), the data
// channel's keys (from TLS's keying material exporter, or OpenVPN's own PRF
// for servers without it) and its packets (P_DATA_V1/V2 sealed with an AEAD
// cipher), with the compression framing a server may push.
namespace Deep::OpenVpn {

constexpr quint8 kDataV1 = 6;
constexpr quint8 kDataV2 = 9;
constexpr int kPreMasterSize = 48;
constexpr int kRandomSize = 32;
// Two keys, one per direction: [cipher 64][hmac 64] each.
constexpr int kKey2Size = 256;
// The most we read of one control message from the server.
constexpr int kMaxControlMessage = 64 * 1024;

using Key2 = Deep::Secret<kKey2Size>;

// The client's key material of key method 2.
struct ClientKeySource
{
    Deep::Secret<kPreMasterSize> preMaster;
    Deep::Secret<kRandomSize> random1, random2;
    void randomize(); // from the system's random source
};
struct ServerKeySource
{
    Deep::Secret<kRandomSize> random1, random2;
};

// What the client tells the server about itself in key method 2: its
// options string and its peer info (IV_ lines).
struct ClientHello
{
    bool tcp = false;
    QStringList ciphers; // data channel ciphers it can use, in its order
    QString version;     // the check-up's own version, named as the client's GUI
};
QByteArray optionsString(const ClientHello &hello);
QByteArray peerInfo(const ClientHello &hello);

// The client's key method 2 message. Username and password go in only when
// the server asks for them (empty: none). The result holds them: the caller
// wipes it once it is handed to TLS.
QByteArray keyMethod2(const ClientKeySource &source, const ClientHello &hello,
                      const QByteArray &username, const QByteArray &password);
// Takes the server's key method 2 message off the front of its TLS text:
// its random material and options string. A server writes it in one TLS
// record, so it comes whole.
enum class Take { NeedMore, Done, Bad };
Take takeServerKeyMethod2(QByteArray *buffer, ServerKeySource *source, QString *options,
                          QString *reason);
// The same for tests and fake servers.
QByteArray serverKeyMethod2(const ServerKeySource &source, const QByteArray &options);
// Reads a client's key method 2 message (for tests and fake servers).
bool parseClientKeyMethod2(const QByteArray &message, ClientKeySource *source, QString *options,
                           QByteArray *username, QByteArray *password, QString *peerInfo,
                           QString *reason);

// Control messages are NUL-terminated text. Takes the whole messages off
// the front of a TLS stream buffer (in order).
QList<QByteArray> takeControlMessages(QByteArray *buffer);
QByteArray controlMessage(const QByteArray &text); // text + NUL

// Compression framing the server pushed: the client sends its packets
// uncompressed in the framing the server expects, and reads uncompressed ones.
enum class Compression {
    None, // no framing
    Lzo,  // comp-lzo (any mode), compress lzo: a leading 0xFA marks "not compressed"
    Stub, // compress / compress stub / compress lz4: 0xFB, the first byte moved to the end
    V2,   // compress stub-v2 / lz4-v2: no byte unless the packet starts with 0x50
};
QByteArray frameCompression(Compression compression, const QByteArray &packet);
// false with a reason for a compressed packet (which the check cannot open)
// or a malformed one.
bool unframeCompression(Compression compression, const QByteArray &payload, QByteArray *packet,
                        QString *reason);

// What the server pushed (one PUSH_REPLY, or several with push-continuation).
struct PushReply
{
    QString ifconfigLocal;  // the client's tunnel address
    QString ifconfigSecond; // the netmask (topology subnet) or the peer's address (net30, p2p)
    QString routeGateway;
    QString topology; // "net30", "p2p", "subnet" or empty (the server's default)
    int peerId = -1;  // -1: none pushed, the data channel uses P_DATA_V1
    QString cipher;
    bool tlsEkm = false; // key-derivation tls-ekm
    Compression compression = Compression::None;
    QString compressionOption; // as pushed: "comp-lzo no", "compress lz4-v2", ...
    bool complete = false;     // no further part announced
    // The address inside the tunnel that answers pings: the gateway.
    QString gateway() const;
};
// Takes one PUSH_REPLY message into *reply (parts add up). false with a
// reason when it is not a PUSH_REPLY or says something malformed.
bool parsePushReply(const QByteArray &message, PushReply *reply, QString *reason);

// What a control message from the server is.
enum class ControlKind { PushReply, AuthFailed, AuthPending, Restart, Halt, Info, Other };
ControlKind controlKind(const QByteArray &message);
// The server's reason after "AUTH_FAILED," (capped, printable), or empty.
QString authFailedReason(const QByteArray &message);

// --- the data channel's keys ----------------------------------------------------------------

// TLS 1.0's PRF (MD5 and SHA-1), which OpenVPN's own key derivation uses.
bool tls1Prf(const unsigned char *secret, int secretSize, const QByteArray &seed,
             unsigned char *out, int outSize);
// OpenVPN's key derivation from the key method 2 material of both sides and
// the two session ids (client's, server's).
bool prfKeys(const ClientKeySource &client, const ServerKeySource &server,
             const QByteArray &clientSession, const QByteArray &serverSession, Key2 *keys);
// The keys from TLS's exporter ("EXPORTER-OpenVPN-datakeys"), as a server
// that pushes "key-derivation tls-ekm" derives them.
bool ekmKeys(SSL *ssl, Key2 *keys);

// --- the data channel -----------------------------------------------------------------------

enum class DataCipher { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
bool dataCipherByName(const QString &name, DataCipher *cipher);
QString dataCipherName(DataCipher cipher);
QStringList dataCipherNames(); // the ones the check can use, in its order of preference

// One side's data channel with one key: seals what it sends and opens what
// it receives. A client sends with the first key of the pair and receives
// with the second; a server the other way round.
class DataChannel
{
public:
    bool setUp(DataCipher cipher, const Key2 &keys, bool client, quint8 keyId, int peerId,
               QString *reason);
    // One packet: header (P_DATA_V2 with the peer id, or P_DATA_V1), packet
    // id, tag, ciphertext. Each call takes the next packet id.
    QByteArray seal(const QByteArray &plain);
    // Opens a packet of the peer's; false with a reason when it is not a
    // data packet of this key or its tag does not check.
    bool open(const QByteArray &wire, QByteArray *plain, quint32 *packetId = nullptr,
              QString *reason = nullptr) const;
    quint32 nextPacketId() const { return m_nextPacketId; }
    void setNextPacketId(quint32 id) { m_nextPacketId = id; } // a captured session's, in tests
    void wipe();
    ~DataChannel() { wipe(); }

private:
    DataCipher m_cipher = DataCipher::Aes256Gcm;
    Deep::Secret<32> m_sendKey, m_receiveKey;
    Deep::Secret<8> m_sendIv, m_receiveIv; // the implicit part of the nonce
    quint8 m_keyId = 0;
    int m_peerId = -1;
    quint32 m_nextPacketId = 1;
    bool m_ready = false;
};

// Whether a data packet's first byte is a data packet (P_DATA_V1/V2) of any key.
bool isDataPacket(const QByteArray &wire);

// OpenVPN's own keepalive ping in the data channel, and its "exit"
// message (OCC), which a UDP client sends so the server frees its slot at once.
QByteArray keepalivePing();
bool isKeepalivePing(const QByteArray &payload);
QByteArray occExit();
bool isOccMessage(const QByteArray &payload);

} // namespace Deep::OpenVpn
