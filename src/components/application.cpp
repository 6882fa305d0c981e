/*
 * Pumps the event loop for code that waits synchronously, holds the flag such waits read to give
 * up, and passes error texts to one replaceable report. Setting the flag neither quits the loop
 * nor wakes a sleeping WaitMessage, so a wait sees it on its next pass.
 */
#include "components/application.h"

#include <cstdio>

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include "components/exceptions.h"

namespace Application {

namespace {
bool g_terminated = false;

ErrorReport &errorReport()
{
    // Built on first use, so it is ready even when called during static initialisation elsewhere.
    static ErrorReport report = [](const QString &message) {
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
    };
    return report;
}
} // namespace

void ProcessMessages()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void WaitMessage()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool Terminated()
{
    return g_terminated;
}

void Terminate()
{
    g_terminated = true;
}

void TerminateWhenLastWindowCloses()
{
    QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, qGuiApp, [] { Terminate(); });
}

void SetErrorReport(ErrorReport report)
{
    errorReport() = std::move(report);
}

void ShowError(const QString &message)
{
    // An empty function may be installed to silence reports; calling it would throw
    // std::bad_function_call.
    if (errorReport())
        errorReport()(message);
}

void ShowException(const std::exception &error)
{
    // what() of our own Exception is UTF-8, which fromLocal8Bit could garble, so its QString is
    // used directly.
    if (auto *own = dynamic_cast<const Exception *>(&error))
        ShowError(own->Message());
    else
        ShowError(QString::fromLocal8Bit(error.what()));
}

} // namespace Application
