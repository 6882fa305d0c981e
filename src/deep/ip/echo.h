#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include "deep/probe.h"

class QTimer;

namespace Deep {
class UdpSocket;
} // namespace Deep

namespace Deep::Ip {

// The echoes of the loss and size probes: "PING?#<tag>-<n>#", padded to the
// size wanted, which the responder sends back whole with "PING?" turned into
// "PONG!". The tag is new for every probe, so an answer to an earlier run or
// to someone else never counts.
namespace MirrorEcho {

// A fresh random tag (hex digits).
QByteArray newTag();
// The request for sequence number n, at least `size` bytes long (exactly
// `size` when that holds the header; the rest is filler).
QByteArray request(const QByteArray &tag, int n, int size = 0);
// The answer the responder gives to a request.
QByteArray answerTo(const QByteArray &request);
// The sequence number of an answer with this tag, or -1 when the datagram
// is not one of ours (another tag, not an answer, damaged).
int sequenceOf(const QByteArray &answer, const QByteArray &tag);

} // namespace MirrorEcho

// What the loss probe measured and what it proves.
struct LossVerdict
{
    QString target; // "name (address)" or the address
    quint16 port = 0;
    // Measured: echoes came back, so loss and round trips are known. Else
    // the cause says why nothing is known (silence, a closed port, no route,
    // cut short, not run).
    bool measured = false;
    int sent = 0, lost = 0;
    double medianMs = 0, spreadMs = 0;
    ProbeCause::Cause cause;
    bool lookupFailed = false;
    bool cutShort = false;

    static constexpr int kMaxLost = 1; // and still passed
    bool passed() const { return measured && lost <= kMaxLost; }
    double lossPercent() const { return sent ? 100.0 * lost / sent : 0; }
};
Rendering render(const LossVerdict &verdict);

// Loss and jitter: 20 mirror echoes to the deep check's host on its echo port
// within about a second, one every 50 ms; then waits at most a second after the
// last one for the answers. Findings: loss_percent, rtt_median_ms and
// rtt_spread_ms, the interquartile range of the round-trip times (the middle
// half of them lies within it, so one late echo does not make it jump). Row
// "loss": passed when at most one echo of 20 got no answer.
class LossProbe : public Probe
{
    Q_OBJECT
public:
    static constexpr int kEchoes = 20;
    static constexpr int kIntervalMs = 50;
    static constexpr int kWaitMs = 1000; // after the last echo

    explicit LossProbe(const Context &context, QObject *parent = nullptr);
    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    void sendNext();
    void received(const QByteArray &datagram);
    void conclude();
    void release();
    LossVerdict verdict() const;
    void end(const LossVerdict &verdict);

    UdpSocket *m_socket = nullptr;
    QTimer *m_pace = nullptr;
    QTimer *m_deadline = nullptr;
    QByteArray m_tag;
    QElapsedTimer m_clock;
    QList<qint64> m_sentNs; // per sequence number; -1: not sent
    QList<double> m_rttMs;  // per sequence number; < 0: no answer yet
    int m_sent = 0;
    int m_answered = 0;
    int m_strangers = 0;    // datagrams that were not an answer to us
    int m_sendError = 0;    // the last local send error
    QString m_cutShort;     // the cause when the deep check ended this probe
    bool m_stopped = false; // a send failed for good: no route, say
};

// What the size probe measured: each size's outcome, and what the sockets saw.
struct SizeVerdict
{
    enum class State { Waiting, Answered, TooLarge, Failed };
    struct Size
    {
        int bytes = 0;
        bool fragmented = false;
        State state = State::Waiting; // Waiting at the end: no answer
        int error = 0;                // the local send error, when State::Failed
    };
    QString target; // "name (address)", the address, or the name that did not resolve
    quint16 port = 0;
    ProbeCause::Cause lookup; // set when the name did not resolve
    QList<Size> sizes;
    // False when the deep check ended the probe before its waits did; the
    // cause is then cutShortCause.
    bool complete = true;
    QString cutShortCause;
    int networkError = 0;      // the last error the network reported on either socket
    bool pathTooSmall = false; // a router said "fragmentation needed"
    bool lossy = false;        // a size came back only on a later try
    int strangers = 0;         // datagrams that were not an echo of ours
    // Sent through a NAT64 translator: over IPv6 to it, whose header is 20
    // bytes bigger than IPv4's, so the same data makes a larger packet here.
    bool translated = false;
};
Rendering render(const SizeVerdict &verdict);

// Packet sizes: mirror echoes of 576, 1280, 1400 and 1472 bytes of UDP
// payload with the don't-fragment bit set, and one of 3000 bytes that may
// travel only as IP fragments. Each unanswered size is sent again, up to four
// times 300 ms apart, so that a lost packet is not taken for a size limit;
// the probe ends when all are answered or 1 s after the last try. Findings: largest_udp_bytes (the
// largest don't-fragment size answered) and fragments_pass. Rows "udp_sizes" (passed from 1400
// bytes up, which a VPN's default MTU needs) and "fragments".
class SizeProbe : public Probe
{
    Q_OBJECT
public:
    static constexpr int kSizes[] = {576, 1280, 1400, 1472};
    static constexpr int kFragmented = 3000;
    static constexpr int kTries = 4;
    static constexpr int kRetryMs = 300;
    static constexpr int kWaitMs = 1000; // after the last try
    static constexpr int kPassingSize = 1400;

    explicit SizeProbe(const Context &context, QObject *parent = nullptr);
    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    using State = SizeVerdict::State;
    using Size = SizeVerdict::Size;

    void sendRound();
    void received(const QByteArray &datagram, bool fragmented);
    void conclude();
    void release();
    SizeVerdict verdict(const QString &cutShortCause) const;

    UdpSocket *m_df = nullptr;   // don't fragment
    UdpSocket *m_frag = nullptr; // fragments allowed
    QTimer *m_retry = nullptr;
    QTimer *m_deadline = nullptr;
    QByteArray m_tag;
    QList<Size> m_sizes;
    int m_tries = 0;
    int m_networkError = 0;      // the last error the network reported on either socket
    bool m_pathTooSmall = false; // the network said "fragmentation needed"
    bool m_lossy = false;        // a size came back only on a later try
    int m_strangers = 0;
};

} // namespace Deep::Ip
