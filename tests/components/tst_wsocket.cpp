// The line-mode socket: which events fire, when, and with which bytes.

#include <cerrno>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>

#include "components/exceptions.h"
#include "components/wsocket.h"
#include "support/echopeer.h"
#include "support/responderprocess.h"

using EchoPeer::Step;

namespace {

const QString kHost = QStringLiteral("127.0.1.1");

// Logs the socket's events as text: "connected 0", "data PONG!<CRLF>", "closed 0".
struct EventLog
{
    QStringList lines;
    // The handlers keep pointers to this log and to the socket, so neither may be moved or go away
    // while events can still fire.
    void attach(TWSocket &socket)
    {
        socket.OnSessionConnected = [this](QObject *, quint16 e) {
            lines << QStringLiteral("connected %1").arg(e);
        };
        socket.OnSessionClosed = [this](QObject *, quint16 e) {
            lines << QStringLiteral("closed %1").arg(e);
        };
        socket.OnDataAvailable = [this, &socket](QObject *, quint16) {
            // Larger than the longest line in these tests, 400 bytes plus the line end, so one
            // Receive() takes a whole line and each event gives one entry.
            char buffer[2048];
            const int n = socket.Receive(buffer, sizeof buffer);
            // A negative count must become 0: QByteArray reads a negative size as "up to the first
            // zero byte", which would run through the unfilled buffer.
            QString text = QString::fromLatin1(QByteArray(buffer, qMax(n, 0)));
            text.replace(QStringLiteral("\r\n"), QStringLiteral("<CRLF>"));
            lines << QStringLiteral("data ") + text;
        };
    }
};

// Has to run before Connect(), since SetAddr() raises while the socket is open. LineLimit bounds
// the bytes held while waiting for a line end.
void setUp(TWSocket &socket, const QString &proto, quint16 port)
{
    socket.SetAddr(kHost);
    socket.SetPort(QString::number(port));
    socket.SetProto(proto);
    socket.LineMode = true;
    socket.LineEnd = QByteArrayLiteral("\r\n");
    socket.LineLimit = 400;
}

} // namespace

// The sockets here are real ones on loopback. UDP connect and close report inside the call, while
// a TCP connect reports through the event loop, so the TCP tests wait with QTRY_COMPARE where the
// first UDP test compares at once.
class TestWSocket : public QObject
{
    Q_OBJECT
private slots:
    void udpConnectAndCloseFireBeforeReturning();
    void udpLines_data();
    void udpLines();
    void tcpRefusedReportsBothInOneDispatch();
    void tcpPeerCloseDeliversHeldBytesFirst();
    void tcpCloseIsAbortive();
    void errors_data();
    void errors();
    void ipv6Exchanges_data();
    void ipv6Exchanges();
};

// The event loop does not run in this test, so whatever is in the log was fired from inside
// Connect() or Close() itself.
void TestWSocket::udpConnectAndCloseFireBeforeReturning()
{
    TWSocket socket;
    EventLog log;
    log.attach(socket);
    socket.Close(); // nothing open: nothing happens
    QVERIFY(log.lines.isEmpty());

    // Connecting a UDP socket sends nothing, so no peer has to be listening.
    setUp(socket, QStringLiteral("udp"), 9);
    socket.Connect();
    QCOMPARE(log.lines, QStringList{QStringLiteral("connected 0")});
    QVERIFY_THROWS_EXCEPTION(ESocketException, socket.SetAddr(kHost)); // not while open
    socket.Close();
    QCOMPARE(log.lines, (QStringList{QStringLiteral("connected 0"), QStringLiteral("closed 0")}));
    QVERIFY(socket.Addr().isEmpty()); // each use sets the address again
    QCOMPARE(socket.state(), TWSocket::State::Closed);
}

