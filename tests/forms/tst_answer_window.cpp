// The window's answer and the run as the user sees it: the headline after a
// run, Cancel ending every phase within a second with "not tested" lines, the
// list following the newest line, and rows keeping their height.
//
// VPNCHECKUP_SCREENSHOTS=<folder> also saves the window after each headline
// case there (run under a real X server for the README's pictures).

#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include "forms/U_main.h"
#include "support/checkup.h"
#include "support/echopeer.h"
#include "support/fakesntp.h"
#include "support/formaccess.h"
#include "support/responderprocess.h"

using F = FormMainAccess;
using TestCheckup::resultRows;
using TestCheckup::Row;

namespace {

struct Window
{
    QTemporaryDir dir;
    std::unique_ptr<TForm_Main> form;
    explicit Window(const QString &host, bool deep = false, const QStringList &deepLines = {})
    {
        QStringList lines{QStringLiteral("vservername=") + host,
                          QStringLiteral("vservername_ip=") + host,
                          QStringLiteral("ApplicationName=Acme VPN")};
        QString settings = TestCheckup::writeSettings(dir.path(), QStringLiteral("t.INI"), lines);
        if (!deepLines.isEmpty()) {
            QFile f(settings);
            f.open(QIODevice::Append);
            f.write(("\n[DEEPCHECK]\n" + deepLines.join(QLatin1Char('\n')) + "\n").toUtf8());
        }
        TFormMainStartup startup;
        startup.settingsPath = settings;
        startup.deepCheck = deep;
        form = std::make_unique<TForm_Main>(nullptr, startup);
        ntpHost()->setText(host);
    }
    template <typename T> T *child(const char *name)
    {
        return form->findChild<T *>(QString::fromLatin1(name));
    }
    QPushButton *button(const char *name) { return child<QPushButton>(name); }
    QTreeWidget *lv() { return child<QTreeWidget>("LV"); }
    QLineEdit *ntpHost() { return child<QLineEdit>("Edt_NTPHost"); }
    QString answerState() { return child<QFrame>("PnlAnswer")->property("state").toString(); }
    QString answerText() { return child<QLabel>("LblAnswer")->text(); }
    // The text of the line of the step under way, empty when there is none.
    QString progress()
    {
        const int last = lv()->topLevelItemCount() - 1;
        if (last < 0 || !lv()->topLevelItem(last)->data(0, TForm_Main::ProgressRole).toBool())
            return {};
        return lv()->topLevelItem(last)->text(1);
    }
};

} // namespace

class TestAnswerWindow : public QObject
{
    Q_OBJECT
private slots:
    void headline_data();
    void headline();
    void cancelEndsEveryPhase_data();
    void cancelEndsEveryPhase();
    void refusedAndClosedPortsEndAtOnce();
    void listFollowsTheRun();
    void secondRunAfterSidewaysScrollKeepsRowHeights();
    void summariesInformAndNoGatewayShowsNoRed();
    void noServerSetIsSaidFirst();
    void fitsASmallScreenWithoutOverlap();
    void verdictDoubtedByTheHandshakes();
};

void TestAnswerWindow::headline_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("responder"); // empty: nothing listens
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("says");
    QTest::newRow("pass") << "127.0.7.1" << QStringList{"--tcp", "80,443,1194"} << "pass"
                          << "The ports the VPN uses are open here";
    QTest::newRow("warn") << "127.0.7.2" << QStringList{"--udp", "", "--tcp", "443"} << "warn"
                          << "use OpenVPN over TCP 443";
    QTest::newRow("fail") << "127.0.7.3" << QStringList() << "fail"
                          << "Nothing Acme VPN offers gets through";
}

