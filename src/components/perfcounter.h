#pragma once

#include <QtGlobal>

// The high-resolution counter the probes time their exchanges with.
bool QueryPerformanceCounter(qint64 *count);
bool QueryPerformanceFrequency(qint64 *frequency);
