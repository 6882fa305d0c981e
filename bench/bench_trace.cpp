// The path trace's cost: its wall time, the CPU of its thread, the packets it
// sent and the memory it held, from start to finished(), for 1 and for 4
// silent ways (with the one echo of the check-up beside them), on a
// chain of real routers: this PC, a home router, an ISP router, a transit
// router, the server (vpncheckup-responder, which answers the echo). A filter
// at the home router drops the ways' packets by their content, so each way's
// trace hears its first hop and then silence until its echo shows there is
// nothing further to hear; a second chain has the transit router send no
// ICMP at all. Each figure is the median of 5 runs.
//
// The bench needs root: it makes a network namespace of its own (unshare(2)
// before any thread starts; this PC's end of the chain) and three named ones
// for the routers and the server, which it removes again. Traffic stays in
// them (192.0.2.0/24, 203.0.113.0/30s, 198.51.100.0/24, all namespaced). Not
// root, or ip, nft or the responder missing: it says so and prints no figures.
// Prints figures, asserts nothing.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>

#include "benchfigures.h"
#include "deep/trace/probe.h"

using namespace Deep;

namespace {

void printNa(const QString &why)
{
    std::printf("path trace: n/a (%s)\n", qPrintable(why));
}

QString ns(const char *role)
{
    return QStringLiteral("vpnck-bt-%1-%2").arg(QLatin1String(role)).arg(getpid());
}

bool shell(const QString &script)
{
    return QProcess::execute(QStringLiteral("bash"), {QStringLiteral("-euc"), script}) == 0;
}

// The chain, from this namespace out; silentTransit: the transit router
// sends no ICMP.
bool buildChain(bool silentTransit)
{
    const QString home = ns("h"), isp = ns("i"), transit = ns("t"), server = ns("s");
    QString script = QStringLiteral(R"(
for n in %1 %2 %3 %4; do ip netns add $n; ip -n $n link set lo up; done
ip link set lo up
ip link add bt1a type veth peer name bt1b netns %1
ip link add bt2a netns %1 type veth peer name bt2b netns %2
ip link add bt3a netns %2 type veth peer name bt3b netns %3
ip link add bt4a netns %3 type veth peer name bt4b netns %4
ip addr add 192.0.2.2/24 dev bt1a; ip link set bt1a up
ip -n %1 addr add 192.0.2.1/24 dev bt1b; ip -n %1 link set bt1b up
ip -n %1 addr add 203.0.113.1/30 dev bt2a; ip -n %1 link set bt2a up
ip -n %2 addr add 203.0.113.2/30 dev bt2b; ip -n %2 link set bt2b up
ip -n %2 addr add 203.0.113.5/30 dev bt3a; ip -n %2 link set bt3a up
ip -n %3 addr add 203.0.113.6/30 dev bt3b; ip -n %3 link set bt3b up
ip -n %3 addr add 198.51.100.1/24 dev bt4a; ip -n %3 link set bt4a up
ip -n %4 addr add 198.51.100.7/24 dev bt4b; ip -n %4 link set bt4b up
for n in %1 %2 %3; do ip netns exec $n sysctl -qw net.ipv4.ip_forward=1; done
ip route add default via 192.0.2.1
ip -n %1 route add default via 203.0.113.2
ip -n %2 route add default via 203.0.113.6
ip -n %2 route add 192.0.2.0/24 via 203.0.113.1
ip -n %3 route add default via 203.0.113.5
ip -n %4 route add default via 198.51.100.1
printf 'table inet b {\n chain f {\n  type filter hook forward priority 0; policy accept;\n  @th,64,48 0x54524143454d drop\n }\n}\n' | ip netns exec %1 nft -f -
)")
                         .arg(home, isp, transit, server);
    if (silentTransit)
        script += QStringLiteral("printf 'table inet b {\\n chain o {\\n  type filter hook output "
                                 "priority 0; policy accept;\\n  icmp type time-exceeded drop\\n "
                                 "}\\n}\\n' | ip netns exec %1 nft -f -\n")
                      .arg(transit);
    return shell(script);
}

void removeChain()
{
    shell(QStringLiteral("for n in %1 %2 %3 %4; do for p in $(ip netns pids $n); do kill $p; "
                         "done; ip netns del $n 2>/dev/null || true; done")
              .arg(ns("h"), ns("i"), ns("t"), ns("s")));
}

long maxRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct Run
{
    double wallMs = 0, cpuMs = 0;
    int packets = 0;
    QString stopped;
};

Run traceOnce(int ways)
{
    Context context;
    context.host = QHostAddress(QStringLiteral("198.51.100.7"));
    QList<Way> list;
    const quint16 ports[] = {500, 4500, 1194, 51820};
    for (int i = 0; i < ways; ++i) {
        Way w;
        w.protocol = Way::Protocol::Ipsec;
        w.proto = QStringLiteral("udp");
        w.port = ports[i];
        w.host = QStringLiteral("198.51.100.7");
        w.evidence = Way::Evidence::None;
        w.stop = Way::Stop::Silence;
        w.cause = QStringLiteral("timeout");
        w.tracePacket = QByteArrayLiteral("TRACEME: a way's first packet");
        list.append(w);
    }
    Trace::TraceProbe probe(context, list);
    QSignalSpy finished(&probe, &Probe::finished);
    QElapsedTimer clock;
    const double cpu0 = threadCpuMs();
    clock.start();
    probe.start();
    finished.wait(10000);
    Run r;
    r.wallMs = double(clock.nsecsElapsed()) / 1e6;
    r.cpuMs = threadCpuMs() - cpu0;
    const QJsonArray traces = probe.findings()[QStringLiteral("trace")].toArray();
    // The ways share one echo: its packets count once.
    if (!traces.isEmpty())
        r.packets += traces.first()[QStringLiteral("control_hops")].toArray().size();
    for (const QJsonValue &t : traces) {
        r.packets += t[QStringLiteral("hops")].toArray().size();
        r.stopped += t[QStringLiteral("stopped_at")].toString() + QLatin1Char(' ');
        if (qEnvironmentVariableIsSet("BENCH_TRACE_DUMP"))
            std::printf("%s\n",
                        QJsonDocument(t.toObject()).toJson(QJsonDocument::Compact).constData());
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    if (geteuid() != 0) {
        printNa(QStringLiteral("needs root: the routers live in network namespaces of the "
                               "bench's own"));
        return 0;
    }
    // Before any thread: this process and its children live in a namespace of
    // its own, and nothing here touches this machine's network.
    const int shared = unshare(CLONE_NEWNET);
    const int sharedErrno = errno;
    QCoreApplication app(argc, argv);
    if (shared != 0) {
        printNa(QStringLiteral("no network namespace of its own: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(sharedErrno))));
        return 0;
    }
    const QString responder = QFileInfo(QCoreApplication::applicationDirPath() +
                                        QStringLiteral("/../vpncheckup-responder"))
                                  .absoluteFilePath();
    for (const char *program : {"ip", "nft"}) {
        if (QStandardPaths::findExecutable(
                QString::fromLatin1(program),
                {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")})
                .isEmpty()) {
            printNa(QStringLiteral("the %1 program is not installed").arg(QLatin1String(program)));
            return 0;
        }
    }
    if (!QFileInfo(responder).isExecutable()) {
        printNa(QStringLiteral("no vpncheckup-responder beside the benchmarks"));
        return 0;
    }
    for (const bool silentTransit : {false, true}) {
        if (!buildChain(silentTransit)) {
            removeChain();
            printNa(QStringLiteral("the chain of namespaces could not be made"));
            return 0;
        }
        QProcess server;
        server.start(QStringLiteral("ip"),
                     {QStringLiteral("netns"), QStringLiteral("exec"), ns("s"), responder,
                      QStringLiteral("--bind"), QStringLiteral("198.51.100.7"),
                      QStringLiteral("--rate"), QStringLiteral("0"), QStringLiteral("--udp"),
                      QStringLiteral("500,4500,1194,51820"), QStringLiteral("--tcp"),
                      QStringLiteral("443")});
        server.waitForStarted();
        QThread::msleep(500);
        const long rss0 = maxRssKb();
        for (const int ways : {1, 4}) {
            std::vector<double> wall, cpu, packets;
            QString stopped;
            for (int i = 0; i < 5; ++i) {
                const Run r = traceOnce(ways);
                wall.push_back(r.wallMs);
                cpu.push_back(r.cpuMs);
                packets.push_back(r.packets);
                stopped = r.stopped.trimmed();
                // Routers allow a few ICMP answers at once, then about one a
                // second: each run starts with their allowance back.
                QThread::msleep(1500);
            }
            const char *chain = silentTransit ? ", transit router silent" : "";
            std::printf("path trace, %d way%s dropped at hop 1%s: wall ms: %.0f\n", ways,
                        ways == 1 ? "" : "s", chain, median(wall));
            std::printf("path trace, %d way%s dropped at hop 1%s: CPU ms: %.1f\n", ways,
                        ways == 1 ? "" : "s", chain, median(cpu));
            std::printf("path trace, %d way%s dropped at hop 1%s: packets (the ways', the echo's): "
                        "%.0f (stopped_at: %s)\n",
                        ways, ways == 1 ? "" : "s", chain, median(packets), qPrintable(stopped));
        }
        std::printf("path trace%s: memory held beyond the start (max RSS): %ld KiB\n",
                    silentTransit ? ", transit router silent" : "", maxRssKb() - rss0);
        server.kill();
        server.waitForFinished();
        removeChain();
    }
    return 0;
}
