#include "components/sntp.h"

#include <chrono>

#include <QDeadlineTimer>
#include <QRandomGenerator>

#include "components/exceptions.h"
#include "components/netaddress.h"
#include "components/resolver.h"
#include "components/sntpsocket.h"
#include "components/socketerror.h"

namespace {

// The clock now, with the bits below the millisecond filled at random: the
// server echoes the timestamp back, and a forger that cannot see our request
// cannot guess it. Cutting to milliseconds still gives the clock's value.
SntpPacket::Timestamp transmitNow()
{
    SntpPacket::Timestamp ts =
        SntpPacket::fromUnixMs(QDateTime::currentDateTimeUtc().toMSecsSinceEpoch());
    ts.fraction += QRandomGenerator::system()->bounded(4294966u);
    return ts;
}

// The clock now at full resolution, for the offset: unlike the timestamp on
// the wire it carries no random bits.
SntpPacket::Timestamp clockNow()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const qint64 seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    const qint64 rest = ns - seconds * 1000000000;
    SntpPacket::Timestamp ts;
    ts.seconds = quint32(quint64(seconds + 2208988800LL)); // 1900 -> 1970, modulo the era
    ts.fraction = quint32((quint64(rest) << 32) / 1000000000ULL);
    return ts;
}

// Drops every time-zone field ('t', outside quoted text) from a time format,
// with the blanks it leaves behind.
QString withoutTimeZone(const QString &format)
{
    QString out;
    bool quoted = false;
    for (const QChar c : format) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (!quoted && c == QLatin1Char('t'))
            continue;
        out += c;
    }
    return out.simplified();
}

} // namespace

TIdSNTP::TIdSNTP(QObject *parent) : QObject(parent) {}

TIdSNTP::~TIdSNTP() = default;

bool TIdSNTP::Active() const
{
    return m_socket && m_socket->isOpen();
}

void TIdSNTP::SetActive(bool active)
{
    if (!active) {
        m_socket.reset();
        return;
    }
    if (Active())
        return;
    auto socket = std::make_unique<SntpSocket>();
    socket->open();
    m_socket = std::move(socket);
}

QDateTime TIdSNTP::DateTime()
{
    m_lastReason = SntpPacket::Reason::None;
    m_lastOffset.reset();
    if (!Active()) {
        throw ESocketException(SocketError::text(SocketError::NotConnected),
                               SocketError::NotConnected);
    }

    // An IPv6 literal is its own address, in the form the socket reports
    // its sender in; anything else is looked up as ever.
    Resolver::Result server;
    QString scope;
    if (!NetAddress::isIPv6Literal(Host, &server.address, &scope))
        server = Resolver::lookup(Host);
    if (server.error != 0) {
        throw ESocketException(QStringLiteral("Socket Error # %1\n%2.")
                                   .arg(server.error)
                                   .arg(SocketError::text(server.error)),
                               server.error);
    }

    m_socket->connectTo(scope.isEmpty() ? server.address : server.address + QLatin1Char('%') + scope,
                        Port);
    const SntpPacket::Timestamp transmit = transmitNow();
    const SntpPacket::Timestamp sent = clockNow();
    m_socket->send(SntpPacket::buildRequest(transmit));

    const QDeadlineTimer deadline(ReceiveTimeout);
    SntpSocket::Datagram datagram;
    // The wait goes in slices so a waiter can look up between them.
    constexpr qint64 kSliceMs = 200;
    auto receive = [&] {
        for (;;) {
            if (!OnWait)
                return m_socket->receive(&datagram, deadline);
            const qint64 left = deadline.remainingTime();
            const bool last = left >= 0 && left <= kSliceMs;
            if (m_socket->receive(&datagram, last ? deadline : QDeadlineTimer(kSliceMs)))
                return true;
            if (last || deadline.hasExpired() || OnWait())
                return false;
        }
    };
    while (receive()) {
        // The connected socket already keeps others out; this says so here too.
        if (datagram.fromAddress != server.address || datagram.fromPort != Port)
            continue;
        const SntpPacket::Answer answer = SntpPacket::parseAnswer(datagram.data, transmit);
        if (answer.verdict == SntpPacket::Verdict::Ignored)
            continue;
        if (answer.verdict == SntpPacket::Verdict::Refused) {
            m_lastReason = answer.reason;
            return QDateTime();
        }
        if (!answer.receive.isZero())
            m_lastOffset =
                SntpPacket::clockOffset(sent, answer.receive, answer.transmit, clockNow());
        return QDateTime::fromMSecsSinceEpoch(answer.unixMs, Qt::UTC).toLocalTime();
    }
    m_lastReason = SntpPacket::Reason::None;
    return QDateTime();
}

QString DateTimeToStr(const QDateTime &value, const QLocale &locale)
{
    const QString date = locale.toString(value.date(), locale.dateFormat(QLocale::ShortFormat));
    if (value.time().msecsSinceStartOfDay() == 0)
        return date;
    const QString time =
        locale.toString(value.time(), withoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
    return date + QLatin1Char(' ') + time;
}
