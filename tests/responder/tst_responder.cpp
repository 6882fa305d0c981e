// vpncheckup-responder as the client sees it: the program runs as a child
// process on 127.0.5.x and the tests talk to it over plain sockets, and in
// the end the real window runs a whole check-up against it.

#include <optional>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/ssl.h>

#include "components/probeanswer.h"
#include "support/checkup.h"
#include "support/responderprocess.h"

namespace {

const char *const kServer = "127.0.5.1";
// Seven bytes, the same as kPong. The UDP tests rest on this: a plain answer is allowed only when
// the request is at least as long as the answer, so changing either length moves the border that
// the 5 and 6 byte rows check.
const QByteArray kPing = "PING?\r\n";
const QByteArray kPong = "PONG!\r\n";

// Sole owner of a descriptor, closed by the destructor; -1 stands for none, so a helper that fails
// returns Socket() and the caller asks valid(). Declaring the moves removes the copies, so two
// objects cannot close the same descriptor.
class Socket
{
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    // The source is left at -1, so its destructor closes nothing.
    Socket(Socket &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Socket &operator=(Socket &&other) noexcept
    {
        // The old descriptor goes to other and is closed when other ends, which for a temporary is
        // the end of the statement. Moving a socket onto itself changes nothing.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Takes the port in host byte order and stores it in network order. With port 0, bind() lets the
// system pick a free port.
sockaddr_in endpoint(const char *address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// The source address is chosen here because the responder counts clients by it; the port is left
// to the system. When bind() fails, s closes the descriptor on the way out. SOCK_CLOEXEC keeps the
// socket out of child processes, where a copy would hold the connection open after the test has
// closed its own.
Socket boundSocket(int type, const char *local)
{
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in a = endpoint(local, 0);
    if (s.valid() && ::bind(s.fd(), reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
        return Socket();
    return s;
}

// poll() also returns above 0 for an end of stream or an error, so true means that recv() has
// something to report, not that bytes are there. False on an open connection therefore shows both
// that nothing was sent and that it was not closed.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

// One call is one datagram. An empty array still sends a datagram, of length zero, which the
// "empty datagram" row relies on.
void sendTo(const Socket &s, quint16 port, const QByteArray &bytes)
{
    const sockaddr_in to = endpoint(kServer, port);
    ::sendto(s.fd(), bytes.constData(), static_cast<size_t>(bytes.size()), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// No value means that nothing came; an empty array would be a datagram of length zero. Callers
// compare against std::optional to keep the two apart.
std::optional<QByteArray> receive(const Socket &s, int timeoutMs)
{
    if (!readable(s.fd(), timeoutMs))
        return std::nullopt;
    // Larger than the largest datagram the tests send, 4097 bytes, so a mirror that came back too
    // long would show its real length instead of being cut to fit.
    char buffer[8192];
    // Linux may report a datagram as readable and then drop it for a bad checksum; without
    // MSG_DONTWAIT the call would then block past the timeout.
    const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    return QByteArray(buffer, static_cast<qsizetype>(n));
}

// Every answer the UDP socket gets within timeoutMs.
QList<QByteArray> receiveAll(const Socket &s, int timeoutMs)
{
    QList<QByteArray> replies;
    QElapsedTimer clock;
    clock.start();
    // The loop does not stop at the first answer: it uses up the time so that a surplus or late
    // answer is caught too. Each call therefore costs about timeoutMs, and the list keeps the
    // order of arrival.
    while (clock.elapsed() < timeoutMs) {
        if (auto reply = receive(s, static_cast<int>(timeoutMs - clock.elapsed())))
            replies << *reply;
    }
    return replies;
}

// A successful connect() means only that the system completed the connection, not that the
// responder accepted it. A client over a connection cap still gets a valid socket here and learns
// of the refusal from the close that follows.
Socket tcpConnect(const char *local, quint16 port)
{
    Socket s = boundSocket(SOCK_STREAM, local);
    const sockaddr_in to = endpoint(kServer, port);
    if (!s.valid() || ::connect(s.fd(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return Socket();
    return s;
}

// What readUntilClosed saw. closed stays false when time ran out, even if bytes came, so a test
// that expects the server to hang up has to check it as well as received.
struct Ending
{
    QByteArray received;
    bool closed = false;
    // Counted from the start of the reading, not from the connection, so it comes out a little
    // shorter than the limit the server applied. The tests on idle limits leave room for that.
    qint64 afterMs = 0;
};

// Reads until the server closes the connection or timeoutMs passes.
Ending readUntilClosed(const Socket &s, int timeoutMs)
{
    Ending ending;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (!readable(s.fd(), static_cast<int>(timeoutMs - clock.elapsed())))
            continue;
        char buffer[1024];
        const ssize_t n = ::recv(s.fd(), buffer, sizeof buffer, 0);
        // Zero is an orderly end and a negative value an error such as a reset. Both count as
        // closed, because a server that closes with input still unread, as it may after an
        // overlong line, makes the system send a reset.
        if (n <= 0) {
            ending.closed = true;
            break;
        }
        ending.received += QByteArray(buffer, static_cast<qsizetype>(n));
    }
    ending.afterMs = clock.elapsed();
    return ending;
}

// The responder may already have closed the connection, for instance after the first of several
// writes. MSG_NOSIGNAL turns that into an error return; otherwise SIGPIPE would end the whole test
// program. On a connected UDP socket one call sends one datagram.
void sendAll(const Socket &s, const QByteArray &bytes)
{
    ::send(s.fd(), bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL);
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
int countLines(const QString &log, const QString &containing)
{
    int n = 0;
    for (const QString &line : log.split(QLatin1Char('\n')))
        n += line.contains(containing) ? 1 : 0;
    return n;
}

// Binds the server to kServer alone and puts the test's own options after that. An empty value for
// --udp or --tcp leaves that protocol without ports, so a test opens just what it uses; with
// neither option the responder takes its default ports, some of them below 1024.
QStringList serverArgs(const QStringList &more)
{
    return QStringList{QStringLiteral("--bind"), QString::fromLatin1(kServer)} + more;
}

// The challenge goes in unescaped so that a test can send a malformed one. Text in more must be
// whole header lines, each with its own line end, because the blank line that ends the request is
// added right after it.
QByteArray probeRequest(const QByteArray &challenge, const QByteArray &more = {})
{
    return "GET /vpncheckup/probe?c=" + challenge + " HTTP/1.1\r\nHost: checkup\r\n" + more +
           "\r\n";
}

// boundSocket leaves the port to the system, so it has to be asked for here before an expected
// HTTP answer can be built. For IPv4 sockets only; localPortOfEither handles both families.
quint16 localPort(const Socket &s)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

// The answer a probe request from the client must get, byte for byte.
QByteArray expectedHttpAnswer(const QByteArray &challenge, quint16 clientPort,
                              const QByteArray &client = "127.0.5.2")
{
    const QByteArray body = "{\"address\":\"" + client + "\",\"port\":" +
                            QByteArray::number(clientPort) +
                            ",\"version\":\"" VPNCHECKUP_VERSION "\"}\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
           "Connection: close\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nX-Vpncheckup-Response: " +
           QByteArray::fromStdString(ProbeAnswer::response(challenge.toStdString())) +
           "\r\n\r\n" + body;
}

// A self-signed certificate and its key, made by the openssl tool.
bool makeCertificate(const QTemporaryDir &dir, const QString &name, const QString &cn)
{
    // -nodes leaves the key without a passphrase, so the responder can load it unattended.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "2", "-subj", "/CN=" + cn, "-keyout", dir.filePath(name + ".key"),
                   "-out", dir.filePath(name + ".crt")});
    // The exit code means something only once the process has ended, so the wait comes first. If
    // the openssl tool is missing the wait fails, and the caller's QVERIFY reports it.
    return openssl.waitForFinished(20000) && openssl.exitCode() == 0;
}

// One TLS exchange over a blocking socket: the handshake, the request, then
// everything until the server closes. handshake tells whether it completed.
struct TlsEnding
{
    bool handshake = false;
    QByteArray received;
};

// Returns what it has on each kind of failure; a handshake that did not complete leaves received
// empty. The socket stays open and still belongs to the caller.
TlsEnding tlsExchange(const Socket &s, const QByteArray &request)
{
    TlsEnding ending;
    // The socket blocks, so without a receive timeout a server that stops talking would hang the
    // test. After 5 seconds without data SSL_connect or SSL_read fails and the function returns.
    timeval limit{5, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // An OpenSSL client context does not verify the server's certificate unless told to, which is
    // why the self-signed one is accepted. The host name below is only sent along with the
    // handshake; nothing compares it with the certificate.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s.fd());
    SSL_set_tlsext_host_name(ssl, "checkup.test");
    if (SSL_connect(ssl) == 1) {
        ending.handshake = true;
        SSL_write(ssl, request.constData(), int(request.size()));
        char buffer[1024];
        int n = 0;
        // A TLS goodbye, a bare close and the timeout all end this loop alike. A caller that must
        // tell a close from a timeout has to measure the time itself.
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            ending.received += QByteArray(buffer, n);
    }
    // SSL_set_fd does not hand over ownership, so freeing the session leaves the descriptor open.
    // Callers depend on it: they ask for the socket's local port after the exchange, and Socket
    // closes it later.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return ending;
}

// A socket of either family connected to address:port; for UDP, connecting
// also makes the system drop an answer from any other address.
Socket connectedSocket(int type, const char *address, quint16 port)
{
    // Storage large enough for both families; in6 and in below are two views of the same bytes, of
    // which just the one matching the address gets its family and port filled in.
    sockaddr_storage to{};
    socklen_t length = 0;
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(to);
    auto &in = reinterpret_cast<sockaddr_in &>(to);
    if (inet_pton(AF_INET6, address, &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        length = sizeof in6;
    } else if (inet_pton(AF_INET, address, &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        length = sizeof in;
    } else {
        return Socket();
    }
    // No bind() before the connect, unlike tcpConnect: the system picks the source address as well
    // as the port, and the expected HTTP answer has to name the one it picks.
    Socket s(::socket(to.ss_family, type | SOCK_CLOEXEC, 0));
    if (!s.valid() || ::connect(s.fd(), reinterpret_cast<const sockaddr *>(&to), length) != 0)
        return Socket();
    return s;
}

// The port field is read through the type that matches the family the system reports, so this
// serves sockets from connectedSocket whichever address they were given.
quint16 localPortOfEither(const Socket &s)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(s.fd(), reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(a).sin6_port
                                         : reinterpret_cast<sockaddr_in &>(a).sin_port);
}

} // namespace

// Qt Test runs the private slots one after another, and a slot ending in _data fills the table
// that its namesake runs over, row by row. Each test starts its own responder, so no used-up rate
// or open connection carries over. The port numbers are fixed, so two runs at the same time on one
// machine would compete for them.
class TestResponder : public QObject
{
    Q_OBJECT

private slots:
    void udpAnswersOnlyRequests_data();
    void udpAnswersOnlyRequests();
    void udpMirrorsSequencedRequests_data();
    void udpMirrorsSequencedRequests();
    void defaultLimitLetsCheckupAndDeepCheckThrough();
    void tcpAnswersOneLine_data();
    void tcpAnswersOneLine();
    void tcpAnswersProbeRequest_data();
    void tcpAnswersProbeRequest();
    void tlsCarriesTheSameAnswers();
    void tlsFilesCheckedAtStart_data();
    void tlsFilesCheckedAtStart();
    void idleClientClosedAtLimit_data();
    void idleClientClosedAtLimit();
    void connectionCapsRefuseOnlyTheExtra();
    void rateLimitHoldsPerSource();
    void bindsWhatItCan();
    void nothingBoundExitsNonZero_data();
    void nothingBoundExitsNonZero();
    void quietWritesNothing();
    void signalEndsCleanly_data();
    void signalEndsCleanly();
    void commandLine_data();
    void commandLine();
    void wholeCheckupPassesOnDefaultPorts();
    void answersOnBothFamilies_data();
    void answersOnBothFamilies();
    void withoutIpv6AnswersOnIpv4();
};

void TestResponder::udpAnswersOnlyRequests_data()
{
    QTest::addColumn<QList<QByteArray>>("datagrams");
    // Read as yes or no: above 0, each datagram of the row must be answered in turn; at 0, none
    // may be.
    QTest::addColumn<int>("answers");

    QTest::newRow("request line") << QList<QByteArray>{kPing} << 1;
    QTest::newRow("request word amid other text") << QList<QByteArray>{"hello PING? there"} << 1;
    // 1407 bytes with the request word at the very end, so looking at the start of the datagram
    // alone would miss it.
    QTest::newRow("long datagram") << QList<QByteArray>{QByteArray(1400, 'x') + kPing} << 1;
    QTest::newRow("no request word") << QList<QByteArray>{"hello world\r\n"} << 0;
    QTest::newRow("lower case") << QList<QByteArray>{"ping?\r\n"} << 0;
    // If it were, a single PONG! passed between two responders would be answered back and forth
    // without end.
    QTest::newRow("an answer is not a request") << QList<QByteArray>{kPong} << 0;
    QTest::newRow("empty datagram") << QList<QByteArray>{QByteArray()} << 0;
    // Shorter than the answer: answering would send more than was received.
    QTest::newRow("bare word, 5 bytes") << QList<QByteArray>{"PING?"} << 0;
    // One byte short of the seven that the answer takes.
    QTest::newRow("word and LF, 6 bytes") << QList<QByteArray>{"PING?\n"} << 0;
    // Datagrams are judged one at a time. The same two pieces over TCP do make a request, as the
    // "request in two writes" row of tcpAnswersOneLine shows.
    QTest::newRow("word split over datagrams") << QList<QByteArray>{"PIN", "G?\r\n"} << 0;
}

void TestResponder::udpAnswersOnlyRequests()
{
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(int, answers);

    ResponderProcess responder;
    QVERIFY2(responder.start(serverArgs({"--udp", "47001", "--tcp", ""})),
             qPrintable(responder.log()));
    Socket client = boundSocket(SOCK_DGRAM, "127.0.5.2");
    QVERIFY(client.valid());

    for (const QByteArray &datagram : datagrams) {
        sendTo(client, 47001, datagram);
        // Each answer may be no longer than the datagram it answers.
        if (answers > 0) {
            const auto reply = receive(client, 2000);
            QVERIFY(reply);
            QCOMPARE(*reply, kPong);
            QVERIFY(reply->size() <= datagram.size());
        }
    }
    // A request after them is answered; the server works in order, so an
    // answer to the datagrams above would have come before this one.
    sendTo(client, 47001, kPing);
    const QList<QByteArray> rest = receiveAll(client, 300);
    // The comparison demands exactly one. An unwanted answer to an earlier datagram could read
    // just like this one, so it is the count that gives it away.
    QCOMPARE(rest, QList<QByteArray>{kPong});
}

namespace {

// What a mirror request should get back: the same bytes, "PING?" made "PONG!".
QByteArray mirrored(const QByteArray &request)
{
    // Expects a request that starts with the five bytes of "PING?" and keeps all that follows:
    // "PING?#a1b2-7#" becomes "PONG!#a1b2-7#", of the same length.
    return QByteArray("PONG!") + request.mid(5);
}

// A mirror request of exactly `size` bytes, its filler varied so a reply
// that loses or reorders bytes cannot pass for the mirror.
QByteArray sizedRequest(int size)
{
    QByteArray request = "PING?#t0-" + QByteArray::number(size) + "#";
    // For size 576 the head "PING?#t0-576#" takes 13 bytes, so the filler starts at index 13 with
    // 'n' and runs for 563 bytes. A size smaller than the head would be cut down by left() below.
    for (int i = int(request.size()); i < size; ++i)
        request.append(char('a' + i % 26));
    return request.left(size);
}

} // namespace

void TestResponder::udpMirrorsSequencedRequests_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("answer"); // empty: none

    QTest::newRow("sequenced echo") << QByteArray("PING?#a1b2-7#") << QByteArray("PONG!#a1b2-7#");
    // Shorter than "PONG!\r\n", but the mirror is never longer than its request.
    QTest::newRow("bare prefix, 6 bytes") << QByteArray("PING?#") << QByteArray("PONG!#");
    // The length is given because the text holds a zero byte: without it the array would end
    // there, after 6 bytes instead of 10, and the row would repeat the one above.
    QTest::newRow("binary filler")
        << QByteArray("PING?#\0\xff\r\n", 10) << QByteArray("PONG!#\0\xff\r\n", 10);
    // 4096 bytes must still come back whole, and the row below expects silence at 4097, so the two
    // hold the responder's reading limit from both sides.
    for (int size : {576, 1472, 3000, 4096})
        QTest::addRow("%d bytes", size) << sizedRequest(size) << mirrored(sizedRequest(size));
    // Longer than what the responder reads: a mirror of the part would claim
    // a size that never arrived.
    QTest::newRow("4097 bytes, cut on reading") << sizedRequest(4097) << QByteArray();
    // Only the prefix asks for a mirror; everything else is answered as before.
    QTest::newRow("prefix not at the start")
        << QByteArray("xPING?#a1b2-7#") << QByteArray("PONG!\r\n");
    // Twelve bytes with the request word in them, so it earns the plain seven-byte answer. The #
    // right after the word is what makes a request a mirror request.
    QTest::newRow("request word without #")
        << QByteArray("PING?-a1b2-7") << QByteArray("PONG!\r\n");
    QTest::newRow("lower case prefix") << QByteArray("ping?#a1b2-7#") << QByteArray();
}

void TestResponder::udpMirrorsSequencedRequests()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, answer);

    ResponderProcess responder;
    QVERIFY2(responder.start(serverArgs({"--udp", "47012", "--tcp", ""})),
             qPrintable(responder.log()));
    Socket client = boundSocket(SOCK_DGRAM, "127.0.5.2");
    QVERIFY(client.valid());

    sendTo(client, 47012, datagram);
    if (!answer.isEmpty()) {
        const auto reply = receive(client, 2000);
        QVERIFY(reply);
        // The size is compared first so that a cut reply fails with two plain numbers before the
        // contents, up to 4096 bytes, are compared.
        QCOMPARE(reply->size(), answer.size());
        QCOMPARE(*reply, answer);
        QVERIFY(reply->size() <= datagram.size());
    }
    // Nothing more came for it: the next request's answer is the next datagram.
    sendTo(client, 47012, kPing);
    QCOMPARE(receiveAll(client, 300), QList<QByteArray>{kPong});
}

void TestResponder::defaultLimitLetsCheckupAndDeepCheckThrough()
{
    // One check-up sends four UDP echoes; its deep check 20 loss echoes and
    // five sizes, all within about a second. With the default limit none of
    // them may go unanswered, even sent at once.
    ResponderProcess responder;
    QVERIFY2(responder.start(serverArgs({"--udp", "47013", "--tcp", ""})),
             qPrintable(responder.log()));
    Socket client = boundSocket(SOCK_DGRAM, "127.0.5.2");
    QVERIFY(client.valid());
    QList<QByteArray> sent;
    for (int i = 0; i < 4; ++i)
        sent << kPing;
    for (int i = 0; i < 20; ++i)
        sent << "PING?#tag-" + QByteArray::number(i) + "#";
    for (int size : {576, 1280, 1400, 1472, 3000})
        sent << sizedRequest(size);
    for (const QByteArray &datagram : std::as_const(sent))
        sendTo(client, 47013, datagram);

    QList<QByteArray> expected;
    for (const QByteArray &datagram : std::as_const(sent))
        expected << (datagram == kPing ? kPong : mirrored(datagram));
    // 4 + 20 + 5 makes 29 requests sent without waiting in between. The lists must match item by
    // item, so a lost, repeated, altered or reordered answer fails here.
    QCOMPARE(receiveAll(client, 500), expected);
    QVERIFY2(!responder.log().contains(QStringLiteral("rate limit")), qPrintable(responder.log()));
}

void TestResponder::tcpAnswersOneLine_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<bool>("shutWrite");
    QTest::addColumn<QByteArray>("answer");

    QTest::newRow("request line") << QList<QByteArray>{kPing} << false << kPong;
    QTest::newRow("request in two writes") << QList<QByteArray>{"PIN", "G?\r\n"} << false << kPong;
    QTest::newRow("request word amid a line") << QList<QByteArray>{"x PING? y\n"} << false << kPong;
    QTest::newRow("other line") << QList<QByteArray>{"hello\r\n"} << false << QByteArray();
    QTest::newRow("only the first line counts")
        << QList<QByteArray>{"hello\r\nPING?\r\n"} << false << QByteArray();
    QTest::newRow("line over 512 bytes")
        << QList<QByteArray>{QByteArray(600, 'x') + kPing} << false << QByteArray();
    // The 510 filler bytes put the request word at bytes 511 to 515, so it straddles the limit:
    // the first 512 bytes end in "PI".
    QTest::newRow("request word past 512 bytes")
        << QList<QByteArray>{QByteArray(510, 'x'), kPing} << false << QByteArray();
    // The end of the stream stands in for the missing line end. With the sending side left open
    // the same five bytes count as an unfinished line, which idleClientClosedAtLimit sees closed
    // without an answer.
    QTest::newRow("request without line end, then end of stream")
        << QList<QByteArray>{"PING?"} << true << kPong;
    QTest::newRow("end of stream without request")
        << QList<QByteArray>{"hi"} << true << QByteArray();
}

// One client of a fresh responder on TCP 47002: sends the writes 20 ms
// apart, perhaps shuts its sending side, and reads until the close (the idle
// limit is 10 s: a close well before it is the answer's close). *port is the
// client's own port, which the HTTP answer names.
static Ending exchange(const QList<QByteArray> &writes, bool shutWrite, quint16 *port)
{
    Ending ending;
    ResponderProcess responder;
    // The QVERIFY macros return without a value, so they cannot be used in a function that returns
    // one. A failed start is logged instead, and the default Ending, with closed false, fails the
    // caller's first check.
    if (!responder.start(serverArgs({"--udp", "", "--tcp", "47002"}))) {
        qWarning("%s", qPrintable(responder.log()));
        return ending;
    }
    Socket client = tcpConnect("127.0.5.2", 47002);
    if (!client.valid())
        return ending;
    *port = localPort(client);
    for (const QByteArray &bytes : writes) {
        sendAll(client, bytes);
        // Gives the responder time to read each piece by itself. Sent back to back, the pieces
        // could arrive joined, and the rows with several writes would test nothing more than those
        // with one.
        QTest::qWait(20);
    }
    // Ends the sending side only. The client can still read, so an answer to an unfinished line
    // has a way back.
    if (shutWrite)
        ::shutdown(client.fd(), SHUT_WR);
    return readUntilClosed(client, 5000);
}

void TestResponder::tcpAnswersOneLine()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(bool, shutWrite);
    QFETCH(QByteArray, answer);

    quint16 port = 0;
    const Ending ending = exchange(writes, shutWrite, &port);
    QVERIFY(ending.closed);
    QCOMPARE(ending.received, answer);
}

void TestResponder::tcpAnswersProbeRequest_data()
{
    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QByteArray>("challenge"); // empty: no answer, only a close

    // Holds a dash and an underscore besides letters and digits. Two rows below spell their
    // request out by hand and must contain this same text, because the expected answer is worked
    // out from c.
    const QByteArray c = "Zq3-x_09";
    QTest::newRow("one write") << QList<QByteArray>{probeRequest(c)} << c;
    // The cuts fall inside the path and inside a header name, so the responder has to gather input
    // up to the blank line before it can judge the request.
    QTest::newRow("byte by byte in three pieces")
        << QList<QByteArray>{"GET /vpncheckup/pro", "be?c=Zq3-x_09 HTTP/1.1\r\nHo", "st: a\r\n\r\n"}
        << c;
    QTest::newRow("HTTP/1.0, LF only")
        << QList<QByteArray>{"GET /vpncheckup/probe?c=Zq3-x_09 HTTP/1.0\n\n"} << c;
    // 64 characters are the most that is answered; the row with 65 marks the other side of the
    // border.
    QTest::newRow("longest challenge")
        << QList<QByteArray>{probeRequest(QByteArray(64, 'a'))} << QByteArray(64, 'a');
    // With 3000 bytes of padding the request passes and with 5000, in the last row, it is refused.
    // The two rows place the cap between them without fixing its exact value.
    QTest::newRow("long header within its cap")
        << QList<QByteArray>{probeRequest(c, "X-Pad: " + QByteArray(3000, 'p') + "\r\n")} << c;
    QTest::newRow("challenge over 64")
        << QList<QByteArray>{probeRequest(QByteArray(65, 'a'))} << QByteArray();
    QTest::newRow("challenge with a quote")
        << QList<QByteArray>{probeRequest("a\"b")} << QByteArray();
    // A request the responder does not serve gets a bare close, not an HTTP error status: the
    // empty challenge makes the test expect no bytes at all.
    QTest::newRow("another path") << QList<QByteArray>{"GET / HTTP/1.1\r\n\r\n"} << QByteArray();
    QTest::newRow("POST") << QList<QByteArray>{"POST /vpncheckup/probe?c=a HTTP/1.1\r\n\r\n"}
                          << QByteArray();
    QTest::newRow("header over its cap")
        << QList<QByteArray>{probeRequest(c, "X-Pad: " + QByteArray(5000, 'p') + "\r\n")}
        << QByteArray();
}

void TestResponder::tcpAnswersProbeRequest()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QByteArray, challenge);

    quint16 port = 0;
    const Ending ending = exchange(writes, false, &port);
    QVERIFY(ending.closed);
    QCOMPARE(ending.received,
             challenge.isEmpty() ? QByteArray() : expectedHttpAnswer(challenge, port));
}

void TestResponder::tlsCarriesTheSameAnswers()
{
    QTemporaryDir dir;
    QVERIFY(makeCertificate(dir, QStringLiteral("server"), QStringLiteral("checkup.test")));
    ResponderProcess responder;
    // The idle limit is shortened so that the stalled handshake further down ends soon, yet kept
    // long enough for the complete exchanges before it. Two ports are opened so that HTTP and the
    // plain line are each tried inside TLS.
    QVERIFY2(responder.start(serverArgs({"--udp", "", "--tcp", "47012,47013", "--idle-ms", "1500",
                                         "--tls-cert",
                                         dir.filePath(QStringLiteral("server.crt")), "--tls-key",
                                         dir.filePath(QStringLiteral("server.key"))})),
             qPrintable(responder.log()));
    QVERIFY2(responder.log().contains(QStringLiteral("TLS")), qPrintable(responder.log()));

    Socket http = tcpConnect("127.0.5.2", 47012);
    TlsEnding ending = tlsExchange(http, probeRequest("tls1"));
    QVERIFY(ending.handshake);
    QCOMPARE(ending.received, expectedHttpAnswer("tls1", localPort(http)));

    Socket ping = tcpConnect("127.0.5.2", 47013);
    ending = tlsExchange(ping, kPing);
    QVERIFY(ending.handshake);
    QCOMPARE(ending.received, kPong);

    // Plain requests on the same port are answered as before.
    Socket plain = tcpConnect("127.0.5.2", 47012);
    sendAll(plain, kPing);
    QCOMPARE(readUntilClosed(plain, 3000).received, kPong);

    // A client that stalls inside the handshake meets the idle limit like
    // any other.
    Socket stalled = tcpConnect("127.0.5.2", 47012);
    // Three of the five bytes of a TLS record header: enough to begin as a handshake does, too few
    // to be a complete record.
    sendAll(stalled, QByteArray::fromHex("160301"));
    const Ending idle = readUntilClosed(stalled, 5000);
    QVERIFY(idle.closed);
    // Shows that the idle limit ended the connection and not an immediate refusal. The bound is
    // 1000 and not 1500 because the reading clock starts only after the connect and the send.
    QVERIFY2(idle.afterMs >= 1000, qPrintable(QString::number(idle.afterMs)));

    // Without a certificate a TLS client is closed without an answer.
    ResponderProcess bare;
    QVERIFY2(bare.start(serverArgs({"--udp", "", "--tcp", "47014"})), qPrintable(bare.log()));
    Socket refused = tcpConnect("127.0.5.2", 47014);
    QElapsedTimer clock;
    clock.start();
    ending = tlsExchange(refused, kPing);
    QVERIFY(!ending.handshake);
    // A receive timeout inside tlsExchange would leave handshake false as well, but only after 5
    // seconds. Finishing in under 3 shows that the responder itself hung up.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
}

void TestResponder::tlsFilesCheckedAtStart_data()
{
    QTest::addColumn<QString>("cert"); // file names in the test's folder
    // An empty name means that --tls-key is left out altogether, not that it is given an empty
    // value.
    QTest::addColumn<QString>("key");
    // 1 when the options are well formed but the files cannot be used, 2 when the command line
    // itself is wrong, as in commandLine.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("reason");

    QTest::newRow("key missing") << "a.crt" << "none.key" << 1
                                 << "cannot read the TLS key %1/none.key";
    QTest::newRow("certificate missing") << "none.crt" << "a.key" << 1
                                         << "cannot read the TLS certificate %1/none.crt";
    QTest::newRow("key of another certificate")
        << "a.crt" << "b.key" << 1 << "the TLS key %1/b.key does not belong to the certificate";
    // The file exists and can be opened, but it holds a certificate and no private key.
    QTest::newRow("key is no key") << "a.crt" << "a.crt" << 1 << "cannot read the TLS key";
    QTest::newRow("certificate alone") << "a.crt" << "" << 2 << "go together";
}

void TestResponder::tlsFilesCheckedAtStart()
{
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(int, exitCode);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(makeCertificate(dir, QStringLiteral("a"), QStringLiteral("a.test")));
    QVERIFY(makeCertificate(dir, QStringLiteral("b"), QStringLiteral("b.test")));
    // --quiet is given on purpose: the reason for a failed start has to reach standard error even
    // then.
    QStringList arguments = serverArgs({"--quiet", "--udp", "", "--tcp", "47015", "--tls-cert",
                                        dir.filePath(cert)});
    if (!key.isEmpty())
        arguments << QStringLiteral("--tls-key") << dir.filePath(key);
    QProcess process;
    process.start(ResponderProcess::program(), arguments);
    // The program must give up by itself. Had it accepted the files it would go on running, and
    // this wait would fail.
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), exitCode);
    const QString log = QString::fromLocal8Bit(process.readAllStandardError());
    // arg() is called only when there is a %1 to fill, because Qt prints a warning when the place
    // marker is missing.
    QVERIFY2(log.contains(reason.contains(QLatin1String("%1")) ? reason.arg(dir.path()) : reason),
             qPrintable(log));
}

void TestResponder::idleClientClosedAtLimit_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("sends nothing") << QByteArray();
    QTest::newRow("sends part of a line") << QByteArray("PING?");
}

void TestResponder::idleClientClosedAtLimit()
{
    QFETCH(QByteArray, sent);

    ResponderProcess responder;
    // 400 ms keeps the test short and lies far from the default limit of 10 s, so the time
    // measured below tells which of the two was applied.
    QVERIFY2(responder.start(serverArgs({"--udp", "", "--tcp", "47003", "--idle-ms", "400"})),
             qPrintable(responder.log()));
    Socket client = tcpConnect("127.0.5.2", 47003);
    QVERIFY(client.valid());
    sendAll(client, sent);

    const Ending ending = readUntilClosed(client, 5000);
    QVERIFY(ending.closed);
    QCOMPARE(ending.received, QByteArray());
    // The lower bound is under 400 because the clock starts after the connection is made; the
    // upper one leaves room for a slow machine while staying well below the default limit.
    QVERIFY2(ending.afterMs >= 300 && ending.afterMs < 3000,
             qPrintable(QString::number(ending.afterMs)));
}

void TestResponder::connectionCapsRefuseOnlyTheExtra()
{
    ResponderProcess responder;
    // The long idle limit keeps the waiting connections from being closed for silence, so a close
    // seen in this test comes from a cap or follows an answer.
    QVERIFY2(responder.start(serverArgs({"--udp", "", "--tcp", "47004", "--idle-ms", "30000",
                                         "--max-conn", "3", "--max-conn-per-source", "2"})),
             qPrintable(responder.log()));

    std::vector<Socket> kept;
    kept.push_back(tcpConnect("127.0.5.2", 47004));
    kept.push_back(tcpConnect("127.0.5.2", 47004));
    Socket overSource = tcpConnect("127.0.5.2", 47004); // third from one address
    kept.push_back(tcpConnect("127.0.5.3", 47004));
    Socket overTotal = tcpConnect("127.0.5.4", 47004); // fourth in all
    for (const Socket &s : kept)
        QVERIFY(s.valid());
    QVERIFY(overSource.valid() && overTotal.valid());

    // The extra ones are closed at once, without a word.
    for (const Socket *refused : {&overSource, &overTotal}) {
        const Ending ending = readUntilClosed(*refused, 3000);
        QVERIFY(ending.closed);
        QCOMPARE(ending.received, QByteArray());
    }
    // The kept ones are still open and still answered.
    for (const Socket &s : kept)
        QVERIFY(!readable(s.fd(), 100));
    for (const Socket &s : kept) {
        // The HTTP probe request counts against the same caps as a line.
        const bool http = &s == &kept.front();
        // An answered connection is closed by the responder, which is what gives its place back
        // for the client that comes later.
        sendAll(s, http ? probeRequest("flood") : kPing);
        const Ending ending = readUntilClosed(s, 3000);
        QVERIFY(ending.closed);
        QCOMPARE(ending.received, http ? expectedHttpAnswer("flood", localPort(s)) : kPong);
    }
    // Their places are free again.
    Socket later = tcpConnect("127.0.5.2", 47004);
    sendAll(later, kPing);
    QCOMPARE(readUntilClosed(later, 3000).received, kPong);

    const QString log = responder.log(100);
    QCOMPARE(countLines(log, QStringLiteral("refused a TCP connection from 127.0.5.2")), 1);
    QCOMPARE(countLines(log, QStringLiteral("refused a TCP connection from 127.0.5.4")), 1);
}

void TestResponder::rateLimitHoldsPerSource()
{
    const int rate = 10;
    const int burst = 5;
    ResponderProcess responder;
    QVERIFY2(
        responder.start(serverArgs({"--udp", "47005", "--tcp", "", "--rate", QString::number(rate),
                                    "--burst", QString::number(burst)})),
        qPrintable(responder.log()));
    Socket flooder = boundSocket(SOCK_DGRAM, "127.0.5.2");
    Socket other = boundSocket(SOCK_DGRAM, "127.0.5.3");
    QVERIFY(flooder.valid() && other.valid());

    // Sends count requests without waiting for their answers and returns three numbers: how many
    // the flooder got, how many the other source got, and the most the flooder may have got in the
    // time it took.
    auto flood = [&](int count) {
        QElapsedTimer clock;
        clock.start();
        int otherAnswers = 0;
        for (int i = 0; i < count; ++i) {
            sendTo(flooder, 47005, kPing);
            // The other source asks now and then, well within its own rate.
            if (i % 100 == 50) {
                sendTo(other, 47005, kPing);
                // A missing answer is an empty optional, which compares unequal to kPong and so
                // adds nothing.
                otherAnswers += receive(other, 2000) == kPong ? 1 : 0;
            }
        }
        const int answers = static_cast<int>(receiveAll(flooder, 300).size());
        // Read after the answers are collected, so the time covers the whole span in which the
        // responder could have answered, and the bound cannot come out too tight.
        const double seconds = clock.elapsed() / 1000.0;
        // The burst, plus what the rate adds over the time, plus one for rounding. If the flood
        // and its collecting take 0.5 s, that is 5 + 10 * 0.5 + 1 = 11 answers out of 400
        // requests.
        return std::tuple{answers, otherAnswers, burst + rate * seconds + 1};
    };

    auto [answers, otherAnswers, allowed] = flood(400);
    // The other source asks at i = 50, 150, 250 and 350, and every one of those must be answered
    // while the flood goes on.
    QCOMPARE(otherAnswers, 4);
    QVERIFY2(answers >= burst && answers <= allowed,
             qPrintable(QStringLiteral("%1 answers, at most %2").arg(answers).arg(allowed)));
    // One log line for the whole flood, and none for the other source.
    QString log = responder.log(100);
    QCOMPARE(countLines(log, QStringLiteral("rate limit: 127.0.5.2 ")), 1);
    QCOMPARE(countLines(log, QStringLiteral("127.0.5.3")), 0);

    // Once the flooder has been quiet long enough it is answered again, and
    // a new flood is a new event.
    QTest::qWait(1000 * burst / rate + 200);
    sendTo(flooder, 47005, kPing);
    QCOMPARE(receive(flooder, 2000), std::optional<QByteArray>(kPong));
    std::tie(answers, otherAnswers, allowed) = flood(200);
    QVERIFY(answers <= allowed);
    // Two in all, because the log still holds the line from the first flood. The check is repeated
    // for a while, since the second line may arrive a moment after the answers.
    QTRY_COMPARE(countLines(responder.log(), QStringLiteral("rate limit: 127.0.5.2 ")), 2);
}

void TestResponder::bindsWhatItCan()
{
    // Someone else holds one of the ports.
    Socket squatter(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in taken = endpoint(kServer, 47006);
    // Has to be in place before the responder starts and is held until the test ends; it is what
    // makes UDP 47006 fail with "in use".
    QVERIFY(::bind(squatter.fd(), reinterpret_cast<const sockaddr *>(&taken), sizeof taken) == 0);

    ResponderProcess responder;
    // The start succeeds although one of the two ports fails: a single bound port is enough to go
    // on. With none at all the program exits with 1, as nothingBoundExitsNonZero checks.
    QVERIFY2(responder.start(serverArgs({"--udp", "47006,47007", "--tcp", ""})),
             qPrintable(responder.log()));
    const QString log = responder.log();
    QVERIFY2(log.contains(QStringLiteral("cannot listen on UDP 127.0.5.1:47006: ")) &&
                 log.contains(QStringLiteral("in use")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("answering on 127.0.5.1: UDP 47007 (not bound: UDP "
                                         "47006)")),
             qPrintable(log));

    Socket client = boundSocket(SOCK_DGRAM, "127.0.5.2");
    sendTo(client, 47007, kPing);
    QCOMPARE(receive(client, 2000), std::optional<QByteArray>(kPong));
}

void TestResponder::nothingBoundExitsNonZero_data()
{
    QTest::addColumn<QStringList>("prefix"); // runs the program through it
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("reason");

    QTest::newRow("port in use") << QStringList() << serverArgs({"--udp", "47008", "--tcp", ""})
                                 << QStringLiteral("in use");
    // The address comes from a block reserved for documentation, so no interface is expected to
    // carry it.
    QTest::newRow("address not on this machine")
        << QStringList() << QStringList{"--bind", "198.51.100.250", "--udp", "47008", "--tcp", ""}
        << QStringLiteral("is not an address of this machine");
    // Without root a low port cannot be bound; the message says what it takes.
    QTest::newRow("privileged port without root")
        << QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}
        << serverArgs({"--udp", "", "--tcp", "443"})
        << QStringLiteral("ports below 1024 need root or the CAP_NET_BIND_SERVICE capability");
}

void TestResponder::nothingBoundExitsNonZero()
{
    QFETCH(QStringList, prefix);
    QFETCH(QStringList, arguments);
    QFETCH(QString, reason);

    // Held in every row, though only "port in use" runs into it: the other rows ask for another
    // address or for TCP.
    Socket squatter(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in taken = endpoint(kServer, 47008);
    QVERIFY(::bind(squatter.fd(), reinterpret_cast<const sockaddr *>(&taken), sizeof taken) == 0);
    // Changing to another user takes root, so this row runs only when the tests do; the rows
    // without a prefix run for everyone. The prefix is checked for being empty before first() is
    // called on it.
    if (!prefix.isEmpty() &&
        (::geteuid() != 0 || QStandardPaths::findExecutable(prefix.first()).isEmpty()))
        QSKIP("needs root and setpriv to run as an ordinary user");

    QProcess process;
    if (prefix.isEmpty()) {
        process.start(ResponderProcess::program(), arguments);
    } else {
        // The prefix's first word becomes the program, and the responder's path and arguments
        // follow the prefix's own options, so setpriv changes the user and then runs the responder
        // in its place.
        process.start(prefix.first(),
                      prefix.mid(1) + QStringList{ResponderProcess::program()} + arguments);
    }
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QString log = QString::fromLocal8Bit(process.readAllStandardError());
    // The ordinary user may have no access to the build directory. That says nothing about ports,
    // so it has to be caught before the exit code is compared, or it would count as a failure.
    if (!prefix.isEmpty() && log.contains(QStringLiteral("failed to execute")))
        QSKIP("the ordinary user cannot run the program from this build directory");
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(log.contains(reason) && log.contains(QStringLiteral("could not listen on any port")),
             qPrintable(log));
}

void TestResponder::quietWritesNothing()
{
    QProcess process;
    // One request per second with a burst of one: the first answer uses up the allowance, so the
    // flood below is certain to go over it.
    process.start(ResponderProcess::program(), serverArgs({"--quiet", "--udp", "47011", "--tcp", "",
                                                           "--rate", "1", "--burst", "1"}));
    QVERIFY(process.waitForStarted(5000));
    // No start line to wait for: ask until it answers, then flood it so it
    // would have a rate-limit line to write.
    Socket client = boundSocket(SOCK_DGRAM, "127.0.5.2");
    bool answered = false;
    // Up to 100 tries of 50 ms each, about 5 seconds in all. A request sent before the port is
    // open is simply lost, so it has to be sent again and not just waited for.
    for (int i = 0; i < 100 && !answered; ++i) {
        sendTo(client, 47011, kPing);
        answered = receive(client, 50).has_value();
    }
    QVERIFY(answered);
    for (int i = 0; i < 20; ++i)
        sendTo(client, 47011, kPing);
    // Lets the responder read the flood before it is told to stop; ended sooner, it might have had
    // nothing to report, and the silence would prove little.
    QTest::qWait(100);
    // Sends SIGTERM on Unix, which the responder answers by exiting with 0, so the exit code can
    // be checked along with the silence.
    process.terminate();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardError(), QByteArray());
}

void TestResponder::signalEndsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestResponder::signalEndsCleanly()
{
    QFETCH(int, signalNumber);

    ResponderProcess responder;
    QVERIFY2(responder.start(serverArgs({"--udp", "47009", "--tcp", "47009"})),
             qPrintable(responder.log()));
    // An open client must not keep it from ending.
    Socket client = tcpConnect("127.0.5.2", 47009);
    QVERIFY(client.valid());
    // Time for the responder to accept the connection, so that the signal finds it with an open
    // client and not just one waiting in the system's queue.
    QTest::qWait(50);

    ::kill(static_cast<pid_t>(responder.pid()), signalNumber);
    QVERIFY(responder.process().waitForFinished(5000));
    // Qt reports CrashExit for a process that a signal killed, so a normal exit shows that the
    // responder caught the signal and ended by itself.
    QCOMPARE(responder.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(responder.process().exitCode(), 0);
    QVERIFY(readUntilClosed(client, 1000).closed);
}

void TestResponder::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // expected in stdout and stderr together

    QTest::newRow("version") << QStringList{"--version"} << 0
                             << QStringLiteral("vpncheckup-responder " VPNCHECKUP_VERSION "\n");
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << QStringLiteral("--max-conn-per-source N");
    QTest::newRow("bad port") << QStringList{"--udp", "80,http"} << 2 << QStringLiteral("--udp");
    // One above the largest port number there is.
    QTest::newRow("port out of range")
        << QStringList{"--tcp", "65536"} << 2 << QStringLiteral("--tcp");
    // A list may be empty as a whole, which means no ports, but an empty item in a list is an
    // error.
    QTest::newRow("trailing comma") << QStringList{"--udp", "80,"} << 2 << QStringLiteral("--udp");
    QTest::newRow("bad address") << QStringList{"--bind", "check.invalid"} << 2
                                 << QStringLiteral("--bind");
    // The first address is valid, so the message has to name the second one to be of use.
    QTest::newRow("link-local address without its interface")
        << QStringList{"--bind", "::1", "--bind", "fe80::1"} << 2
        << QStringLiteral("--bind fe80::1: a link-local address needs its interface");
    // Each of the two may be empty alone, as many tests here do; only both together are refused.
    QTest::newRow("no ports at all")
        << QStringList{"--udp", "", "--tcp", ""} << 2 << QStringLiteral("no ports");
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << 2 << QStringLiteral("unknown option --frobnicate");
    QTest::newRow("missing value") << QStringList{"--idle-ms"} << 2 << QStringLiteral("--idle-ms");
}

void TestResponder::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess process;
    process.start(ResponderProcess::program(), arguments);
    QVERIFY(process.waitForFinished(5000));
    // Both streams are joined, standard output first, so the table need not say which of them a
    // message goes to.
    const QString text =
        QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    // An expected text with a line end is the whole output, so the version line may have nothing
    // around it. The others are fragments of longer messages, and finding them is enough.
    if (output.endsWith(QLatin1Char('\n')))
        QCOMPARE(text, output);
    else
        QVERIFY2(text.contains(output), qPrintable(text));
}

