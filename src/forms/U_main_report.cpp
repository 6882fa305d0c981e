// "Report": the result list as text in the report window.

#include <memory>

#include <QDateTime>
#include <QTimeZone>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidgetItem>

#include "components/sntp.h"
#include "forms/U_Report.h"
#include "forms/U_main.h"

namespace {

const QString kSeparator(76, QLatin1Char('-'));

// The short date, then the long time unless it is exactly midnight, in the
// user's regional formats; the time in the form the time server's row uses,
// without a zone name. Cut to whole seconds, so midnight means hour, minute
// and second all zero.
QString reportDateTime(const QDateTime &now)
{
    const QTime time = now.time();
    return DateTimeToStr(QDateTime(now.date(), QTime(time.hour(), time.minute(), time.second())));
}

// Appends one line and its paragraph break in the control's own font. A line
// break inside the text starts a paragraph, as the window shows it, so a
// "\r\n" line gives two empty lines; other control characters, which the
// window could not show and the saved file could not hold, are dropped.
void appendLine(QTextCursor &cursor, const QString &line)
{
    QString text;
    text.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\r')) {
            text += QLatin1Char('\n');
            if (i + 1 < line.size() && line.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\t') ||
                   (c.unicode() >= 0x20 && c.unicode() != 0x7F)) {
            text += c;
        }
    }
    cursor.insertText(text, QTextCharFormat());
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
}

} // namespace

// --- report ---

void TForm_Main::buildReport(QTextEdit *Report)
{
    Report->setUndoRedoEnabled(false);
    Report->clear();
    Report->setCurrentCharFormat(QTextCharFormat());

    QTextCursor cursor(Report->document());
    cursor.movePosition(QTextCursor::End);
    const QString crlf = QStringLiteral("\r\n");

    appendLine(cursor,
               QStringLiteral("Report from ") + reportDateTime(QDateTime::currentDateTime()));
    // For support: which program, when the check-up ran and in which zone,
    // and its answer before anything else.
    QString context = QStringLiteral("Program: vpncheckup %1").arg(programVersion());
    if (m_checkupTime.isValid()) {
        context += QStringLiteral("; check-up of %1 (time zone %2, %3)")
                       .arg(m_checkupTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                            m_checkupTime.timeZoneAbbreviation(),
                            m_checkupTime.timeZone().displayName(m_checkupTime,
                                                                 QTimeZone::OffsetName));
    } else {
        context += QStringLiteral("; no check-up has run yet");
    }
    appendLine(cursor, context);
    if (!m_answer.text.isEmpty())
        appendLine(cursor, QStringLiteral("Answer (%1): %2")
                               .arg(Deep::Answer::stateKey(m_answer.state), m_answer.text));
    for (const QString &warning : warnings())
        appendLine(cursor, QStringLiteral("Warning: ") + warning);
    appendLine(cursor, crlf);
    appendLine(cursor, QStringLiteral("Name: "));
    appendLine(cursor, QStringLiteral("Customer: "));
    appendLine(cursor, QStringLiteral("Network: "));
    appendLine(cursor, crlf);
    appendLine(cursor, QStringLiteral("Results:"));
    appendLine(cursor, kSeparator);

    // Every line in the list's order, the deep check's folded ones included
    // (their header is the window's own, not a result).
    QList<const QTreeWidgetItem *> lines;
    for (int i = 0; i < LV->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = LV->topLevelItem(i);
        if (row->data(0, DeepIdRole).toString() != QLatin1String("details"))
            lines << row;
        for (int c = 0; c < row->childCount(); ++c)
            lines << row->child(c);
    }
    for (const QTreeWidgetItem *row : std::as_const(lines)) {
        if (row->data(0, ProgressRole).toBool())
            continue; // the step under way has no line yet
        const int state = row->data(0, IconIndexRole).toInt();
        appendLine(cursor, reportPrefix(state) + row->text(1));
        // A failed line says what the customer can do, in the answer's words.
        if (state == 0) {
            if (const QString step = nextStepForRow(row->data(0, RowIdRole).toString());
                !step.isEmpty())
                appendLine(cursor, QStringLiteral("What you can do: ") + step);
        }
        appendLine(cursor, kSeparator);
    }

    if (Rbtnuseproxy->isChecked()) {
        appendLine(cursor, QStringLiteral("Proxy settings:"));
        appendLine(cursor, QStringLiteral("Proxyname: ") + Edt_Proxyname->text());
        appendLine(cursor, QStringLiteral("Port: ") + EdtProxyport->text());
        appendLine(cursor, QStringLiteral("Username: ") + Edtusername->text());
        // The password itself never leaves its edit: one "*" per character.
        const qsizetype characters = EdtPassword->text().toUcs4().size();
        appendLine(cursor, QStringLiteral("Password: ") + QString(characters, QLatin1Char('*')));
    }

    // Why lines failed, the clock, and the deep check's summary: for support.
    QStringList details;
    for (const QTreeWidgetItem *row : std::as_const(lines)) {
        const QString detail = row->data(0, DetailRole).toString();
        if (!detail.isEmpty() && row->data(0, DeepIdRole).toString() != QLatin1String("summary"))
            details << row->text(1) + QStringLiteral(": ") + detail;
    }
    details += clockLines();
    for (int row = 0; row < 3; ++row) {
        if (const QString &doubt = m_answer.doubts[size_t(row)]; !doubt.isEmpty())
            details << LV_Results->topLevelItem(row)->text(0) + QStringLiteral(" verdict: ") +
                           doubt;
    }
    // Each way as the answer judged it: what support weighs the answer by.
    for (const Deep::Way &way : m_answer.ways) {
        details << QStringLiteral("Way: %1 at %2: %3 (%4). %5")
                       .arg(Deep::wayName(way),
                            way.host.isEmpty() ? QStringLiteral("the proxy") : way.host,
                            Deep::outcomeKey(way), Deep::evidenceKey(way.evidence), way.text);
    }
    if (m_deepRan) {
        for (const QString &line : m_deep->summary())
            details << QStringLiteral("Summary: ") + line;
        // Checks nobody set a target for: not failures, but support asks.
        for (const QString &line : m_deep->notConfigured())
            details << QStringLiteral("Not configured: ") + line;
    }
    for (const QString &line : settingsLines())
        details << QStringLiteral("Settings used: ") + line;
    if (!details.isEmpty()) {
        appendLine(cursor, QStringLiteral("Details:"));
        appendLine(cursor, kSeparator);
        for (const QString &line : std::as_const(details)) {
            appendLine(cursor, line);
            appendLine(cursor, kSeparator);
        }
    }

    Report->setUndoRedoEnabled(true);
    Report->moveCursor(QTextCursor::Start);
    Report->setCurrentCharFormat(QTextCharFormat());
}

void TForm_Main::BtnReportClick(QObject *)
{
    if (!Form_Report)
        return;
    buildReport(Form_Report->Report);
    Form_Report->clearSavedNote();
    // Modal: a run that was waiting when "Report" was clicked stands still
    // until the window is closed. How it was closed does not matter.
    Form_Report->exec();
}

bool TForm_Main::saveReport(const QString &fileName, QString *errorText)
{
    // Without the program's report window (a host that made none), a hidden
    // one serves for this one save.
    std::unique_ptr<TForm_Report> own;
    TForm_Report *form = Form_Report;
    if (!form) {
        own = std::make_unique<TForm_Report>(this);
        form = own.get();
    }
    buildReport(form->Report);
    return form->writeReport(fileName, errorText);
}

// --- end report ---
