#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "forms/U_main.h"

// Helpers for tests that drive the real main window.
namespace TestCheckup {

struct Row
{
    int state = -1;
    QString text;
    bool operator==(const Row &o) const { return state == o.state && text == o.text; }
};

// The rows of the result list LV, in order.
QList<Row> resultRows(TForm_Main &form);
// The texts alone.
QStringList resultTexts(TForm_Main &form);
// The icon index of each verdict row of LV_Results.
QList<int> verdictStates(TForm_Main &form);

// Clicks "Start Checkup" and waits (pumping) until the run's closing step;
// false when timeoutMs ran out first.
bool runCheckup(TForm_Main &form, int timeoutMs = 60000);

// Collects what the default error report is given, instead of showing it.
class ErrorRecorder
{
public:
    ErrorRecorder();
    ~ErrorRecorder();
    QStringList messages;
};

// A settings file with the given [GENERAL] lines, written into dir.
QString writeSettings(const QString &dir, const QString &name, const QStringList &lines);

} // namespace TestCheckup
