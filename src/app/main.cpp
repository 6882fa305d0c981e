#include <cstdio>

#include <QApplication>
#include <QMessageBox>

#include "components/application.h"
#include "forms/U_Report.h"
#include "forms/U_main.h"

namespace {

const char kHelp[] =
    "Usage: vpncheckup [--help | --version]\n"
    "Opens the VPN check-up window: \"Start Checkup\" tests whether this network lets\n"
    "the VPN service's connections through and answers in one line at the top of the\n"
    "window (pass, warn or fail); \"Report\" shows what to send to support.\n"
    "The check-up server comes from vpncheckup.INI (beside the program, in\n"
    "$XDG_CONFIG_HOME/vpncheckup/ or in /etc/vpncheckup/). For a check-up without a\n"
    "window see vpncheckup-cli(1).\n";

} // namespace

int main(int argc, char *argv[])
{
    // Answered before any window system is asked for: works without a display.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("vpncheckup %s\n", qPrintable(TForm_Main::programVersion().mid(1)));
            return 0;
        }
    }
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
