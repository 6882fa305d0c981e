// The OpenVPN probe against a real OpenVPN server on loopback (a fresh
// peer-to-peer server per run, so no run finds it busy with the one before):
// the CPU the probe's thread spends on the reset and the TLS exchange up to
// the server's certificate, libssl's handshake included; the round trips
// the TLS exchange adds, measured through a relay that holds every datagram
// for a fixed time each way; and the probe's wall time when the relay lets
// the reset through and drops everything after it. Prints figures, asserts
// nothing; without the openvpn program it says so and prints none.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include "benchfigures.h"
#include "deep/openvpn/probe.h"

using namespace Deep;
using namespace Deep::OpenVpn;

namespace {

constexpr int kRuns = 5;
constexpr int kHoldMs = 50; // each way: a round trip of 100 ms
const QHostAddress kServer(QStringLiteral("127.0.21.1"));
const QHostAddress kRelay(QStringLiteral("127.0.21.2"));
constexpr quint16 kServerPort = 47211;
const QString kData = QStringLiteral(VPNCHECKUP_SOURCE_DIR "/tests/deep/data/");

// Holds each datagram kHoldMs before passing it on; with dropAfterFirst,
// passes only the first one each way (the resets).
class Relay : public QObject
{
public:
    explicit Relay(bool dropAfterFirst) : m_drop(dropAfterFirst)
    {
        m_front.bind(kRelay, 0);
        m_back.bind(kRelay, 0);
        connect(&m_front, &QUdpSocket::readyRead, this, [this] {
            while (m_front.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port = 0;
                QByteArray d(int(m_front.pendingDatagramSize()), '\0');
                m_front.readDatagram(d.data(), d.size(), &from, &port);
                m_client = from;
                m_clientPort = port;
                if (m_drop && m_up++ > 0)
                    continue;
                QTimer::singleShot(kHoldMs, this,
                                   [this, d] { m_back.writeDatagram(d, kServer, kServerPort); });
            }
        });
        connect(&m_back, &QUdpSocket::readyRead, this, [this] {
            while (m_back.hasPendingDatagrams()) {
                QByteArray d(int(m_back.pendingDatagramSize()), '\0');
                m_back.readDatagram(d.data(), d.size());
                if (m_drop && m_down++ > 0)
                    continue;
                QTimer::singleShot(kHoldMs, this,
                                   [this, d] { m_front.writeDatagram(d, m_client, m_clientPort); });
            }
        });
    }
    quint16 port() const { return m_front.localPort(); }

private:
    QUdpSocket m_front, m_back;
    QHostAddress m_client;
    quint16 m_clientPort = 0;
    bool m_drop;
    int m_up = 0, m_down = 0;
};

struct Run
{
    bool done = false;
    double cpuMs = 0, wallMs = 0;
    int resetMs = -1, certMs = -1;
    QString text;
};

// One probe run against a fresh server, straight or through the relay.
Run runOnce(const QString &openvpn, quint16 relayPort)
{
    Run run;
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.start(openvpn,
                 {QStringLiteral("--dev"), QStringLiteral("null"), QStringLiteral("--proto"),
                  QStringLiteral("udp4"), QStringLiteral("--local"), kServer.toString(),
                  QStringLiteral("--port"), QString::number(kServerPort),
                  QStringLiteral("--tls-server"), QStringLiteral("--dh"), QStringLiteral("none"),
                  QStringLiteral("--ca"), kData + QStringLiteral("openvpn_ca.crt"),
                  QStringLiteral("--cert"), kData + QStringLiteral("openvpn_server.pem"),
                  QStringLiteral("--key"), kData + QStringLiteral("openvpn_server.pem"),
                  QStringLiteral("--verb"), QStringLiteral("3")});
    QByteArray log;
    QSignalSpy output(&server, &QProcess::readyReadStandardOutput);
    for (int i = 0; i < 50 && !log.contains("link local (bound)"); ++i) {
        output.wait(100);
        log += server.readAllStandardOutput();
    }
    if (!log.contains("link local (bound)")) {
        std::fprintf(stderr, "the OpenVPN server did not start:\n%s\n", log.constData());
        server.kill();
        server.waitForFinished();
        return run;
    }
    Context c;
    c.openvpnHost = relayPort ? kRelay : kServer;
    c.openvpnHostName = c.openvpnHost.toString();
    c.settings.openvpnUdp = {relayPort ? relayPort : kServerPort};
    c.settings.openvpnTcp.clear();
    c.settings.openvpnCa = kData + QStringLiteral("openvpn_ca.crt");
    {
        OpenVpnProbe probe(c);
        QSignalSpy finished(&probe, &Probe::finished);
        QElapsedTimer clock;
        clock.start();
        const double before = threadCpuMs();
        probe.start();
        finished.wait(OpenVpnProbe::kWaitMs + 2000);
        run.cpuMs = threadCpuMs() - before;
        run.wallMs = double(clock.nsecsElapsed()) / 1e6;
        run.done = finished.count() == 1;
        if (!probe.rows().isEmpty())
            run.text = probe.rows().first().text;
    }
    static const QRegularExpression times(
        QStringLiteral("answered in (\\d+) ms, its certificate came through TLS in (\\d+) ms"));
    if (const auto m = times.match(run.text); m.hasMatch()) {
        run.resetMs = m.captured(1).toInt();
        run.certMs = m.captured(2).toInt();
    }
    server.kill();
    server.waitForFinished();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString openvpn = QStandardPaths::findExecutable(
        QStringLiteral("openvpn"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
    if (openvpn.isEmpty()) {
        std::printf("OpenVPN TLS exchange: n/a (the openvpn program is not installed)\n");
        return 0;
    }

    // The relays live on their own thread: their CPU is not the probe's.
    QThread relayThread;
    relayThread.start();
    QObject relayContext;
    relayContext.moveToThread(&relayThread);
    Relay *holding = nullptr, *cutting = nullptr;
    QMetaObject::invokeMethod(
        &relayContext,
        [&] {
            holding = new Relay(false);
            cutting = new Relay(true);
        },
        Qt::BlockingQueuedConnection);

    std::vector<double> cpu, tlsSpan, roundTrips, cutWall;
    QString sample;
    int certified = 0;
    for (int i = 0; i < kRuns; ++i) {
        const Run direct = runOnce(openvpn, 0);
        if (direct.done && direct.certMs >= 0) {
            ++certified;
            cpu.push_back(direct.cpuMs);
        }
        sample = direct.text;
        const Run held = runOnce(openvpn, holding->port());
        if (held.certMs >= 0) {
            tlsSpan.push_back(held.certMs - held.resetMs);
            roundTrips.push_back(double(held.certMs - held.resetMs) / (2 * kHoldMs));
        }
        const Run cut = runOnce(openvpn, cutting->port());
        cutWall.push_back(cut.wallMs);
    }
    QMetaObject::invokeMethod(
        &relayContext,
        [&] {
            delete holding;
            delete cutting;
        },
        Qt::BlockingQueuedConnection);
    relayThread.quit();
    relayThread.wait();

    std::printf("OpenVPN runs that reached the certificate: %d of %d\n", certified, kRuns);
    std::printf("probe CPU, reset and TLS up to the certificate (median): %.1f ms\n", median(cpu));
    std::printf("probe CPU, worst run: %.1f ms\n",
                cpu.empty() ? 0.0 : *std::max_element(cpu.begin(), cpu.end()));
    std::printf("TLS exchange after the reset at a %d ms round trip (median): %.0f ms\n",
                2 * kHoldMs, median(tlsSpan));
    std::printf("round trips the TLS exchange adds (median): %.2f\n", median(roundTrips));
    std::printf("probe wall time, reset answered and TLS dropped (median): %.0f ms\n",
                median(cutWall));
    std::fprintf(stderr, "a row: %s\n", qPrintable(sample));
    return 0;
}
