// The web checks (portal, public address, name server) and the TLS check on
// a clean path: the responder on loopback answers HTTP on TCP 80 and TLS on
// TCP 443. Prints the wall time and the CPU time of the two probes running
// side by side, as the deep check runs them, and how many times each waits
// for the network (a TCP connection, then one request and answer). Needs root
// for the two low ports. Asserts nothing.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "deep/web/portal.h"
#include "deep/web/tls.h"
#include "support/responderprocess.h"

namespace {

const QString kServer = QStringLiteral("127.0.13.9");
constexpr int kRuns = 20;

double cpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "2", "-subj", "/CN=" + kServer, "-keyout", dir.filePath("s.key"), "-out",
                   dir.filePath("s.crt")});
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) {
        std::fprintf(stderr, "openssl cannot make a certificate\n");
        return 1;
    }
    ResponderProcess responder;
    if (!responder.start({"--bind", kServer, "--udp", "", "--tcp", "80,443", "--tls-cert",
                          dir.filePath("s.crt"), "--tls-key", dir.filePath("s.key")})) {
        std::fprintf(stderr, "cannot start the responder (ports 80 and 443 need root): %s\n",
                     qPrintable(responder.log()));
        return 1;
    }

    Deep::Context context;
    context.hostName = kServer;
    context.host = QHostAddress(kServer);
    context.settings.tlsSystem = true; // a chain check against the system's store

    // Each probe alone, then both side by side as the deep check runs them.
    struct Mode
    {
        const char *name;
        bool portal, tls, pinned;
    };
    for (const Mode mode :
         {Mode{"portal alone", true, false, false}, Mode{"TLS alone, tls=system", false, true, false},
          Mode{"TLS alone, tls_pin", false, true, true},
          Mode{"both side by side, tls=system", true, true, false},
          Mode{"both side by side, tls_pin", true, true, true}}) {
        // The pin need not match: the handshake and the check cost the same.
        context.settings.tlsPins = mode.pinned ? QStringList{QStringLiteral("sha256//AAAA")}
                                               : QStringList();
        std::vector<double> wall, cpu;
        QString states;
        int run = 0;
        std::function<void()> next = [&] {
            if (run++ >= kRuns) {
                app.quit();
                return;
            }
            QList<Deep::Probe *> probes;
            if (mode.portal)
                probes << new Deep::Web::PortalProbe(context);
            if (mode.tls)
                probes << new Deep::Web::TlsProbe(context);
            auto clock = std::make_shared<QElapsedTimer>();
            const double cpuStart = cpuMs();
            auto pending = std::make_shared<int>(int(probes.size()));
            for (Deep::Probe *probe : probes) {
                QObject::connect(probe, &Deep::Probe::finished, &app, [&, probes, clock, cpuStart,
                                                                       pending] {
                    if (--*pending > 0)
                        return;
                    wall.push_back(double(clock->nsecsElapsed()) / 1e6);
                    cpu.push_back(cpuMs() - cpuStart);
                    states.clear();
                    for (Deep::Probe *p : probes) {
                        for (const char *key : {"portal", "tls"}) {
                            const QJsonValue v = p->findings().value(QLatin1String(key));
                            if (v.isObject())
                                states += QStringLiteral(" %1 %2").arg(
                                    QLatin1String(key),
                                    v.toObject().value(QStringLiteral("state")).toString());
                        }
                        p->deleteLater();
                    }
                    QTimer::singleShot(20, &app, next);
                });
            }
            clock->start();
            for (Deep::Probe *probe : probes)
                probe->start();
        };
        QTimer::singleShot(0, &app, next);
        app.exec();
        std::printf("%s on loopback (%s), median of %d: wall %.2f ms (max %.2f), CPU %.2f ms "
                    "(max %.2f)\n",
                    mode.name, qPrintable(states.trimmed()), kRuns, median(wall),
                    *std::max_element(wall.begin(), wall.end()), median(cpu),
                    *std::max_element(cpu.begin(), cpu.end()));
    }
    std::printf("round trips each waits for, by its protocol, the two side by side: HTTP: TCP "
                "connect + request/answer = 2; TLS 1.3: TCP connect + handshake flight = 2\n");
    return 0;
}
