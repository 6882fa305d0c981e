#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>

#include "components/sntppacket.h"

class SntpSocket;

// SNTP client of the time server probe: one request, one answer, over an IPv4
// UDP socket that exists only while Active.
class TIdSNTP : public QObject
{
    Q_OBJECT
public:
    explicit TIdSNTP(QObject *parent = nullptr);
    ~TIdSNTP() override;

    QString Host = QStringLiteral("pool.ntp.org");
    quint16 Port = 123;
    // Bound on the wait for the answer, in milliseconds.
    int ReceiveTimeout = 2000;
    // Called every few tenths of a second while the query waits for its
    // answer; returning true gives the wait up (no answer). Unset, the wait
    // blocks.
    std::function<bool()> OnWait;

    bool Active() const;
    // true opens the socket (raises when that fails); false closes it and does
    // nothing when it is already closed.
    void SetActive(bool active);

    // The time query. Synchronous and blocking: no events are processed
    // meanwhile. Sends one request to Host:Port and returns the server's time in
    // the local time zone, cut to whole milliseconds, or an invalid QDateTime
    // (the "0" of the query) when the answer was refused or none came within
    // ReceiveTimeout. Raises ESocketException when Host does not resolve, the
    // socket is not active, or the socket reports an error (a closed port
    // included). Datagrams from anyone but Host:Port, and answers that do not
    // belong to this request, are passed over while the wait goes on.
    QDateTime DateTime();

    // Why the last answer was refused; None after a time, no answer or an error.
    SntpPacket::Reason LastReason() const { return m_lastReason; }
    // This clock against the server's, from the last accepted answer; empty
    // after no answer, a refused one or an error.
    std::optional<SntpPacket::ClockOffset> LastOffset() const { return m_lastOffset; }

private:
    std::unique_ptr<SntpSocket> m_socket;
    SntpPacket::Reason m_lastReason = SntpPacket::Reason::None;
    std::optional<SntpPacket::ClockOffset> m_lastOffset;
};

// A date-time in the user's regional form: the short date, a blank and the long
// time without its time-zone name; the time is left out at exactly midnight.
QString DateTimeToStr(const QDateTime &value, const QLocale &locale = QLocale::system());