void TestAnswerWindow::headline()
{
    QFETCH(QString, host);
    QFETCH(QStringList, responder);
    QFETCH(QString, state);
    QFETCH(QString, says);

    ResponderProcess peer;
    std::unique_ptr<FakeSntpServer> time;
    if (!responder.isEmpty()) {
        QVERIFY2(peer.start(responder + QStringList{"--bind", host}), qPrintable(peer.log()));
        // A time server whose clock agrees with this one.
        time = std::make_unique<FakeSntpServer>(host, 123);
        FakeSntpServer::Reply now;
        now.relativeToNow = true;
        time->setScript({now});
    }
    Window w(host);
    QCOMPARE(w.answerState(), QString()); // no answer before a run
    // Nothing measured yet: the verdict rows show grey, never the red of a
    // failure, while their state stays "failed" until a verdict passes.
    auto *verdictList = w.child<QTreeWidget>("LV_Results");
    const QImage grey = QIcon(QStringLiteral(":/icons/nottested.svg")).pixmap(16, 16).toImage();
    const QImage red = QIcon(QStringLiteral(":/icons/failed.svg")).pixmap(16, 16).toImage();
    for (int row = 0; row < 3; ++row) {
        const QTreeWidgetItem *item = verdictList->topLevelItem(row);
        QCOMPARE(item->data(0, TForm_Main::IconIndexRole).toInt(), 0);
        QCOMPARE(item->icon(0).pixmap(16, 16).toImage(), grey);
    }
    w.form->show();
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QCOMPARE(w.answerState(), state);
    QVERIFY2(w.answerText().contains(says), qPrintable(w.answerText()));
    // Measured now: a failed verdict shows red.
    for (int row = 0; row < 3; ++row) {
        const QTreeWidgetItem *item = verdictList->topLevelItem(row);
        if (item->data(0, TForm_Main::IconIndexRole).toInt() == 0)
            QCOMPARE(item->icon(0).pixmap(16, 16).toImage(), red);
    }
    // The card: the answer's first sentence, then what works now and the
    // next step, each said once.
    QCOMPARE(w.form->answer().headline, w.answerText());
    QCOMPARE(w.child<QLabel>("LblWorking")->isVisibleTo(w.form.get()),
             w.form->answer().open.isEmpty());
    QCOMPARE(w.child<QLabel>("LblNext")->isVisibleTo(w.form.get()),
             !w.form->answer().next.isEmpty());

    // The report leads with the same answer, before the results.
    QTextEdit report;
    F::buildReport(*w.form, &report);
    const QString text = report.toPlainText();
    const qsizetype answerAt = text.indexOf(QStringLiteral("Answer (") + state + "): ");
    QVERIFY2(answerAt > 0 && answerAt < text.indexOf(QStringLiteral("Results:")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("Program: vpncheckup V1.0.8; check-up of ")));
    // A failed line says what can be done about it, in the headline's words;
    // a run where nothing failed says nothing of the kind.
    if (state == QLatin1String("fail"))
        QVERIFY2(text.contains(QStringLiteral("What you can do: ") + w.form->answer().next),
                 qPrintable(text));
    if (state == QLatin1String("pass"))
        QVERIFY(!text.contains(QStringLiteral("What you can do: ")));
    QVERIFY(text.contains(QStringLiteral("Settings used: Check-up server: %1").arg(host)));

    if (const QString folder = qEnvironmentVariable("VPNCHECKUP_SCREENSHOTS"); !folder.isEmpty()) {
        w.form->resize(900, 640);
        QTest::qWait(200);
        QVERIFY(w.form->grab().save(folder + QStringLiteral("/window-%1.png").arg(state)));
    }
}

void TestAnswerWindow::cancelEndsEveryPhase_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("phase"); // how the line of the step under way begins
    QTest::addColumn<bool>("proxy");
    QTest::addColumn<bool>("deep");
    QTest::newRow("udp reply") << "127.0.7.11" << "Testing UDP Connection to 127.0.7.11 Port 80"
                               << false << false;
    QTest::newRow("tcp connect") << "127.0.7.12"
                                 << "Testing TCP Connection to 127.0.7.12 Port 80" << false
                                 << false;
    QTest::newRow("tcp reply") << "127.0.7.13" << "Testing TCP Connection to 127.0.7.13 Port 443"
                               << false << false;
    QTest::newRow("proxy") << "127.0.7.14"
                           << "Testing TCP Connection to 127.0.7.14 Port 1194 via Proxy" << true
                           << false;
    QTest::newRow("time server") << "127.0.7.15" << "Asking the time server 127.0.7.15" << false
                                 << false;
    QTest::newRow("deep check") << "127.0.7.16" << "Deep check: testing" << false << true;
}