void TestResponder::wholeCheckupPassesOnDefaultPorts()
{
    // The seven ports the check-up probes, low ones included: needs root.
    if (::geteuid() != 0)
        QSKIP("binding ports below 1024 needs root");
    ResponderProcess responder;
    QVERIFY2(responder.start(serverArgs({})), qPrintable(responder.log()));
    // The start succeeds with only some ports bound, so this is what makes certain that all the
    // defaults are open before the check-up begins.
    QVERIFY2(!responder.log().contains(QStringLiteral("not bound")), qPrintable(responder.log()));

    QTemporaryDir dir;
    TFormMainStartup startup;
    // A name in a new, empty folder: there is no such file, so the settings of the user who runs
    // the tests cannot affect the result.
    startup.settingsPath = dir.filePath(QStringLiteral("none.INI"));
    startup.serverName = QString::fromLatin1(kServer);
    startup.serverIP = QString::fromLatin1(kServer);
    startup.applicationName = QStringLiteral("VPN Service");
    TForm_Main form(nullptr, startup);
    auto *ntpHost = form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"));
    QVERIFY(ntpHost);
    // Names under .invalid are reserved and do not resolve, so the check-up depends on no time
    // server outside.
    ntpHost->setText(QStringLiteral("ntp.invalid"));

    QVERIFY(TestCheckup::runCheckup(form, 120000));

    const QList<TestCheckup::Row> rows = TestCheckup::resultRows(form);
    auto rowFor = [&](const QString &kind, int port) -> std::optional<TestCheckup::Row> {
        // The space after the port belongs to the match: without it a search for port 80 would
        // also accept a row for a port that merely begins with 80.
        const QString start = kind + QStringLiteral(" Connection to 127.0.5.1 Port %1 ").arg(port);
        for (const TestCheckup::Row &row : rows)
            if (row.text.startsWith(start) && !row.text.contains(QStringLiteral("Proxy")))
                return row;
        return std::nullopt;
    };
    // Four UDP and three TCP probes, with the name each row shows in brackets. "VPN Service" is
    // the applicationName given at startup, so the two have to change together.
    const QList<std::tuple<QString, int, QString>> probes{
        {"UDP", 80, "OpenVPN"},      {"UDP", 1194, "OpenVPN"},   {"UDP", 500, "IPSec"},
        {"UDP", 4500, "IPSec"},      {"TCP", 80, "VPN Service"}, {"TCP", 443, "VPN Service"},
        {"TCP", 1194, "VPN Service"}};
    // Every row with its state, gathered only so that a missing probe fails with the whole result
    // on view.
    QStringList all;
    for (const TestCheckup::Row &row : rows)
        all << QString::number(row.state) + QLatin1Char(' ') + row.text;
    for (const auto &[kind, port, what] : probes) {
        const auto row = rowFor(kind, port);
        QVERIFY2(row, qPrintable(kind + QString::number(port) + QLatin1Char('\n') +
                                 all.join(QLatin1Char('\n'))));
        QCOMPARE(row->state, 1);
        // Anchored at both ends, so the row may say nothing beyond the connection and its time.
        // Only the milliseconds are left open, as they differ from run to run.
        const QRegularExpression passed(QStringLiteral("^%1 Connection to 127\\.0\\.5\\.1 Port "
                                                       "%2 \\(%3\\)\\. Pakettime = \\d+ ms$")
                                            .arg(kind)
                                            .arg(port)
                                            .arg(QRegularExpression::escape(what)));
        QVERIFY2(passed.match(row->text).hasMatch(), qPrintable(row->text));
    }
    QCOMPARE(TestCheckup::verdictStates(form), (QList<int>{1, 1, 1}));
    QVERIFY2(!responder.log().contains(QStringLiteral("rate limit")), qPrintable(responder.log()));
}

