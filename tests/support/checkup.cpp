/*
 * Drives the main window from a test and reads back what it shows. A test clicks through a checkup
 * with runCheckup, then takes the rows and verdicts from the two trees, which are found by object
 * name; a missing tree gives an empty list. ErrorRecorder collects reported errors while it lives,
 * and writeSettings prepares a settings file.
 */
#include "support/checkup.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

#include "components/application.h"

namespace TestCheckup {

QList<Row> resultRows(TForm_Main &form)
{
    QList<Row> rows;
    auto *lv = form.findChild<QTreeWidget *>(QStringLiteral("LV"));
    // The deep check's lines sit under a header of the window's own: the
    // lines in order, the header left out.
    auto add = [&rows](const QTreeWidgetItem *item) {
        rows.append({item->data(0, TForm_Main::IconIndexRole).toInt(), item->text(1)});
    };
    for (int i = 0; lv && i < lv->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = lv->topLevelItem(i);
        if (item->data(0, TForm_Main::DeepIdRole).toString() != QLatin1String("details"))
            add(item);
        for (int c = 0; c < item->childCount(); ++c)
            add(item->child(c));
    }
    return rows;
}

QStringList resultTexts(TForm_Main &form)
{
    QStringList texts;
    for (const Row &row : resultRows(form))
        texts << row.text;
    return texts;
}

QList<int> verdictStates(TForm_Main &form)
{
    QList<int> states;
    auto *lv = form.findChild<QTreeWidget *>(QStringLiteral("LV_Results"));
    for (int i = 0; lv && i < lv->topLevelItemCount(); ++i)
        states << lv->topLevelItem(i)->data(0, TForm_Main::IconIndexRole).toInt();
    return states;
}

bool runCheckup(TForm_Main &form, int timeoutMs)
{
    // Must be listening before the click, or a signal sent during it would be lost.
    QSignalSpy finished(&form, &TForm_Main::checkupFinished);
    auto *start = form.findChild<QPushButton *>(QStringLiteral("BtnCheckup"));
    if (!start || !start->isEnabled())
        return false;
    start->click();
    // wait() sees only signals that arrive while it runs; the count catches one already sent
    // inside click().
    return finished.wait(timeoutMs) || finished.count() > 0;
}

ErrorRecorder::ErrorRecorder()
{
    // The handler holds this, so the destructor has to take it out again.
    Application::SetErrorReport([this](const QString &message) { messages << message; });
}

ErrorRecorder::~ErrorRecorder()
{
    Application::SetErrorReport(nullptr);
}

QString writeSettings(const QString &dir, const QString &name, const QStringList &lines)
{
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    // Replaces a file already there. The path is returned even if opening fails.
    if (file.open(QIODevice::WriteOnly)) {
        file.write("[GENERAL]\r\n");
        for (const QString &line : lines)
            file.write(line.toLocal8Bit() + "\r\n");
    }
    return path;
}

} // namespace TestCheckup
