// The whole deep check on loopback: its wall time when the responder answers
// everything (with and without the server's IPv6 address, which adds the
// IPv6 echoes beside the others) and when every packet is dropped, the time from cancel() to
// finished(), the CPU it uses (most of it waiting) as % of one core, and, in
// separate runs (the ticking costs CPU of its own), the longest the event loop
// was held up meanwhile, next to the same figure for an idle loop on this
// machine. Prints figures, asserts nothing.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>

#include "deep/engine.h"
#include "support/responderprocess.h"

namespace {

const QString kAnswering = QStringLiteral("127.0.13.1");
const QString kSilent = QStringLiteral("127.0.13.2");
const QString kAnswering6 = QStringLiteral("::1");
constexpr quint16 kPort = 47131;
constexpr int kRuns = 5;
constexpr int kCancelAfterMs = 500;
constexpr int kIdleMs = 2000;

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Sample
{
    double wallMs = 0;
    double cpuMs = 0;
    double cancelMs = 0;   // cancel() to finished()
    double maxStallMs = 0; // the longest a 5 ms timer fired late
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double maximum(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Runs the deep checks one after the other on the application's own event
// loop: each one starts when the one before has finished.
class Runner : public QObject
{
public:
    struct Job
    {
        QString name;
        QString host; // empty: no deep check, the loop idles for kIdleMs
        bool cancel = false;
        bool tick = false; // measure the event loop's stalls
        std::vector<Sample> samples;
        QString host6 = {}; // the server's IPv6 address; empty: it has none
    };

    explicit Runner(std::vector<Job> jobs) : m_jobs(std::move(jobs))
    {
        m_ticker.setTimerType(Qt::PreciseTimer);
        m_ticker.setInterval(5);
        connect(&m_ticker, &QTimer::timeout, this, [this] {
            const double now = double(m_clock.nsecsElapsed()) / 1e6;
            m_maxStall = std::max(m_maxStall, now - m_lastTick - 5);
            m_lastTick = now;
        });
        connect(&m_engine, &Deep::Engine::finished, this, &Runner::finished);
    }

    void next()
    {
        while (m_job < m_jobs.size() && int(m_jobs[m_job].samples.size()) >= kRuns)
            ++m_job;
        if (m_job >= m_jobs.size()) {
            QCoreApplication::quit();
            return;
        }
        const Job &job = m_jobs[m_job];
        Deep::Request request;
        request.settings.host = job.host;
        request.settings.echoPort = kPort;
        request.settings.host6 = job.host6;
        request.serverName = job.host;
        request.serverIP = job.host;
        m_cpu = cpuMs();
        m_maxStall = 0;
        m_clock.start();
        m_lastTick = 0;
        if (job.tick)
            m_ticker.start();
        if (job.host.isEmpty()) {
            QTimer::singleShot(kIdleMs, this, &Runner::finished);
            return;
        }
        m_engine.start(request);
        if (job.cancel) {
            QTimer::singleShot(kCancelAfterMs, this, [this] {
                m_cancelAt = double(m_clock.nsecsElapsed()) / 1e6;
                m_engine.cancel();
            });
        }
    }

    const std::vector<Job> &jobs() const { return m_jobs; }

private:
    void finished()
    {
        const double wall = double(m_clock.nsecsElapsed()) / 1e6;
        m_ticker.stop();
        Sample s;
        s.wallMs = wall;
        s.cpuMs = cpuMs() - m_cpu;
        s.cancelMs = m_jobs[m_job].cancel ? wall - m_cancelAt : 0;
        s.maxStallMs = m_maxStall;
        m_jobs[m_job].samples.push_back(s);
        // A fresh start, so one check's last events never fall into the next.
        QTimer::singleShot(50, this, &Runner::next);
    }

    std::vector<Job> m_jobs;
    std::size_t m_job = 0;
    Deep::Engine m_engine;
    QElapsedTimer m_clock;
    QTimer m_ticker;
    double m_cpu = 0;
    double m_cancelAt = 0;
    double m_lastTick = 0;
    double m_maxStall = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // The responder answers everything (no rate limit: the runs follow each
    // other closely); the silent address has a socket that never reads.
    ResponderProcess responder;
    if (!responder.start({QStringLiteral("--bind"), kAnswering, QStringLiteral("--bind"),
                          kAnswering6, QStringLiteral("--udp"), QString::number(kPort),
                          QStringLiteral("--tcp"), QString::number(kPort), QStringLiteral("--rate"),
                          QStringLiteral("0")})) {
        std::fprintf(stderr, "cannot start the responder: %s\n", qPrintable(responder.log()));
        return 1;
    }
    QUdpSocket silent;
    if (!silent.bind(QHostAddress(kSilent), kPort)) {
        std::fprintf(stderr, "cannot bind %s:%d\n", qPrintable(kSilent), kPort);
        return 1;
    }

    Runner runner(
        {{QStringLiteral("answered"), kAnswering, false, false, {}},
         {QStringLiteral("answered, also over IPv6"), kAnswering, false, false, {}, kAnswering6},
         {QStringLiteral("dropped"), kSilent, false, false, {}},
         {QStringLiteral("cancelled"), kSilent, true, false, {}},
         {QStringLiteral("answered"), kAnswering, false, true, {}},
         {QStringLiteral("dropped"), kSilent, false, true, {}},
         {QStringLiteral("idle loop, no deep check"), QString(), false, true, {}}});
    QTimer::singleShot(0, &runner, &Runner::next);
    app.exec();

    for (const Runner::Job &job : runner.jobs()) {
        std::vector<double> wall, cpu, percent, cancel, stall;
        for (const Sample &s : job.samples) {
            wall.push_back(s.wallMs);
            cpu.push_back(s.cpuMs);
            percent.push_back(100.0 * s.cpuMs / s.wallMs);
            cancel.push_back(s.cancelMs);
            stall.push_back(s.maxStallMs);
        }
        const QByteArray nameBytes = job.name.toLocal8Bit();
        const char *name = nameBytes.constData();
        const QByteArray label = job.host.isEmpty() ? nameBytes : "deep check, " + nameBytes;
        if (job.tick) {
            std::printf("%s, longest event-loop stall (5 ms timer, %d runs): %.1f ms (median of "
                        "the runs' longest: %.1f ms)\n",
                        label.constData(), kRuns, maximum(stall), median(stall));
            continue;
        }
        if (job.tick) {
            std::printf("%s, longest event-loop stall (5 ms timer, %d runs): %.1f ms (median of "
                        "the runs' longest: %.1f ms)\n",
                        label.constData(), kRuns, maximum(stall), median(stall));
            continue;
        }
        if (job.cancel) {
            std::printf("deep check cancelled after %d ms, cancel() to finished(), median of %d: "
                        "%.2f ms (max %.2f ms)\n",
                        kCancelAfterMs, kRuns, median(cancel), maximum(cancel));
            continue;
        }
        std::printf("deep check, %s, wall time, median of %d: %.0f ms (max %.0f ms)\n", name, kRuns,
                    median(wall), maximum(wall));
        std::printf("deep check, %s, CPU: %.1f ms = %.2f %% of one core (max %.2f %%)\n", name,
                    median(cpu), median(percent), maximum(percent));
    }
    return 0;
}
