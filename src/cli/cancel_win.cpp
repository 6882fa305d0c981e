#include "cli/cancel.h"

#include <atomic>

#include <windows.h>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace {

// Ctrl+C, Ctrl+Break and the console window's close reach the event loop as
// a queued call: Windows runs the handler on a thread of its own, and the
// loop presses "Cancel Checkup". The handler takes one request; the next one
// has its default effect and ends the program.
QPointer<QObject> g_context;
std::function<void()> g_cancel;
std::atomic<bool> g_requested{false};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (g_requested.exchange(true))
        return FALSE;
    // Thread-safe: the call is posted to the context's thread, and dropped
    // when the context is gone.
    QMetaObject::invokeMethod(
        g_context.data(), [] { g_cancel(); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

void cancelOnSignals(QObject *context, const std::function<void()> &cancel)
{
    g_context = context;
    g_cancel = cancel;
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
