/*
 * Answers SNTP requests over UDP from a thread that starts once the main socket is bound. Each
 * request takes one script off the queue, and each reply in it becomes a datagram built by
 * answerFor(). The queue and the last request are shared with the test's thread under m_mutex. The
 * destructor raises m_stop and joins before it closes the sockets.
 */
#include "support/fakesntp.h"

#include <QDateTime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThread>

#include "components/sntppacket.h"

namespace {

// Returns -1 when the text is neither kind of address or a socket call fails. boundPort may be
// null.
int boundSocket(const QString &address, quint16 port, quint16 *boundPort)
{
    // IPv4 or IPv6, as the address is written.
    sockaddr_storage at{};
    auto &in = reinterpret_cast<sockaddr_in &>(at);
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(at);
    const QByteArray text = address.toLatin1();
    socklen_t len = 0;
    if (inet_pton(AF_INET, text.constData(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        len = sizeof in;
    } else if (inet_pton(AF_INET6, text.constData(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        len = sizeof in6;
    } else {
        return -1;
    }
    const int fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&at), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (boundPort)
        *boundPort = ntohs(at.ss_family == AF_INET6 ? in6.sin6_port : in.sin_port);
    return fd;
}

// Network byte order, highest byte first: 0x01020304 is stored as 01 02 03 04.
void put32(QByteArray &p, int at, quint32 v)
{
    p[at] = char(v >> 24);
    p[at + 1] = char(v >> 16);
    p[at + 2] = char(v >> 8);
    p[at + 3] = char(v);
}

} // namespace

FakeSntpServer::FakeSntpServer(const QString &address, quint16 port)
{
    m_fd = boundSocket(address, port, &m_port);
    if (m_fd < 0)
        return;
    // Port 0 gives this socket a port of its own, for replies that seem to come from another
    // source.
    m_otherFd = boundSocket(address, 0, nullptr);
    m_thread = std::thread([this] { serve(); });
}

FakeSntpServer::~FakeSntpServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_otherFd >= 0)
        ::close(m_otherFd);
}

void FakeSntpServer::setScripts(const QList<Script> &scripts)
{
    std::lock_guard lock(m_mutex);
    m_scripts = scripts;
}

QByteArray FakeSntpServer::lastRequest() const
{
    std::lock_guard lock(m_mutex);
    return m_lastRequest;
}

QByteArray FakeSntpServer::answerFor(const QByteArray &request, const Reply &reply)
{
    // Built at full size and cut at the end, so the fixed offsets below stay inside the array even
    // for a short reply. A longer one is padded with zeros.
    QByteArray p(qMax(reply.length, SntpPacket::Size), '\0');
    // Leap in the top two bits, then three for the version and three for the mode: 0, 4 and 4 give
    // 0x24.
    p[0] = char((reply.leap & 3) << 6 | (reply.version & 7) << 3 | (reply.mode & 7));
    p[1] = char(reply.stratum);
    p[2] = 6;         // poll
    p[3] = char(-20); // precision
    p.replace(12, 4, "LOCL");
    // Originate: the request's transmit timestamp, or one off by a tick.
    QByteArray originate = request.size() >= 48 ? request.mid(40, 8) : QByteArray(8, '\0');
    if (!reply.echoOriginate)
        originate[7] = char(originate[7] ^ 1);
    p.replace(24, 8, originate);
    const SntpPacket::Timestamp t = SntpPacket::fromUnixMs(
        reply.relativeToNow ? QDateTime::currentMSecsSinceEpoch() + reply.transmitUnixMs
                            : reply.transmitUnixMs);
    // One instant serves for all three, as if the server took no time to answer.
    for (int at : {16, 32, 40}) { // reference, receive, transmit
        put32(p, at, t.seconds);
        put32(p, at + 4, t.fraction);
    }
    p.truncate(reply.length);
    return p;
}

void FakeSntpServer::serve()
{
    while (!m_stop) {
        pollfd pfd{m_fd, POLLIN, 0};
        // The short timeout lets the loop notice m_stop within about 50 ms when no request comes.
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[512];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got =
            ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0)
            continue;
        const QByteArray request(buf, int(got));
        Script script;
        {
            std::lock_guard lock(m_mutex);
            // Stored before the count rises, so a test that sees requestCount() change can read
            // the matching request.
            m_lastRequest = request;
            if (!m_scripts.isEmpty())
                script = m_scripts.takeFirst();
        }
        ++m_requests;
        // Runs without the lock, so a delay does not hold up setScripts(). The answer is built
        // after the delay, so a relative time refers to the moment of sending.
        for (const Reply &reply : script) {
            if (reply.delayMs > 0)
                QThread::msleep(ulong(reply.delayMs));
            const QByteArray answer = answerFor(request, reply);
            ::sendto(reply.fromOtherPort ? m_otherFd : m_fd, answer.constData(),
                     size_t(answer.size()), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
        }
    }
}
