// The UDP and TCP echo probes of the main window, against fake servers on
// loopback, and one whole check-up where only TCP 443 answers.

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "components/exceptions.h"
#include "components/wsocket.h"
#include "forms/U_main.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/formaccess.h"

using EchoPeer::Step;
using EchoPeer::TcpScript;
using F = FormMainAccess;

namespace {

const QString kHost = QStringLiteral("127.0.1.2");
// Tests store this before a probe and compare with == afterwards. 123.25 is exact in binary, so
// the comparison needs no tolerance, and an unchanged value means the probe recorded no time.
constexpr long double kUntouched = 123.25L; // a packet time no probe here measures

// Gives each test a window of its own, because the time-out flag, the cancel flag and the packet
// time live in the form and outlast a probe. The settings path does not exist, so no file on the
// machine can change the result. The time-out interval is left as the form sets it; tests that
// depend on its length set it themselves.
std::unique_ptr<TForm_Main> newForm(const QString &server = kHost)
{
    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/vpncheckup-test.INI");
    startup.serverName = server;
    startup.serverIP = server;
    startup.applicationName = QStringLiteral("VPN Service");
    auto form = std::make_unique<TForm_Main>(nullptr, startup);
    // The .invalid domain is reserved and never resolves, so a check-up run on this form cannot
    // reach a real time server.
    form->findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))
        ->setText(QStringLiteral("ntp.invalid"));
    return form;
}

} // namespace

// Qt Test runs the private slots in the order declared and calls each one once per row of its
// _data slot. The probes are called directly and return only when they are finished, so whatever
// must happen during a probe is arranged beforehand, by the peer's script, a single-shot timer or
// a wrapped handler.
class TestEchoProbes : public QObject
{
    Q_OBJECT
private slots:
    void udpReplies_data();
    void udpReplies();
    void udpReplyAndTimeOutInOnePassPass();
    void earlierRepliesNeverCount_data();
    void earlierRepliesNeverCount();
    void udpCancel();
    void tcpCancel_data();
    void tcpCancel();
    void tcpServers_data();
    void tcpServers();
    void tcpRefusedSendsNothing_data();
    void tcpRefusedSendsNothing();
    void emptyAddressRaises();
    void onlyTcp443Answers();
};

// A step is a delay in milliseconds and the bytes to send. The UDP probe passes only on a
// completed line that contains PONG! in capitals; the rows vary the text, the split into datagrams
// and the length around that rule.
void TestEchoProbes::udpReplies_data()
{
    QTest::addColumn<QList<Step>>("reply");
    QTest::addColumn<bool>("passed");
    QTest::newRow("PONG!") << QList<Step>{{0, "PONG!\r\n"}} << true;
    QTest::newRow("PONG! inside other text") << QList<Step>{{0, "say PONG! now\r\n"}} << true;
    QTest::newRow("plain echo of the request") << QList<Step>{{0, "PING?\r\n"}} << false;
    QTest::newRow("lower case") << QList<Step>{{0, "pong!\r\n"}} << false;
    // Neither datagram holds the word, so the row passes only if bytes without a line end are kept
    // and joined with the next datagram.
    QTest::newRow("over two datagrams") << QList<Step>{{0, "PO"}, {20, "NG!\r\n"}} << true;
    QTest::newRow("no line end") << QList<Step>{{0, "PONG!"}} << false;
    // The length is given because a plain literal would stop at the zero byte: x, zero, PONG! and
    // the line end make 1 + 1 + 5 + 2 = 9.
    QTest::newRow("zero byte hides it") << QList<Step>{{0, QByteArray("x\0PONG!\r\n", 9)}} << false;
    // 5 + 396 = 401 bytes, one more than is kept, so the line end arriving 20 ms later no longer
    // finds PONG! before it. The next row has 5 + 395 = 400 and still passes; the two together pin
    // the limit.
    QTest::newRow("401 bytes without line end dropped")
        << QList<Step>{{0, "PONG!" + QByteArray(396, 'x')}, {20, "\r\n"}} << false;
    QTest::newRow("400 bytes without line end kept")
        << QList<Step>{{0, "PONG!" + QByteArray(395, 'x')}, {20, "\r\n"}} << true;
    // A reply is not lost behind the line that follows it in one datagram.
    QTest::newRow("PONG! then another line, one datagram")
        << QList<Step>{{0, "PONG!\r\nOK\r\n"}} << true;
    // 150 ms lies well inside the 400 ms time-out that udpReplies sets.
    QTest::newRow("PONG! arrives late") << QList<Step>{{150, "PONG!\r\n"}} << true;
}

