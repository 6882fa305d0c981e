#pragma once

#include <optional>

#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>

#include "deep/ike/message.h"
#include "deep/probe.h"

class QTimer;

namespace Deep {
class UdpSocket;
} // namespace Deep

namespace Deep::Ike {

// What the IKE exchanges measured, and what they prove.
struct IkeVerdict
{
    // One port's exchange as it ended.
    struct Port
    {
        quint16 port = 0;
        bool answered = false;
        bool cutShort = false; // the deep check ended it before an answer came
        Ike::InitResponse response;
        qint64 ms = 0;
        // How the answer came: the request asked for no connection (an
        // offer the gateway answers at once), a retry with the group the
        // gateway asked for, or with its cookie.
        bool stateless = false, retriedGroup = false, retriedCookie = false;
        // The answer is the gateway's to the request before its retry (it
        // asked for another group or its cookie); the retry itself got no
        // answer before the exchange had to end.
        bool retryUnanswered = false;
        quint16 group = 0;       // the group of our last request
        ProbeCause::Cause cause; // when not answered
        QByteArray firstSent;    // the first request as it went out, marker and all
    };
    enum class Large {
        NotSent,    // no answer on either port to send it after
        Answered,   // the fragments arrived
        Lost,       // silence for a wait long enough to judge
        TooSlow,    // silence, but the gateway answers too slowly to judge in time
        TurnedAway, // silence right after the gateway demanded a cookie
        Failed,     // the network or this PC said no (closed port, no route, local error)
        CutShort,   // the deep check ended before the wait did
    };

    QString target; // "name (address)" or the address
    QString name;   // as the settings give it
    bool resolved = false;
    ProbeCause::Cause lookup; // when not resolved
    quint16 natPort = 4500;
    Port udp500, udp4500;
    // From the gateway's accepted answers; null where none was.
    QJsonValue nat = QJsonValue::Null, behindNat = QJsonValue::Null;
    QJsonValue fragmentation = QJsonValue::Null, group = QJsonValue::Null;
    QStringList natSeen;     // ports on which the gateway saw us at another address
    bool translated = false; // reached through a NAT64 translator
    Large large = Large::NotSent;
    quint16 largePort = 0;
    qint64 largeMs = 0, largeNeededMs = 0;
    ProbeCause::Cause largeCause;
    bool echo500Passed = false; // the check-up's echo on UDP 500 passed

    // The finding large_message: measured (true/false) or null.
    QJsonValue largeMessage() const;
};
Rendering render(const IkeVerdict &verdict);
// The gateway's two ways, UDP 500 and UDP 4500: how far IKE got on each.
QList<Way> waysOf(const IkeVerdict &verdict);

// The IPsec part of the deep check: a real IKE_SA_INIT to the gateway on UDP
// 500 and, behind the non-ESP marker, one on UDP 4500, at once. The gateway's
// own answer shows whether the path lets IKE through, whether a NAT is in the
// way (the NAT detection hashes), and, with a second request padded to travel
// as IP fragments, whether large IKE messages arrive. Nothing on the gateway
// needs to know about the check: it never gets past the first exchange, and
// only one request of a check asks for a connection, so that a gateway's
// limit of half-open connections per address is not reached by repeated
// check-ups: the others offer what makes the gateway answer at once and keep
// nothing.
class IkeProbe : public Probe
{
    Q_OBJECT
public:
    // How long one exchange waits for its answer, when an unanswered request
    // is sent again, and the latest moment, counted from start(), at which
    // any wait ends. A retry the gateway asked for (another group, its
    // cookie) waits as long again from when it goes out, within the same
    // latest moment.
    static constexpr int kWaitMs = 2500;
    static constexpr int kResendMs = 1000;
    static constexpr int kDeadlineMs = 4000;
    // Size of the large request as it leaves: more than any link carries in
    // one IP packet.
    static constexpr int kLargeSize = 3000;
    // The large request's silence counts as lost fragments only after this
    // wait, and at least twice the round trip the gateway took to answer.
    static constexpr int kLargeMinWaitMs = 1000;

    explicit IkeProbe(const Context &context, QObject *parent = nullptr);
    ~IkeProbe() override;

    void start() override;

    // The gateway's ports; a test on loopback moves them.
    void setPorts(quint16 ike, quint16 natTraversal);

protected:
    void abandon(const QString &cause) override;

private:
    // Full: a request the gateway may accept (NAT detection needs the
    // accepted answer); Probe4500: the stateless offer on UDP 4500; Full4500:
    // the accepted answer from UDP 4500, asked for only when UDP 500 got none.
    enum Kind { Full500, Probe4500, Full4500, Large, kExchanges };
    struct Exchange
    {
        quint16 port = 0;
        bool marker = false;    // UDP 4500: the non-ESP marker goes in front
        bool stateless = false; // an offer that keeps no connection at the gateway
        UdpSocket *socket = nullptr;
        QTimer *timer = nullptr;
        Ike::InitRequest request;
        QElapsedTimer clock;      // since the first request went out
        qint64 lastSendMs = 0;    // the last copy of the request went out
        qint64 messageSentMs = 0; // the first copy of this request went out
        int waitMs = kWaitMs;
        bool sent = false, waiting = false, answered = false, resent = false;
        bool retriedGroup = false, retriedCookie = false;
        // The gateway's answer that asked for the retry: an IKE answer all
        // the same, which counts when the retry's own does not come in time.
        std::optional<Ike::InitResponse> earlier;
        qint64 earlierMs = 0, earlierRttMs = 0;
        int staleAnswers = 0; // copies of the request before the retry still unanswered
        bool retryUnanswered = false;
        bool cutShort = false; // ended by abort(), not by its own wait
        int socketError = 0;
        QString badAnswer; // why the last datagram of ours was refused
        Ike::InitResponse response;
        qint64 ms = 0, rttMs = 0;
        QString cause, detail; // when it ended without an answer
        QByteArray firstSent;  // the first request as it went out
    };

    bool begin(Kind kind, quint16 port, const Ike::InitRequest &request);
    bool send(Kind kind);
    void arm(Kind kind);
    void tick(Kind kind);
    static int resendAfter(const Exchange &x);
    void received(Kind kind, const QByteArray &datagram);
    void socketError(Kind kind, int code);
    void timedOut(Kind kind);
    void retry(Kind kind, const Ike::InitResponse &response, qint64 rtt);
    void answered(Kind kind, const Ike::InitResponse &response);
    void earlierAnswerCounts(Kind kind);
    void ended(Kind kind, const QString &cause, const QString &detail);
    void dropSocket(Exchange &x);
    void followUp();
    void startLarge(Kind from);
    QByteArray publicValue(quint16 group, QString *error);
    void checkDone();
    IkeVerdict verdict() const;
    QString target() const;

    Exchange m_x[kExchanges];
    quint16 m_ports[2] = {500, 4500};
    QElapsedTimer m_clock;
    QHash<quint16, QByteArray> m_keys; // public values by group, made once per check
    QByteArray m_nonce;
    bool m_reported = false;
};

} // namespace Deep::Ike
