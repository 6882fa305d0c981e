#pragma once

#include <functional>

class QObject;

// Calls cancel through context's event loop once the user asks the program
// to stop (Ctrl+C and the like); the request after that has the system's
// default effect and ends the program. Where the system offers no way to
// hear it, the default effect stays. Platform code, in cancel_<os>.cpp.
void cancelOnSignals(QObject *context, const std::function<void()> &cancel);
