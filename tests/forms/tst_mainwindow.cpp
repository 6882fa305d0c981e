/*
 * Builds the main window with an executable path inside a fresh temporary directory and checks
 * what the form makes of it: caption, settings, verdict rows, layout, logo and About box. The
 * executable itself is never created; its path only decides where the settings file and logo.png
 * are looked for. Files that a test needs must be written before the form is constructed, because
 * their effect is read right afterwards. Each test has its own directory and form, so none depends
 * on what another left behind. Widgets are found by object name, which makes those names part of
 * what is tested.
 */
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include "support/checkup.h"
#include "support/formaccess.h"

using namespace TestCheckup;

// Qt Test runs the private slots in the order of their declaration. The slot ending in _data
// supplies the rows for the slot of the same name without that ending.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void captionAndSettingsFollowTheExecutable_data();
    void captionAndSettingsFollowTheExecutable();
    void freshStart();
    void emptyApplicationNameIsKept();
    void layoutKeepsTheRightColumn();
    void opensCentredOnTheScreen();
    void passwordShowsOneStarPerCharacter();
    void addResultShowsTheStateIcon();
    void logoFileReplacesTheBuiltInOne();
    void unreadableLogoIsReportedOnce();
    void aboutNamesVersionSettingsAndLicence();
};

void TestMainWindow::captionAndSettingsFollowTheExecutable_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("caption");
    // Only the last extension is dropped: my.tool.bin leads to my.tool.INI and the caption
    // "my.tool V1.0.8", while a name without a dot is used whole. The version is written out in
    // each row, so a new version in the caption needs these rows changed too.
    QTest::newRow("with extension") << "tool.exe"
                                    << "tool.INI"
                                    << "tool V1.0.8";
    QTest::newRow("without extension") << "checker"
                                       << "checker.INI"
                                       << "checker V1.0.8";
    QTest::newRow("two dots") << "my.tool.bin"
                              << "my.tool.INI"
                              << "my.tool V1.0.8";
}

void TestMainWindow::captionAndSettingsFollowTheExecutable()
{
    QFETCH(QString, program);
    QFETCH(QString, settings);
    QFETCH(QString, caption);

    QTemporaryDir dir;
    // The entries deliberately differ in form: the address has blanks around the equals sign and
    // stands in quotes, and the check below expects it without either.
    writeSettings(dir.path(), settings,
                  {QStringLiteral("vservername=checkup.example.test"),
                   QStringLiteral("vservername_ip = \"198.51.100.7\""),
                   QStringLiteral("ApplicationName=Acme Remote"),
                   QStringLiteral("NTPHost=time.example.test")});
    // A settings file under another name must be ignored.
    writeSettings(dir.path(), QStringLiteral("other.INI"),
                  {QStringLiteral("ApplicationName=Wrong")});

    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(program)});
    QCOMPARE(form.windowTitle(), caption);
    QCOMPARE(FormMainAccess::serverName(form), QStringLiteral("checkup.example.test"));
    QCOMPARE(FormMainAccess::serverIP(form), QStringLiteral("198.51.100.7"));
    QCOMPARE(FormMainAccess::applicationName(form), QStringLiteral("Acme Remote"));
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
             QStringLiteral("time.example.test"));
    // Index 2 is the third verdict, the one captioned with the application name; OpenVPN and IPSec
    // come before it.
    auto *verdicts = form.findChild<QTreeWidget *>(QStringLiteral("LV_Results"));
    QCOMPARE(verdicts->topLevelItem(2)->text(0), QStringLiteral("Acme Remote"));
}

void TestMainWindow::freshStart()
{
    QTemporaryDir dir;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    // No settings file: the built-in defaults.
    QCOMPARE(FormMainAccess::serverName(form), QStringLiteral("localhost"));
    QCOMPARE(FormMainAccess::serverIP(form), QStringLiteral("127.0.0.1"));
    QCOMPARE(FormMainAccess::applicationName(form), QStringLiteral("VPN Service"));

    auto *verdicts = form.findChild<QTreeWidget *>(QStringLiteral("LV_Results"));
    // Comparing the whole list checks the number, the order and the captions of the rows in one
    // step.
    QStringList captions;
    for (int i = 0; i < verdicts->topLevelItemCount(); ++i)
        captions << verdicts->topLevelItem(i)->text(0);
    QCOMPARE(captions, (QStringList{QStringLiteral("OpenVPN"), QStringLiteral("IPSec"),
                                    QStringLiteral("VPN Service")}));
    QCOMPARE(verdictStates(form), (QList<int>{0, 0, 0}));
    QVERIFY(resultRows(form).isEmpty());
    // With no run under way, starting is possible and cancelling is not. The report button is
    // enabled even though the result list is still empty.
    QVERIFY(form.findChild<QPushButton *>(QStringLiteral("BtnCheckup"))->isEnabled());
    QVERIFY(!form.findChild<QPushButton *>(QStringLiteral("BtnCancelCheck"))->isEnabled());
    QVERIFY(form.findChild<QPushButton *>(QStringLiteral("BtnReport"))->isEnabled());
    QVERIFY(form.findChild<QRadioButton *>(QStringLiteral("RBtnNoProxy"))->isChecked());
    QVERIFY(!form.findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"))->isChecked());
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
             QStringLiteral("pool.ntp.org"));
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("EdtPassword"))->echoMode(),
             QLineEdit::Password);
}

