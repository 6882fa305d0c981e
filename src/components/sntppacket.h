#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The SNTP packet on the wire, as pure functions on bytes: build the client's
// request, judge and read the server's answer. No sockets, no clock.
namespace SntpPacket {

constexpr int Size = 48; // the fixed header; anything beyond it is ignored

// Byte 0 of a request: leap indicator 0, version 3, mode 3 (client).
constexpr quint8 RequestFlags = 0x1B;

constexpr int ModeServer = 4;
constexpr int LeapAlarm = 3; // the server's clock is not synchronised
constexpr int MaxStratum = 15;

// Seconds since 1 January 1900 and the fraction of a second (units of 2^-32 s).
struct Timestamp
{
    quint32 seconds = 0;
    quint32 fraction = 0;
    bool operator==(const Timestamp &o) const
    {
        return seconds == o.seconds && fraction == o.fraction;
    }
    bool isZero() const { return seconds == 0 && fraction == 0; }
};

// UTC milliseconds since 1970 -> NTP timestamp. Times from 2036-02-07T06:28:16Z on
// wrap into the next era, as the era rule below expects. The fraction is rounded
// up, so fromUnixMs(toUnixMs(t)) gives back the same millisecond.
Timestamp fromUnixMs(qint64 unixMs);

// NTP timestamp -> UTC milliseconds since 1970, cut to whole milliseconds. Era
// rule of RFC 4330: with the top bit of the seconds set the time lies in
// 1968-2036 and counts from 1900; with it clear it lies in 2036-2104 and counts
// from 2036-02-07T06:28:16Z. So the probe keeps working past the 2036 rollover.
qint64 toUnixMs(const Timestamp &ts);

// The 48-byte request: byte 0 RequestFlags, transmit timestamp in bytes 40-47,
// everything else 0.
QByteArray buildRequest(const Timestamp &transmit);

// What a datagram from the server comes to.
enum class Verdict {
    Accepted, // a time
    Ignored,  // not an answer to our request: keep waiting
    Refused,  // an answer to our request that carries no usable time
};

enum class Reason {
    None,
    TooShort,       // refused: fewer than 48 bytes
    NotServer,      // ignored: mode is not 4
    WrongOriginate, // ignored: not the answer to our request
    Unsynchronised, // refused: leap indicator 3
    BadStratum,     // refused: stratum 0 (kiss-o'-death) or above 15
    NoTransmitTime, // refused: transmit timestamp 0
};

struct Answer
{
    Verdict verdict = Verdict::Refused;
    Reason reason = Reason::None;
    int leap = 0;
    int version = 0;
    int mode = 0;
    int stratum = 0;
    Timestamp originate;
    Timestamp receive; // when the server got our request
    Timestamp transmit;
    qint64 unixMs = 0; // the transmit time, UTC ms since 1970, when accepted
};

// Judges a datagram that came from the server's address and port, against the
// transmit timestamp of our request. Never reads beyond data's size.
Answer parseAnswer(const QByteArray &data, const Timestamp &ourTransmit);

QString reasonText(Reason reason);

// This clock against the server's, from the four timestamps of one exchange
// (RFC 4330): t1 our request left, t2 the server got it, t3 the server
// answered, t4 the answer arrived. offset = ((t2 - t1) + (t3 - t4)) / 2, the
// amount to add to our clock; delay = (t4 - t1) - (t3 - t2), the round trip
// without the server's own time. Differences are taken modulo 2^64, so they
// hold across an era boundary.
struct ClockOffset
{
    double offsetMs = 0;
    double delayMs = 0;
};
ClockOffset clockOffset(const Timestamp &t1, const Timestamp &t2, const Timestamp &t3,
                        const Timestamp &t4);

} // namespace SntpPacket