// Passing and failing rows differ in how the probe ends: a pass must return before the 400 ms are
// over, while a failure must use them up, since a wrong answer does not end the wait.
void TestEchoProbes::udpReplies()
{
    QFETCH(QList<Step>, reply);
    QFETCH(bool, passed);
    EchoPeer::UdpPeer peer(kHost, 0, reply);
    QVERIFY(peer.isListening());
    auto form = newForm();
    F::timerout(*form)->setInterval(400);
    F::packetTime(*form) = kUntouched;

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(F::checkUdpPort(*form, peer.port(), kHost), passed);
    const qint64 wall = clock.elapsed();
    QCOMPARE(peer.received(), QByteArray("PING?\r\n"));
    const long double ms = F::packetTime(*form);
    QVERIFY(ms != kUntouched); // written for failed probes too
    // elapsed() cuts to whole milliseconds, so a probe of 12.7 ms may read as 12 on the wall
    // clock; the extra 1 allows for that.
    QVERIFY(ms >= 0 && ms <= wall + 1);
    if (passed) {
        QVERIFY2(wall < 400, qPrintable(QString::number(wall)));
    } else {
        // Waited for the time-out (a coarse timer may fire up to 5% early).
        QVERIFY2(ms >= 370, qPrintable(QString::number(double(ms))));
    }
}

void TestEchoProbes::udpReplyAndTimeOutInOnePassPass()
{
    // The time-out comes in the same pump as the reply line.
    EchoPeer::UdpPeer peer(kHost, 0, {{0, "PONG!\r\n"}});
    auto form = newForm();
    TWSocket *socket = F::wsocket(*form);
    const auto handler = socket->OnDataAvailable;
    // The form's own handler runs first and takes the reply, then the time-out flag is raised
    // before the probe can look at either. The probe therefore finds both set at once and has to
    // let the reply win. The captured locals outlive the call because the probe finishes inside
    // this function.
    socket->OnDataAvailable = [&](QObject *s, quint16 e) {
        handler(s, e);
        F::timedOut(*form) = true;
    };
    QVERIFY(F::checkUdpPort(*form, peer.port(), kHost));
}

// Each row runs two probes on one form, and the second must fail although bytes from the first are
// still about. "OK\r\n" covers only four bytes of the earlier line, so a search running past them
// would meet "567890PONG!".
void TestEchoProbes::earlierRepliesNeverCount_data()
{
    QTest::addColumn<QByteArray>("firstReply");
    QTest::addColumn<QByteArray>("secondReply"); // empty: the second server is silent
    QTest::addColumn<bool>("secondIsTcp");
    QTest::addColumn<bool>("firstPassed");

    // The tail of a longer, earlier line is still in the receive buffer.
    QTest::newRow("short line after a longer PONG! line")
        << QByteArray("1234567890PONG!\r\n") << QByteArray("OK\r\n") << false << true;
    // Bytes without a line end are delivered when the next probe closes the
    // socket; they were never an answer to that probe.
    QTest::newRow("held PONG! then silent UDP")
        << QByteArray("PONG!") << QByteArray() << false << false;
    // A single x is enough here, since the TCP probe accepts any text as an answer and would pass
    // if the held byte were counted.
    QTest::newRow("held bytes then silent TCP server")
        << QByteArray("x") << QByteArray() << true << false;
}

