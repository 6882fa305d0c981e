#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>

#include "components/httpcli.h"
#include "components/ipaddrmon.h"
#include "components/wsocket.h"
#include "forms/U_Report.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/formaccess.h"

using namespace TestCheckup;

namespace {

// A window whose check-up stays on this machine and does not wait long:
// nothing listens on the probed ports, so each probe ends at its time-out.
struct Window
{
    explicit Window(const QString &server, const QString &fallback)
        : form(nullptr, {.executablePath = dir.filePath(QStringLiteral("vpncheckup")),
                         .serverName = server,
                         .serverIP = fallback})
    {
        form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))
            ->setText(QStringLiteral("time.invalid"));
        FormMainAccess::timerout(form)->setInterval(150);
    }
    QPushButton *button(const char *name)
    {
        return form.findChild<QPushButton *>(QString::fromLatin1(name));
    }
    QTemporaryDir dir;
    TForm_Main form;
};

} // namespace

class TestCheckupRun : public QObject
{
    Q_OBJECT

private slots:
    void dottedServerNameResolvesAtOnce();
    void failedLookupFallsBackToTheSettingsAddress();
    void cancelBeforeTheFirstTick_data();
    void cancelBeforeTheFirstTick();
    void buttonsAndCursorFollowTheRun();
    void errorInsideAStepStillEndsTheRun();
    void closingTheWindowLetsTheRunFinish();
    void reportDuringARunHoldsTheRun();
    void lateLookupChangesNothing_data();
    void lateLookupChangesNothing();
    void timeOutAfterAnErrorOnlySetsItsFlag();
};

void TestCheckupRun::dottedServerNameResolvesAtOnce()
{
    Window w(QStringLiteral("127.0.6.1"), QStringLiteral("127.0.6.99"));
    QVERIFY(runCheckup(w.form));
    const QList<Row> rows = resultRows(w.form);
    QVERIFY(rows.size() > 6);
    QCOMPARE(rows[0], (Row{1, QStringLiteral("Success DNS Lookup (127.0.6.1/127.0.6.1)")}));
    // The announcing line no longer shows a step in progress once the echo ended.
    QCOMPARE(rows[1], (Row{1, QStringLiteral("Trying to Ping 127.0.6.1")}));
    if (::geteuid() == 0)
        QCOMPARE(rows[2], (Row{1, QStringLiteral("Server is reachable (127.0.6.1)")}));

    // Nothing answers: every verdict fails, in order, followed by the addresses.
    const QStringList tail = resultTexts(w.form).mid(rows.size() - 4);
    QCOMPARE(tail[0], QStringLiteral("You are NOT able to establish a OpenVPN connection. Make "
                                     "sure one of the port should be OK in that checkup."));
    QCOMPARE(tail[1], QStringLiteral("You are NOT able to establish a IPSec connection. Make sure "
                                     "the ports UDP(500) and UDP(4500) should be OK in that "
                                     "checkup."));
    QCOMPARE(tail[2], QStringLiteral("You are NOT able to establish a VPN Service connection. "
                                     "Make sure one of the port should be OK in that checkup."));
    QCOMPARE(tail[3], QStringLiteral("Network IP-Addresses on this computer ") +
                          LocalIPv4Addresses().join(QStringLiteral(", ")));
    QCOMPARE(rows.last().state, 1);
    QCOMPARE(verdictStates(w.form), (QList<int>{0, 0, 0}));
}

void TestCheckupRun::failedLookupFallsBackToTheSettingsAddress()
{
    Window w(QStringLiteral("checkup.invalid"), QStringLiteral("127.0.6.2"));
    QVERIFY(runCheckup(w.form));
    const QList<Row> rows = resultRows(w.form);
    QCOMPARE(rows[0], (Row{0, QStringLiteral("Failure DNS Lookup for checkup.invalid. "
                                             "(Error=11001)")}));
    QCOMPARE(rows[1].text, QStringLiteral("Trying to Ping 127.0.6.2"));
    for (const Row &row : rows) {
        if (row.text.contains(QStringLiteral("Connection to")) &&
            row.text != QStringLiteral("UDP Connection to Port 80")) {
            QVERIFY2(row.text.contains(QStringLiteral(" 127.0.6.2 ")), qPrintable(row.text));
        }
    }
    QCOMPARE(FormMainAccess::dnsError(w.form), 11001);
}

