#pragma once

#include <exception>
#include <functional>

#include <QString>

// The window thread's message pump, the default error report and the
// "asked to end" flag: what the program's waits and handlers rely on.
namespace Application {

// Processes every pending event and returns; never blocks.
void ProcessMessages();

// Sleeps until at least one event is pending, then processes what is there.
// For a wait whose last pass decided nothing.
void WaitMessage();

// True once the application has been asked to end (its last window closed or
// quit requested). Waits that must give up when the program ends read it.
bool Terminated();
void Terminate();
// The program's end as the desktop program sees it: its last window closed
// (which Qt reports only while the event loop runs).
void TerminateWhenLastWindowCloses();

// The default error report. The host installs it before any window exists:
// a message box in the desktop program, a line on stderr in the CLI.
using ErrorReport = std::function<void(const QString &message)>;
void SetErrorReport(ErrorReport report);
void ShowError(const QString &message);
void ShowException(const std::exception &error);

// Runs a handler that Qt called; an error leaving it goes to the error report.
template <typename F> void Guarded(F &&handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        ShowException(error);
    } catch (...) {
        ShowError(QStringLiteral("Unknown error"));
    }
}

} // namespace Application
