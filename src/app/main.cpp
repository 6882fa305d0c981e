#include <QApplication>
#include <QMessageBox>

#include "components/application.h"
#include "forms/U_Report.h"
#include "forms/U_main.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);

    Application::SetErrorReport([](const QString &message) {
        QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(),
                              message);
    });
    // Closing the main window during a run lets the run finish first; waits
    // that must not outlive the program look at this flag.
    Application::TerminateWhenLastWindowCloses();

    TForm_Main Form_Main;
    TForm_Report report(&Form_Main);
    Form_Report = &report;

    Form_Main.show();
    const int rc = app.exec();
    Form_Report = nullptr;
    return rc;
}
