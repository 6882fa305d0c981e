// The deep check as the window runs it: after the check-up, its lines after
// the address line, the summary last, and "Cancel Checkup" ending it at once.

#include <memory>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "forms/U_main.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/formaccess.h"

using F = FormMainAccess;

namespace {

const QString kHost = QStringLiteral("127.0.4.20"); // nothing listens here

// A window whose check-up meets nothing but a silent echo port, with short
// waits so the check-up itself is quick.
std::unique_ptr<TForm_Main> newForm(const QString &settings)
{
    TFormMainStartup startup;
    startup.settingsPath = settings;
    startup.serverName = kHost;
    startup.serverIP = kHost;
    startup.deepCheck = true;
    auto form = std::make_unique<TForm_Main>(nullptr, startup);
    form->findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->setText(kHost);
    F::timerout(*form)->setInterval(150);
    return form;
}

QTreeWidget *lv(TForm_Main &form)
{
    return form.findChild<QTreeWidget *>(QStringLiteral("LV"));
}

} // namespace

class TstDeepRun : public QObject
{
    Q_OBJECT
private slots:
    void linesFollowTheAddressLine();
    void cancelEndsItAtOnce();
};

void TstDeepRun::linesFollowTheAddressLine()
{
    QTemporaryDir dir;
    EchoPeer::UdpPeer silent(kHost, 0, {});
    const QString settings = TestCheckup::writeSettings(
        dir.path(), QStringLiteral("deep.INI"),
        {QStringLiteral("[DEEPCHECK]"), QStringLiteral("echo_port=%1").arg(silent.port())});
    auto form = newForm(settings);
    QVERIFY(TestCheckup::runCheckup(*form, 30000));
    QVERIFY(form->deepCheckRan());

    QTreeWidget *list = lv(*form);
    int address = -1;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(1).startsWith(
                QStringLiteral("Network IP-Addresses on this computer")))
            address = i;
    }
    QVERIFY(address >= 0);
    // Everything before the address line is the check-up's own, unmarked.
    for (int i = 0; i <= address; ++i)
        QVERIFY(!list->topLevelItem(i)->data(0, TForm_Main::DeepIdRole).isValid());
    // After it: one header, and under it the deep check's lines as the engine
    // gave them, then the summary; the line shown while it ran is gone.
    const QList<Deep::Row> &rows = form->deepCheck().rows();
    const QStringList &summary = form->deepCheck().summary();
    QCOMPARE(list->topLevelItemCount(), address + 2);
    const QTreeWidgetItem *details = list->topLevelItem(address + 1);
    QCOMPARE(details->data(0, TForm_Main::DeepIdRole).toString(), QStringLiteral("details"));
    QCOMPARE(details->childCount(), rows.size() + summary.size());
    bool problem = false;
    for (int i = 0; i < rows.size(); ++i) {
        const QTreeWidgetItem *item = details->child(i);
        QCOMPARE(item->data(0, TForm_Main::DeepIdRole).toString(), rows[i].id);
        // Red only for a problem found; a row that measured nothing is grey.
        QCOMPARE(item->data(0, TForm_Main::IconIndexRole).toInt(),
                 rows[i].measuredNothing() ? int(TForm_Main::StateNotTested) : rows[i].state);
        QCOMPARE(item->text(1), rows[i].text);
        if (rows[i].state == 0)
            QCOMPARE(item->toolTip(1), rows[i].detail);
        problem = problem || (rows[i].state == 0 && !rows[i].measuredNothing());
    }
    for (int i = 0; i < summary.size(); ++i) {
        QCOMPARE(details->child(rows.size() + i)->text(1),
                 QStringLiteral("Summary: ") + summary[i]);
    }
    // Open by itself where a line found a problem.
    QCOMPARE(details->isExpanded(), problem);
    QVERIFY(form->findChild<QPushButton *>(QStringLiteral("BtnCheckup"))->isEnabled());
}

void TstDeepRun::cancelEndsItAtOnce()
{
    QTemporaryDir dir;
    EchoPeer::UdpPeer silent(kHost, 0, {});
    const QString settings = TestCheckup::writeSettings(
        dir.path(), QStringLiteral("deep.INI"),
        {QStringLiteral("[DEEPCHECK]"), QStringLiteral("echo_port=%1").arg(silent.port())});
    auto form = newForm(settings);
    QSignalSpy finished(form.get(), &TForm_Main::checkupFinished);
    form->findChild<QPushButton *>(QStringLiteral("BtnCheckup"))->click();
    // The silent port holds the deep check's echo probes until the cancel.
    QTRY_VERIFY_WITH_TIMEOUT(form->deepCheck().isRunning(), 30000);
    QTRY_VERIFY(silent.datagrams() > 0);
    QElapsedTimer clock;
    clock.start();
    form->findChild<QPushButton *>(QStringLiteral("BtnCancelCheck"))->click();
    QTRY_COMPARE(finished.count(), 1);
    // Well within a second even on a loaded machine; bench/ measures it.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    bool sawCancelled = false;
    for (const Deep::Row &row : form->deepCheck().rows()) {
        sawCancelled = sawCancelled || row.cause == QLatin1String("cancelled");
        QVERIFY(row.state == 0 || row.cause.isEmpty());
    }
    QVERIFY(sawCancelled);
    QVERIFY(form->findChild<QPushButton *>(QStringLiteral("BtnCheckup"))->isEnabled());
}

QTEST_MAIN(TstDeepRun)
#include "tst_deep_run.moc"
