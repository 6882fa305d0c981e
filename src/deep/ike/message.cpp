/*
 * Writes IKE_SA_INIT requests and reads the answers, as pure functions over byte arrays. A request
 * is assembled from the inside out: transforms into proposals, proposals into the SA payload,
 * payloads into a chain, and the IKE header last, since it needs the chain's first type and total
 * length. An answer is walked the other way, with each length checked against its enclosing
 * structure before anything in it is read. The remaining functions pick notifies out of a parsed
 * answer or put it into words.
 */
#include "deep/ike/message.h"

#include <QCryptographicHash>
#include <QStringList>

#include "components/bytes.h"

namespace Deep::Ike {

namespace {

using Bytes::get16;
using Bytes::get32;
using Bytes::put16;
using Bytes::put32;

// Goes out with the top bit (0x8000) set, which marks an attribute whose value sits where a longer
// one has its length.
constexpr quint16 kAttrKeyLength = 14;
constexpr quint8 kProtocolIke = 1;

// One transform substructure; keyLength 0 leaves the attribute out.
QByteArray transform(quint8 type, quint16 id, quint16 keyLength, bool last)
{
    // Eight fixed bytes, then four more for a key length. AES-CBC with 128 bits has length 12 and
    // ends in 80 0e 00 80; a PRF has length 8. The first byte is 3 while more transforms follow
    // and 0 on the last, which parseSa checks in answers.
    QByteArray t;
    t.append(char(last ? 0 : 3));
    t.append('\0');
    put16(t, keyLength ? 12 : 8);
    t.append(char(type));
    t.append('\0');
    put16(t, id);
    if (keyLength) {
        put16(t, 0x8000 | kAttrKeyLength);
        put16(t, keyLength);
    }
    return t;
}

// One algorithm to offer, before encoding; keyLength is in bits, 0 for algorithms that take none.
struct Offer
{
    quint8 type;
    quint16 id;
    quint16 keyLength;
};

QByteArray proposal(quint8 number, const QList<Offer> &offers, bool last)
{
    QByteArray transforms;
    for (qsizetype i = 0; i < offers.size(); ++i) {
        const Offer &o = offers[i];
        transforms += transform(o.type, o.id, o.keyLength, i + 1 == offers.size());
    }
    QByteArray p;
    p.append(char(last ? 0 : 2));
    p.append('\0');
    // The length includes these eight header bytes. The CBC proposal with one group holds two
    // ciphers of 12 bytes and five other transforms of 8, so 64 + 8 = 72.
    put16(p, quint16(8 + transforms.size()));
    p.append(char(number));
    p.append(char(kProtocolIke));
    p.append('\0'); // no SPI in IKE_SA_INIT
    // The count is a single byte, so a proposal can hold at most 255 transforms.
    p.append(char(offers.size()));
    return p + transforms;
}

// The offer: AES-CBC with SHA-2 integrity, and AES-GCM; SHA-2 PRFs; the
// groups as given, or ours with the KE's group first, as the gateway should
// pick the group whose public value it already has.
QByteArray saBody(const InitRequest &request)
{
    // A caller's list goes out as it stands, in its own order. The reordering below applies to the
    // built-in list alone, and only if the KE's group is in it.
    QList<quint16> groups = request.groups;
    if (groups.isEmpty()) {
        groups = QList<quint16>(std::begin(kGroups), std::end(kGroups));
        if (groups.removeAll(request.keGroup) > 0)
            groups.prepend(request.keGroup);
    }
    // Both proposals share the PRFs and groups. Only the CBC one lists integrity algorithms,
    // because AES-GCM authenticates what it encrypts.
    QList<Offer> prfDh{{Prf, PrfHmacSha2_256, 0}, {Prf, PrfHmacSha2_384, 0}};
    for (quint16 g : std::as_const(groups))
        prfDh.append({Dh, g, 0});
    QList<Offer> cbc{{Encr, EncrAesCbc, 128},
                     {Encr, EncrAesCbc, 256},
                     {Integ, IntegHmacSha2_256_128, 0},
                     {Integ, IntegHmacSha2_384_192, 0}};
    QList<Offer> gcm{{Encr, EncrAesGcm16, 128}, {Encr, EncrAesGcm16, 256}};
    return proposal(1, cbc + prfDh, false) + proposal(2, gcm + prfDh, true);
}

QByteArray notifyBody(quint16 type, const QByteArray &data)
{
    QByteArray n;
    n.append('\0'); // protocol: none
    n.append('\0'); // no SPI
    put16(n, type);
    return n + data;
}

// Joins payloads into a chain: each generic header names the next payload.
struct Chain
{
    QByteArray bytes;
    quint8 first = PayloadNone;
    // Offset of the newest payload's header, whose next-payload byte is still open; -1 while the
    // chain is empty.
    qsizetype lastHeader = -1;

