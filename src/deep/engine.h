#pragma once

#include <optional>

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
    QString proxyHost; // "use a Proxy": its name and port; empty: none
    quint16 proxyPort = 0;
    // This PC's clock against the time server (positive: it is behind);
    // empty when the check-up could not measure it.
    std::optional<double> clockOffsetMs;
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
    // The path traces of the ways that did not get through, after the probes.
    static constexpr int kTraceMs = 3000;
    // The budget with these settings: more where a probe goes further (the
    // OpenVPN login and pings with the customer's credentials).
    static int budgetMs(const Settings &settings);
    // The same before a run: with the provider's profiles read as a run reads them.
    static int plannedBudgetMs(Settings settings, const QString &programDir);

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
    // Every key of every probe is present, null where nothing was measured
    // (a probe that did not run, or ended before it measured anything).
    const QJsonObject &findings() const { return m_findings; }
    const QStringList &summary() const { return m_summary; }
    // How far each way the probes tried got, in the order of the rows.
    const QList<Way> &ways() const { return m_ways; }
    // The path's conditions the probes measured.
    const Path &path() const { return m_path; }
    // The settings the last check used: [DEEPCHECK] with what the provider's
    // profiles added (their servers, keys and CA).
    const Settings &settings() const { return m_context.settings; }
    // The checks that did not run because nobody named their target, one
    // sentence each for support: not a failure of the network.
    const QStringList &notConfigured() const { return m_notConfigured; }

signals:
    void finished();

private:
    void checkNetwork();
    void startProbes();
    void probeFinished();
    void abortAll(const QString &cause);
    bool startTrace();
    void collect();

    Request m_request;
    Context m_context;
    QList<Probe *> m_probes;
    Probe *m_trace = nullptr; // after the probes, while it runs and until the next check
    bool m_traceStarted = false;
    QList<int> m_lookupIds;
    int m_lookupsPending = 0;
    int m_generation = 0; // a lookup of an earlier check answers into nothing
    QTimer *m_budget = nullptr;
    bool m_running = false;
    QList<Row> m_rows;
    QJsonObject m_findings;
    QStringList m_summary;
    QList<Way> m_ways;
    Path m_path;
    QStringList m_notConfigured;
};

// One kind of probe of the deep check.
struct ProbeKind
{
    // The keys of the findings it owns.
    QStringList findingKeys;
    // nullptr: it always runs. Otherwise empty when the settings name its
    // target, else the sentence saying what it needs to run.
    QString (*needs)(const Settings &settings) = nullptr;
    Probe *(*make)(const Context &context, QObject *parent) = nullptr;
    // nullptr: nothing to do. Otherwise takes what this kind needs into the
    // settings before any probe or lookup sees them (its own kind of profile,
    // checks of its key files), naming what cannot be used as problems.
    void (*prepare)(Settings &settings, const QString &programDir) = nullptr;
    // nullptr: it ends within the engine's budget. Otherwise the time it may
    // take beyond it with these (prepared) settings.
    int (*extraMs)(const Settings &settings) = nullptr;

    bool configured(const Settings &settings) const { return !needs || needs(settings).isEmpty(); }
};

// The kinds of probe, in the order their rows are shown (probes.cpp).
const QList<ProbeKind> &probeKinds();

// The path traces of the ways that did not get through (probes.cpp); nullptr
// when no way wants one.
Probe *makeTraceProbe(const Context &context, const QList<Way> &ways, QObject *parent);

} // namespace Deep
