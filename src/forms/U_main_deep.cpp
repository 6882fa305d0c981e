// The deep check after the check-up: its rows follow the address line.

#include <QDir>
#include <QFileInfo>
#include <QTreeWidgetItem>

#include "forms/U_main.h"

// The path handed over at startup goes before the one Qt reports. Only the folder is returned,
// without the program's file name.
QString TForm_Main::programDir() const
{
    const QString executable = m_startup.executablePath.isEmpty()
                                   ? QCoreApplication::applicationFilePath()
                                   : m_startup.executablePath;
    return QFileInfo(executable).absolutePath();
}

// Returns true only when a run was started, which then ends in deepCheckFinished. On false nothing
// follows by itself, so the caller has to go on; a cancelled check-up still leaves its "not
// tested" row.
bool TForm_Main::startDeepCheck()
{
    if (!m_deepSettings.enabled)
        return false;
    if (FCancelled) {
        AddNotTested(QStringLiteral("Deep check"));
        tagRow(QStringLiteral("deep"));
        return false;
    }
    Deep::Request request;
    request.settings = m_deepSettings;
    request.serverName = FServerName;
    request.serverIP = FServerIP;
    request.programDir = programDir();
    request.echoes = m_echoes;
    if (m_clockOffset)
        request.clockOffsetMs = m_clockOffset->offsetMs;
    if (Rbtnuseproxy->isChecked()) {
        // The proxy name field may carry the port ("host:port"), as the
        // tunnel check reads it.
        const QString name = Edt_Proxyname->text().trimmed();
        // "box:3128" gives host "box" and port 3128, and the port field is ignored. A colon in
        // first place does not count as a separator.
        const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
        const QString port = colon > 0 ? name.mid(colon + 1) : EdtProxyport->text().trimmed();
        request.proxyHost = colon > 0 ? name.left(colon) : name;
        // An empty port means 80. Text that is no number, or one above 65535 such as "70000",
        // turns into 0 and is caught below.
        request.proxyPort = port.isEmpty() ? 80 : port.toUShort();
        if (request.proxyPort == 0)
            request.proxyHost.clear(); // not a port number: the web check goes direct
    }
    // Set before the start, because deepCheckFinished ignores a finish without it.
    m_deepRan = true;
    AddResult(2, QStringLiteral("Deep check: testing loss, packet sizes and the VPN handshakes"));
    tagRow(QStringLiteral("deep"));
    m_deep->start(request);
    return true;
}

void TForm_Main::deepCheckFinished()
{
    // A finish that arrives after the run has ended adds no rows and does not close the run again.
    if (!m_running || !m_deepRan)
        return;
    // The line in progress gives way to the findings.
    const int last = LV->topLevelItemCount() - 1;
    if (last >= 0 && LV->topLevelItem(last)->data(0, IconIndexRole).toInt() == 2)
        delete LV->takeTopLevelItem(last);
    showDeepRows();
    closingStep();
}

void TForm_Main::showDeepRows()
{
    // Made without text, as the counts for its heading are known only after the loop.
    auto *details = addRow(nullptr, StateInfo, QString());
    details->setData(0, DeepIdRole, QStringLiteral("details"));
    QFont bold = LV->font();
    bold.setBold(true);
    details->setFont(1, bold);
    int problems = 0, unmeasured = 0;
    for (const Deep::Row &r : m_deep->rows()) {
        m_lastCause = {r.cause, r.detail};
        // A row that measured nothing is grey with its reason; red is a
        // problem found.
        const bool nothing = r.measuredNothing();
        QTreeWidgetItem *row = addRow(details, nothing ? StateNotTested : r.state, r.text);
        row->setData(0, DeepIdRole, r.id);
        row->setData(0, RowIdRole, r.id);
        if (r.state != 0 && !r.detail.isEmpty()) {
            row->setData(0, DetailRole, r.detail);
            row->setToolTip(1, r.detail);
        }
        // The bools add as 0 or 1. A row with state 0 that measured nothing counts as unmeasured,
        // not as a problem.
        problems += r.state == 0 && !nothing;
        unmeasured += nothing;
    }
    // Summaries inform; they are neither passed nor failed.
    for (const QString &line : m_deep->summary()) {
        QTreeWidgetItem *summary = addRow(details, StateInfo, QStringLiteral("Summary: ") + line);
        summary->setData(0, RowIdRole, QStringLiteral("summary"));
        summary->setData(0, DeepIdRole, QStringLiteral("summary"));
    }
    QString head =
        QStringLiteral("Details of the deep check: %1 checks").arg(m_deep->rows().size());
    if (problems > 0)
        head += QStringLiteral(", %1 found a problem").arg(problems);
    if (unmeasured > 0)
        head += QStringLiteral(", %1 measured nothing").arg(unmeasured);
    details->setData(0, HeadRole, head);
    details->setExpanded(problems > 0);
    // Needed even after setExpanded, which emits no signal when the row stays closed, as it does
    // with no problems.
    showDetailsHead(details);
}

void TForm_Main::showDetailsHead(QTreeWidgetItem *details)
{
    // HeadRole keeps the bare heading, so the arrow and the hint are put on afresh each time
    // instead of piling up.
    const QString head = details->data(0, HeadRole).toString();
    details->setText(
        1, (details->isExpanded() ? QStringLiteral("\u25BE ") : QStringLiteral("\u25B8 ")) + head +
               (details->isExpanded() ? QString() : QStringLiteral(" (click to open)")));
    fitRowHeight(details);
}

QList<Deep::Way> TForm_Main::ways() const
{
    return m_answer.ways;
}
