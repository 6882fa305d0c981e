#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// A scripted SNTP server on a loopback address (IPv4 or IPv6), on a thread of its own: the
// client's time query blocks the test's thread while it waits. Each request is
// answered with the next script's list of datagrams, in order.
class FakeSntpServer
{
public:
    struct Reply
    {
        qint64 transmitUnixMs = 0; // the server's time, UTC ms since 1970
        int leap = 0;
        int version = 4;
        int mode = 4;
        int stratum = 2;
        bool echoOriginate = true;  // false: an originate that is not the request's
        bool fromOtherPort = false; // sent from a second socket on the same address
        int length = 48;
        int delayMs = 0;
        // transmitUnixMs is how far the server's clock is ahead of this
        // machine's at the moment it answers (a clock offset to measure).
        bool relativeToNow = false;
    };
    using Script = QList<Reply>; // an empty script: silence

    // Binds address:port (port 0: one the system chooses).
    FakeSntpServer(const QString &address, quint16 port);
    ~FakeSntpServer();

    bool isListening() const { return m_fd >= 0; }
    quint16 port() const { return m_port; }

    // Answers for the next requests, one script each; requests beyond them get
    // silence.
    void setScripts(const QList<Script> &scripts);
    void setScript(const Script &script) { setScripts({script}); }

    int requestCount() const { return m_requests; }
    QByteArray lastRequest() const;

    // The answer datagram a reply gives to request.
    static QByteArray answerFor(const QByteArray &request, const Reply &reply);

private:
    void serve();

    int m_fd = -1;
    int m_otherFd = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    mutable std::mutex m_mutex;
    QList<Script> m_scripts;
    QByteArray m_lastRequest;
    std::thread m_thread;
};
