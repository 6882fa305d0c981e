#include "components/sntppacket.h"

#include "components/bytes.h"

namespace SntpPacket {

namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr qint64 kUnixOffset = 2208988800LL;
constexpr qint64 kEra = 1LL << 32;

using Bytes::get32;
using Bytes::set32;

Timestamp readTimestamp(const QByteArray &data, int at)
{
    return {get32(data, at), get32(data, at + 4)};
}

} // namespace

Timestamp fromUnixMs(qint64 unixMs)
{
    // Whole seconds rounded down and the milliseconds left over, also before
    // 1970. Taken apart with / and % only: multiplying the seconds back would
    // overflow near the smallest value the clock can give.
    qint64 secs = unixMs / 1000;
    qint64 ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --secs;
    }
    Timestamp ts;
    ts.seconds = quint32(quint64(secs + kUnixOffset) & 0xFFFFFFFFu);
    ts.fraction = quint32(((quint64(ms) << 32) + 999) / 1000);
    return ts;
}

qint64 toUnixMs(const Timestamp &ts)
{
    qint64 secs = qint64(ts.seconds) - kUnixOffset;
    if (!(ts.seconds & 0x80000000u))
        secs += kEra;
    const qint64 ms = qint64((quint64(ts.fraction) * 1000) >> 32);
    return secs * 1000 + ms;
}

QByteArray buildRequest(const Timestamp &transmit)
{
    QByteArray packet(Size, '\0');
    packet[0] = char(RequestFlags);
    set32(packet, 40, transmit.seconds);
    set32(packet, 44, transmit.fraction);
    return packet;
}

Answer parseAnswer(const QByteArray &data, const Timestamp &ourTransmit)
{
    Answer a;
    if (data.size() < Size) {
        a.verdict = Verdict::Refused;
        a.reason = Reason::TooShort;
        return a;
    }
    const auto b0 = quint8(data[0]);
    a.leap = b0 >> 6;
    a.version = (b0 >> 3) & 7;
    a.mode = b0 & 7;
    a.stratum = quint8(data[1]);
    a.originate = readTimestamp(data, 24);
    a.receive = readTimestamp(data, 32);
    a.transmit = readTimestamp(data, 40);

    // First whether this is the answer to our request at all: anything else
    // (a stray packet, a late answer to an earlier request, a forged one that
    // cannot know our timestamp) is passed over, not taken as the outcome.
    if (a.mode != ModeServer) {
        a.verdict = Verdict::Ignored;
        a.reason = Reason::NotServer;
        return a;
    }
    if (!(a.originate == ourTransmit)) {
        a.verdict = Verdict::Ignored;
        a.reason = Reason::WrongOriginate;
        return a;
    }

    a.verdict = Verdict::Refused;
    if (a.leap == LeapAlarm)
        a.reason = Reason::Unsynchronised;
    else if (a.stratum == 0 || a.stratum > MaxStratum)
        a.reason = Reason::BadStratum;
    else if (a.transmit.isZero())
        a.reason = Reason::NoTransmitTime;
    else {
        a.verdict = Verdict::Accepted;
        a.unixMs = toUnixMs(a.transmit);
    }
    return a;
}

QString reasonText(Reason reason)
{
    switch (reason) {
    case Reason::None:
        return QString();
    case Reason::TooShort:
        return QStringLiteral("answer shorter than 48 bytes");
    case Reason::NotServer:
        return QStringLiteral("not a server answer");
    case Reason::WrongOriginate:
        return QStringLiteral("originate timestamp does not match the request");
    case Reason::Unsynchronised:
        return QStringLiteral("server clock not synchronised");
    case Reason::BadStratum:
        return QStringLiteral("stratum out of range");
    case Reason::NoTransmitTime:
        return QStringLiteral("no transmit timestamp");
    }
    return QString();
}

namespace {

// a - b in seconds, for timestamps less than 68 years apart.
long double secondsBetween(const Timestamp &a, const Timestamp &b)
{
    const quint64 x = (quint64(a.seconds) << 32) | a.fraction;
    const quint64 y = (quint64(b.seconds) << 32) | b.fraction;
    return static_cast<long double>(static_cast<qint64>(x - y)) / 4294967296.0L;
}

} // namespace

ClockOffset clockOffset(const Timestamp &t1, const Timestamp &t2, const Timestamp &t3,
                        const Timestamp &t4)
{
    const long double offset = (secondsBetween(t2, t1) + secondsBetween(t3, t4)) / 2;
    const long double delay = secondsBetween(t4, t1) - secondsBetween(t3, t2);
    return {double(offset * 1000), double(delay * 1000)};
}

} // namespace SntpPacket