// Both probes share one form on purpose, as a new one would start with an empty buffer and a fresh
// socket. In the rows with held bytes the first probe fails by running out its 300 ms.
void TestEchoProbes::earlierRepliesNeverCount()
{
    QFETCH(QByteArray, firstReply);
    QFETCH(QByteArray, secondReply);
    QFETCH(bool, secondIsTcp);
    QFETCH(bool, firstPassed);

    EchoPeer::UdpPeer first(kHost, 0, {{0, firstReply}});
    auto form = newForm();
    F::timerout(*form)->setInterval(300);
    QCOMPARE(F::checkUdpPort(*form, first.port(), kHost), firstPassed);

    if (secondIsTcp) {
        EchoPeer::TcpPeer second(kHost, 0, TcpScript{});
        QVERIFY(!F::checkTcpPort(*form, second.port(), kHost));
        QCOMPARE(second.received(), QByteArray("PING?\r\n"));
    } else {
        QList<Step> reply;
        // An empty step list makes a silent peer; a step with empty bytes would be a reply in its
        // own right.
        if (!secondReply.isEmpty())
            reply << Step{0, secondReply};
        EchoPeer::UdpPeer second(kHost, 0, reply);
        QVERIFY(!F::checkUdpPort(*form, second.port(), kHost));
        QCOMPARE(second.received(), QByteArray("PING?\r\n"));
    }
}

// The interval is not shortened, so a return in under a second can only come from the cancel flag.
void TestEchoProbes::udpCancel()
{
    EchoPeer::UdpPeer silent(kHost, 0, {});
    auto form = newForm();
    F::packetTime(*form) = kUntouched;
    // This fires while checkUdpPort is still waiting, which works because the probe keeps handling
    // events during its wait.
    QTimer::singleShot(150, form.get(), [&] { F::cancelled(*form) = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!F::checkUdpPort(*form, silent.port(), kHost));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed()))); // not 4000
    const long double ms = F::packetTime(*form);
    QVERIFY2(ms >= 140 && ms < 1000, qPrintable(QString::number(double(ms))));

    // Cancel stays set: the next probe still sends, and fails at once.
    QElapsedTimer again;
    again.start();
    QVERIFY(!F::checkUdpPort(*form, silent.port(), kHost));
    QVERIFY(again.elapsed() < 200);
    // The second probe returns almost at once, perhaps before the peer has read its datagram, so
    // the check is retried until both requests are there.
    QTRY_COMPARE(silent.received(), QByteArray("PING?\r\nPING?\r\n"));
}

// The two rows cancel at the same moment, 150 ms, but in different phases of the probe. A minimum
// packet time of -1 means that no time may be recorded at all.
void TestEchoProbes::tcpCancel_data()
{
    QTest::addColumn<int>("holdBacklogMs"); // the connection stands at once, or at about 1 s
    QTest::addColumn<int>("minMs");         // when the probe may return at the earliest
    QTest::addColumn<int>("maxMs");
    QTest::addColumn<int>("minPacketMs");
    QTest::addColumn<int>("maxPacketMs");
    // Cancel during the reply wait: failed at the next pass. The request
    // goes out once connected, which a loaded machine (sanitizers) may take
    // tens of milliseconds for: its time to the cancel at 150 ms is less.
    QTest::newRow("in the reply wait") << 0 << 140 << 1000 << 100 << 1000;
    // Cancel during the connection wait ends it at once: no request goes out.
    QTest::newRow("in the connection wait") << 500 << 140 << 700 << -1 << -1;
}