void TestCheckupRun::cancelBeforeTheFirstTick_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<Row>("firstRow");
    // A name that needs the event loop is cut short: the lookup did not run
    // to its end, and the run goes on with the fallback address.
    QTest::newRow("name") << "localhost"
                          << Row{TForm_Main::StateNotTested,
                                 QStringLiteral("DNS Lookup for localhost: not tested")};
    // A dotted address has resolved inside the call, before the wait.
    QTest::newRow("dotted") << "127.0.6.3"
                            << Row{1, QStringLiteral("Success DNS Lookup (127.0.6.3/127.0.6.3)")};
}

void TestCheckupRun::cancelBeforeTheFirstTick()
{
    QFETCH(QString, server);
    QFETCH(Row, firstRow);

    Window w(server, QStringLiteral("127.0.6.4"));
    QSignalSpy finished(&w.form, &TForm_Main::checkupFinished);
    w.button("BtnCheckup")->click();
    w.button("BtnCancelCheck")->click();
    w.button("BtnCancelCheck")->click(); // a second press changes nothing
    QVERIFY(finished.wait(30000));
    const QList<Row> rows = resultRows(w.form);
    QCOMPARE(rows.first(), firstRow);
    QVERIFY(FormMainAccess::cancelled(w.form));
    // All remaining lines and the three verdicts are still produced.
    QVERIFY(rows.last().text.startsWith(QStringLiteral("Network IP-Addresses on this computer")));
}

void TestCheckupRun::buttonsAndCursorFollowTheRun()
{
    Window w(QStringLiteral("127.0.6.5"), QStringLiteral("127.0.6.5"));
    FormMainAccess::addResult(w.form, 1, QStringLiteral("left from an earlier run"));
    QSignalSpy finished(&w.form, &TForm_Main::checkupFinished);
    w.button("BtnCheckup")->click();

    // Armed: the list is emptied at once, the run starts at the timer's tick.
    QVERIFY(!w.button("BtnCheckup")->isEnabled());
    QVERIFY(w.button("BtnCancelCheck")->isEnabled());
    QVERIFY(w.button("BtnReport")->isEnabled());
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QVERIFY(resultRows(w.form).isEmpty());
    QVERIFY(FormMainAccess::timerPing(w.form)->isActive());
    QVERIFY(w.form.isCheckupRunning());

    QVERIFY(finished.wait(30000));
    QVERIFY(w.button("BtnCheckup")->isEnabled());
    QVERIFY(!w.button("BtnCancelCheck")->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(!FormMainAccess::timerPing(w.form)->isActive());
    QVERIFY(!w.form.isCheckupRunning());
}

void TestCheckupRun::errorInsideAStepStillEndsTheRun()
{
    // Neither a name nor a fallback address: the first probe cannot even
    // connect, which raises out of the run.
    Window w{QString(), QString()};
    ErrorRecorder errors;
    QVERIFY(runCheckup(w.form));
    QCOMPARE(errors.messages, QStringList{QStringLiteral("Connect: No IP Address Specified")});
    QVERIFY(w.button("BtnCheckup")->isEnabled());
    QVERIFY(!w.button("BtnCancelCheck")->isEnabled());
    QVERIFY(!QApplication::overrideCursor());
    // The lines so far stay.
    QCOMPARE(resultRows(w.form).first(),
             (Row{0, QStringLiteral("Failure DNS Lookup for . (Error=11001)")}));

    // The window is ready for the next run.
    w.form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))
        ->setText(QStringLiteral("time.invalid"));
    QVERIFY(runCheckup(w.form));
    QCOMPARE(errors.messages.size(), 2);
}

