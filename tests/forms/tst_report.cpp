/*
 * Drives the report window from the main window's result rows to the text that is shown, saved and
 * copied. A click that opens a dialog does not return until that dialog closes, so the steps
 * inside it are queued beforehand with whenModal(), and nested dialogs are queued from within the
 * outer step. What those steps capture is checked after the click returns. Windows holds both
 * forms and keeps the global Form_Report pointing at its report window, while Watchdog closes
 * forgotten dialogs. Saved files are read back as raw bytes, and once through an office converter
 * for comparison with the window.
 */
#include <functional>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include "components/application.h"
#include "components/sntp.h"
#include "forms/U_Report.h"
#include "support/formaccess.h"
#include "support/officereader.h"

using Rows = QList<QPair<int, QString>>;

namespace {

// Compared as a whole paragraph, so the length of 76 is part of the expected report.
const QString kSeparator(76, QLatin1Char('-'));

// Both windows as the program entry makes them, with a settings-free program
// path so no settings file beside the test is read.
struct Windows
{
    // The order of these members matters: main takes its program path from dir, and report is
    // built with a pointer to main. They are destroyed in reverse, so report is gone before main,
    // and main before the directory.
    QTemporaryDir dir;
    TForm_Main main{nullptr, {.executablePath = dir.filePath(QStringLiteral("vpncheckup"))}};
    TForm_Report report{&main};

    Windows()
    {
        // The pointer is global, so only one Windows may exist at a time. The destructor clears it
        // again so that it does not outlive the report member.
        Form_Report = &report;
        main.show();
    }
    ~Windows() { Form_Report = nullptr; }

    template <typename T> T *child(TForm_Main &form, const char *name)
    {
        return form.findChild<T *>(QLatin1String(name));
    }
    // "Report" is the object name of the text field inside the window, not of the window itself.
    QTextEdit *text() { return report.findChild<QTextEdit *>(QStringLiteral("Report")); }
    QPushButton *button(const char *name)
    {
        return report.findChild<QPushButton *>(QLatin1String(name));
    }
    // Takes the fields in the order name, port, user, password. Missing entries count as empty, so
    // setProxy(false) also clears all four fields.
    void setProxy(bool use, const QStringList &fields = {})
    {
        child<QRadioButton>(main, use ? "Rbtnuseproxy" : "RBtnNoProxy")->setChecked(true);
        const char *edits[] = {"Edt_Proxyname", "EdtProxyport", "Edtusername", "EdtPassword"};
        for (int i = 0; i < 4; ++i)
            child<QLineEdit>(main, edits[i])->setText(fields.value(i));
    }
};

// Runs action on the next modal window of type T once it is the active one,
// polling from single-shot timers so it also works inside nested loops.
template <typename T> void whenModal(std::function<void(T *)> action, int triesLeft = 500)
{
    // Polls every 20 ms, and 500 retries give a dialog about ten seconds to appear. The action is
    // copied into each timer, but the actions themselves mostly refer to locals of the test, so
    // they must have run before the test returns. If no dialog of type T comes up there is only a
    // warning, and the test has to notice through its own checks.
    QTimer::singleShot(20, qApp, [action, triesLeft] {
        auto *modal = qobject_cast<T *>(QApplication::activeModalWidget());
        if (modal && modal->isVisible())
            action(modal);
        else if (triesLeft > 0)
            whenModal<T>(action, triesLeft - 1);
        else
            qWarning("no %s came up", T::staticMetaObject.className());
    });
}

// Closes whatever is left modal if a test's dialog steps went wrong, so a
// failing test ends instead of hanging.
struct Watchdog
{
    QTimer timer;
    // Tests that open dialogs check this after the click: a dialog closed from here would
    // otherwise look like one that ended normally.
    bool fired = false;
    explicit Watchdog(int ms = 120000)
    {
        timer.setInterval(ms);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            fired = true;
            // After the first firing it repeats every 200 ms, because closing the front dialog can
            // uncover another one, such as a message box over the save dialog over the report
            // window.
            timer.setInterval(200);
            if (auto *modal = QApplication::activeModalWidget())
                modal->close();
        });
        timer.start();
    }
};