void TestEchoProbes::tcpCancel()
{
    QFETCH(int, holdBacklogMs);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    QFETCH(int, minPacketMs);
    QFETCH(int, maxPacketMs);

    TcpScript script;
    script.holdBacklogMs = holdBacklogMs;
    // Only the held row gets a reply. In the other row the peer must stay silent, or the probe
    // would pass before the cancel arrives.
    if (holdBacklogMs > 0)
        script.reply = {{0, "PONG!\r\n"}};
    EchoPeer::TcpPeer peer(kHost, 0, script);
    QVERIFY(peer.isListening());
    auto form = newForm();
    // 3000 ms lies beyond the largest maxMs, so a time-out cannot be mistaken for the cancel.
    F::timerout(*form)->setInterval(3000);
    F::packetTime(*form) = kUntouched;
    QTimer::singleShot(150, form.get(), [&] { F::cancelled(*form) = true; });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!F::checkTcpPort(*form, peer.port(), kHost));
    const qint64 wall = clock.elapsed();
    QVERIFY2(wall >= minMs && wall < maxMs, qPrintable(QString::number(wall)));
    // A cancel must leave no trace of a time-out: the flag stays clear, and the timer is stopped
    // so that it cannot fire into a later probe.
    QVERIFY(!F::timedOut(*form));
    QVERIFY(!F::timerout(*form)->isActive());
    if (minPacketMs < 0) {
        QTest::qWait(1500); // the connection has stood for a while now
        QCOMPARE(peer.received(), QByteArray());
        QCOMPARE(F::packetTime(*form), kUntouched);
        return;
    }
    QTRY_COMPARE(peer.received(), QByteArray("PING?\r\n"));
    // The exchange was timed from the request to the failed pass.
    const long double ms = F::packetTime(*form);
    QVERIFY2(ms >= minPacketMs && ms <= maxPacketMs, qPrintable(QString::number(double(ms))));
}

// Unlike the UDP probe, the TCP probe passes on any line, even an error text or a greeting sent
// unasked. Text without a line end counts once the server closes. A close without data is no
// answer, and the probe waits out its time.
void TestEchoProbes::tcpServers_data()
{
    QTest::addColumn<TcpScript>("script");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("passed");
    QTest::addColumn<int>("minPacketMs");
    QTest::addColumn<int>("maxPacketMs");

    TcpScript answer;
    answer.reply = {{0, "PONG!\r\n"}};
    QTest::newRow("PONG! line") << answer << 400 << true << 0 << 300;
    TcpScript error;
    error.reply = {{0, "ERROR unknown command\r\n"}};
    QTest::newRow("any line passes") << error << 400 << true << 0 << 300;
    TcpScript greet;
    greet.greeting = "220 welcome\r\n";
    QTest::newRow("greeting on accept") << greet << 400 << true << 0 << 300;
    TcpScript noEnd;
    noEnd.reply = {{0, "OK"}};
    noEnd.closeAfterReply = true;
    QTest::newRow("answer without line end, then close") << noEnd << 400 << true << 0 << 300;
    TcpScript closeAtOnce;
    closeAtOnce.closeOnAccept = true;
    // The floor of 270 ms is the 300 ms time-out less the 5% a coarse timer may fire early, which
    // gives 285, and some margin. The other rows that run out use the same figure.
    QTest::newRow("close without data") << closeAtOnce << 300 << false << 270 << 2000;
    TcpScript silent;
    QTest::newRow("silent server") << silent << 300 << false << 270 << 2000;
    TcpScript over;
    over.reply = {{0, QByteArray(401, 'x')}};
    over.closeAfterReply = true;
    // One byte over the limit and the text is dropped, so the close has nothing to deliver and the
    // probe times out. With 400 bytes the close delivers them, and the next row passes in under
    // 290 ms.
    QTest::newRow("401 bytes without line end, then close") << over << 300 << false << 270 << 2000;
    TcpScript at;
    at.reply = {{0, QByteArray(400, 'x')}};
    at.closeAfterReply = true;
    QTest::newRow("400 bytes without line end, then close") << at << 300 << true << 0 << 290;
    // The connection stands at the client's first SYN retry (about 1 s), the
    // reply comes 1.2 s after the request: each within the 1.5 s bound.
    TcpScript slow;
    slow.holdBacklogMs = 500;
    slow.reply = {{1200, "PONG!\r\n"}};
    // About 1000 ms to connect and 1200 ms to the reply make 2200 ms, more than the 1500 ms bound.
    // The row passes only if the wait for the reply gets a bound of its own, and the packet time
    // counts from the request, not from the connection attempt.
    QTest::newRow("slow connect, slow reply") << slow << 1500 << true << 1190 << 1490;
}

