// Closing the main window while a proxy probe's request waits, through the
// program's own wiring of "the last window closed". Qt reports that only
// while the event loop runs, so the tests run inside it; and the program's
// end cannot be taken back, so this executable holds nothing else.

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "components/application.h"
#include "support/checkup.h"
#include "support/fakeproxy.h"
#include "support/formaccess.h"

using namespace TestCheckup;

class TestCloseDuringRun : public QObject
{
    Q_OBJECT
private slots:
    void closeDuringAProxyRequestAbortsIt();
};

void TestCloseDuringRun::closeDuringAProxyRequestAbortsIt()
{
    const QString server = QStringLiteral("127.0.8.1");
    const QString proxyAddress = QStringLiteral("127.0.8.5");
    TFormMainStartup startup;
    startup.settingsPath = QStringLiteral("/nonexistent/vpncheckup-test.INI");
    startup.serverName = server;
    startup.serverIP = server;
    startup.applicationName = QStringLiteral("TestVPN");
    TForm_Main form(nullptr, startup);
    form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))
        ->setText(QStringLiteral("ntp.invalid"));
    // Far beyond the test's bound: only the program's end can cut the wait short.
    FormMainAccess::timerout(form)->setInterval(20000);

    FakeProxy proxy;
    QVERIFY(proxy.listen(proxyAddress));
    auto *close1 = form.findChild<QAction *>(QStringLiteral("close1"));
    QVERIFY(close1);
    proxy.setResponder([&](const FakeProxy::Request &) {
        // The proxy holds the tunnel request; the user closes the program
        // through its menu meanwhile.
        QTimer::singleShot(100, close1, &QAction::trigger);
        return FakeProxy::Reply{{}, false, true};
    });
    form.findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"))->setChecked(true);
    form.findChild<QLineEdit *>(QStringLiteral("Edt_Proxyname"))->setText(proxyAddress);
    form.findChild<QLineEdit *>(QStringLiteral("EdtProxyport"))
        ->setText(QString::number(proxy.port()));

    Application::TerminateWhenLastWindowCloses(); // as the program entry does
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    bool finished = false;
    connect(&form, &TForm_Main::checkupFinished, this, [&] { finished = true; });
    QElapsedTimer clock;
    clock.start();
    form.findChild<QPushButton *>(QStringLiteral("BtnCheckup"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(finished, 30000);
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));

    QVERIFY(!form.isVisible());
    QVERIFY(Application::Terminated());
    // The request under way ends, and so does every later one at once; the
    // run still goes to its end.
    QStringList proxyLines;
    for (const Row &row : resultRows(form)) {
        if (row.text.contains(QLatin1String("via Proxy"))) {
            QCOMPARE(row.state, 0);
            proxyLines << row.text;
        }
    }
    QCOMPARE(proxyLines,
             (QStringList{QStringLiteral("TCP Connection to 127.0.8.1 Port 1194 via Proxy. "
                                         "(Request aborted - 404)"),
                          QStringLiteral("TCP Connection to 127.0.8.1 Port 80 via Proxy. "
                                         "(Request aborted - 404)"),
                          QStringLiteral("TCP Connection to 127.0.8.1 Port 443 via Proxy. "
                                         "(Request aborted - 404)")}));
    QCOMPARE(proxy.requests.size(), 1);
    QVERIFY(resultRows(form).last().text.startsWith(
        QStringLiteral("Network IP-Addresses on this computer")));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The test, not the closed window, decides when this process ends.
    app.setQuitOnLastWindowClosed(false);
    TestCloseDuringRun test;
    int rc = 1;
    QTimer::singleShot(0, &app, [&] {
        rc = QTest::qExec(&test, argc, argv);
        QCoreApplication::quit();
    });
    app.exec();
    return rc;
}

#include "tst_close_during_run.moc"