// In the save dialog: checks what every save dialog must be, types the name
// and presses "Save".
void typeNameAndSave(QFileDialog *dialog, const QString &name)
{
    // A failed check returns from this helper alone, not from the test. The dialog then stays open
    // with nothing typed, and it is the Watchdog that closes it.
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Save Report"));
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Rich Text (*.rtf)")});
    QCOMPARE(dialog->defaultSuffix(), QStringLiteral("rtf"));
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QVERIFY(!dialog->testOption(QFileDialog::DontConfirmOverwrite));
    // "fileNameEdit" and "buttonBox" are object names inside Qt's own file dialog, so these steps
    // depend on that dialog being used and not the platform's native one.
    dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(name);
    auto *box = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    // If Save brings up a replace question or an error box, this click returns only after that box
    // has been answered. Its answer must therefore be queued before this helper is called.
    box->button(QDialogButtonBox::Save)->click();
}

// Reads the text before clicking, while the box is certainly still there. The box must offer the
// given button, as button() returns null for one it does not have.
void answer(QMessageBox *box, QMessageBox::StandardButton button, QString *text = nullptr)
{
    if (text)
        *text = box->text();
    box->button(button)->click();
}

// Types text as key presses; QTest can only type Latin-1, so other
// characters go as key events that carry just their text.
void typeText(QWidget *widget, const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Only ASCII goes through keyClick: "G" takes this path, while "ü" (0xFC) is already sent
        // as a plain text event below.
        if (c.unicode() < 0x80) {
            QTest::keyClick(widget, c.toLatin1());
            continue;
        }
        // A character outside the basic plane takes two units: "😀" is D83D DE00, so both go into
        // one event and i moves one step further. Sent separately, each half would be an invalid
        // character. A lone high surrogate at the end goes out as a single unit.
        const qsizetype units = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString piece = text.mid(i, units);
        i += units - 1;
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, piece);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, piece);
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

QStringList windowParagraphs(QTextEdit *edit)
{
    return TestOffice::paragraphs(edit->toPlainText());
}

// Gives an empty array both for an empty file and for one that cannot be opened, so callers look
// for expected content and not for emptiness.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Every test makes its own Windows, so result rows and typed text start afresh and saved files
// land in a temporary directory that goes away with it.
class TestReport : public QObject
{
    Q_OBJECT

private slots:
    void reportLines_data();
    void reportLines();
    void firstLineCarriesNoZoneName();
    void windowIsModalAndRebuiltOnEveryClick();
    void escapeKeepsTheWindowAndWhatWasTyped_data();
    void escapeKeepsTheWindowAndWhatWasTyped();
    void savedFileReadsLikeTheWindow();
    void saveDialogNames_data();
    void saveDialogNames();
    void saveDialogRemembersTheLastName();
    void copyPutsRichAndPlainTextOnTheClipboard();
    void unwritableFileKeepsTheWindowAndText();
    void saveReportWithoutShowingAWindow_data();
    void saveReportWithoutShowingAWindow();
};

