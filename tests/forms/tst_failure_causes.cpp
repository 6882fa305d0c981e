// Why a probe failed: the cause each probe takes from what its socket saw,
// the failed line that carries it, and the report's details; and the clock
// offset the time server's answer gives.

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include "components/sntp.h"
#include "forms/U_main.h"
#include "support/echopeer.h"
#include "support/fakeproxy.h"
#include "support/fakesntp.h"
#include "support/formaccess.h"

using EchoPeer::Step;
using EchoPeer::TcpScript;
using F = FormMainAccess;

namespace {

// closedUdpPort() has this address as a number, so the two must be changed together.
const QString kHost = QStringLiteral("127.0.4.2");

// The time server field points at kHost as well, so that checkNtp reaches the fake server once a
// test has set its port. The 400 ms keep the rows that wait for silence short.
std::unique_ptr<TForm_Main> newForm()
{
    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/vpncheckup-test.INI");
    startup.serverName = kHost;
    startup.serverIP = kHost;
    auto form = std::make_unique<TForm_Main>(nullptr, startup);
    form->findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->setText(kHost);
    F::timerout(*form)->setInterval(400);
    return form;
}

// A UDP port on kHost with nothing behind it: bound once, then let go.
quint16 closedUdpPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f000402);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t length = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    ::close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

// Makes TcpScript known to Qt's meta types for the script column. The macro specialises a
// template, so it must stand outside any namespace and before the type is used in a column.
Q_DECLARE_METATYPE(TcpScript)

class TstFailureCauses : public QObject
{
    Q_OBJECT
private slots:
    void udp_data();
    void udp();
    void tcp_data();
    void tcp();
    void proxy();
    void timeServer();
    void clockOffset_data();
    void clockOffset();
    void lineCarriesCause();
};

// All three rows fail in checkUdpPort with the same false; only the cause tells them apart. For
// the closed port the system answers with an ICMP message, which reaches the probe as a socket
// error and not as silence.
void TstFailureCauses::udp_data()
{
    QTest::addColumn<int>("peer"); // 0 silent, 1 no peer (closed port), 2 a wrong answer
    QTest::addColumn<QString>("cause");
    QTest::newRow("silence") << 0 << QStringLiteral("timeout");
    QTest::newRow("ICMP port unreachable") << 1 << QStringLiteral("port_closed");
    QTest::newRow("answer without PONG!") << 2 << QStringLiteral("bad_answer");
}

void TstFailureCauses::udp()
{
    QFETCH(int, peer);
    QFETCH(QString, cause);
    // Declared outside the branch so that the peer lives through the probe. It stays null for the
    // closed port, where nothing may listen.
    std::unique_ptr<EchoPeer::UdpPeer> server;
    quint16 port = 0;
    if (peer == 1) {
        port = closedUdpPort();
    } else {
        QList<Step> reply;
        if (peer == 2)
            reply << Step{0, "NOPE\r\n"};
        server = std::make_unique<EchoPeer::UdpPeer>(kHost, 0, reply);
        port = server->port();
    }
    auto form = newForm();
    QVERIFY(!F::checkUdpPort(*form, port, kHost));
    // A probe called directly leaves its cause in the form, because no result line has been added
    // yet to take it.
    QCOMPARE(F::lastCause(*form).key, cause);
    QVERIFY(!F::lastCause(*form).detail.isEmpty());
}

// The causes follow how far the exchange got: no connection, a connection but no reply, a reset
// after the request, or an orderly close without data.
void TstFailureCauses::tcp_data()
{
    QTest::addColumn<int>("kind"); // 0 a script, 1 a refusing port
    QTest::addColumn<TcpScript>("script");
    QTest::addColumn<QString>("cause");
    QTest::newRow("refused") << 1 << TcpScript{} << QStringLiteral("refused");
    QTest::newRow("no answer to the request") << 0 << TcpScript{} << QStringLiteral("no_reply");
    TcpScript reset;
    reset.resetOnRequest = true;
    QTest::newRow("reset once the request went out")
        << 0 << reset << QStringLiteral("reset_after_request");
    TcpScript closes;
    // One step of no bytes: the peer sends nothing, yet has a reply after which it closes. Without
    // the close this would be the no_reply case.
    closes.reply = {{0, QByteArray()}};
    closes.closeAfterReply = true;
    QTest::newRow("closed without an answer") << 0 << closes << QStringLiteral("closed");
}

