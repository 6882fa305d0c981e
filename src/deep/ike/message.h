#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The first exchange of IKEv2 (IKE_SA_INIT), as far as the deep check needs
// it: a request that a real IPsec gateway takes seriously, and a strict
// reader of the gateway's answer. Pure functions over bytes; the key pairs
// come from keys.h.
namespace Deep::Ike {

inline constexpr int kSpiSize = 8;
inline constexpr int kHeaderSize = 28;
inline constexpr int kNonceSize = 32;
inline constexpr quint8 kExchangeIkeSaInit = 34;
// Offsets in the IKE header, after the two SPIs.
inline constexpr int kOffsetNextPayload = 16;
inline constexpr int kOffsetVersion = 17;
inline constexpr int kOffsetExchange = 18;
inline constexpr int kOffsetFlags = 19;
inline constexpr int kOffsetMessageId = 20;
inline constexpr int kOffsetLength = 24;
inline constexpr quint8 kFlagInitiator = 0x08;
inline constexpr quint8 kFlagResponse = 0x20;

// Payload types.
enum Payload : quint8 {
    PayloadNone = 0,
    PayloadSa = 33,
    PayloadKe = 34,
    PayloadNonce = 40,
    PayloadNotify = 41,
    PayloadVendorId = 43,
};

// Transform types and the ids we offer or name.
enum TransformType : quint8 { Encr = 1, Prf = 2, Integ = 3, Dh = 4 };
enum : quint16 {
    EncrAesCbc = 12,
    EncrAesGcm16 = 20,
    PrfHmacSha2_256 = 5,
    PrfHmacSha2_384 = 6,
    IntegHmacSha2_256_128 = 12,
    IntegHmacSha2_384_192 = 13,
};

// Notify message types.
enum : quint16 {
    NotifyInvalidSyntax = 7,
    NotifyNoProposalChosen = 14,
    NotifyInvalidKePayload = 17,
    NotifyNatDetectionSourceIp = 16388,
    NotifyNatDetectionDestinationIp = 16389,
    NotifyCookie = 16390,
    NotifyFragmentationSupported = 16430,
};

// The Diffie-Hellman groups the check offers: MODP 2048, P-256, P-384.
inline constexpr quint16 kGroups[] = {14, 19, 20};
// A group the check never offers (P-521): a key exchange value of it next to
// an offer of the groups above makes a gateway answer INVALID_KE_PAYLOAD at
// once, without keeping a half-open connection.
inline constexpr quint16 kUnofferedGroup = 21;
// Size of a group's public value in the KE payload (0: a group we do not know).
int publicValueSize(quint16 group);

// SHA-1 over SPIi | SPIr | IPv4 address | port, the value of a
// NAT_DETECTION_*_IP notify. spiR is all zeroes in a request.
QByteArray natDetectionHash(const QByteArray &spiI, const QByteArray &spiR, quint32 ipv4,
                            quint16 port);

struct InitRequest
{
    QByteArray spiI; // 8 random bytes, the exchange's name
    // Offered, in order of preference, as they stand; empty: the groups above
    // with keGroup first.
    QList<quint16> groups;
    quint16 keGroup = 0; // the group of keData

    QByteArray keData;                 // the public value
    QByteArray nonce;                  // 32 random bytes
    quint32 localIp = 0, remoteIp = 0; // for the NAT detection notifies
    quint16 localPort = 0, remotePort = 0;
    QByteArray cookie; // the gateway's cookie when resending; goes first
    int padTo = 0;     // a Vendor ID payload brings the message to about this size
};

// The IKE message (without the marker UDP 4500 carries in front of it).
QByteArray buildInitRequest(const InitRequest &request);

// UDP 4500 carries IKE behind four zero bytes (ESP would have its SPI there).
QByteArray addNonEspMarker(const QByteArray &message);
// The IKE message inside a UDP 4500 datagram; false when it is no IKE (too
// short, or ESP).
bool stripNonEspMarker(const QByteArray &datagram, QByteArray *message);

struct Transform
{
    quint8 type = 0;
    quint16 id = 0;
    int keyLength = -1; // bits; -1 when the transform carries none
};

struct Notify
{
    quint16 type = 0;
    QByteArray data;
};

struct InitResponse
{
    QByteArray spiI, spiR;
    QList<Transform> chosen; // the single proposal of the gateway's SA payload
    quint16 keGroup = 0;
    QByteArray keData;
    QByteArray nonce;
    QList<Notify> notifies;
    int vendorIds = 0;

    bool accepted() const { return !keData.isEmpty(); }
    const Notify *notify(quint16 type) const;
    QList<QByteArray> notifyData(quint16 type) const;
    // The first error notify (type below 16384), 0 when there is none.
    quint16 error() const;
    // The group that INVALID_KE_PAYLOAD asks for, 0 when it asks for none.
    quint16 requestedGroup() const;
    // The chosen algorithms in plain words, e.g. "AES-GCM-16 256, PRF SHA2-256, group 19".
    QString describeChosen() const;
};

// Limits that a well-formed answer stays within; larger counts are refused.
inline constexpr int kMaxPayloads = 64;
inline constexpr int kMaxTransforms = 32;

// True when the message is an answer to our request: long enough for a
// header, our initiator SPI, the response flag. Anything else on the socket
// is none of ours and is ignored.
bool isResponseTo(const QByteArray &message, const QByteArray &spiI);

// Reads an IKE_SA_INIT response. false, with the reason in plain words, when
// the message breaks the format (lengths, payload chain, sizes) or is no
// complete answer: an accepted SA needs its KE and nonce; otherwise the
// answer must carry an error notify or a cookie.
bool parseInitResponse(const QByteArray &message, InitResponse *response, QString *reason);

// Names for rows and details.
QString notifyName(quint16 type);
QString groupName(quint16 group);

} // namespace Deep::Ike
