// "Report": the result list as text in the report window.

#include "forms/U_Report.h"
#include "forms/U_main.h"

void TForm_Main::BtnReportClick(QObject *)
{
    if (Form_Report)
        Form_Report->exec();
}
