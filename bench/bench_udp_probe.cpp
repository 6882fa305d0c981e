// Packet time of the UDP echo probe against a loopback peer, next to the
// floor: a bare socket whose client busy-polls recv. Also the CPU the probe
// uses while it waits out its whole time-out. Prints figures, asserts nothing.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "components/application.h"
#include "forms/U_main.h"
#include "support/echopeer.h"
#include "support/formaccess.h"

namespace {

const QString kHost = QStringLiteral("127.0.1.20");
constexpr int kProbes = 1000;
constexpr int kBlock = 100; // floor and probe alternate in blocks of this many

double clockMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One request, then recv busy-polled until the reply is there; the time runs
// from just after the send, as the probe's does.
double rawRoundTrip(int fd)
{
    static const char request[] = "PING?\r\n";
    char reply[2048];
    if (::send(fd, request, sizeof request - 1, 0) < 0)
        return -1;
    const double start = clockMs(CLOCK_MONOTONIC);
    for (;;) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n > 0)
            return clockMs(CLOCK_MONOTONIC) - start;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
    }
}

// The same exchange waited for the way a bare Qt loop would: a read notifier
// and processEvents(WaitForMoreEvents), nothing else. Not the floor; it shows
// what the event loop's wake-up alone costs here.
double qtLoopRoundTrip(int fd, QSocketNotifier &notifier, bool &ready)
{
    static const char request[] = "PING?\r\n";
    char reply[2048];
    ready = false;
    notifier.setEnabled(true);
    if (::send(fd, request, sizeof request - 1, 0) < 0)
        return -1;
    const double start = clockMs(CLOCK_MONOTONIC);
    while (!ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double elapsed = clockMs(CLOCK_MONOTONIC) - start;
    ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    return elapsed;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/bench.INI");
    startup.serverName = kHost;
    startup.serverIP = kHost;
    TForm_Main form(nullptr, startup);

    // The peer answers on a thread of its own.
    EchoPeer::UdpPeer peer(kHost, 0, {{0, "PONG!\r\n"}});
    if (!peer.isListening()) {
        std::fprintf(stderr, "cannot bind %s\n", qPrintable(kHost));
        return 1;
    }

    const int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(peer.port());
    inet_pton(AF_INET, "127.0.1.20", &sa.sin_addr);
    ::connect(raw, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    const int qtFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    ::connect(qtFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    QSocketNotifier notifier(qtFd, QSocketNotifier::Read);
    bool ready = false;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        notifier.setEnabled(false);
        ready = true;
    });

    std::vector<double> floorMs, probeMs, qtMs;
    int failed = 0;
    for (int i = 0; i < 50; ++i) { // warm up both paths
        rawRoundTrip(raw);
        qtLoopRoundTrip(qtFd, notifier, ready);
        FormMainAccess::checkUdpPort(form, peer.port(), kHost);
    }
    for (int done = 0; done < kProbes; done += kBlock) {
        for (int i = 0; i < kBlock; ++i)
            floorMs.push_back(rawRoundTrip(raw));
        for (int i = 0; i < kBlock; ++i)
            qtMs.push_back(qtLoopRoundTrip(qtFd, notifier, ready));
        for (int i = 0; i < kBlock; ++i) {
            if (!FormMainAccess::checkUdpPort(form, peer.port(), kHost))
                ++failed;
            probeMs.push_back(double(FormMainAccess::packetTime(form)));
        }
    }
    ::close(raw);
    notifier.setEnabled(false);
    ::close(qtFd);

    const double floorMedian = median(floorMs);
    const double probeMedian = median(probeMs);
    std::printf("UDP probe packet time, median of %d: %.1f us (%d failed)\n", kProbes,
                probeMedian * 1e3, failed);
    std::printf("raw busy-poll round trip, median of %d: %.1f us\n", kProbes, floorMedian * 1e3);
    std::printf("ratio probe / floor: %.2f\n", probeMedian / floorMedian);
    const double qtMedian = median(qtMs);
    std::printf("bare Qt loop (notifier + WaitForMoreEvents), median of %d: %.1f us = %.2f x "
                "floor; probe / bare Qt loop: %.2f\n",
                kProbes, qtMedian * 1e3, qtMedian / floorMedian, probeMedian / qtMedian);

    // The last pump of every probe: one pass over an idle event loop.
    std::vector<double> pumpMs;
    for (int i = 0; i < kProbes; ++i) {
        const double start = clockMs(CLOCK_MONOTONIC);
        Application::ProcessMessages();
        pumpMs.push_back(clockMs(CLOCK_MONOTONIC) - start);
    }
    std::printf("one idle non-blocking pump (the probe's last), median: %.1f us\n",
                median(pumpMs) * 1e3);

    // A probe that nobody answers waits out the whole 4000 ms.
    EchoPeer::UdpPeer silent(kHost, 0, {});
    const double wall0 = clockMs(CLOCK_MONOTONIC);
    const double cpu0 = clockMs(CLOCK_PROCESS_CPUTIME_ID);
    const bool passed = FormMainAccess::checkUdpPort(form, silent.port(), kHost);
    const double cpu = clockMs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    const double wall = clockMs(CLOCK_MONOTONIC) - wall0;
    std::printf("unanswered probe (%s): wall %.0f ms, CPU %.1f ms = %.2f%% of one core\n",
                passed ? "passed?" : "failed", wall, cpu, 100.0 * cpu / wall);
    return 0;
}
