// vpncheckup-responder under load, on loopback only:
//  - UDP answers per second from our own load generator (a window of requests
//    in flight), for the responder and for a minimal recvfrom/sendto echo loop
//    in the same run: the loop is the floor the responder is measured against;
//  - resident memory of the responder with 1,000 idle TCP connections open.
// Prints figures; asserts nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QThread>

#include "support/responderprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kResponderAddress = "127.0.5.10";
constexpr const char *kFloorAddress = "127.0.5.11";
constexpr const char *kGeneratorAddress = "127.0.5.12";
constexpr const char *kClientAddress = "127.0.5.13";
constexpr quint16 kUdpPort = 47100;
constexpr quint16 kTcpPort = 47102;

sockaddr_in endpoint(const char *address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Port 0 lets the kernel pick a free port, which the client sockets use. A failure ends the whole
// process with status 1, so callers use the descriptor unchecked. SOCK_CLOEXEC keeps it from
// leaking into a program started later.
int boundSocket(int type, const char *address, quint16 port)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const sockaddr_in a = endpoint(address, port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

void setReceiveTimeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 20 becomes {0, 20000}, 1500 becomes {1,
    // 500000}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The floor: the least a UDP echo server can do.
class EchoLoop
{
public:
    EchoLoop() : m_fd(boundSocket(SOCK_DGRAM, kFloorAddress, kUdpPort))
    {
        // The timeout bounds how long the thread can sit in recvfrom without looking at m_stop, so
        // the destructor's join returns within about 50 ms even with no traffic.
        setReceiveTimeout(m_fd, 50);
        // Started in the constructor body, when m_fd and m_stop are already initialised; the
        // thread reads both at once.
        m_thread = std::thread([this] {
            char buffer[2048];
            while (!m_stop.load(std::memory_order_relaxed)) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(m_fd, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr *>(&from), &length);
                if (n > 0)
                    sendto(m_fd, buffer, static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr *>(&from), length);
            }
        });
    }
    ~EchoLoop()
    {
        // Order matters: the thread uses m_fd until it has been joined, so the descriptor may only
        // be closed afterwards.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

private:
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Keeps `window` requests in flight for `seconds` and counts the answers; a
// request whose answer is lost is replaced after a short silence.
double answersPerSecond(const char *address, double seconds, int window = 64)
{
    const int fd = boundSocket(SOCK_DGRAM, kGeneratorAddress, 0);
    const sockaddr_in server = endpoint(address, kUdpPort);
    // Connecting a UDP socket fixes its peer: send and recv need no address, and datagrams from
    // any other source are not delivered.
    connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server);
    setReceiveTimeout(fd, 20);
    static const char request[] = "PING?\r\n";

    // The length is sizeof minus one, 7 bytes here, so the terminating zero is not sent.
    auto sendWindow = [&] {
        for (int i = 0; i < window; ++i)
            send(fd, request, sizeof request - 1, 0);
    };
    long answers = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    sendWindow();
    char buffer[64];
    while (Clock::now() < end) {
        // Each answer releases exactly one new request, so the server's own pace sets the rate.
        // Lost datagrams shrink the number in flight; only when 20 ms pass with no answer at all
        // is a full window sent again.
        if (recv(fd, buffer, sizeof buffer, 0) > 0) {
            ++answers;
            send(fd, request, sizeof request - 1, 0);
        } else {
            sendWindow();
        }
    }
    // Measured afresh rather than taken from `seconds`, because the last recv can run past the end
    // by up to its timeout.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return answers / elapsed;
}

// Returns -1 if the process has gone or the line is missing. A line such as "VmRSS:   5120 kB"
// loses its 6-character label and the padding, and the first word left gives 5120.
long residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

qsizetype openDescriptors(qint64 pid)
{
    // Entries here are links to whatever is open; QDir::System is needed for those that lead to
    // sockets, which a plain file listing would omit.
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)
        .size();
}

void udpThroughput()
{
    EchoLoop floor;
    ResponderProcess responder;
    if (!responder.start({"--bind", kResponderAddress, "--udp", QString::number(kUdpPort), "--tcp",
                          "", "--rate", "0"})) {
        std::printf("responder did not start: %s\n", qPrintable(responder.log()));
        return;
    }
    // Warm up both, then alternate so a busy neighbour hurts both alike.
    answersPerSecond(kFloorAddress, 0.2);
    answersPerSecond(kResponderAddress, 0.2);
    double floorRate = 0;
    double responderRate = 0;
    for (int round = 0; round < 2; ++round) {
        // Adding half of each round's rate gives the mean: 100000 and 120000 add up to 110000. The
        // divisor must match the number of rounds.
        floorRate += answersPerSecond(kFloorAddress, 1.5) / 2;
        responderRate += answersPerSecond(kResponderAddress, 1.5) / 2;
    }
    std::printf("UDP answers/s, 64 in flight, loopback, 2 x 1.5 s each:\n");
    std::printf("  minimal echo loop (floor): %10.0f\n", floorRate);
    std::printf("  vpncheckup-responder:      %10.0f\n", responderRate);
    std::printf("  ratio responder/floor:     %10.2f (target >= 0.5)\n",
                floorRate > 0 ? responderRate / floorRate : 0.0);
}

void idleConnectionMemory(int connections)
{
    // Resource limits are inherited by child processes, so this has to precede the responder's
    // start. For 1000 connections a soft limit of 1024 rises to 1100, or to the hard limit if that
    // is lower.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(connections) + 100) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, connections + 100);
        setrlimit(RLIMIT_NOFILE, &files);
    }

    ResponderProcess responder;
    // Twice the connection count, 2000 for 1000, keeps both caps above the load. The per-source
    // cap matters as well, since every client connects from the same address.
    const QString many = QString::number(connections * 2);
    if (!responder.start({"--bind", kResponderAddress, "--udp", "", "--tcp",
                          QString::number(kTcpPort), "--idle-ms", "3600000", "--max-conn", many,
                          "--max-conn-per-source", many})) {
        std::printf("responder did not start: %s\n", qPrintable(responder.log()));
        return;
    }
    const qint64 pid = responder.pid();
    const long before = residentKiB(pid);
    // Baseline taken before any client connects; later counts are compared with it, so descriptors
    // the responder already had are not mistaken for connections.
    const qsizetype baseDescriptors = openDescriptors(pid);

    const sockaddr_in server = endpoint(kResponderAddress, kTcpPort);
    std::vector<int> clients;
    for (int i = 0; i < connections; ++i) {
        const int fd = boundSocket(SOCK_STREAM, kClientAddress, 0);
        // A failed connect ends the loop but not the benchmark: the figures are then taken with
        // the clients opened so far.
        if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
            std::perror("connect");
            close(fd);
            break;
        }
        clients.push_back(fd);
    }
    // Wait until the responder has accepted them all.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // connect succeeds once the kernel completes the handshake, possibly before the responder
    // calls accept. Its descriptor count shows what it has really taken; the deadline stops the
    // wait if some never arrive.
    while (openDescriptors(pid) < baseDescriptors + static_cast<qsizetype>(clients.size()) &&
           Clock::now() < deadline)
        QThread::msleep(20);
    const qsizetype held = openDescriptors(pid) - baseDescriptors;
    const long after = residentKiB(pid);

    std::printf("Responder memory (VmRSS) with idle TCP connections:\n");
    std::printf("  started, none open:        %6ld KiB\n", before);
    // Growth is divided by the connections actually held, not those requested: 2000 KiB over 1000
    // is 2048 bytes each. VmRSS covers the process's own pages, not socket buffers inside the
    // kernel.
    std::printf("  %5lld connections held:     %6ld KiB (+%ld KiB, %.0f bytes each)\n",
                static_cast<long long>(held), after, after - before,
                held > 0 ? (after - before) * 1024.0 / static_cast<double>(held) : 0.0);
    // Closed only after the second memory reading, which needs the connections still open.
    for (int fd : clients)
        close(fd);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Each benchmark starts its own responder, so the memory baseline is not taken from the
    // process that handled the UDP load. A responder that fails to start only prints its log, and
    // the exit status is still 0.
    udpThroughput();
    idleConnectionMemory(1000);
    return 0;
}
