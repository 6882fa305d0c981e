// Whole check-ups of the real main window against the real responder on
// loopback: the probes' packet times next to a bare socket's round trip, the
// CPU a check-up spends while every probe waits out its time-out, the wall
// time of a passing check-up, the window's peak memory, and the start-up time
// to the first shown window. Prints "figure: value" lines, asserts nothing.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTimer>

#include "components/application.h"
#include "forms/U_Report.h"
#include "forms/U_main.h"
#include "support/checkup.h"
#include "support/fakesntp.h"
#include "support/formaccess.h"
#include "support/responderprocess.h"

namespace {

// The bench's own loopback addresses: the responder and the time server on
// the first; nothing at all listens on the second.
const char kServer[] = "127.0.99.1";
const char kNowhere[] = "127.0.99.2";
constexpr int kRoundTrips = 1000;
constexpr int kBlock = 100;     // raw and probe alternate in blocks of this many
constexpr int kEchoPort = 1194; // served over UDP and TCP; needs no root
constexpr int kStartups = 5;
constexpr int kPassingRuns = 5;
const char kStartupChild[] = "--startup-child";
const char kStartEnv[] = "VPNCHECKUP_BENCH_T0_NS";

qint64 monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A line of /proc/self/status, such as VmHWM, in kB; -1 when absent.
long statusKb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    return -1;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

sockaddr_in endpoint(const char *address, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(quint16(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    return sa;
}

// Busy-polls a receive until bytes come; false on an error or after 4 s.
bool receiveSpinning(int fd)
{
    char reply[1024];
    const qint64 deadline = monotonicNs() + qint64(4) * 1000000000;
    while (monotonicNs() < deadline) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n > 0)
            return true;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
    }
    return false;
}

// The floor: one datagram out, the answer busy-polled, so no wake-up of a
// sleeping thread is in the figure; timed from just after the send, as the
// probe's packet time is.
double rawUdpRoundTrip(int fd)
{
    static const char request[] = "PING?\r\n";
    if (::send(fd, request, sizeof request - 1, 0) < 0)
        return -1;
    const qint64 start = monotonicNs();
    if (!receiveSpinning(fd))
        return -1;
    return double(monotonicNs() - start) / 1e6;
}

// The floor over TCP: a fresh connection for each exchange, as the probe
// makes; timed from just before the send until the reply is in.
double rawTcpRoundTrip(const sockaddr_in &sa)
{
    static const char request[] = "PING?\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    double elapsed = -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) {
        const qint64 start = monotonicNs();
        if (::send(fd, request, sizeof request - 1, 0) > 0 && receiveSpinning(fd))
            elapsed = double(monotonicNs() - start) / 1e6;
    }
    ::close(fd);
    return elapsed;
}

struct PacketTimes
{
    double probeMs = 0, rawMs = 0;
    int failed = 0;
};

template <typename Probe, typename Raw> PacketTimes compare(Probe probe, Raw raw)
{
    std::vector<double> probeMs, rawMs;
    PacketTimes result;
    for (int i = 0; i < 50; ++i) { // warm both paths up
        probe();
        raw();
    }
    for (int done = 0; done < kRoundTrips; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const double ms = raw();
            if (ms < 0)
                ++result.failed;
            else
                rawMs.push_back(ms);
        }
        for (int i = 0; i < kBlock; ++i) {
            const double ms = probe();
            if (ms < 0)
                ++result.failed;
            else
                probeMs.push_back(ms);
        }
    }
    result.probeMs = median(probeMs);
    result.rawMs = median(rawMs);
    return result;
}

void figure(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The child of the start-up measurement: the desktop program's start-up (the
// two windows, then show), ended at the main window's first paint. The time
// counts from just before the parent started this process.
int startupChild(int argc, char **argv)
{
    const qint64 t0 = qEnvironmentVariable(kStartEnv).toLongLong();
    QApplication app(argc, argv);
    Application::SetErrorReport([](const QString &) {});
    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/vpncheckup.INI");
    TForm_Main form(nullptr, startup);
    TForm_Report report(&form);
    Form_Report = &report;

    struct FirstPaint : QObject
    {
        qint64 t0;
        explicit FirstPaint(qint64 start) : t0(start) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint) {
                std::printf("%.1f\n", double(monotonicNs() - t0) / 1e6);
                std::fflush(stdout);
                QCoreApplication::exit(0);
            }
            return false;
        }
    } firstPaint(t0);
    form.installEventFilter(&firstPaint);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
    form.show();
    const int rc = app.exec();
    Form_Report = nullptr;
    return rc;
}

QString startupTime(const QString &self)
{
    std::vector<double> times;
    for (int i = 0; i < kStartups; ++i) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QString::fromLatin1(kStartEnv), QString::number(monotonicNs()));
        child.setProcessEnvironment(env);
        child.start(self, {QString::fromLatin1(kStartupChild)});
        if (!child.waitForFinished(15000) || child.exitCode() != 0)
            return QStringLiteral("n/a (the window was not shown)");
        times.push_back(child.readAllStandardOutput().trimmed().toDouble());
    }
    return QStringLiteral("%1 ms (median of %2, offscreen)")
        .arg(median(times), 0, 'f', 1)
        .arg(kStartups);
}

