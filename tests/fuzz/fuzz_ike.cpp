// Fuzzes the reader of IKE_SA_INIT answers with whatever a gateway, or
// anyone on the path, might send: it must never crash, never read past the
// message, keep its caps, and accept only what holds together. The same bytes
// also drive the request builder and the UDP 4500 marker, whose outputs must
// be well-formed whatever the inputs: the builder takes its SPI from bytes
// 0-7, the group from 8-9, the lengths of key, cookie and padding from 10-11,
// and the key, nonce and cookie bytes from what follows.

#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "deep/ike/message.h"
#include "fuzzcheck.h"

namespace {

quint32 get32(const QByteArray &b, qsizetype at)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) |
           (quint32(quint8(b[at + 2])) << 8) | quint8(b[at + 3]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    // The reader: caps held, everything it returns lies within the message.
    Deep::Ike::InitResponse r;
    QString reason;
    if (Deep::Ike::parseInitResponse(input, &r, &reason)) {
        FUZZ_CHECK(reason.isEmpty());
        FUZZ_CHECK(input.size() >= Deep::Ike::kHeaderSize &&
                   get32(input, 24) == quint32(input.size()));
        FUZZ_CHECK(Deep::Ike::isResponseTo(input, input.left(Deep::Ike::kSpiSize)));
        FUZZ_CHECK(r.chosen.size() <= Deep::Ike::kMaxTransforms);
        FUZZ_CHECK(r.notifies.size() <= Deep::Ike::kMaxPayloads);
        qsizetype carried = r.keData.size() + r.nonce.size();
        for (const Deep::Ike::Notify &n : r.notifies)
            carried += n.data.size();
        FUZZ_CHECK(carried <= input.size());
        if (r.accepted()) {
            FUZZ_CHECK(r.nonce.size() >= 16 && r.nonce.size() <= 256);
            const int want = Deep::Ike::publicValueSize(r.keGroup);
            FUZZ_CHECK(want == 0 || want == r.keData.size());
        } else {
            FUZZ_CHECK(r.error() != 0 || r.notify(Deep::Ike::NotifyCookie));
        }
        if (r.requestedGroup())
            FUZZ_CHECK(r.notify(Deep::Ike::NotifyInvalidKePayload));
        (void)r.describeChosen();
    } else {
        FUZZ_CHECK(!reason.isEmpty());
    }

    // The marker: a round trip, and ESP is never taken for IKE.
    QByteArray inner;
    FUZZ_CHECK(Deep::Ike::stripNonEspMarker(Deep::Ike::addNonEspMarker(input), &inner) &&
               inner == input);
    if (Deep::Ike::stripNonEspMarker(input, &inner))
        FUZZ_CHECK(input.size() >= 4 && input.left(4) == QByteArray(4, '\0'));

    // The builder, from fields cut out of the input: the header's length is
    // the message's, and padding reaches its target without passing it.
    if (input.size() >= 12) {
        Deep::Ike::InitRequest q;
        q.spiI = input.left(8);
        q.keGroup = quint16((quint8(input[8]) << 8) | quint8(input[9]));
        q.keData = input.mid(12, quint8(input[10]));
        q.nonce = input.mid(12, 32);
        q.cookie = input.mid(12, quint8(input[11]) % 65);
        q.padTo = (quint8(input[10]) << 5) | quint8(input[11]) % 32;
        const QByteArray m = Deep::Ike::buildInitRequest(q);
        FUZZ_CHECK(m.size() >= Deep::Ike::kHeaderSize && get32(m, 24) == quint32(m.size()));
        FUZZ_CHECK(m.left(8) == q.spiI.leftJustified(8, '\0'));
        if (q.padTo > m.size())
            FUZZ_CHECK(q.padTo - m.size() < 64);
        FUZZ_CHECK(!Deep::Ike::isResponseTo(m, m.left(8)));
    }
    return 0;
}