void TestCheckupRun::closingTheWindowLetsTheRunFinish()
{
    Window w(QStringLiteral("127.0.6.6"), QStringLiteral("127.0.6.6"));
    // Silent ports keep the run going past the close.
    EchoPeer::UdpPeer silent80(QStringLiteral("127.0.6.6"), 80, {});
    EchoPeer::UdpPeer silent1194(QStringLiteral("127.0.6.6"), 1194, {});
    FormMainAccess::timerout(w.form)->setInterval(1000);
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    QSignalSpy finished(&w.form, &TForm_Main::checkupFinished);
    w.button("BtnCheckup")->click();
    QTimer::singleShot(300, &w.form, [&] { w.form.close(); });
    QVERIFY(finished.wait(30000));
    QVERIFY(!w.form.isVisible());
    QVERIFY(resultRows(w.form).last().text.startsWith(
        QStringLiteral("Network IP-Addresses on this computer")));
}

void TestCheckupRun::reportDuringARunHoldsTheRun()
{
    Window w(QStringLiteral("127.0.6.7"), QStringLiteral("127.0.6.7"));
    // Silent ports keep the run waiting while the report is open.
    EchoPeer::UdpPeer silent1194(QStringLiteral("127.0.6.7"), 1194, {});
    EchoPeer::UdpPeer silent500(QStringLiteral("127.0.6.7"), 500, {});
    EchoPeer::UdpPeer silent4500(QStringLiteral("127.0.6.7"), 4500, {});
    FormMainAccess::timerout(w.form)->setInterval(1000);
    TForm_Report report(&w.form);
    Form_Report = &report;
    QSignalSpy finished(&w.form, &TForm_Main::checkupFinished);

    int rowsWhenOpened = -1;
    int rowsWhenClosed = -1;
    bool sawWindow = false;
    // Once the probes have begun, open the report; look at it a while later,
    // when several probe time-outs have passed, and close it.
    QTimer::singleShot(400, &w.form, [&] {
        QTimer::singleShot(1200, &w.form, [&] {
            auto *open = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            sawWindow = open == &report;
            rowsWhenClosed = resultRows(w.form).size();
            if (open)
                open->accept();
        });
        rowsWhenOpened = resultRows(w.form).size();
        w.button("BtnReport")->click();
    });
    w.button("BtnCheckup")->click();
    QVERIFY(finished.wait(30000));
    Form_Report = nullptr;

    QVERIFY(sawWindow);
    QVERIFY(rowsWhenOpened > 3);
    // The run stood still while the report was open: no line was added.
    QCOMPARE(rowsWhenClosed, rowsWhenOpened);
    QVERIFY(resultRows(w.form).last().text.startsWith(
        QStringLiteral("Network IP-Addresses on this computer")));
}

void TestCheckupRun::lateLookupChangesNothing_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<qint32>("lateState");
    QTest::addColumn<qint32>("lateError");
    QTest::newRow("resolves late") << "localhost" << 1 << 0;
    QTest::newRow("fails late") << "checkup.invalid" << 0 << 11001;
}