// The script column counts only for kind 0; the refusing port has no connection on which a script
// could run.
void TstFailureCauses::tcp()
{
    QFETCH(int, kind);
    QFETCH(TcpScript, script);
    QFETCH(QString, cause);
    std::unique_ptr<EchoPeer::TcpPeer> server;
    std::unique_ptr<EchoPeer::RefusingPort> refusing;
    quint16 port = 0;
    if (kind == 1) {
        refusing = std::make_unique<EchoPeer::RefusingPort>(kHost);
        port = refusing->port;
    } else {
        server = std::make_unique<EchoPeer::TcpPeer>(kHost, 0, script);
        port = server->port();
    }
    auto form = newForm();
    QVERIFY(!F::checkTcpPort(*form, port, kHost));
    QCOMPARE(F::lastCause(*form).key, cause);
}

// Nothing listens on port 443 of kHost, and nothing needs to: both probes end at the proxy. They
// share one form, so the second cause must replace the first and not be left over from it.
void TstFailureCauses::proxy()
{
    // The proxy's own answer is the cause, with its status and reason.
    FakeProxy proxy;
    QVERIFY(proxy.listen(QStringLiteral("127.0.4.3")));
    proxy.setScript(
        {FakeProxy::Reply{"HTTP/1.0 403 Forbidden by policy\r\nContent-Length: 0\r\n\r\n", true}});
    auto form = newForm();
    form->findChild<QLineEdit *>(QStringLiteral("Edt_Proxyname"))
        ->setText(QStringLiteral("127.0.4.3"));
    form->findChild<QLineEdit *>(QStringLiteral("EdtProxyport"))
        ->setText(QString::number(proxy.port()));
    QVERIFY(!F::checkProxyPort(*form, 443, kHost));
    QCOMPARE(F::lastCause(*form).key, QStringLiteral("proxy_status"));
    QVERIFY2(F::lastCause(*form).detail.contains(QStringLiteral("403 Forbidden by policy")),
             qPrintable(F::lastCause(*form).detail));

    // No proxy listening: the connection attempt's fate.
    EchoPeer::RefusingPort refusing(QStringLiteral("127.0.4.3"));
    form->findChild<QLineEdit *>(QStringLiteral("EdtProxyport"))
        ->setText(QString::number(refusing.port));
    QVERIFY(!F::checkProxyPort(*form, 443, kHost));
    QCOMPARE(F::lastCause(*form).key, QStringLiteral("refused"));
}

// Three failures in a row on one form. Unlike the port probes, checkNtp adds its own result line,
// so the cause has to be read from the last line of the list, which is looked up again after each
// run.
void TstFailureCauses::timeServer()
{
    FakeSntpServer server(kHost, 0);
    auto form = newForm();
    F::sntp(*form)->Port = server.port();
    F::sntp(*form)->ReceiveTimeout = 300;

    FakeSntpServer::Reply unsynchronised;
    unsynchronised.transmitUnixMs = QDateTime::currentMSecsSinceEpoch();
    // In SNTP a leap value of 3 means that the server's clock is not synchronised. The time sent
    // is the present one, so the answer can be turned down only for this mark.
    unsynchronised.leap = 3;
    server.setScript({unsynchronised});
    QVERIFY(!F::checkNtp(*form));
    QCOMPARE(F::lastCause(*form).key, QString()); // taken by the failed line
    const auto *row =
        form->findChild<QTreeWidget *>(QStringLiteral("LV"))
            ->topLevelItem(
                form->findChild<QTreeWidget *>(QStringLiteral("LV"))->topLevelItemCount() - 1);
    QCOMPARE(row->data(0, TForm_Main::CauseRole).toString(), QStringLiteral("bad_answer"));
    // A rejected answer must not leave a clock offset behind.
    QVERIFY(!form->clockOffset());

    // With an empty script the server gives no answer, and the 300 ms receive time-out ends the
    // wait.
    server.setScript({});
    QVERIFY(!F::checkNtp(*form));
    row = form->findChild<QTreeWidget *>(QStringLiteral("LV"))
              ->topLevelItem(
                  form->findChild<QTreeWidget *>(QStringLiteral("LV"))->topLevelItemCount() - 1);
    QCOMPARE(row->data(0, TForm_Main::CauseRole).toString(), QStringLiteral("timeout"));

    F::sntp(*form)->Port = closedUdpPort();
    QVERIFY(!F::checkNtp(*form));
    row = form->findChild<QTreeWidget *>(QStringLiteral("LV"))
              ->topLevelItem(
                  form->findChild<QTreeWidget *>(QStringLiteral("LV"))->topLevelItemCount() - 1);
    QCOMPARE(row->data(0, TForm_Main::CauseRole).toString(), QStringLiteral("port_closed"));
}

