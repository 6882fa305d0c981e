// "Report": the result list as text in the report window.

#include "forms/U_Report.h"
#include "forms/U_main.h"

void TForm_Main::BtnReportClick(QObject *)
{
    if (Form_Report)
        Form_Report->exec();
}

bool TForm_Main::saveReport(const QString &, QString *errorText)
{
    if (errorText)
        *errorText = QStringLiteral("not available");
    return false;
}
