// A datagram from the time server, judged against our request, and the
// timestamp conversions on both sides of it.
//
// Input: one control byte (bit 0: take our request's transmit time from the
// datagram's originate field, so the answer counts as ours), eight bytes of
// a local clock reading in ms, then the datagram.
//
// Checked: a verdict agrees with the fields it rests on; a time goes through
// ms and back unchanged; any clock reading converts without overflow and
// comes back within its 136-year era.

#include <cstddef>
#include <cstdint>

#include "components/sntppacket.h"
#include "fuzzcheck.h"

namespace {

using namespace SntpPacket;

constexpr qint64 kEraMs = (qint64(1) << 32) * 1000;

quint32 be32(const QByteArray &d, int at)
{
    return quint32(uchar(d[at])) << 24 | quint32(uchar(d[at + 1])) << 16 |
           quint32(uchar(d[at + 2])) << 8 | quint32(uchar(d[at + 3]));
}

void checkClock(qint64 unixMs)
{
    const Timestamp ts = fromUnixMs(unixMs);
    const qint64 back = toUnixMs(ts);
    // Wrapping into an era is all the conversion may do; inside 1968-2104
    // the reading comes back as it was.
    FUZZ_CHECK((__int128(back) - unixMs) % kEraMs == 0);
    // 1968-01-20T03:14:08Z, where the era that counts from 1900 begins.
    const qint64 first = (qint64(0x80000000u) - 2208988800LL) * 1000;
    if (unixMs >= first && unixMs < first + kEraMs)
        FUZZ_CHECK(back == unixMs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input in(data, size);
    const uint8_t control = in.byte();
    const qint64 clock = qint64(in.u64());
    const QByteArray datagram = in.rest();

    checkClock(clock);
    const Timestamp sent = fromUnixMs(clock);
    const QByteArray request = buildRequest(sent);
    FUZZ_CHECK(request.size() == Size && uchar(request[0]) == RequestFlags);
    FUZZ_CHECK(be32(request, 40) == sent.seconds && be32(request, 44) == sent.fraction);
    // Our own request coming back is no answer.
    FUZZ_CHECK(parseAnswer(request, sent).verdict == Verdict::Ignored);

    Timestamp ours = sent;
    if ((control & 1) && datagram.size() >= 32)
        ours = {be32(datagram, 24), be32(datagram, 28)};
    const Answer a = parseAnswer(datagram, ours);
    FUZZ_CHECK(!reasonText(a.reason).isEmpty() || a.reason == Reason::None);
    if (datagram.size() < Size) {
        FUZZ_CHECK(a.verdict == Verdict::Refused && a.reason == Reason::TooShort);
        return 0;
    }
    FUZZ_CHECK(a.mode == (uchar(datagram[0]) & 7) && a.leap == uchar(datagram[0]) >> 6);
    FUZZ_CHECK(a.stratum == uchar(datagram[1]));
    FUZZ_CHECK(a.originate.seconds == be32(datagram, 24));
    FUZZ_CHECK(a.transmit.seconds == be32(datagram, 40) &&
               a.transmit.fraction == be32(datagram, 44));
    switch (a.verdict) {
    case Verdict::Accepted: {
        FUZZ_CHECK(a.reason == Reason::None);
        FUZZ_CHECK(a.mode == ModeServer && a.originate == ours);
        FUZZ_CHECK(a.leap != LeapAlarm && a.stratum >= 1 && a.stratum <= MaxStratum);
        FUZZ_CHECK(!a.transmit.isZero());
        FUZZ_CHECK(a.unixMs == toUnixMs(a.transmit));
        // The ms reading stands for the same second and the same millisecond.
        const Timestamp again = fromUnixMs(a.unixMs);
        FUZZ_CHECK(again.seconds == a.transmit.seconds);
        FUZZ_CHECK(toUnixMs(again) == a.unixMs);
        FUZZ_CHECK(again.fraction <= a.transmit.fraction);
        FUZZ_CHECK(a.transmit.fraction - again.fraction < 4294968u); // under 1 ms
        break;
    }
    case Verdict::Ignored:
        FUZZ_CHECK(a.mode != ModeServer || !(a.originate == ours));
        break;
    case Verdict::Refused:
        FUZZ_CHECK(a.mode == ModeServer && a.originate == ours);
        FUZZ_CHECK(a.reason == Reason::Unsynchronised || a.reason == Reason::BadStratum ||
                   a.reason == Reason::NoTransmitTime);
        break;
    }
    return 0;
}