void TestResponder::answersOnBothFamilies_data()
{
    QTest::addColumn<QStringList>("binds");
    QTest::addColumn<QStringList>("answering"); // addresses that must answer
    QTest::addColumn<QString>("startLine");

    QTest::newRow("IPv6 loopback only")
        << QStringList{"--bind", "::1"} << QStringList{"::1"}
        << QStringLiteral("answering on [::1]: UDP 47020; TCP 47020");
    QTest::newRow("one of each family")
        << QStringList{"--bind", "127.0.5.1", "--bind", "[::1]"} << QStringList{"127.0.5.1", "::1"}
        << QStringLiteral("answering on 127.0.5.1 and [::1]: UDP 47020; TCP 47020");
    // Two sockets per port, neither taking the other's family.
    QTest::newRow("without --bind: every address of both")
        << QStringList{} << QStringList{"127.0.5.1", "::1"}
        << QStringLiteral("answering on 0.0.0.0 and [::]: UDP 47020; TCP 47020\n");
}

void TestResponder::answersOnBothFamilies()
{
    QFETCH(QStringList, binds);
    QFETCH(QStringList, answering);
    QFETCH(QString, startLine);

    ResponderProcess responder;
    QVERIFY2(responder.start(binds + QStringList{"--udp", "47020", "--tcp", "47020"}),
             qPrintable(responder.log()));
    // A fragment of the log is enough, but the row without --bind ends in a line end: after its
    // ports nothing may follow, neither a list of unbound ports nor a note that IPv6 is missing.
    QVERIFY2(responder.log(50).contains(startLine), qPrintable(responder.log()));

    for (const QString &server : std::as_const(answering)) {
        const QByteArray address = server.toLatin1();
        // UDP: the answer comes back from the address that was asked.
        Socket udp = connectedSocket(SOCK_DGRAM, address.constData(), 47020);
        QVERIFY(udp.valid());
        sendAll(udp, kPing);
        QCOMPARE(receive(udp, 2000), std::optional<QByteArray>(kPong));
        sendAll(udp, "PING?#v6-1#");
        QCOMPARE(receive(udp, 2000), std::optional<QByteArray>("PONG!#v6-1#"));

        Socket line = connectedSocket(SOCK_STREAM, address.constData(), 47020);
        QVERIFY(line.valid());
        sendAll(line, kPing);
        QCOMPARE(readUntilClosed(line, 3000).received, kPong);

        // The probe answer names the client as the responder saw it.
        Socket http = connectedSocket(SOCK_STREAM, address.constData(), 47020);
        QVERIFY(http.valid());
        sendAll(http, probeRequest("both"));
        const QByteArray client = server.contains(QLatin1Char(':')) ? "::1" : "127.0.0.1";
        QCOMPARE(readUntilClosed(http, 3000).received,
                 expectedHttpAnswer("both", localPortOfEither(http), client));
    }
    QVERIFY2(!responder.log().contains(QStringLiteral("cannot listen")),
             qPrintable(responder.log()));
}