// The row names speak of this computer, the numbers of the server: a server 600000 ms ahead means
// that this computer is ten minutes behind. The warning starts somewhere between two and ten
// minutes and applies in both directions.
void TstFailureCauses::clockOffset_data()
{
    QTest::addColumn<qint64>("serverAheadMs");
    QTest::addColumn<bool>("warning");
    QTest::newRow("in step") << qint64(0) << false;
    QTest::newRow("two minutes behind") << qint64(120000) << false;
    QTest::newRow("ten minutes behind") << qint64(600000) << true;
    QTest::newRow("an hour ahead") << qint64(-3600000) << true;
}

void TstFailureCauses::clockOffset()
{
    QFETCH(qint64, serverAheadMs);
    QFETCH(bool, warning);
    FakeSntpServer server(kHost, 0);
    FakeSntpServer::Reply reply;
    reply.transmitUnixMs = serverAheadMs;
    // Makes the value above a distance from the present time instead of a fixed date, so a row
    // means the same whenever it runs.
    reply.relativeToNow = true;
    server.setScript({reply});
    auto form = newForm();
    F::sntp(*form)->Port = server.port();
    QVERIFY(F::checkNtp(*form));
    const auto clock = form->clockOffset();
    QVERIFY(clock);
    // The offset keeps its sign, positive when the server is ahead. For 600000 ms, anything from
    // 599950 to 600050 is accepted.
    QVERIFY2(std::abs(clock->offsetMs - double(serverAheadMs)) <= 50,
             qPrintable(QString::number(clock->offsetMs)));
    QVERIFY2(clock->delayMs > -50 && clock->delayMs < 50,
             qPrintable(QString::number(clock->delayMs)));
    const QStringList lines = form->clockLines();
    // The offset line is always there after a good answer; the warning is added as a second and
    // last line.
    QCOMPARE(lines.size(), warning ? 2 : 1);
    if (warning)
        QVERIFY(lines.last().startsWith(QStringLiteral("Warning: ")));
    // The time server's line shows the offset as its tooltip.
    const auto *row =
        form->findChild<QTreeWidget *>(QStringLiteral("LV"))
            ->topLevelItem(
                form->findChild<QTreeWidget *>(QStringLiteral("LV"))->topLevelItemCount() - 1);
    QCOMPARE(row->toolTip(1), lines.join(QLatin1Char('\n')));
}

void TstFailureCauses::lineCarriesCause()
{
    // A failed probe's line keeps its text and carries the cause, as data, as
    // tooltip and in the report's details; the next line carries nothing.
    EchoPeer::RefusingPort refusing(kHost);
    auto form = newForm();
    QVERIFY(!F::checkTcpPort(*form, refusing.port, kHost));
    // The line takes the cause of the probe that ran last, whatever its text says: the text names
    // port 1, not the port that refused. Taking it also clears it, so the line added next gets
    // none.
    F::addResult(*form, 0, QStringLiteral("TCP Connection to 127.0.4.2 Port 1"));
    F::addResult(*form, 0, QStringLiteral("a line of no probe"));
    const QTreeWidgetItem *failed =
        form->findChild<QTreeWidget *>(QStringLiteral("LV"))->topLevelItem(0);
    QCOMPARE(failed->text(1), QStringLiteral("TCP Connection to 127.0.4.2 Port 1"));
    QCOMPARE(failed->data(0, TForm_Main::CauseRole).toString(), QStringLiteral("refused"));
    const QString detail = failed->data(0, TForm_Main::DetailRole).toString();
    QVERIFY(!detail.isEmpty());
    QCOMPARE(failed->toolTip(1), detail);
    QVERIFY(!form->findChild<QTreeWidget *>(QStringLiteral("LV"))
                 ->topLevelItem(1)
                 ->data(0, TForm_Main::CauseRole)
                 .isValid());

    QTextEdit report;
    F::buildReport(*form, &report);
    const QString text = report.toPlainText();
    const qsizetype details = text.indexOf(QStringLiteral("Details:"));
    // indexOf gives -1 for a missing text, so this also fails if the report has no "Details:" at
    // all.
    QVERIFY2(details > text.indexOf(QStringLiteral("a line of no probe")), qPrintable(text));
    // The line's text stands in the report's list too, so the entry is searched for together with
    // its detail and must come after the heading.
    QVERIFY2(text.indexOf(QStringLiteral("TCP Connection to 127.0.4.2 Port 1: ") + detail) >
                 details,
             qPrintable(text));
}

// The window, the tree and the text edit are widgets and need the application object this macro
// creates before the first test.
QTEST_MAIN(TstFailureCauses)
#include "tst_failure_causes.moc"