void TestReport::reportLines_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<bool>("useProxy");
    QTest::addColumn<QStringList>("proxy");
    QTest::addColumn<QStringList>("tail"); // the lines after "Results:" and its separator

    // Covers the three states: 2 and 1 are both reported as PASSED, 0 as FAILED. The braces and
    // backslash in the last row have to reach the window unchanged.
    const Rows run{{2, QStringLiteral("Trying to Ping 127.0.0.1")},
                   {1, QStringLiteral("Ping 127.0.0.1 OK")},
                   {0, QStringLiteral("UDP Port 500: no answer")},
                   {1, QStringLiteral("TCP Port 443: 3 ms {\\b}")}};
    const QStringList runLines{QStringLiteral("PASSED: Trying to Ping 127.0.0.1"), kSeparator,
                               QStringLiteral("PASSED: Ping 127.0.0.1 OK"),        kSeparator,
                               QStringLiteral("FAILED: UDP Port 500: no answer"),  kSeparator,
                               QStringLiteral("PASSED: TCP Port 443: 3 ms {\\b}"), kSeparator};
    const QStringList proxyHead{QStringLiteral("Proxy settings:"),
                                QStringLiteral("Proxyname: proxy.example.invalid"),
                                QStringLiteral("Port: 3128"), QStringLiteral("Username: jörg")};

    QTest::newRow("no run yet") << Rows{} << false << QStringList{} << QStringList{};
    QTest::newRow("finished run") << run << false << QStringList{} << runLines;
    // The rows come from a run without a proxy, yet the proxy block appears, because the settings
    // are read when the report is opened. The three letters of "abc" turn into three stars.
    QTest::newRow("proxy chosen after a run without proxy")
        << run << true << QStringList{"proxy.example.invalid", "3128", "jörg", "abc"}
        << runLines + proxyHead + QStringList{QStringLiteral("Password: ***")};
    // The proxy block does not depend on there being rows, and an empty password leaves the label
    // with nothing behind it.
    QTest::newRow("empty password")
        << Rows{} << true << QStringList{"proxy.example.invalid", "3128", "jörg", ""}
        << proxyHead + QStringList{QStringLiteral("Password: ")};
    QTest::newRow("proxy fields filled but not chosen")
        << run << false << QStringList{"proxy.example.invalid", "3128", "jörg", "abc"} << runLines;
}