// An entry with nothing after the equals sign counts as given: the third verdict's caption becomes
// empty and does not fall back to "VPN Service", as it does when there is no settings file.
void TestMainWindow::emptyApplicationNameIsKept()
{
    QTemporaryDir dir;
    writeSettings(dir.path(), QStringLiteral("t.INI"), {QStringLiteral("ApplicationName=")});
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("t"))});
    auto *verdicts = form.findChild<QTreeWidget *>(QStringLiteral("LV_Results"));
    QCOMPARE(verdicts->topLevelItem(2)->text(0), QString());
}

void TestMainWindow::layoutKeepsTheRightColumn()
{
    QTemporaryDir dir;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    form.show();
    // Geometry is read only after the window is exposed, since the layouts need not have given the
    // widgets their final sizes before that.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *panel = form.findChild<QWidget *>(QStringLiteral("Panel1"));
    auto *lv = form.findChild<QWidget *>(QStringLiteral("LV"));
    auto *top = form.findChild<QWidget *>(QStringLiteral("Pnl_top"));
    QCOMPARE(form.centralWidget()->width(), 749);
    QCOMPARE(panel->width(), 276);
    // LV has no fixed width to compare with, so its gain is measured: of the 200 pixels added to
    // the window it must take all 200, and Panel1 must stay at 276.
    const int lvWidth = lv->width();
    form.resize(form.width() + 200, form.height() + 100);
    // The resize may reach the children through later events, so this comparison retries while
    // events are processed. Once it holds, the plain comparisons below can read the settled
    // layout.
    QTRY_COMPARE(lv->width(), lvWidth + 200);
    QCOMPARE(panel->width(), 276);
    QCOMPARE(top->height(), 60);
    auto *start = form.findChild<QWidget *>(QStringLiteral("BtnCheckup"));
    // mapTo gives the button's corner in the coordinates of Pnl_top, whatever containers lie
    // between; it requires Pnl_top to be an ancestor of the button.
    QCOMPARE(start->mapTo(top, QPoint(0, 0)), QPoint(16, 11));
    QCOMPARE(start->size(), QSize(129, 44));
}

void TestMainWindow::opensCentredOnTheScreen()
{
    QTemporaryDir dir;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect area = form.screen()->availableGeometry();
    const QRect frame = form.frameGeometry();
    // Centred, give or take the frame, on each axis where the window fits;
    // where it does not, its top left stays on the screen.
    auto placed = [](int start, int length, int areaStart, int areaLength) {
        // The sum is twice the distance between the two centres, which avoids halving odd lengths;
        // a limit of 8 therefore allows 4 pixels. A window at 100 with length 800 in an area from
        // 0 to 1000 gives 200 + 800 - 1000 = 0.
        return length <= areaLength ? qAbs(2 * (start - areaStart) + length - areaLength) <= 8
                                    : start == areaStart;
    };
    QVERIFY2(placed(frame.x(), frame.width(), area.x(), area.width()) &&
                 placed(frame.y(), frame.height(), area.y(), area.height()),
             qPrintable(QStringLiteral("window %1,%2 %3x%4 on a screen area %5,%6 %7x%8")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .arg(area.x())
                            .arg(area.y())
                            .arg(area.width())
                            .arg(area.height())));
    // Only the width has to fit. A window taller than the area still passes above, as long as its
    // top edge is at the area's top.
    QVERIFY(frame.width() <= area.width()); // the test screen leaves room to centre in
}

void TestMainWindow::passwordShowsOneStarPerCharacter()
{
    QTemporaryDir dir;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    form.show();
    auto *password = form.findChild<QLineEdit *>(QStringLiteral("EdtPassword"));
    // The proxy's fields take input only while a proxy is to be used.
    QVERIFY(!password->isEnabled());
    form.findChild<QRadioButton *>(QStringLiteral("Rbtnuseproxy"))->setChecked(true);
    QVERIFY(password->isEnabled());
    // Typing sends the text through the same key handling as a user's input. The blank is one of
    // the nine characters and must get a star as well.
    QTest::keyClicks(password, QStringLiteral("Pa55 word"));
    QCOMPARE(password->text(), QStringLiteral("Pa55 word"));
    // The character that hides a password normally comes from the widget style and need not be a
    // star, so the displayed text is compared apart from the real one.
    QCOMPARE(password->displayText(), QStringLiteral("*********"));
}