void TestEchoProbes::tcpServers()
{
    QFETCH(TcpScript, script);
    QFETCH(int, timeoutMs);
    QFETCH(bool, passed);
    QFETCH(int, minPacketMs);
    QFETCH(int, maxPacketMs);

    EchoPeer::TcpPeer peer(kHost, 0, script);
    QVERIFY(peer.isListening());
    auto form = newForm();
    F::timerout(*form)->setInterval(timeoutMs);
    F::packetTime(*form) = kUntouched;
    QCOMPARE(F::checkTcpPort(*form, peer.port(), kHost), passed);
    const long double ms = F::packetTime(*form);
    QVERIFY2(ms >= minPacketMs && ms <= maxPacketMs, qPrintable(QString::number(double(ms))));
    // A server that closes on accept may never read the request, so nothing can be expected of it
    // there.
    if (!script.closeOnAccept)
        QTRY_COMPARE(peer.received(), QByteArray("PING?\r\n"));
    // One probe makes one connection, with no second try after a failure.
    QCOMPARE(peer.connections(), 1);
}

// In neither row does a connection stand while the probe is waiting, so no request may go out, not
// even when the connection is completed later.
void TestEchoProbes::tcpRefusedSendsNothing_data()
{
    QTest::addColumn<bool>("refused"); // else: the connection stands only after the time-out
    QTest::newRow("refused port") << true;
    QTest::newRow("connection after the time-out") << false;
}

void TestEchoProbes::tcpRefusedSendsNothing()
{
    QFETCH(bool, refused);
    EchoPeer::RefusingPort refusing(kHost);
    TcpScript late;
    late.holdBacklogMs = 500; // the connection stands after about 1 s
    EchoPeer::TcpPeer latePeer(kHost, 0, late);
    // Both peers exist in both rows, which lets the checks at the end look at latePeer either way:
    // in the refused row it must have seen no connection.
    const quint16 port = refused ? refusing.port : latePeer.port();

    auto form = newForm();
    F::timerout(*form)->setInterval(400);
    F::packetTime(*form) = kUntouched;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!F::checkTcpPort(*form, port, kHost));
    // A refusal is certain: the probe ends at once; a connection that does
    // not stand waits out the time-out.
    if (refused)
        QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
    else
        QVERIFY(clock.elapsed() >= 370);
    // The packet time is measured from the request, and none was sent.
    QCOMPARE(F::packetTime(*form), kUntouched);
    QTest::qWait(1200); // the late connection has stood for a while now
    QCOMPARE(latePeer.received(), QByteArray());
    // In the late row the peer does see the connection, which shows that the empty received()
    // above it is not just a connection that never came.
    QCOMPARE(latePeer.connections(), refused ? 0 : 1);
}

// The exception comes out of the probe itself, for UDP and TCP alike. One form serves both rounds,
// so the second also shows that the first left it usable.
void TestEchoProbes::emptyAddressRaises()
{
    auto form = newForm();
    for (bool tcp : {false, true}) {
        try {
            tcp ? F::checkTcpPort(*form, 80, QString()) : F::checkUdpPort(*form, 80, QString());
            QFAIL("no exception");
        } catch (const ESocketException &e) {
            QCOMPARE(e.Message(), QStringLiteral("Connect: No IP Address Specified"));
        }
        // An exception skips the probe's usual end, so the timer must not be left running, or it
        // would fire into whatever comes next.
        QVERIFY(!F::timerout(*form)->isActive());
    }
}