void setNtpHost(TForm_Main &form, const QString &host)
{
    form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->setText(host);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], kStartupChild) == 0)
        return startupChild(argc, argv);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Application::SetErrorReport(
        [](const QString &message) { std::fprintf(stderr, "error: %s\n", qPrintable(message)); });

    // (e) first, while this process is still small.
    figure("start-up to the first shown window",
           startupTime(QCoreApplication::applicationFilePath()));

    const QString server = QString::fromLatin1(kServer);
    ResponderProcess responder;
    if (!responder.start(
            {QStringLiteral("--bind"), server, QStringLiteral("--rate"), QStringLiteral("0")})) {
        std::fprintf(stderr, "the responder did not start: %s\n", qPrintable(responder.log()));
        return 1;
    }
    const bool allPorts = !responder.log(200).contains(QLatin1String("not bound"));
    FakeSntpServer sntp(server, 123);
    if (sntp.isListening()) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QList<FakeSntpServer::Script> scripts;
        for (int i = 0; i < 64; ++i)
            scripts.append({FakeSntpServer::Reply{now}});
        sntp.setScripts(scripts);
    }

    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/bench.INI");
    startup.serverName = server;
    startup.serverIP = server;
    startup.applicationName = QStringLiteral("Bench VPN");
    TForm_Main form(nullptr, startup);
    setNtpHost(form, sntp.isListening() ? server : QStringLiteral("ntp.invalid"));
    const long rssBeforeKb = statusKb("VmRSS");

    // (c) a whole passing check-up: the seven probes, the echo, the time
    // query; the run's own 100 ms start delay included.
    if (allPorts) {
        std::vector<double> wallMs;
        int notPassing = 0;
        for (int i = 0; i < kPassingRuns; ++i) {
            QElapsedTimer wall;
            wall.start();
            TestCheckup::runCheckup(form, 120000);
            wallMs.push_back(double(wall.nsecsElapsed()) / 1e6);
            if (TestCheckup::verdictStates(form) != QList<int>{1, 1, 1})
                ++notPassing;
        }
        figure("wall time of a passing check-up",
               QStringLiteral("%1 ms (median of %2%3)")
                   .arg(median(wallMs), 0, 'f', 1)
                   .arg(kPassingRuns)
                   .arg(notPassing ? QStringLiteral("; %1 runs did NOT pass").arg(notPassing)
                                   : QString()));
    } else {
        figure("wall time of a passing check-up",
               QStringLiteral("n/a (the responder could not bind ports below 1024: run as root)"));
    }

    // (d) the process's high-water mark of resident memory over those runs.
    figure("peak memory (RSS) of the window during a run",
           QStringLiteral("%1 MiB (%2 MiB before the first run)")
               .arg(double(statusKb("VmHWM")) / 1024.0, 0, 'f', 1)
               .arg(double(rssBeforeKb) / 1024.0, 0, 'f', 1));

    // (a) packet times of the probes next to the bare socket's round trip.
    const sockaddr_in echo = endpoint(kServer, kEchoPort);
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::connect(udp, reinterpret_cast<const sockaddr *>(&echo), sizeof echo);
    const PacketTimes udpTimes = compare(
        [&] {
            return FormMainAccess::checkUdpPort(form, kEchoPort, server)
                       ? double(FormMainAccess::packetTime(form))
                       : -1.0;
        },
        [&] { return rawUdpRoundTrip(udp); });
    ::close(udp);
    const PacketTimes tcpTimes = compare(
        [&] {
            return FormMainAccess::checkTcpPort(form, kEchoPort, server)
                       ? double(FormMainAccess::packetTime(form))
                       : -1.0;
        },
        [&] { return rawTcpRoundTrip(echo); });
    auto packetLine = [](const PacketTimes &t) {
        return QStringLiteral(
                   "probe %1 us, raw socket (busy-poll) %2 us, ratio %3 (median of %4%5)")
            .arg(t.probeMs * 1e3, 0, 'f', 1)
            .arg(t.rawMs * 1e3, 0, 'f', 1)
            .arg(t.rawMs > 0 ? t.probeMs / t.rawMs : 0.0, 0, 'f', 2)
            .arg(kRoundTrips)
            .arg(t.failed ? QStringLiteral("; %1 failed").arg(t.failed) : QString());
    };
    figure("UDP packet time against the responder", packetLine(udpTimes));
    figure("TCP packet time against the responder", packetLine(tcpTimes));

    // (b) a check-up in which all seven probes wait out their time-out: a
    // server address where nothing listens, no time server.
    TFormMainStartup silent = startup;
    silent.serverName = QString::fromLatin1(kNowhere);
    silent.serverIP = QString::fromLatin1(kNowhere);
    TForm_Main idle(nullptr, silent);
    setNtpHost(idle, QStringLiteral("ntp.invalid"));
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    TestCheckup::runCheckup(idle, 120000);
    const double cpu = cpuSeconds() - cpuBefore;
    figure("CPU of a check-up whose seven probes time out",
           QStringLiteral("%1 s CPU in %2 s wall (%3 % of one core)")
               .arg(cpu, 0, 'f', 3)
               .arg(double(wall.elapsed()) / 1000.0, 0, 'f', 1)
               .arg(100.0 * cpu / (double(wall.elapsed()) / 1000.0), 0, 'f', 2));
    return 0;
}