    void add(quint8 type, const QByteArray &body)
    {
        // The first type has no payload before it to name it, so it is kept for the IKE header.
        if (lastHeader < 0)
            first = type;
        else
            bytes[lastHeader] = char(type);
        lastHeader = bytes.size();
        // This next-payload byte stays zero, which ends the chain, unless another add() overwrites
        // it.
        bytes.append('\0');
        bytes.append('\0');
        QByteArray length;
        // The length counts the 4-byte header too and has 16 bits, so a body may not exceed 65531
        // bytes.
        put16(length, quint16(4 + body.size()));
        bytes += length + body;
    }
};

// Marks the Vendor ID padding as ours, should a gateway log it.
const QByteArray kPaddingTag = QByteArrayLiteral("vpncheckup large IKE message test");

} // namespace

// Bytes of a public value on the wire: the 2048-bit modulus takes 256, a curve two coordinates, as
// in 2 * 32 = 64 for P-256 and 2 * 66 = 132 for P-521. 0 means the size is not known here, and
// parseInitResponse then accepts a KE payload of such a group at any length.
int publicValueSize(quint16 group)
{
    switch (group) {
    case 14:
        return 256;
    case 19:
        return 64;
    case 20:
        return 96;
    case 21:
        return 132;
    default:
        return 0;
    }
}

QByteArray natDetectionHash(const QByteArray &spiI, const QByteArray &spiR, quint32 ipv4,
                            quint16 port)
{
    // The fields and their order are fixed by the protocol, since the other side hashes the
    // address and port it sees and compares. A difference means that something on the way
    // translated them.
    QByteArray input = spiI.left(kSpiSize).leftJustified(kSpiSize, '\0') +
                       spiR.left(kSpiSize).leftJustified(kSpiSize, '\0');
    put32(input, ipv4);
    put16(input, port);
    return QCryptographicHash::hash(input, QCryptographicHash::Sha1);
}

QByteArray buildInitRequest(const InitRequest &request)
{
    // Brought to full length once, so that the header and both NAT detection hashes use the same
    // SPI.
    const QByteArray spiI = request.spiI.left(kSpiSize).leftJustified(kSpiSize, '\0');
    // The responder's SPI is not known in a first message, so it is zero in the header and in the
    // hashes alike.
    const QByteArray zero(kSpiSize, '\0');
    Chain chain;
    // A resent request carries the cookie as its first payload, the rest unchanged.
    if (!request.cookie.isEmpty())
        chain.add(PayloadNotify, notifyBody(NotifyCookie, request.cookie));
    chain.add(PayloadSa, saBody(request));
    QByteArray ke;
    // The KE body starts with the group and two reserved bytes, then the public value. keData has
    // to belong to keGroup; its length is not checked here.
    put16(ke, request.keGroup);
    put16(ke, 0);
    chain.add(PayloadKe, ke + request.keData);
    chain.add(PayloadNonce, request.nonce);
    chain.add(PayloadNotify,
              notifyBody(NotifyNatDetectionSourceIp,
                         natDetectionHash(spiI, zero, request.localIp, request.localPort)));
    chain.add(PayloadNotify,
              notifyBody(NotifyNatDetectionDestinationIp,
                         natDetectionHash(spiI, zero, request.remoteIp, request.remotePort)));
    chain.add(PayloadNotify, notifyBody(NotifyFragmentationSupported, {}));
    // What remains for a Vendor ID body after the IKE header, the payloads so far and the 4 bytes
    // of its own header. With padTo 1200, a 28-byte header and 600 bytes of payloads that is 568,
    // and the message comes out at exactly 1200. If the room does not exceed the tag, as with
    // padTo 0, nothing is added and the message keeps its natural size.
    const qsizetype room = request.padTo - kHeaderSize - chain.bytes.size() - 4;
    if (room > kPaddingTag.size()) {
        QByteArray padding = kPaddingTag;
        padding.append(room - kPaddingTag.size(), '\0');
        for (qsizetype i = kPaddingTag.size(); i < padding.size(); ++i)
            padding[i] = char(i & 0xff);
        // Cut to what the payload's 16-bit length can express along with its header.
        chain.add(PayloadVendorId, padding.left(qMin<qsizetype>(room, 0xffff - 4)));
    }

    QByteArray message = spiI + zero;
    // Has to wait until the chain is complete: a cookie, if there is one, becomes the first
    // payload in place of the SA.
    message.append(char(chain.first));
    message.append(char(0x20)); // version 2.0
    message.append(char(kExchangeIkeSaInit));
    message.append(char(kFlagInitiator));
    put32(message, 0); // message ID
    put32(message, quint32(kHeaderSize + chain.bytes.size()));
    return message + chain.bytes;
}

// On the NAT traversal port IKE shares the socket with ESP. Four zero bytes mark IKE, as an ESP
// packet starts with an SPI that is never zero.
QByteArray addNonEspMarker(const QByteArray &message)
{
    return QByteArray(4, '\0') + message;
}

// On false *message is left alone. A datagram of just the marker succeeds with an empty message,
// which parseInitResponse then refuses as too short.
bool stripNonEspMarker(const QByteArray &datagram, QByteArray *message)
{
    if (datagram.size() < 4 || get32(datagram, 0) != 0)
        return false;
    *message = datagram.mid(4);
    return true;
}

// The first notify of this type, or nullptr. The pointer leads into notifies, so it must not
// outlive the response or a change to that list.
const Notify *InitResponse::notify(quint16 type) const
{
    for (const Notify &n : notifies) {
        if (n.type == type)
            return &n;
    }
    return nullptr;
}

// Keeps the order of arrival and returns every match, for types that may occur more than once,
// such as the NAT detection hashes of a sender with several addresses.
QList<QByteArray> InitResponse::notifyData(quint16 type) const
{
    QList<QByteArray> data;
    for (const Notify &n : notifies) {
        if (n.type == type)
            data.append(n.data);
    }
    return data;
}

// IKEv2 keeps types below 16384 for errors and the rest for status. The first error in the message
// wins; 0 means there is none.
quint16 InitResponse::error() const
{
    for (const Notify &n : notifies) {
        if (n.type < 16384)
            return n.type;
    }
    return 0;
}

quint16 InitResponse::requestedGroup() const
{
    const Notify *n = notify(NotifyInvalidKePayload);
    // INVALID_KE_PAYLOAD carries the group the gateway wants instead, in two bytes. 0 stands for
    // no such request.
    return n && n->data.size() == 2 ? get16(n->data, 0) : 0;
}

QString InitResponse::describeChosen() const
{
    // Follows the order in the gateway's answer, for example "AES-CBC 256, PRF SHA2-256,
    // HMAC-SHA2-256, group 19 (ECP 256)". Unknown algorithms appear by number, unknown transform
    // types are left out.
    QStringList parts;
    for (const Transform &t : chosen) {
        const QString bits = t.keyLength > 0 ? QStringLiteral(" %1").arg(t.keyLength) : QString();
        switch (t.type) {
        case Encr:
            if (t.id == EncrAesCbc)
                parts << QStringLiteral("AES-CBC") + bits;
            else if (t.id == EncrAesGcm16)
                parts << QStringLiteral("AES-GCM-16") + bits;
            else
                parts << QStringLiteral("cipher %1").arg(t.id) + bits;
            break;
        case Prf:
            parts << (t.id == PrfHmacSha2_256   ? QStringLiteral("PRF SHA2-256")
                      : t.id == PrfHmacSha2_384 ? QStringLiteral("PRF SHA2-384")
                                                : QStringLiteral("PRF %1").arg(t.id));
            break;
        case Integ:
            parts << (t.id == IntegHmacSha2_256_128   ? QStringLiteral("HMAC-SHA2-256")
                      : t.id == IntegHmacSha2_384_192 ? QStringLiteral("HMAC-SHA2-384")
                                                      : QStringLiteral("integrity %1").arg(t.id));
            break;
        case Dh:
            parts << groupName(t.id);
            break;
        default:
            break;
        }
    }
    return parts.join(QStringLiteral(", "));
}

// A quick test of whether a datagram belongs to this request, without judging its content. The
// size comes first because the flags byte is read by offset; an SPI that is not of full length
// matches nothing.
bool isResponseTo(const QByteArray &message, const QByteArray &spiI)
{
    return message.size() >= kHeaderSize && spiI.size() == kSpiSize &&
           message.left(kSpiSize) == spiI && (quint8(message[kOffsetFlags]) & kFlagResponse);
}

namespace {

// The SA payload of a response: exactly one IKE proposal.
bool parseSa(const QByteArray &m, qsizetype at, qsizetype end, InitResponse *r, QString *reason)
{
    int proposals = 0;
    while (at < end) {
        // The eight fixed bytes must be there before any of the fields below is read.
        if (end - at < 8)
            return *reason = QStringLiteral("SA: proposal header cut short"), false;
        const quint8 last = quint8(m[at]);
        const qsizetype plen = get16(m, at + 2);
        const quint8 protocol = quint8(m[at + 5]);
        const int spiSize = quint8(m[at + 6]);
        const int count = quint8(m[at + 7]);
        if (last != 0 && last != 2)
            return *reason = QStringLiteral("SA: proposal marker %1").arg(last), false;
        // The lower bound makes sure that the SPI fits and that the loop moves on; the upper one
        // keeps the proposal inside the payload.
        if (plen < 8 + spiSize || plen > end - at)
            return *reason = QStringLiteral("SA: proposal length %1 does not fit").arg(plen), false;
        // All transforms land in the one chosen list, so a second proposal would mix its
        // algorithms with the first one's.
        if (++proposals > 1)
            return *reason = QStringLiteral("SA: a response holds more than one proposal"), false;
        if (protocol != kProtocolIke)
            return *reason = QStringLiteral("SA: proposal for protocol %1").arg(protocol), false;
        if (spiSize != 0 && spiSize != kSpiSize)
            return *reason = QStringLiteral("SA: SPI of %1 bytes").arg(spiSize), false;
        if (count > kMaxTransforms)
            return *reason = QStringLiteral("SA: %1 transforms").arg(count), false;
        // Transforms start after the optional SPI and must fill the proposal exactly up to pend.
        qsizetype t = at + 8 + spiSize;
        const qsizetype pend = at + plen;
        int seen = 0;
        while (t < pend) {
            if (pend - t < 8)
                return *reason = QStringLiteral("SA: transform header cut short"), false;
            const quint8 tlast = quint8(m[t]);
            const qsizetype tlen = get16(m, t + 2);
            if (tlast != 0 && tlast != 3)
                return *reason = QStringLiteral("SA: transform marker %1").arg(tlast), false;
            // A length below 8 could leave t standing still, as with 0, or put the attributes
            // before the end of the header.
            if (tlen < 8 || tlen > pend - t)
                return *reason = QStringLiteral("SA: transform length %1 does not fit").arg(tlen),
                       false;
            // Stops at the announced count, which is itself limited above, so a hostile length
            // cannot grow the list without bound.
            if (++seen > count)
                return *reason = QStringLiteral("SA: more transforms than the proposal counts"),
                       false;
            Transform tr;
            tr.type = quint8(m[t + 4]);
            tr.id = get16(m, t + 6);
            qsizetype a = t + 8;
            const qsizetype tend = t + tlen;
            while (a < tend) {
                if (tend - a < 4)
                    return *reason = QStringLiteral("SA: attribute cut short"), false;
                const quint16 type = get16(m, a);
                // With the top bit set an attribute is four bytes and holds its value directly: 80
                // 0e 01 00 is a key length of 256. Otherwise the second field is a length and the
                // value follows, so a length of 6 advances by 10.
                if (type & 0x8000) {
                    if ((type & 0x7fff) == kAttrKeyLength)
                        tr.keyLength = get16(m, a + 2);
                    a += 4;
                } else {
                    const qsizetype alen = get16(m, a + 2);
                    if (alen > tend - a - 4)
                        return *reason =
                                   QStringLiteral("SA: attribute length %1 does not fit").arg(alen),
                               false;
                    a += 4 + alen;
                }
            }
            r->chosen.append(tr);
            t = tend;
            // The marker and the proposal's length both say where the transforms end, and they
            // have to agree.
            if (tlast == 0 && t != pend)
                return *reason = QStringLiteral("SA: bytes after the last transform"), false;
        }
        // Catches too few transforms; too many were refused inside the loop.
        if (seen != count)
            return *reason = QStringLiteral("SA: the proposal counts %1 transforms, holds %2")
                                 .arg(count)
                                 .arg(seen),
                   false;
        at += plen;
        if (last == 0 && at != end)
            return *reason = QStringLiteral("SA: bytes after the last proposal"), false;
    }
    if (proposals == 0)
        return *reason = QStringLiteral("SA: no proposal"), false;
    return true;
}

// Finds the first transform of a type. *id is written only on a match, so callers set a default
// beforehand.
bool hasTransform(const InitResponse &r, quint8 type, quint16 *id = nullptr)
{
    for (const Transform &t : r.chosen) {
        if (t.type == type) {
            if (id)
                *id = t.id;
            return true;
        }
    }
    return false;
}

} // namespace

// True means a well-formed answer, not an accepted one: an error or a cookie request passes as
// well, so callers have to look at error() and the notifies. On false *r may be partly filled and
// only *reason counts, which must not be null.
bool parseInitResponse(const QByteArray &m, InitResponse *r, QString *reason)
{
    *r = InitResponse{};
    auto fail = [&](const QString &why) {
        *reason = why;
        return false;
    };
    if (m.size() < kHeaderSize)
        return fail(QStringLiteral("%1 bytes, shorter than an IKE header").arg(m.size()));
    // Exact equality refuses cut and overlong messages alike. A non-ESP marker therefore has to be
    // stripped first.
    if (get32(m, kOffsetLength) != quint32(m.size()))
        return fail(QStringLiteral("the header's length says %1 bytes, the message has %2")
                        .arg(get32(m, kOffsetLength))
                        .arg(m.size()));
    // Only the major version in the high nibble counts, so 2.1 passes.
    if ((quint8(m[kOffsetVersion]) >> 4) != 2)
        return fail(QStringLiteral("IKE version %1.%2, not 2")
                        .arg(quint8(m[kOffsetVersion]) >> 4)
                        .arg(quint8(m[kOffsetVersion]) & 0xf));
    if (quint8(m[kOffsetExchange]) != kExchangeIkeSaInit)
        return fail(
            QStringLiteral("exchange type %1, not IKE_SA_INIT").arg(quint8(m[kOffsetExchange])));
    const quint8 flags = quint8(m[kOffsetFlags]);
    // An answer to our request has the response flag and not the initiator one. This also refuses
    // our own request when it is echoed back.
    if (!(flags & kFlagResponse) || (flags & kFlagInitiator))
        return fail(QStringLiteral("flags 0x%1: not a responder's answer")
                        .arg(flags, 2, 16, QLatin1Char('0')));
    if (get32(m, kOffsetMessageId) != 0)
        return fail(QStringLiteral("message ID %1, not 0").arg(get32(m, kOffsetMessageId)));
    r->spiI = m.left(kSpiSize);
    r->spiR = m.mid(kSpiSize, kSpiSize);

    quint8 next = quint8(m[kOffsetNextPayload]);
    qsizetype at = kHeaderSize;
    int payloads = 0;
    bool sa = false, ke = false, nonce = false;
    while (next != PayloadNone) {
        // Bounds the work for a long chain of tiny payloads.
        if (++payloads > kMaxPayloads)
            return fail(QStringLiteral("more than %1 payloads").arg(kMaxPayloads));
        if (m.size() - at < 4)
            return fail(
                QStringLiteral("payload %1 at byte %2 runs past the end").arg(next).arg(at));
        const quint8 type = next;
        // A payload's header names the type of the one after it; its own type came from the header
        // before.
        next = quint8(m[at]);
        const bool critical = quint8(m[at + 1]) & 0x80;
        const qsizetype plen = get16(m, at + 2);
        // At least 4 keeps the walk moving forward, and the upper bound keeps body and end inside
        // the message for all cases below.
        if (plen < 4 || plen > m.size() - at)
            return fail(QStringLiteral("payload %1 at byte %2: length %3 does not fit")
                            .arg(type)
                            .arg(at)
                            .arg(plen));
        const qsizetype body = at + 4, end = at + plen, size = plen - 4;
        switch (type) {
        case PayloadSa:
            if (sa)
                return fail(QStringLiteral("two SA payloads"));
            sa = true;
            // parseSa has already written the reason.
            if (!parseSa(m, body, end, r, reason))
                return false;
            break;
        case PayloadKe:
            if (ke)
                return fail(QStringLiteral("two KE payloads"));
            ke = true;
            // Two bytes of group, two reserved, and at least one of key data.
            if (size < 5)
                return fail(QStringLiteral("KE payload of %1 bytes").arg(size));
            r->keGroup = get16(m, body);
            r->keData = m.mid(body + 4, size - 4);
            if (const int want = publicValueSize(r->keGroup); want && want != r->keData.size())
                return fail(QStringLiteral("KE: %1 bytes for %2, which has %3")
                                .arg(r->keData.size())
                                .arg(groupName(r->keGroup))
                                .arg(want));
            break;
        case PayloadNonce:
            if (nonce)
                return fail(QStringLiteral("two nonce payloads"));
            nonce = true;
            if (size < 16 || size > 256)
                return fail(QStringLiteral("nonce of %1 bytes").arg(size));
            r->nonce = m.mid(body, size);
            break;
        case PayloadNotify: {
            if (size < 4)
                return fail(QStringLiteral("notify payload of %1 bytes").arg(size));
            // An SPI may stand between the four fixed bytes and the data. A body of 24 bytes
            // without one leaves 20 bytes of data, the size of the SHA-1 hash that NAT detection
            // requires.
            const int spiSize = quint8(m[body + 1]);
            if (4 + spiSize > size)
                return fail(QStringLiteral("notify: SPI of %1 bytes does not fit").arg(spiSize));
            Notify n;
            n.type = get16(m, body + 2);
            n.data = m.mid(body + 4 + spiSize, size - 4 - spiSize);
            if ((n.type == NotifyNatDetectionSourceIp ||
                 n.type == NotifyNatDetectionDestinationIp) &&
                n.data.size() != 20)
                return fail(
                    QStringLiteral("%1 of %2 bytes").arg(notifyName(n.type)).arg(n.data.size()));
            // With this size ensured, requestedGroup() can read the group from the first such
            // notify.
            if (n.type == NotifyInvalidKePayload && n.data.size() != 2)
                return fail(QStringLiteral("INVALID_KE_PAYLOAD of %1 bytes").arg(n.data.size()));
            if (n.type == NotifyCookie && (n.data.isEmpty() || n.data.size() > 64))
                return fail(QStringLiteral("COOKIE of %1 bytes").arg(n.data.size()));
            r->notifies.append(n);
            break;
        }
        case PayloadVendorId:
            ++r->vendorIds;
            break;
        default:
            // Unknown payloads are skipped, as the protocol asks, unless the
            // sender marked them as critical.
            if (critical)
                return fail(QStringLiteral("unknown critical payload %1").arg(type));
            break;
        }
        at = end;
    }
    // The chain can end before the message does, so leftover bytes are refused here.
    if (at != m.size())
        return fail(QStringLiteral("%1 bytes after the last payload").arg(m.size() - at));

    // The three come together or not at all. With them the answer is judged as an accepted SA and
    // returns before the error and cookie test below.
    if (sa || ke || nonce) {
        if (!(sa && ke && nonce))
            return fail(QStringLiteral("an accepted SA needs SA, KE and nonce payloads"));
        quint16 group = 0, encr = 0;
        if (!hasTransform(*r, Encr, &encr) || !hasTransform(*r, Prf) ||
            !hasTransform(*r, Dh, &group))
            return fail(QStringLiteral("SA: the chosen proposal lacks a cipher, PRF or group"));
        // AES-GCM needs no separate integrity algorithm; every other cipher does.
        if (encr != EncrAesGcm16 && !hasTransform(*r, Integ))
            return fail(QStringLiteral("SA: the chosen proposal lacks integrity"));
        // Without this a gateway could choose one group and send the public value of another,
        // which would be useless for the exchange.
        if (group != r->keGroup)
            return fail(QStringLiteral("KE for %1, but the SA chose %2")
                            .arg(groupName(r->keGroup), groupName(group)));
        return true;
    }
    // Status notifies alone, such as NAT detection, do not answer the request.
    if (r->error() == 0 && !r->notify(NotifyCookie))
        return fail(QStringLiteral("neither an SA nor an error or cookie"));
    return true;
}

// The names are for messages to the reader; a type not listed is shown by its number.
QString notifyName(quint16 type)
{
    switch (type) {
    case NotifyInvalidSyntax:
        return QStringLiteral("INVALID_SYNTAX");
    case NotifyNoProposalChosen:
        return QStringLiteral("NO_PROPOSAL_CHOSEN");
    case NotifyInvalidKePayload:
        return QStringLiteral("INVALID_KE_PAYLOAD");
    case 24:
        return QStringLiteral("AUTHENTICATION_FAILED");
    case 5:
        return QStringLiteral("INVALID_MAJOR_VERSION");
    case NotifyNatDetectionSourceIp:
        return QStringLiteral("NAT_DETECTION_SOURCE_IP");
    case NotifyNatDetectionDestinationIp:
        return QStringLiteral("NAT_DETECTION_DESTINATION_IP");
    case NotifyCookie:
        return QStringLiteral("COOKIE");
    case NotifyFragmentationSupported:
        return QStringLiteral("IKEV2_FRAGMENTATION_SUPPORTED");
    default:
        return QStringLiteral("notify %1").arg(type);
    }
}

// Covers more than publicValueSize does: group 31 has a name here but no size there, so an answer
// can mention it although newPublicValue makes no value for it.
QString groupName(quint16 group)
{
    switch (group) {
    case 14:
        return QStringLiteral("group 14 (MODP 2048)");
    case 19:
        return QStringLiteral("group 19 (ECP 256)");
    case 20:
        return QStringLiteral("group 20 (ECP 384)");
    case 21:
        return QStringLiteral("group 21 (ECP 521)");
    case 31:
        return QStringLiteral("group 31 (Curve25519)");
    default:
        return QStringLiteral("group %1").arg(group);
    }
}

} // namespace Deep::Ike