void TestAnswerWindow::cancelEndsEveryPhase()
{
    QFETCH(QString, host);
    QFETCH(QString, phase);
    QFETCH(bool, proxy);
    QFETCH(bool, deep);

    // Each phase meets a peer that keeps it waiting; the phases before it
    // fail at once on closed ports.
    std::unique_ptr<EchoPeer::Peer> udp, tcp, ntp;
    if (phase.contains(QLatin1String("UDP")))
        udp = std::make_unique<EchoPeer::UdpPeer>(host, 80, QList<EchoPeer::Step>{});
    if (phase.contains(QLatin1String("Port 80"))) {
        EchoPeer::TcpScript held;
        held.holdBacklogMs = 10000; // the connection stands only after a SYN retry
        tcp = std::make_unique<EchoPeer::TcpPeer>(host, 80, held);
    } else if (phase.contains(QLatin1String("Port 443")) || proxy) {
        tcp = std::make_unique<EchoPeer::TcpPeer>(host, proxy ? 3128 : 443,
                                                  EchoPeer::TcpScript{});
    }
    if (phase.contains(QLatin1String("time server")) || deep)
        ntp = std::make_unique<EchoPeer::UdpPeer>(host, 123, QList<EchoPeer::Step>{});
    std::unique_ptr<EchoPeer::UdpPeer> deepPeer;
    if (deep)
        deepPeer = std::make_unique<EchoPeer::UdpPeer>(host, 1194, QList<EchoPeer::Step>{});

    Window w(host, deep);
    if (deep)
        w.ntpHost()->setText(QStringLiteral("127.0.7.99")); // a closed port: quick
    if (proxy) {
        w.child<QRadioButton>("Rbtnuseproxy")->setChecked(true);
        w.child<QLineEdit>("Edt_Proxyname")->setText(host);
        w.child<QLineEdit>("EdtProxyport")->setText(QStringLiteral("3128"));
    }
    auto inPhase = [&] {
        if (deep) {
            const int last = w.lv()->topLevelItemCount() - 1;
            return last >= 0 && w.lv()->topLevelItem(last)->text(1).startsWith(phase);
        }
        return w.progress().startsWith(phase);
    };
    // The run pumps inside its own handler: the user's click comes from a
    // timer that fires in those pumps.
    QElapsedTimer clock;
    qint64 tookMs = -1;
    QTimer user;
    user.setInterval(20);
    connect(&user, &QTimer::timeout, w.form.get(), [&] {
        if (!clock.isValid() && inPhase()) {
            clock.start();
            w.button("BtnCancelCheck")->click();
        }
    });
    connect(w.form.get(), &TForm_Main::checkupFinished, this, [&] {
        if (clock.isValid())
            tookMs = clock.elapsed();
    });
    user.start();
    QVERIFY(TestCheckup::runCheckup(*w.form, 30000));
    user.stop();
    QVERIFY2(clock.isValid(), qPrintable("the run ended before it reached the phase:\n" +
                                         TestCheckup::resultTexts(*w.form).join('\n')));
    QVERIFY2(tookMs >= 0 && tookMs < 1000, qPrintable(QString::number(tookMs)));

    const QList<Row> rows = resultRows(*w.form);
    // A verdict whose probes did not all run is not tested, never "NOT able";
    // a verdict that its probes decided before the cancel stands.
    const QList<int> verdicts = TestCheckup::verdictStates(*w.form);
    const QStringList names{"OpenVPN", "IPSec", "Acme VPN"};
    QStringList notTested;
    for (const Row &row : rows) {
        for (int i = 0; i < 3; ++i) {
            if (verdicts[i] == TForm_Main::StateNotTested)
                QVERIFY2(!row.text.startsWith("You are NOT able to establish a " + names[i]),
                         qPrintable(row.text));
        }
        if (row.state == TForm_Main::StateNotTested)
            notTested << row.text;
    }
    QVERIFY2(!notTested.isEmpty(), qPrintable(TestCheckup::resultTexts(*w.form).join('\n')));
    for (const QString &text : std::as_const(notTested))
        QVERIFY2(text.endsWith(QLatin1String(": not tested")) || deep, qPrintable(text));
    if (!deep) {
        // The step under way when Cancel came did not run to its end.
        QVERIFY2(notTested.first() == phase.mid(8) + QStringLiteral(": not tested") ||
                     phase.contains(QLatin1String("time server")),
                 qPrintable(notTested.first()));
    }
    // A verdict resting on a probe cut short is not tested. (The time server
    // and the deep check come after the verdicts' probes.)
    if (!deep && !phase.contains(QLatin1String("time server")))
        QVERIFY(verdicts.contains(TForm_Main::StateNotTested));
    // Whatever was under way, the answer is no confident one: not finished.
    QCOMPARE(w.form->answer().state, Deep::Answer::State::Warn);
    QVERIFY2(w.form->answer().text.contains(QLatin1String("not finished")),
             qPrintable(w.form->answer().text));
    QVERIFY(w.progress().isEmpty());
}