void TestCheckupRun::lateLookupChangesNothing()
{
    QFETCH(QString, server);
    QFETCH(qint32, lateState);
    QFETCH(qint32, lateError);

    const QString fallback = QStringLiteral("127.0.6.8");
    Window w(server, fallback);
    // The lookup's state when the run wrote its lookup line.
    auto *lv = w.form.findChild<QTreeWidget *>(QStringLiteral("LV"));
    qint32 stateAtLine = -2;
    connect(lv->model(), &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &index) {
        if (index.row() == 0 && stateAtLine == -2)
            stateAtLine = FormMainAccess::dnsState(w.form);
    });
    QSignalSpy finished(&w.form, &TForm_Main::checkupFinished);
    w.button("BtnCheckup")->click();
    w.button("BtnCancelCheck")->click(); // the lookup wait ends before the lookup does
    QVERIFY(finished.wait(30000));

    QCOMPARE(stateAtLine, -1);
    // The cancelled run waits for nothing; the lookup completes later and
    // sets its fields...
    QTRY_COMPARE_WITH_TIMEOUT(FormMainAccess::dnsState(w.form), lateState, 20000);
    QCOMPARE(FormMainAccess::dnsError(w.form), lateError);
    // ...and nothing else: one lookup line, not tested, and the fallback
    // address everywhere after it.
    const QList<Row> rows = resultRows(w.form);
    QCOMPARE(rows.first(), (Row{TForm_Main::StateNotTested,
                                QStringLiteral("DNS Lookup for ") + server +
                                    QStringLiteral(": not tested")}));
    int lookupLines = 0;
    for (const Row &row : rows) {
        if (row.text.contains(QLatin1String("DNS Lookup")))
            ++lookupLines;
        QVERIFY2(!row.text.contains(QLatin1String("127.0.0.1")), qPrintable(row.text));
        if (row.text.contains(QLatin1String("Connection to")) &&
            row.text != QLatin1String("UDP Connection to Port 80"))
            QVERIFY2(row.text.contains(QLatin1Char(' ') + fallback + QLatin1Char(' ')),
                     qPrintable(row.text));
    }
    QCOMPARE(lookupLines, 1);
    QCOMPARE(rows.value(1).text, QStringLiteral("Ping ") + fallback + QStringLiteral(": not tested"));
    QVERIFY(rows.last().text.startsWith(QStringLiteral("Network IP-Addresses on this computer")));
}

void TestCheckupRun::timeOutAfterAnErrorOnlySetsItsFlag()
{
    // The first TCP probe's connection stands, and the server resets it
    // before the request goes out: the send raises, and the run is left
    // while the probe's time-out is still on.
    const QString host = QStringLiteral("127.0.6.9");
    EchoPeer::TcpScript reset;
    reset.resetOnAccept = true;
    EchoPeer::TcpPeer server(host, 80, reset);
    QVERIFY(server.isListening());
    Window w(host, host);
    QTimer *timerout = FormMainAccess::timerout(w.form);
    timerout->setInterval(1000);
    TWSocket *socket = FormMainAccess::wsocket(w.form);
    const auto connected = socket->OnSessionConnected;
    bool resetAtReport = false;
    socket->OnSessionConnected = [&](QObject *s, quint16 e) {
        connected(s, e);
        resetAtReport = resetAtReport || (e != 0 && socket->Proto() == QLatin1String("tcp"));
        if (e != 0 || socket->Proto() != QLatin1String("tcp"))
            return;
        // Hold the report until the server has reset the connection.
        for (int i = 0; i < 200 && server.connections() == 0; ++i)
            QThread::msleep(5);
        QThread::msleep(50);
    };
    ErrorRecorder errors;
    QSignalSpy ticks(timerout, &QTimer::timeout);

    QVERIFY(runCheckup(w.form));
    if (errors.messages.isEmpty() && resetAtReport)
        QSKIP("the reset came with the connection's report: the probe ended at once, no send");
    QCOMPARE(errors.messages.size(), 1);
    QVERIFY2(errors.messages.first().startsWith(QLatin1String("send")),
             qPrintable(errors.messages.first()));
    QVERIFY(timerout->isActive());
    QVERIFY(!FormMainAccess::timedOut(w.form));
    const QList<Row> rows = resultRows(w.form);
    QCOMPARE(rows.last().text, QStringLiteral("UDP Connection to 127.0.6.9 Port 4500"));
    const int ticksInRun = ticks.count();

    // It fires once, and only sets its flag.
    QTRY_VERIFY_WITH_TIMEOUT(FormMainAccess::timedOut(w.form), 3000);
    QTest::qWait(2500);
    QCOMPARE(ticks.count(), ticksInRun + 1);
    QVERIFY(!timerout->isActive());
    QCOMPARE(resultRows(w.form), rows);
    QCOMPARE(errors.messages.size(), 1);
    QCOMPARE(FormMainAccess::httpCli(w.form)->StatusCode(), 0);
    QVERIFY(w.button("BtnCheckup")->isEnabled());
    QVERIFY(!w.button("BtnCancelCheck")->isEnabled());
    QVERIFY(!w.form.isCheckupRunning());
}

QTEST_MAIN(TestCheckupRun)
#include "tst_checkup_run.moc"
