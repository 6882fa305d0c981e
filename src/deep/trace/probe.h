#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QList>
#include <QPointer>

#include "deep/probe.h"
#include "deep/trace/hopsocket.h"
#include "deep/trace/trace.h"

class QTimer;

namespace Deep::Trace {

// Lets the packets of every flow of one trace out one at a time, kGapMs
// apart: a cap on packets per second, so routers' ICMP rate limits are not
// spent on us at once.
class Pacer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kGapMs = 10;

    explicit Pacer(QObject *parent = nullptr);
    // Runs send on owner's turn; nothing when owner is gone by then.
    void request(QObject *owner, std::function<void()> send);
    void clear();

private:
    void next();

    QTimer *m_timer = nullptr;
    QList<std::pair<QPointer<QObject>, std::function<void()>>> m_queue;
};

// Steps one flow's hop limit 1, 2, 3 ... with one packet out at a time: the
// next goes when a hop answered, or when its wait ran out (a silent hop).
class FlowTracer : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxTtl = 16;
    // How long a hop gets to answer: three times the slowest answer so far,
    // within these bounds.
    static constexpr int kMinWaitMs = 150, kMaxWaitMs = 600;

    FlowTracer(HopSocket::Kind kind, const QHostAddress &to, quint16 port, const QByteArray &packet,
               Pacer *pacer, QObject *parent = nullptr);

    // Opens the flow and asks for the first hop's turn. false with the
    // reason in the result when the system refuses.
    bool start();
    // Ends the trace where it is.
    void stop();
    // The trace need not go past this hop limit (the echo reached the same
    // server there).
    void setLimit(int ttl);
    // Past this hop limit (the last the echo got an answer at), a run of
    // kSilentRun silent hops ends the trace: nothing further was heard.
    void setQuietAfter(int ttl);
    static constexpr int kSilentRun = 4;
    bool isDone() const { return m_done; }
    const FlowTrace &result() const { return m_result; }

signals:
    void done();

private:
    void sendNext();
    void reported(const Deep::Trace::IcmpReport &report);
    void answered(bool reset);
    void waitOver();
    void advance();
    void finish();
    double sinceSent() const;

    HopSocket *m_socket = nullptr;
    HopSocket::Kind m_kind;
    quint16 m_port;
    QByteArray m_packet;
    Pacer *m_pacer;
    QTimer *m_wait = nullptr;
    QElapsedTimer m_sent;
    FlowTrace m_result;
    int m_ttl = 0;
    int m_limit = kMaxTtl;
    int m_quietAfter = kMaxTtl;
    double m_slowestMs = 0;
    bool m_done = false;
};

// The path traces of one run: each way that was silent or cut, traced with
// its own packet beside the check-up's echo to its server (one echo per
// server and protocol), side by side, within kBudgetMs in all.
class TraceProbe : public Probe
{
    Q_OBJECT
public:
    static constexpr int kBudgetMs = 3000;
    // More would spend the routers' ICMP allowance (a few answers at once,
    // then about one a second) before every flow had its turn.
    static constexpr int kMaxWays = 4;

    TraceProbe(const Context &context, const QList<Way> &ways, QObject *parent = nullptr);

    void start() override;

protected:
    void abandon(const QString &cause) override;

private:
    struct Item
    {
        WayTrace trace;
        FlowTracer *tracer = nullptr;
        int control = -1; // index into m_controls
    };
    struct Control
    {
        QString proto;
        quint16 port = 0;
        QHostAddress to;
        FlowTracer *tracer = nullptr;
    };
    void flowDone();
    void conclude(const QString &cutShort);
    // The port the echo to this server goes to for proto's ways.
    quint16 echoPort(const QString &proto, const QHostAddress &to) const;
    QList<WayTrace> results(const QString &cutShort) const;

    QList<Item> m_items;
    QList<Control> m_controls;
    Pacer *m_pacer = nullptr;
    QTimer *m_deadline = nullptr;
    bool m_concluded = false;
};

} // namespace Deep::Trace
