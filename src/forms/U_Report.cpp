#include "forms/U_Report.h"

TForm_Report *Form_Report = nullptr;

TForm_Report::TForm_Report(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Report"));
}
