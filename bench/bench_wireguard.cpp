// The WireGuard probe's cost per check: the CPU time of the thread it runs on
// (the fake server answers from a thread of its own, so its work is not
// counted) and the wall time, when the server answers the handshake and the
// 20 pings and when it answers nothing; and the codec's share per message.
// Prints figures, asserts nothing.

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include "benchfigures.h"
#include "deep/wireguard/noise.h"
#include "deep/wireguard/probe.h"
#include "support/fakewireguard.h"

using namespace Deep;
using namespace Deep::WireGuard;

namespace {

const QByteArray kClientKey = "yKGn0eDLb0otK4oebE4Lnzp9XC4fCpuMfW5fSjssHUA=";
const QByteArray kServerKey = "YHL0wfX3pE4QosC9bJ0Kkeiz8sfQ4fKjtMXW5/gJGls=";
constexpr int kRuns = 10;
constexpr int kCodecRounds = 2000;

Key keyOf(const QByteArray &base64)
{
    Key k;
    decodeKey(base64, &k, nullptr);
    return k;
}

void probeRuns(const char *label, FakeWireGuardServer::Mode mode)
{
    // The server lives on its own thread with its own event loop.
    QThread thread;
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    FakeWireGuardServer *server = nullptr;
    QMetaObject::invokeMethod(
        &context, [&] { server = new FakeWireGuardServer(mode, kServerKey, kClientKey); },
        Qt::BlockingQueuedConnection);

    QTemporaryDir dir;
    const QString profile = dir.filePath(QStringLiteral("bench.conf"));
    QFile f(profile);
    f.open(QIODevice::WriteOnly);
    PublicKey serverPublic;
    publicKeyOf(keyOf(kServerKey), &serverPublic);
    // The addresses inside the tunnel travel only encrypted, to the fake
    // server on loopback; nothing is ever sent to them.
    f.write("[Interface]\nPrivateKey = " + kClientKey +
            "\nAddress = 10.66.0.2/32\n"
            "DNS = 10.66.0.1\n[Peer]\nPublicKey = " +
            toBase64(serverPublic) +
            "\nEndpoint = 127.0.0.1:" + QByteArray::number(server->port()) + "\n");
    f.close();
    Context c;
    c.settings.profiles = {profile};

    std::vector<double> cpu, wall;
    int received = 0;
    for (int i = 0; i < kRuns; ++i) {
        WireGuardProbe probe(c);
        QSignalSpy done(&probe, &Probe::finished);
        QElapsedTimer clock;
        clock.start();
        const double before = threadCpuMs();
        probe.start();
        done.wait(WireGuardProbe::kWaitMs + 2000);
        cpu.push_back(threadCpuMs() - before);
        wall.push_back(double(clock.nsecsElapsed()) / 1e6);
        received = probe.verdict().endpoints.value(0).dataReceived;
    }
    std::printf("WireGuard probe, %s (%d runs): CPU per check %.2f ms median, %.2f ms most; "
                "wall %.0f ms median; pings back in the last run: %d\n",
                label, kRuns, median(cpu), *std::max_element(cpu.begin(), cpu.end()), median(wall),
                received);
    QMetaObject::invokeMethod(
        &context, [&] { delete server; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

void codecCosts()
{
    Keys client, server;
    client.ownPrivate = keyOf(kClientKey);
    server.ownPrivate = keyOf(kServerKey);
    publicKeyOf(client.ownPrivate, &client.ownPublic);
    publicKeyOf(server.ownPrivate, &server.ownPublic);
    client.peerPublic = server.ownPublic;
    server.peerPublic = client.ownPublic;
    const Key ephemeral = keyOf(kServerKey);
    Handshake state;
    const QByteArray init = buildInitiation(client, 1, ephemeral, tai64n(0), &state);
    Initiator in;
    consumeInitiation(server, init, &in, nullptr);
    Session serverSession, clientSession;
    const QByteArray response = buildResponse(server, in, 2, ephemeral, &serverSession);

    double t = threadCpuMs();
    for (int i = 0; i < kCodecRounds; ++i)
        buildInitiation(client, 1, ephemeral, tai64n(i), &state);
    const double initUs = (threadCpuMs() - t) * 1e3 / kCodecRounds;
    t = threadCpuMs();
    for (int i = 0; i < kCodecRounds; ++i)
        consumeResponse(client, state, response, &clientSession, nullptr);
    const double responseUs = (threadCpuMs() - t) * 1e3 / kCodecRounds;
    Ping ping;
    ping.source = 0x0a420002;
    ping.destination = 0x0a420001;
    ping.payload = QByteArray(32, 'p');
    t = threadCpuMs();
    QByteArray packet;
    for (int i = 0; i < kCodecRounds; ++i) {
        const QByteArray wire = sealTransport(serverSession, buildPing(ping));
        openTransport(clientSession, wire, &packet, nullptr, nullptr);
        parsePing(packet, &ping, nullptr);
    }
    const double pingUs = (threadCpuMs() - t) * 1e3 / kCodecRounds;
    std::printf("WireGuard codec (%d rounds): initiation %.1f us, response %.1f us, one ping "
                "sealed, opened and read %.1f us\n",
                kCodecRounds, initUs, responseUs, pingUs);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    codecCosts();
    probeRuns("server answers", FakeWireGuardServer::Answer);
    probeRuns("server silent", FakeWireGuardServer::Silent);
    return 0;
}
