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

int boundSocket(const QString &address, quint16 port, quint16 *boundPort)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    const QByteArray text = address.toLatin1();
    socklen_t len = sizeof at;
    if (inet_pton(AF_INET, text.constData(), &at.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (boundPort)
        *boundPort = ntohs(at.sin_port);
    return fd;
}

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
    QByteArray p(qMax(reply.length, SntpPacket::Size), '\0');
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
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        char buf[512];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got =
            ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0)
            continue;
        const QByteArray request(buf, int(got));
        Script script;
        {
            std::lock_guard lock(m_mutex);
            m_lastRequest = request;
            if (!m_scripts.isEmpty())
                script = m_scripts.takeFirst();
        }
        ++m_requests;
        for (const Reply &reply : script) {
            if (reply.delayMs > 0)
                QThread::msleep(ulong(reply.delayMs));
            const QByteArray answer = answerFor(request, reply);
            ::sendto(reply.fromOtherPort ? m_otherFd : m_fd, answer.constData(),
                     size_t(answer.size()), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
        }
    }
}