void TestResponder::withoutIpv6AnswersOnIpv4()
{
    // On a machine (or in a sandbox) without IPv6 the default start still
    // answers on IPv4, says so, and counts nothing as not bound.
    const QString preload = QStringLiteral(VPNCHECKUP_BIN_DIR "/tests/noipv6.so");
    // The loader only warns about a preload file it cannot find and carries on. The responder
    // would then run with IPv6 as usual, and the failure further down would not point to the
    // cause.
    QVERIFY(QFile::exists(preload));
    ResponderProcess responder;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), preload);
    // In the sanitizer build the preloaded library comes before ASan's runtime.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("verify_asan_link_order=0"));
    // Has to come before start(), as a process takes its environment when it is launched. Only the
    // child gets the preload; the test program keeps its normal sockets.
    responder.process().setProcessEnvironment(environment);
    // serverArgs is not used, because its --bind would leave out the default of listening on every
    // address of both families, which is the case under test.
    QVERIFY2(responder.start({"--udp", "47021", "--tcp", "47021"}), qPrintable(responder.log()));
    const QString log = responder.log(50);
    QVERIFY2(log.contains(QStringLiteral("answering on 0.0.0.0: UDP 47021; TCP 47021; IPv4 only: "
                                         "no IPv6 here (Address family not supported")),
             qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("cannot listen")) &&
                 !log.contains(QStringLiteral("not bound")),
             qPrintable(log));

    Socket udp = connectedSocket(SOCK_DGRAM, "127.0.0.1", 47021);
    sendAll(udp, kPing);
    QCOMPARE(receive(udp, 2000), std::optional<QByteArray>(kPong));
}

QTEST_MAIN(TestResponder)
#include "tst_responder.moc"