// Fills the list, sets the proxy afterwards, opens the report and compares its paragraphs. Parts
// that vary between runs are checked on their own and then removed, so that the rest can be
// compared as one list.
void TestReport::reportLines()
{
    QFETCH(Rows, rows);
    QFETCH(bool, useProxy);
    QFETCH(QStringList, proxy);
    QFETCH(QStringList, tail);

    Windows w;
    for (const auto &[state, text] : rows)
        FormMainAccess::addResult(w.main, state, text);
    w.setProxy(useProxy, proxy);

    Watchdog watchdog;
    QStringList shown;
    // Has to be queued before reportClick(), which does not return until the OK button clicked in
    // here closes the window.
    whenModal<TForm_Report>([&](TForm_Report *report) {
        shown = windowParagraphs(w.text());
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    const QString today = QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat);
    FormMainAccess::reportClick(w.main);
    QVERIFY(!watchdog.fired);

    QVERIFY2(!shown.isEmpty() && shown.first().startsWith(QStringLiteral("Report from ") + today),
             qPrintable(shown.value(0)));
    // Beside the first line, the program and when the check-up ran; at the
    // end, the details for support with the settings used.
    QVERIFY2(shown.value(1).startsWith(QStringLiteral("Program: vpncheckup V1.0.8; ")),
             qPrintable(shown.value(1)));
    const qsizetype details = shown.indexOf(QStringLiteral("Details:"));
    // indexOf() gives -1 when the line is missing, and position 0 belongs to the date line, so a
    // valid index is above zero.
    QVERIFY(details > 0);
    QVERIFY(shown.mid(details).contains(QStringLiteral("Settings used: Proxy: ") +
                                        (useProxy ? QStringLiteral("on, proxy.example.invalid "
                                                                   "port 3128")
                                                  : QStringLiteral("off"))));
    QVERIFY(!shown.mid(details).join('\n').contains(QLatin1String("abc")));
    // The cut comes first because the index was found in the full list; removing the program line
    // at position 1 beforehand would shift it by one. Lines starting with "Warning: " are dropped
    // since they are not what the data rows describe.
    shown = shown.mid(0, details);
    shown.removeAt(1);
    shown.removeIf([](const QString &line) { return line.startsWith(QLatin1String("Warning: ")); });
    // The first line is taken over from the window itself, as its date was already checked above.
    const QStringList expected = QStringList{shown.value(0), "", "", "Name: ",   "Customer: ",
                                             "Network: ",    "", "", "Results:", kSeparator} +
                                 tail;
    QCOMPARE(shown, expected);
    // The password never shows in clear.
    QVERIFY(proxy.value(3).isEmpty() || !w.text()->toPlainText().contains(proxy.value(3)));
}

// Checks the time in the first line against the clock read just before and just after the click,
// and makes sure that no time zone name stands behind it.
void TestReport::firstLineCarriesNoZoneName()
{
    Windows w;
    Watchdog watchdog;
    QString first;
    whenModal<TForm_Report>([&](TForm_Report *report) {
        first = windowParagraphs(w.text()).value(0);
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    // Whole seconds, as the line shows them; the click lies between the two.
    auto shown = [](const QDateTime &t) {
        return QStringLiteral("Report from ") +
               DateTimeToStr(QDateTime(
                   t.date(), QTime(t.time().hour(), t.time().minute(), t.time().second())));
    };
    const QDateTime before = QDateTime::currentDateTime();
    FormMainAccess::reportClick(w.main);
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY(!watchdog.fired);

    // The user's long time form names the zone here; the report, like the
    // time server's row, leaves it out.
    const QString zone = before.timeZoneAbbreviation();
    QVERIFY2(!zone.isEmpty() &&
                 QLocale::system().toString(before.time(), QLocale::LongFormat).contains(zone),
             "the long time form of this locale names no zone: nothing to leave out");
    QVERIFY2(first == shown(before) || first == shown(after), qPrintable(first));
    QVERIFY2(!first.contains(zone), qPrintable(first));
}

// Opens the report twice on the same window object. The first pass types into it and closes with
// OK; the second must show a text rebuilt from the rows, with neither the typing nor the bold
// format left.
void TestReport::windowIsModalAndRebuiltOnEveryClick()
{
    Windows w;
    FormMainAccess::addResult(w.main, 1, QStringLiteral("first row"));
    Watchdog watchdog;

    whenModal<TForm_Report>([&](TForm_Report *report) {
        QCOMPARE(report, &w.report);
        QCOMPARE(report->windowTitle(), QStringLiteral("Report"));
        QVERIFY(report->isModal());
        QCOMPARE(report->size(), QSize(556, 580));
        // Compares the centres of the two frames and allows a small shift: 15 pixels across and 20
        // down add up to 35 and still pass.
        const QPoint offset = report->frameGeometry().center() - w.main.frameGeometry().center();
        QVERIFY2(offset.manhattanLength() < 40, "not centred over the main window");
        QVERIFY(!w.text()->isReadOnly());
        QCOMPARE(w.text()->font().family(), QStringLiteral("Arial"));
        QCOMPARE(w.text()->font().pointSize(), 12);
        // Typing lands in the text; Ctrl+B marks what follows bold.
        w.text()->setFocus();
        // The text ends with whatever is typed only if the cursor stands at the end first, and the
        // endsWith() check below relies on that.
        w.text()->moveCursor(QTextCursor::End);
        QTest::keyClicks(w.text(), QStringLiteral("typed"));
        QTest::keyClick(w.text(), Qt::Key_B, Qt::ControlModifier);
        QTest::keyClicks(w.text(), QStringLiteral("BOLD"));
        QVERIFY(w.text()->toPlainText().endsWith(QStringLiteral("typedBOLD")));
        QVERIFY(w.text()->currentCharFormat().font().bold());
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    FormMainAccess::reportClick(w.main);
    QVERIFY(!w.report.isVisible());
    QCOMPARE(w.report.result(), int(QDialog::Accepted));

    // A second click rebuilds the report from the list and drops the typing
    // and its formatting.
    FormMainAccess::addResult(w.main, 0, QStringLiteral("second row"));
    QString second;
    // Starts as true so that a second dialog step that did not run makes the test fail instead of
    // pass.
    bool boldLeft = true;
    whenModal<TForm_Report>([&](TForm_Report *report) {
        second = w.text()->toPlainText();
        boldLeft = w.text()->currentCharFormat().font().bold();
        report->close(); // the close box works as "OK" does
    });
    FormMainAccess::reportClick(w.main);
    QVERIFY(!watchdog.fired);
    QVERIFY(!second.contains(QStringLiteral("typed")));
    // Matching both rows with the separator between them shows that the old row is listed again
    // and the new one follows it.
    QVERIFY(second.contains(QStringLiteral("PASSED: first row\n") + kSeparator +
                            QStringLiteral("\nFAILED: second row\n")));
    QVERIFY(!boldLeft);
}

// The value is the object name of the widget that gets the key; an empty name stands for the
// window itself.
void TestReport::escapeKeepsTheWindowAndWhatWasTyped_data()
{
    QTest::addColumn<QString>("focus"); // where the key goes
    QTest::newRow("in the text") << "Report";
    QTest::newRow("on the OK button") << "BtnOK";
    QTest::newRow("on the window") << "";
}

// By default Escape rejects a QDialog and would discard what the user typed. The key is sent to
// different widgets because each may handle it before the window does.
void TestReport::escapeKeepsTheWindowAndWhatWasTyped()
{
    QFETCH(QString, focus);
    Windows w;
    Watchdog watchdog;
    bool openAfterEscape = false;
    QString textAfterEscape;
    whenModal<TForm_Report>([&](TForm_Report *report) {
        w.text()->setFocus();
        w.text()->moveCursor(QTextCursor::End);
        QTest::keyClicks(w.text(), QStringLiteral("typed by the user"));
        QWidget *target =
            focus.isEmpty() ? static_cast<QWidget *>(report) : report->findChild<QWidget *>(focus);
        QVERIFY(target);
        target->setFocus();
        QTest::keyClick(target, Qt::Key_Escape);
        // Read right after the key and before OK is clicked, since the window is hidden by then in
        // any case.
        openAfterEscape = report->isVisible();
        textAfterEscape = w.text()->toPlainText();
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    FormMainAccess::reportClick(w.main);
    QVERIFY(!watchdog.fired);
    QVERIFY(openAfterEscape);
    QVERIFY(textAfterEscape.endsWith(QStringLiteral("typed by the user")));
    // OK still closes it, with its modal result.
    QVERIFY(!w.report.isVisible());
    QCOMPARE(w.report.result(), int(QDialog::Accepted));
}

// Types into the report as a user would, saves it through the dialog, converts the file to plain
// text and expects the same paragraphs as in the window.
void TestReport::savedFileReadsLikeTheWindow()
{
    Windows w;
    FormMainAccess::addResult(w.main, 2, QStringLiteral("Trying to Ping 127.0.0.1"));
    // The row holds braces and RTF control words. Written unescaped they would close groups or
    // start new paragraphs, and the converted file would no longer match the window.
    FormMainAccess::addResult(w.main, 0,
                              QStringLiteral("Proxy says: 502 }{\\rtf1 \\par injected{"));
    w.setProxy(true, {QStringLiteral("proxy.invalid"), QStringLiteral("8080"),
                      QStringLiteral("Grüße\\{user}"), QStringLiteral("pw")});
    // Given without an extension on purpose of the test: the dialog's default suffix has to turn
    // "report" into "report.rtf".
    const QString target = w.dir.filePath(QStringLiteral("report"));

    Watchdog watchdog;
    QStringList shown;
    QString question;
    whenModal<TForm_Report>([&](TForm_Report *report) {
        QTextEdit *edit = w.text();
        // The user completes "Name: " and "Network: ".
        auto block = [&](const QString &prefix) {
            // Looks at the start of each block, so "Name: " finds the line to fill in and not
            // "Username: " or "Proxyname: ". Without a match the returned block is invalid.
            for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
                if (b.text().startsWith(prefix))
                    return b;
            return QTextBlock();
        };
        QTextCursor cursor(block(QStringLiteral("Name: ")));
        cursor.movePosition(QTextCursor::EndOfBlock);
        edit->setTextCursor(cursor);
        typeText(edit, QStringLiteral("Grüße aus 日本 {x} \\y "));
        // The two shortcuts are toggles: pressed before "Bold" they switch bold and italic on,
        // pressed again they switch both off, so " plain" is saved without them.
        QTest::keyClick(edit, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_I, Qt::ControlModifier);
        QTest::keyClicks(edit, QStringLiteral("Bold"));
        QTest::keyClick(edit, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_I, Qt::ControlModifier);
        QTest::keyClicks(edit, QStringLiteral(" plain"));
        cursor = QTextCursor(block(QStringLiteral("Network: ")));
        cursor.movePosition(QTextCursor::EndOfBlock);
        edit->setTextCursor(cursor);
        typeText(edit, QStringLiteral("LAN 😀"));
        // Taken after the last key and before saving, as this is the state the file must
        // reproduce.
        shown = windowParagraphs(edit);

        whenModal<QFileDialog>([&](QFileDialog *dialog) { typeNameAndSave(dialog, target); });
        report->findChild<QPushButton *>(QStringLiteral("BtnSave"))->click();
        QVERIFY(report->isVisible()); // saving leaves the window open
        // A new file is written without a question; a line says where it went.
        question = report->findChild<QLabel *>(QStringLiteral("LblSaved"))->text();
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    FormMainAccess::reportClick(w.main);
    QVERIFY(!watchdog.fired);
    QVERIFY2(question.contains(QStringLiteral("report.rtf")), qPrintable(question));

    QVERIFY(shown.contains(QStringLiteral("Name: Grüße aus 日本 {x} \\y Bold plain")));
    const QString saved = target + QStringLiteral(".rtf");
    QVERIFY(fileBytes(saved).startsWith("{\\rtf1"));
    // What was typed bold and italic is saved so.
    QVERIFY(fileBytes(saved).contains("{\\b\\i Bold}"));

    // The converter writes report.txt next to the saved file. UTF-8 output is needed for the
    // Japanese characters and the emoji to survive; the log is shown if the conversion fails.
    QString log;
    QVERIFY2(
        TestOffice::convert({saved}, QStringLiteral("txt:Text (encoded):UTF8"), w.dir.path(), &log),
        qPrintable(log));
    QCOMPARE(TestOffice::readParagraphs(w.dir.filePath(QStringLiteral("report.txt"))), shown);
}

// "yes" is the answer to the replace question and plays no part in rows where no file exists.
void TestReport::saveDialogNames_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<QString>("written"); // empty: nothing may change

    QTest::newRow("no extension gets .rtf") << "report" << false << true << "report.rtf";
    QTest::newRow(".txt still holds RTF") << "notes.txt" << false << true << "notes.txt";
    QTest::newRow("replace an existing file") << "old.rtf" << true << true << "old.rtf";
    QTest::newRow("replacing declined") << "old.rtf" << true << false << "";
}

// Saves without showing the report window: the text is set directly and the Save button is
// clicked, so the file dialog is the outermost modal window here.
void TestReport::saveDialogNames()
{
    QFETCH(QString, typed);
    QFETCH(bool, exists);
    QFETCH(bool, yes);
    QFETCH(QString, written);

    Windows w;
    w.text()->setPlainText(QStringLiteral("Report text"));
    const QString existing = w.dir.filePath(QStringLiteral("old.rtf"));
    if (exists) {
        QFile file(existing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier report");
    }

    Watchdog watchdog;
    QString question;
    bool stillOpen = false;
    whenModal<QFileDialog>([&](QFileDialog *dialog) {
        // Queued only when the question is expected. Otherwise the poll would still be waiting for
        // a message box after the test had ended, holding references to its locals.
        if (exists) { // only replacing asks
            whenModal<QMessageBox>([&](QMessageBox *box) {
                answer(box, yes ? QMessageBox::Yes : QMessageBox::No, &question);
            });
        }
        // Returns after the question has been answered, so the visibility read next already
        // reflects the choice.
        typeNameAndSave(dialog, w.dir.filePath(typed));
        // Declining a question leaves the dialog open for another name.
        stillOpen = dialog->isVisible();
        if (stillOpen)
            dialog->reject();
    });
    w.button("BtnSave")->click();
    QVERIFY(!watchdog.fired);
    // Only replacing a file asks; a new file is simply written.
    QCOMPARE(!question.isEmpty(), exists);
    QCOMPARE(stillOpen, !yes);

    // Listing the whole directory also catches a file under an unexpected name, such as
    // "notes.txt.rtf" beside or instead of "notes.txt".
    QStringList files = QDir(w.dir.path()).entryList(QDir::Files);
    if (written.isEmpty()) {
        QCOMPARE(files, exists ? QStringList{QStringLiteral("old.rtf")} : QStringList{});
        if (exists)
            QCOMPARE(fileBytes(existing), QByteArray("earlier report"));
    } else {
        QCOMPARE(files, QStringList{written});
        const QByteArray bytes = fileBytes(w.dir.filePath(written));
        QVERIFY(bytes.startsWith("{\\rtf1"));
        QVERIFY(bytes.contains("Report text"));
    }
}

void TestReport::saveDialogRemembersTheLastName()
{
    // Other tests save files before this one when the whole program runs, so the dated suggestion
    // below also shows that a remembered name does not carry over from their windows.
    Windows w;
    w.text()->setPlainText(QStringLiteral("Report text"));
    const QString first = w.dir.filePath(QStringLiteral("first.rtf"));
    {
        QFile file(first); // an existing file: Qt's own replace question
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    Watchdog watchdog;
    whenModal<QFileDialog>([&](QFileDialog *dialog) {
        // Nothing chosen yet in this run: a dated name is suggested.
        const QString suggested =
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->text();
        QVERIFY2(QRegularExpression(QStringLiteral("^vpncheckup-report-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.rtf$"))
                     .match(suggested)
                     .hasMatch(),
                 qPrintable(suggested));
        // Queued before the name is typed, because the file already exists and Save will not
        // return until the question is answered.
        whenModal<QMessageBox>([](QMessageBox *box) { answer(box, QMessageBox::Yes); });
        typeNameAndSave(dialog, first);
    });
    w.button("BtnSave")->click();

    QStringList offered;
    whenModal<QFileDialog>([&](QFileDialog *dialog) {
        // The second dialog must offer the full path saved before, not a new dated name. It is
        // then rejected, so the first file stays as written.
        offered = dialog->selectedFiles();
        dialog->reject();
    });
    w.button("BtnSave")->click();
    QVERIFY(!watchdog.fired);
    QCOMPARE(offered, QStringList{first});
    // The file was created empty, so RTF content shows that the confirmed replacement was carried
    // out.
    QVERIFY(fileBytes(first).startsWith("{\\rtf1"));
}

// Copying must offer the text in three forms at once: plain with a line break between paragraphs,
// HTML that keeps the bold name, and RTF. The label in the window then mentions the clipboard.
void TestReport::copyPutsRichAndPlainTextOnTheClipboard()
{
    Windows w;
    w.text()->setHtml(QStringLiteral("<p>Name: <b>Jörg</b></p><p>PASSED: row</p>"));
    w.button("BtnCopy")->click();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->text(), QStringLiteral("Name: Jörg\nPASSED: row"));
    QVERIFY(data->hasHtml());
    // 700 is the CSS weight for bold.
    QVERIFY(data->html().contains(QLatin1String("font-weight:700")));
    QVERIFY(data->data(QStringLiteral("text/rtf")).startsWith("{\\rtf1"));
    QVERIFY(w.report.findChild<QLabel *>(QStringLiteral("LblSaved"))->text().contains(
        QLatin1String("clipboard")));
}

// A failed save must show an error box naming the file and the reason, leave the report window
// open and change nothing in its text.
void TestReport::unwritableFileKeepsTheWindowAndText()
{
    Windows w;
    // The desktop program's error report: a message box.
    Application::SetErrorReport([](const QString &message) {
        QMessageBox::critical(QApplication::activeWindow(), QStringLiteral("vpncheckup"), message);
    });
    FormMainAccess::addResult(w.main, 1, QStringLiteral("row"));
    // A path below a plain file: no one, not even root, can create it.
    const QString blocker = w.dir.filePath(QStringLiteral("afile"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString target = blocker + QStringLiteral("/report.rtf");

    Watchdog watchdog;
    QString before, after, error;
    bool openAfter = false;
    whenModal<TForm_Report>([&](TForm_Report *report) {
        w.text()->moveCursor(QTextCursor::End);
        QTest::keyClicks(w.text(), QStringLiteral("typed text"));
        // Taken as HTML so that a change in formatting would be noticed as well as one in the
        // words.
        before = w.text()->toHtml();
        // Three levels deep: the report step queues the file dialog step, and that one queues the
        // answer to the error box before pressing Save, which does not return until the box is
        // closed.
        whenModal<QFileDialog>([&](QFileDialog *dialog) {
            whenModal<QMessageBox>(
                [&](QMessageBox *failure) { answer(failure, QMessageBox::Ok, &error); });
            typeNameAndSave(dialog, target);
        });
        report->findChild<QPushButton *>(QStringLiteral("BtnSave"))->click();
        openAfter = report->isVisible();
        after = w.text()->toHtml();
        report->findChild<QPushButton *>(QStringLiteral("BtnOK"))->click();
    });
    FormMainAccess::reportClick(w.main);
    // The reporter is global, so it is reset ahead of the checks: a failing check returns at once
    // and would leave it in place for the tests that follow.
    Application::SetErrorReport(nullptr);
    QVERIFY(!watchdog.fired);

    QVERIFY2(error.contains(QDir::toNativeSeparators(target)), qPrintable(error));
    // Uses the system's own wording for "not a directory", the error given when a path leads
    // through a plain file, so the check does not depend on the language.
    QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(ENOTDIR))), qPrintable(error));
    QVERIFY(openAfter);
    QCOMPARE(after, before);
    QVERIFY(!QFile::exists(target));
}

void TestReport::saveReportWithoutShowingAWindow_data()
{
    QTest::addColumn<bool>("reportWindow");
    QTest::newRow("program's report window") << true;
    QTest::newRow("no report window") << false;
}

// Saves directly from the main window, once with Form_Report set and once with it null. The file
// must hold the same kind of content either way, and no window may appear.
void TestReport::saveReportWithoutShowingAWindow()
{
    QFETCH(bool, reportWindow);
    Windows w;
    // w.report still exists, but saveReport() cannot reach it through the global pointer any more.
    if (!reportWindow)
        Form_Report = nullptr;
    FormMainAccess::addResult(w.main, 0, QStringLiteral("UDP Port 80 {fail}"));
    w.setProxy(true, {QStringLiteral("p.invalid"), QStringLiteral("80"), QStringLiteral("u"),
                      QStringLiteral("secret")});

    const QString path = w.dir.filePath(QStringLiteral("cli.rtf"));
    QString error;
    QVERIFY2(w.main.saveReport(path, &error), qPrintable(error));
    QVERIFY(!w.report.isVisible());
    const QByteArray bytes = fileBytes(path);
    QVERIFY(bytes.startsWith("{\\rtf1"));
    // In RTF a literal brace is written with a backslash, so "{fail}" becomes "\{fail\}", and
    // "\par" ends the line.
    QVERIFY(bytes.contains("FAILED: UDP Port 80 \\{fail\\}\\par"));
    // Six stars for the six letters of "secret", and the word itself must not occur anywhere in
    // the file.
    QVERIFY(bytes.contains("Password: ******\\par"));
    QVERIFY(!bytes.contains("secret"));
    if (reportWindow)
        QVERIFY(w.text()->toPlainText().contains(QStringLiteral("UDP Port 80 {fail}")));

    // The file saved above now serves as a parent directory, which cannot work. The reason has to
    // come back through the error string, together with a false result.
    const QString bad = path + QStringLiteral("/below-a-file.rtf");
    QVERIFY(!w.main.saveReport(bad, &error));
    QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(ENOTDIR))), qPrintable(error));
}

QTEST_MAIN(TestReport)
#include "tst_report.moc"
