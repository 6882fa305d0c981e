#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include "deep/probe.h"

class QTimer;

namespace Deep {

// Everything a deep check needs besides its settings, from the check-up
// that ran before it.
struct Request
{
    Settings settings;
    QString serverName; // the check-up server: the default target
    QString serverIP;   // its fallback address, used when the name does not resolve
    QString programDir;
    QList<EchoOutcome> echoes;
};

// The deep check: looks up its targets, then starts every probe at once and
// collects their rows, findings and summary. Asynchronous throughout: start()
// returns at once, finished() follows through the event loop. The whole check
// stays within kBudgetMs even when every packet is dropped.
class Engine : public QObject
{
    Q_OBJECT
public:
    static constexpr int kBudgetMs = 5000;

    explicit Engine(QObject *parent = nullptr);
    ~Engine() override;

    void start(const Request &request);
    // Ends the check at once: what is still open becomes failed rows with the
    // cause "cancelled"; finished() follows through the event loop.
    void cancel();
    bool isRunning() const { return m_running; }

    // The outcome of the last check, in a fixed order (not the order in which
    // answers came).
    const QList<Row> &rows() const { return m_rows; }
    const QJsonObject &findings() const { return m_findings; }
    const QStringList &summary() const { return m_summary; }
    // Checks that did not run because nobody set their target, in short
    // sentences for support (empty while every target is set).
    const QStringList &notConfigured() const { return m_notConfigured; }

signals:
    void finished();

private:
    void lookedUp();
    void startProbes();
    void probeFinished();
    void abortAll(const QString &cause);
    void collect();

    Request m_request;
    Context m_context;
    QList<Probe *> m_probes;
    QList<int> m_lookupIds;
    int m_lookupsPending = 0;
    QTimer *m_budget = nullptr;
    bool m_running = false;
    QList<Row> m_rows;
    QJsonObject m_findings;
    QStringList m_summary;
    QStringList m_notConfigured;
};

// The probes of one deep check, in the order their rows are shown (probes.cpp).
QList<Probe *> createProbes(const Context &context, QObject *parent);

} // namespace Deep