void TestWSocket::udpLines_data()
{
    QTest::addColumn<QList<Step>>("reply");
    QTest::addColumn<QStringList>("events");        // data events while open
    QTest::addColumn<QStringList>("eventsAtClose"); // what Close adds

    const QString closed = QStringLiteral("closed 0");
    const QByteArray at400(400, 'x');
    QTest::newRow("one line") << QList<Step>{{0, "PONG!\r\n"}}
                              << QStringList{QStringLiteral("data PONG!<CRLF>")}
                              << QStringList{closed};
    // Datagram borders mean nothing in line mode: "PO" is held until the second datagram brings
    // the line end, and one event carries both.
    QTest::newRow("line over two datagrams")
        << QList<Step>{{0, "PO"}, {20, "NG!\r\n"}}
        << QStringList{QStringLiteral("data PONG!<CRLF>")} << QStringList{closed};
    QTest::newRow("two lines in one datagram")
        << QList<Step>{{0, "PONG!\r\nOK\r\n"}}
        << QStringList{QStringLiteral("data PONG!<CRLF>"), QStringLiteral("data OK<CRLF>")}
        << QStringList{closed};
    // Close() hands over what is still held before it reports the close, so an unfinished line is
    // not lost.
    QTest::newRow("no line end: held, given at close")
        << QList<Step>{{0, "PONG!"}} << QStringList{}
        << QStringList{QStringLiteral("data PONG!"), closed};
    // 401 bytes without a line end pass the limit of 400 and are all thrown away. The line end
    // that follows then stands alone and gives an empty line.
    QTest::newRow("401 held bytes are dropped")
        << QList<Step>{{0, QByteArray(401, 'x')}, {20, "\r\n"}}
        << QStringList{QStringLiteral("data <CRLF>")} << QStringList{closed};
    // Exactly at the limit the bytes stay, and the line end may take the line past it, to 402
    // bytes.
    QTest::newRow("400 held bytes are kept")
        << QList<Step>{{0, at400}, {20, "\r\n"}}
        << QStringList{QStringLiteral("data ") + QString::fromLatin1(at400) +
                       QStringLiteral("<CRLF>")}
        << QStringList{closed};
}

void TestWSocket::udpLines()
{
    QFETCH(QList<Step>, reply);
    QFETCH(QStringList, events);
    QFETCH(QStringList, eventsAtClose);

    EchoPeer::UdpPeer peer(kHost, 0, reply);
    QVERIFY(peer.isListening());
    TWSocket socket;
    EventLog log;
    log.attach(socket);
    setUp(socket, QStringLiteral("udp"), peer.port());
    socket.Connect();
    socket.SendLine(QStringLiteral("PING?"));
    // Takes out "connected 0" before the wait below runs the event loop, so the rows list data
    // events alone.
    log.lines.clear();
    QTest::qWait(200); // every reply datagram is out after 40 ms
    QCOMPARE(peer.received(), QByteArray("PING?\r\n"));
    QCOMPARE(log.lines, events);
    // Cleared again so that what Close() adds is compared by itself.
    log.lines.clear();
    socket.Close();
    QCOMPARE(log.lines, eventsAtClose);
}

void TestWSocket::tcpRefusedReportsBothInOneDispatch()
{
    EchoPeer::RefusingPort refusing(kHost);
    TWSocket socket;
    EventLog log;
    log.attach(socket);
    // After the connect report, a zero timer marks the end of that dispatch.
    auto connected = socket.OnSessionConnected;
    // Runs the logging handler first and then queues the marker. Were the close reported in a
    // later dispatch, "next dispatch" could come ahead of "closed 10061". The lambdas refer to
    // locals, so the test must not end before the timer has fired; waiting for three entries sees
    // to that.
    socket.OnSessionConnected = [&](QObject *s, quint16 e) {
        connected(s, e);
        QTimer::singleShot(0, [&] { log.lines << QStringLiteral("next dispatch"); });
    };
    setUp(socket, QStringLiteral("tcp"), refusing.port);
    socket.Connect();
    QVERIFY(log.lines.isEmpty()); // the outcome only comes through the loop
    QTRY_COMPARE(log.lines.size(), 3);
    QCOMPARE(log.lines,
             (QStringList{QStringLiteral("connected 10061"), QStringLiteral("closed 10061"),
                          QStringLiteral("next dispatch")}));
    QCOMPARE(socket.state(), TWSocket::State::Closed);
}