void TestMainWindow::addResultShowsTheStateIcon()
{
    QTemporaryDir dir;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    FormMainAccess::addResult(form, 2, QStringLiteral("Trying to Ping 127.0.0.1"));
    FormMainAccess::addResult(form, 0, QStringLiteral("failed line"));
    auto *lv = form.findChild<QTreeWidget *>(QStringLiteral("LV"));
    QCOMPARE(lv->topLevelItemCount(), 2);
    // Column 0 tells the state by its icon alone, so its text stays empty. The states and messages
    // are read back through resultRows, in the order of the calls.
    QCOMPARE(lv->topLevelItem(0)->text(0), QString());
    QVERIFY(!lv->topLevelItem(0)->icon(0).isNull());
    QCOMPARE(resultRows(form), (QList<Row>{{2, QStringLiteral("Trying to Ping 127.0.0.1")},
                                           {0, QStringLiteral("failed line")}}));
}

void TestMainWindow::logoFileReplacesTheBuiltInOne()
{
    QTemporaryDir dir;
    QImage logo(120, 40, QImage::Format_RGB32);
    logo.fill(Qt::red);
    // The save is checked because without the file the form would keep its built-in picture, and
    // the size comparison would then fail for the wrong reason.
    QVERIFY(logo.save(QDir(dir.path()).filePath(QStringLiteral("logo.png"))));
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    auto *image = form.findChild<QLabel *>(QStringLiteral("Image1"));
    QCOMPARE(image->pixmap().size(), QSize(120, 40));
    QCOMPARE(image->width(), 120);
}

void TestMainWindow::unreadableLogoIsReportedOnce()
{
    QTemporaryDir dir;
    QFile bad(QDir(dir.path()).filePath(QStringLiteral("logo.png")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    // The bytes begin with the PNG signature, so the file looks like a picture by its start but
    // cannot be decoded.
    bad.write("\x89PNG\r\n\x1a\n this is not really a picture");
    bad.close();

    // The recorder has to exist before the form, as the message is expected while the form is
    // being constructed.
    ErrorRecorder errors;
    TForm_Main form(nullptr, {.executablePath = QDir(dir.path()).filePath(QStringLiteral("x"))});
    QCOMPARE(errors.messages.size(), 1);
    QVERIFY(errors.messages.first().contains(QStringLiteral("logo.png")));
    // The window still works, time server field included.
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Edt_NTPHost"))->text(),
             QStringLiteral("pool.ntp.org"));
    // A picture is still shown: the unreadable file must not leave the label empty.
    QVERIFY(!form.findChild<QLabel *>(QStringLiteral("Image1"))->pixmap().isNull());
}

// This needs only the class declaration, so the test defined below it runs like the others.
QTEST_MAIN(TestMainWindow)
void TestMainWindow::aboutNamesVersionSettingsAndLicence()
{
    QTemporaryDir dir;
    writeSettings(dir.path(), QStringLiteral("vpncheckup.INI"),
                  {QStringLiteral("vservername=checkup.example.test")});
    TForm_Main form(nullptr,
                    {.executablePath = QDir(dir.path()).filePath(QStringLiteral("vpncheckup"))});
    // Help sits beside the program's own menu, which keeps its "close".
    auto *about = form.findChild<QAction *>(QStringLiteral("AboutAction"));
    // Pointers are verified before use, so a missing action or box ends this test with a failure
    // and does not crash the whole executable.
    QVERIFY(about);
    QVERIFY(form.findChild<QAction *>(QStringLiteral("close1")));
    about->trigger();
    // Shown without a loop of its own: the window goes on behind it.
    auto *box = form.findChild<QMessageBox *>(QStringLiteral("AboutBox"));
    QVERIFY(box && box->isVisible());
    QVERIFY(box->text().contains(QStringLiteral(VPNCHECKUP_VERSION)));
    // The box shows the path with the platform's separators, so the expected path is converted in
    // the same way before the search.
    QVERIFY(box->text().contains(
        QDir::toNativeSeparators(QDir(dir.path()).filePath(QStringLiteral("vpncheckup.INI")))));
    QVERIFY(box->text().contains(QStringLiteral("Licence")));
    box->close();
}

#include "tst_mainwindow.moc"