void TestAnswerWindow::refusedAndClosedPortsEndAtOnce()
{
    // Nothing listens: every UDP port answers "port unreachable", every TCP
    // port refuses. Waiting out 4 s each would take 28 s.
    Window w(QStringLiteral("127.0.7.21"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    int failed = 0;
    for (int i = 0; i < w.lv()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = w.lv()->topLevelItem(i);
        const QString cause = row->data(0, TForm_Main::CauseRole).toString();
        if (row->text(1).startsWith(QLatin1String("UDP Connection"))) {
            QCOMPARE(cause, QStringLiteral("port_closed"));
            ++failed;
        } else if (row->text(1).startsWith(QLatin1String("TCP Connection"))) {
            QCOMPARE(cause, QStringLiteral("refused"));
            ++failed;
        }
    }
    QCOMPARE(failed, 7);
    QCOMPARE(TestCheckup::verdictStates(*w.form), (QList<int>{0, 0, 0}));
}

void TestAnswerWindow::listFollowsTheRun()
{
    const QString host = QStringLiteral("127.0.7.31");
    EchoPeer::UdpPeer silent(host, 1194, {}); // one slow step to scroll during
    Window w(host);
    F::timerout(*w.form)->setInterval(1500);
    w.form->show();
    w.lv()->setFixedHeight(140); // room for a few rows only
    QScrollBar *bar = w.lv()->verticalScrollBar();

    QVERIFY(TestCheckup::runCheckup(*w.form));
    QTest::qWait(50);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up to read: the list stays where the user put it. The run
    // pumps inside its own handler; the user's scroll comes from a timer.
    bool scrolled = false;
    // The step's seconds and the whole run's: the estimate never grows.
    QList<int> estimates;
    const QRegularExpression estimate(QStringLiteral("ends within about (\\d+) s\\)$"));
    QTimer user;
    user.setInterval(20);
    connect(&user, &QTimer::timeout, w.form.get(), [&] {
        if (const auto m = estimate.match(w.progress()); m.hasMatch())
            estimates << m.captured(1).toInt();
        if (!scrolled && w.progress().contains(QLatin1String("Port 1194")) &&
            bar->maximum() > 0) {
            bar->setValue(0);
            scrolled = true;
        }
    });
    user.start();
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QVERIFY(scrolled);
    QCOMPARE(bar->value(), 0);
    QVERIFY(!estimates.isEmpty());
    for (qsizetype i = 1; i < estimates.size(); ++i)
        QVERIFY2(estimates[i] <= estimates[i - 1], qPrintable(QString::number(estimates[i])));
}

void TestAnswerWindow::secondRunAfterSidewaysScrollKeepsRowHeights()
{
    Window w(QStringLiteral("127.0.7.41"));
    w.form->show();
    w.form->resize(720, 480);
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QTest::qWait(50);
    auto heights = [&] {
        QList<int> list;
        for (int i = 0; i < w.lv()->topLevelItemCount(); ++i)
            list << w.lv()->visualItemRect(w.lv()->topLevelItem(i)).height();
        return list;
    };
    const QList<int> first = heights();
    QVERIFY(!first.isEmpty());
    for (int h : first)
        QVERIFY2(h >= 32, qPrintable(QString::number(h)));
    // Long lines wrap in the list's width: no sideways scrolling, and a line
    // wider than the list takes more than one line's height.
    QCOMPARE(w.lv()->horizontalScrollBar()->maximum(), 0);
    const int textWidth = w.lv()->columnWidth(1);
    bool wrapped = false;
    for (int i = 0; i < w.lv()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = w.lv()->topLevelItem(i);
        if (w.lv()->fontMetrics().horizontalAdvance(item->text(1)) > textWidth) {
            wrapped = true;
            const int needed =
                w.lv()
                    ->fontMetrics()
                    .boundingRect(QRect(0, 0, textWidth - 8, 0), Qt::TextWordWrap, item->text(1))
                    .height();
            QVERIFY2(
                first[i] >= needed,
                qPrintable(
                    QStringLiteral("%1 < %2: %3").arg(first[i]).arg(needed).arg(item->text(1))));
        }
    }
    QVERIFY(wrapped);
    // A second run keeps the heights.
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QTest::qWait(50);
    const QList<int> second = heights();
    QCOMPARE(second.size(), first.size());
    for (int h : second)
        QVERIFY2(h >= 32, qPrintable(QString::number(h)));
}

void TestAnswerWindow::summariesInformAndNoGatewayShowsNoRed()
{
    // Only the responder is deployed, as an operator starts out; no gateway
    // is named.
    const QString host = QStringLiteral("127.0.7.51");
    ResponderProcess peer;
    QVERIFY2(peer.start({"--bind", host}), qPrintable(peer.log()));
    Window w(host, true);
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QVERIFY(w.form->deepCheckRan());

    // The deep check's lines sit under their header.
    QList<const QTreeWidgetItem *> deepRows;
    for (int i = 0; i < w.lv()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *top = w.lv()->topLevelItem(i);
        for (int c = 0; c < top->childCount(); ++c)
            deepRows << top->child(c);
    }
    int summaries = 0;
    for (const QTreeWidgetItem *row : std::as_const(deepRows)) {
        if (row->data(0, TForm_Main::DeepIdRole).toString() != QLatin1String("summary"))
            continue;
        ++summaries;
        // A summary informs: never a red "!", the full text in its tooltip.
        QCOMPARE(row->data(0, TForm_Main::IconIndexRole).toInt(), TForm_Main::StateInfo);
        QVERIFY(row->toolTip(1).contains(row->text(1).toHtmlEscaped()));
    }
    QVERIFY(summaries > 0);
    if (const QString folder = qEnvironmentVariable("VPNCHECKUP_SCREENSHOTS"); !folder.isEmpty()) {
        // The deep check's lines, opened under their header.
        for (int i = 0; i < w.lv()->topLevelItemCount(); ++i) {
            QTreeWidgetItem *top = w.lv()->topLevelItem(i);
            if (top->childCount() > 0) {
                top->setExpanded(true);
                w.lv()->scrollToItem(top, QAbstractItemView::PositionAtTop);
            }
        }
        w.form->show();
        w.form->resize(900, 640);
        QTest::qWait(200);
        QVERIFY(w.form->grab().save(folder + QStringLiteral("/window-details.png")));
    }

    if (w.form->deepCheck().notConfigured().isEmpty())
        QSKIP("this engine runs the gateway checks against the check-up server itself");
    // No time server runs here, so only the deep check's own rows count.
    for (const QTreeWidgetItem *row : std::as_const(deepRows)) {
        if (row->data(0, TForm_Main::DeepIdRole).toString().isEmpty())
            continue;
        QVERIFY2(row->data(0, TForm_Main::IconIndexRole).toInt() != 0, qPrintable(row->text(1)));
    }
    QTextEdit report;
    F::buildReport(*w.form, &report);
    QVERIFY(report.toPlainText().contains(QStringLiteral("Not configured: ")));
}

void TestAnswerWindow::noServerSetIsSaidFirst()
{
    QTemporaryDir dir;
    TFormMainStartup startup;
    startup.settingsPath = TestCheckup::writeSettings(dir.path(), QStringLiteral("e.INI"),
                                                      {QStringLiteral("ApplicationName=X")});
    TForm_Main form(nullptr, startup);
    auto *warning = form.findChild<QLabel *>(QStringLiteral("LblSettingsWarning"));
    QVERIFY(!warning->isHidden());
    QVERIFY(warning->text().contains(QLatin1String("No check-up server is set up")));
    // Customer-facing words name no settings key.
    QVERIFY(!warning->text().contains(QLatin1String("vservername")));
    QCOMPARE(form.warnings().size(), 1);

    startup.serverName = QStringLiteral("127.0.7.61");
    TForm_Main named(nullptr, startup);
    QVERIFY(named.findChild<QLabel *>(QStringLiteral("LblSettingsWarning"))->isHidden());
    QVERIFY(named.warnings().isEmpty());
}

void TestAnswerWindow::fitsASmallScreenWithoutOverlap()
{
    // 1366 x 768 at 150 % leaves about 910 x 480 for a window.
    Window w(QStringLiteral("127.0.7.71"));
    const QSize least = w.form->minimumSize();
    QVERIFY2(least.width() <= 910 && least.height() <= 480,
             qPrintable(QStringLiteral("%1x%2").arg(least.width()).arg(least.height())));
    w.form->show();
    w.form->resize(least);
    QTest::qWait(50);
    QCOMPARE(w.form->size(), least);
    // Nothing overlaps at that size: the buttons, the logo, the answer and
    // the list each keep their own place.
    auto rect = [&](const char *name) {
        auto *widget = w.form->findChild<QWidget *>(QString::fromLatin1(name));
        return QRect(widget->mapTo(w.form.get(), QPoint()), widget->size());
    };
    QVERIFY(!rect("ButtonArea").intersects(rect("Image1")));
    QVERIFY(!rect("PnlAnswer").intersects(rect("LV")));
    QVERIFY(!rect("LV").intersects(rect("Panel1Scroll")));
    QVERIFY(rect("LV").height() >= 100);
    QVERIFY(rect("Image1").right() <= w.form->width());
    QVERIFY(rect("Panel1Scroll").right() <= w.form->width());

    // What 1366 x 768 at 150 % leaves: after a run the verdicts are in view,
    // whole, beside the card and the list.
    w.form->resize(910, 480);
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QTest::qWait(50);
    auto *scroll = w.child<QScrollArea>("Panel1Scroll");
    auto *verdicts = w.child<QWidget>("GroupBox2");
    const QRect shown(verdicts->mapTo(scroll->viewport(), QPoint()), verdicts->size());
    QVERIFY2(scroll->viewport()->rect().contains(shown),
             qPrintable(QStringLiteral("verdicts at %1,%2 %3x%4 in a %5x%6 view")
                            .arg(shown.x())
                            .arg(shown.y())
                            .arg(shown.width())
                            .arg(shown.height())
                            .arg(scroll->viewport()->width())
                            .arg(scroll->viewport()->height())));
    QVERIFY(!rect("PnlAnswer").intersects(rect("LV")));
    QVERIFY(rect("LV").height() >= 100);
    if (const QString folder = qEnvironmentVariable("VPNCHECKUP_SCREENSHOTS"); !folder.isEmpty())
        QVERIFY(w.form->grab().save(folder + QStringLiteral("/window-910x480.png")));
}

void TestAnswerWindow::verdictDoubtedByTheHandshakes()
{
    // The gateways are set to a host that answers the echoes but speaks
    // neither IKE nor OpenVPN: the echo verdicts pass, the handshakes do not.
    const QString host = QStringLiteral("127.0.7.81");
    ResponderProcess peer;
    QVERIFY2(peer.start({"--bind", host}), qPrintable(peer.log()));
    Window w(host, true, {QStringLiteral("ipsec_host=") + host,
                          QStringLiteral("openvpn_host=") + host});
    QVERIFY(TestCheckup::runCheckup(*w.form));
    QVERIFY(w.form->deepCheckRan());

    auto *verdicts = w.child<QTreeWidget>("LV_Results");
    const QTreeWidgetItem *ipsec = verdicts->topLevelItem(1);
    // The verdict itself stays passed; its icon warns and says why.
    QCOMPARE(ipsec->data(0, TForm_Main::IconIndexRole).toInt(), 1);
    QVERIFY2(ipsec->toolTip(0).contains(QLatin1String("the VPN's own handshake did not")),
             qPrintable(ipsec->toolTip(0)));
    QVERIFY(TestCheckup::resultTexts(*w.form).contains(QStringLiteral(
        "You are able to establish a IPSec connection. For IPSec you need the ports UDP(500) "
        "and UDP(4500)")));
    QCOMPARE(w.answerState(), QStringLiteral("warn"));
    // The CLI and the report carry the same reason.
    QTextEdit report;
    F::buildReport(*w.form, &report);
    QVERIFY(report.toPlainText().contains(QStringLiteral("IPSec verdict: ") + ipsec->toolTip(0)));
}

QTEST_MAIN(TestAnswerWindow)
#include "tst_answer_window.moc"