// The greeting holds one full line and a tail without a line end. The tail must come out as data
// before the close is reported, although its line end never arrived.
void TestWSocket::tcpPeerCloseDeliversHeldBytesFirst()
{
    EchoPeer::TcpScript script;
    script.greeting = "hello\r\nno end";
    script.closeAfterReply = true;
    EchoPeer::TcpPeer peer(kHost, 0, script);
    TWSocket socket;
    EventLog log;
    log.attach(socket);
    setUp(socket, QStringLiteral("tcp"), peer.port());
    socket.Connect();
    QTRY_COMPARE(log.lines.size(), 4);
    QCOMPARE(log.lines,
             (QStringList{QStringLiteral("connected 0"), QStringLiteral("data hello<CRLF>"),
                          QStringLiteral("data no end"), QStringLiteral("closed 0")}));
}

void TestWSocket::tcpCloseIsAbortive()
{
    // Our own listener, so we can look at how the connection ends.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() lets the system choose a free one; getsockname() reads
    // it back for setUp().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000101);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ::listen(listener, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len);

    TWSocket socket;
    EventLog log;
    log.attach(socket);
    setUp(socket, QStringLiteral("tcp"), ntohs(sa.sin_port));
    socket.Connect();
    // The system completes the handshake from the listen queue, so the client gets to Connected
    // before accept() is called, and accept() then finds the connection waiting.
    QTRY_COMPARE(socket.state(), TWSocket::State::Connected);
    const int server = ::accept(listener, nullptr, nullptr);
    QVERIFY(server >= 0);
    socket.Close();
    QCOMPARE(log.lines.last(), QStringLiteral("closed 0"));

    // The sending side was shut first (end of stream), then the connection
    // was reset rather than closed in order.
    QTest::qWait(50);
    char byte;
    // 0 means end of stream. A reset without the shutdown before it would make recv() fail with -1
    // instead.
    QCOMPARE(::recv(server, &byte, 1, 0), ssize_t(0));
    errno = 0;
    // After an orderly close this first send would still succeed, so its failure shows the reset.
    // MSG_NOSIGNAL keeps a broken pipe from killing the test with SIGPIPE.
    const ssize_t after = ::send(server, "x", 1, MSG_NOSIGNAL);
    // Saved at once, because the test macros may call functions that change errno.
    const int sendErrno = errno;
    QCOMPARE(after, ssize_t(-1));
    QVERIFY2(sendErrno == ECONNRESET || sendErrno == EPIPE, qPrintable(QString::number(sendErrno)));
    ::close(server);
    ::close(listener);
}

void TestWSocket::errors_data()
{
    QTest::addColumn<QString>("addr");
    QTest::addColumn<QString>("messageStart");
    QTest::newRow("empty") << QString() << QStringLiteral("Connect: No IP Address Specified");
    // Blanks count as no address, so they are refused before any lookup.
    QTest::newRow("blanks only") << QStringLiteral("   ")
                                 << QStringLiteral("Connect: No IP Address Specified");
    // The .invalid top-level domain is reserved and does not resolve, so the row does not depend
    // on somebody's DNS entries.
    QTest::newRow("unresolvable") << QStringLiteral("nohost.invalid")
                                  << QStringLiteral("connect: Host not found");
    // An IPv6 literal is never looked up; one the system cannot use is refused.
    QTest::newRow("IPv6 with an interface this machine lacks")
        << QStringLiteral("::1%nosuch0") << QStringLiteral("connect: Invalid argument");
    // fe80:: addresses exist on each link separately, so the system cannot tell which interface is
    // meant unless the address names one.
    QTest::newRow("link-local IPv6 without its interface")
        << QStringLiteral("fe80::1") << QStringLiteral("connect: Invalid argument");
}