// Runs the complete check-up instead of single probes and follows one open port from its result
// line to the three verdicts.
void TestEchoProbes::onlyTcp443Answers()
{
    // Fixed ports on an address of our own; nothing else listens there.
    const QString host = QStringLiteral("127.0.1.9");
    TcpScript answer;
    answer.reply = {{0, "PONG!\r\n"}};
    // Linux by default lets only privileged processes bind ports below 1024, so this test needs
    // that right or a lowered limit; otherwise it stops at the next check.
    EchoPeer::TcpPeer server(host, 443, answer);
    QVERIFY(server.isListening());

    TestCheckup::ErrorRecorder errors;
    auto form = newForm(host);
    F::timerout(*form)->setInterval(300);
    QVERIFY(TestCheckup::runCheckup(*form, 30000));
    QCOMPARE(errors.messages, QStringList());

    const QList<TestCheckup::Row> rows = TestCheckup::resultRows(*form);
    QStringList texts;
    for (const auto &row : rows)
        texts << row.text;
    // Finds the first row by the start of its text, because a successful line goes on after the
    // port number. Without a match it returns an empty row, whose text then differs in the
    // comparisons of whole rows.
    const auto rowOf = [&](const QString &start) {
        for (const auto &row : rows) {
            if (row.text.startsWith(start))
                return row;
        }
        return TestCheckup::Row{};
    };
    QCOMPARE(rowOf(QStringLiteral("UDP Connection to Port 80")).state, 0);
    for (const char *port : {"1194", "500", "4500"}) {
        const QString text =
            QStringLiteral("UDP Connection to 127.0.1.9 Port ") + QString::fromLatin1(port);
        // Comparing the whole row shows that a failed line ends with the port number and carries
        // no packet time.
        QCOMPARE(rowOf(text), (TestCheckup::Row{0, text}));
    }
    for (const char *port : {"80", "1194"}) {
        const QString text =
            QStringLiteral("TCP Connection to 127.0.1.9 Port ") + QString::fromLatin1(port);
        QCOMPARE(rowOf(text), (TestCheckup::Row{0, text}));
    }
    const TestCheckup::Row tcp443 = rowOf(QStringLiteral("TCP Connection to 127.0.1.9 Port 443"));
    QCOMPARE(tcp443.state, 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^TCP Connection to 127\\.0\\.1\\.9 Port 443 \\(VPN "
                                               "Service\\)\\. Pakettime = \\d+ ms$"))
                 .match(tcp443.text)
                 .hasMatch(),
             qPrintable(tcp443.text));

    // The match is exact, including the space at the end of the text; -1 means the verdict is
    // missing, and the failure message then prints all lines.
    const qsizetype verdicts =
        texts.indexOf(QStringLiteral("You are able to establish a OpenVPN connection through "
                                     "the checked ports "));
    QVERIFY2(verdicts >= 0, qPrintable(texts.join(QLatin1Char('\n'))));
    // The verdicts must follow each other in this order. TCP 443 alone is enough for OpenVPN and
    // for the named service, while IPSec needs UDP 500 and 4500, which both failed.
    QCOMPARE(rows.mid(verdicts, 3),
             (QList<TestCheckup::Row>{
                 {1, QStringLiteral("You are able to establish a OpenVPN connection through the "
                                    "checked ports ")},
                 {0, QStringLiteral("You are NOT able to establish a IPSec connection. Make sure "
                                    "the ports UDP(500) and UDP(4500) should be OK in that "
                                    "checkup.")},
                 {1, QStringLiteral("You are able to establish a VPN Service connection through "
                                    "the checked ports TCP(443)")}}));
    QCOMPARE(TestCheckup::verdictStates(*form), (QList<int>{1, 0, 1}));
    // A single request on port 443 in the whole check-up: the verdicts are drawn from the result
    // already found, not from another probe.
    QCOMPARE(server.received(), QByteArray("PING?\r\n"));
}

QTEST_MAIN(TestEchoProbes)
#include "tst_echo_probes.moc"