// These failures raise from Connect() itself, for UDP and TCP alike, and fire no event, unlike a
// refused TCP connection, which is reported through the handlers.
void TestWSocket::errors()
{
    QFETCH(QString, addr);
    QFETCH(QString, messageStart);
    for (const QString &proto : {QStringLiteral("udp"), QStringLiteral("tcp")}) {
        TWSocket socket;
        EventLog log;
        log.attach(socket);
        socket.SetAddr(addr);
        socket.SetPort(QStringLiteral("80"));
        socket.SetProto(proto);
        try {
            socket.Connect();
            QFAIL("connect did not raise");
        } catch (const ESocketException &e) {
            // Only the start is compared, which leaves the rest of the message free to differ.
            QVERIFY2(e.Message().startsWith(messageStart), qPrintable(e.Message()));
        }
        QVERIFY(log.lines.isEmpty());
        QCOMPARE(socket.state(), TWSocket::State::Closed);
        // Sending on a socket that is not connected raises too.
        QVERIFY_THROWS_EXCEPTION(ESocketException, socket.SendLine(QStringLiteral("PING?")));
    }
}

void TestWSocket::ipv6Exchanges_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("addr");
    QTest::addColumn<bool>("listening"); // the responder answers on the port
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("receiveError"); // LastReceiveError after the exchange

    // The UDP row ends here because a UDP socket has no peer close to report. The TCP rows add
    // "closed 0", for the responder closes after its answer.
    const QStringList answered{QStringLiteral("connected 0"), QStringLiteral("data PONG!<CRLF>")};
    QTest::newRow("udp to ::1") << "udp" << "::1" << true << answered << 0;
    QTest::newRow("tcp to ::1") << "tcp" << "::1" << true
                                << answered + QStringList{QStringLiteral("closed 0")} << 0;
    QTest::newRow("tcp to [::1], written long")
        << "tcp" << "[0:0:0:0:0:0:0:1]" << true << answered + QStringList{QStringLiteral("closed 0")}
        << 0;
    // The system's answers over IPv6 read as they do over IPv4.
    QTest::newRow("tcp to ::1, nothing listening")
        << "tcp" << "::1" << false
        << QStringList{QStringLiteral("connected 10061"), QStringLiteral("closed 10061")} << 0;
    // UDP connects even with nobody there. The refusal comes back after the send and fires no
    // event; it can be seen in LastReceiveError() alone.
    QTest::newRow("udp to ::1, nothing listening")
        << "udp" << "::1" << false << QStringList{QStringLiteral("connected 0")} << 10061;
}

void TestWSocket::ipv6Exchanges()
{
    QFETCH(QString, proto);
    QFETCH(QString, addr);
    QFETCH(bool, listening);
    QFETCH(QStringList, events);
    QFETCH(int, receiveError);

    // One fixed port serves both protocols. The rows without a responder count on nothing else
    // listening there.
    const quint16 port = 47031;
    ResponderProcess responder;
    if (listening)
        QVERIFY2(responder.start({"--bind", "::1", "--udp", QString::number(port), "--tcp",
                                  QString::number(port)}),
                 qPrintable(responder.log()));
    TWSocket socket;
    EventLog log;
    log.attach(socket);
    setUp(socket, proto, port);
    // Replaces the IPv4 address from setUp(); this must come before Connect().
    socket.SetAddr(addr);
    socket.Connect();
    // UDP is connected when Connect() returns, but TCP is still connecting and needs the event
    // loop to learn its outcome.
    if (proto == QLatin1String("tcp"))
        QTRY_COMPARE(socket.state() == TWSocket::State::Connecting, false);
    // In the refused TCP row the socket is closed by now, and SendLine() would raise.
    if (socket.state() == TWSocket::State::Connected)
        socket.SendLine(QStringLiteral("PING?"));
    QTRY_COMPARE(log.lines, events);
    // QTRY_COMPARE stops at the first match, so a surplus event would go unseen without this wait
    // and the second comparison.
    QTest::qWait(100); // nothing more comes
    QCOMPARE(log.lines, events);
    QCOMPARE(socket.LastReceiveError(), receiveError);
}

// The event loop, timers and socket events need a QCoreApplication, but no GUI.
QTEST_GUILESS_MAIN(TestWSocket)
#include "tst_wsocket.moc"
