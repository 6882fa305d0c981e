#include "components/perfcounter.h"

#include <windows.h>

// Windows' own performance counter: monotonic, never jumps with the wall clock.
bool QueryPerformanceCounter(qint64 *count)
{
    LARGE_INTEGER now;
    if (!::QueryPerformanceCounter(&now))
        return false;
    *count = now.QuadPart;
    return true;
}

bool QueryPerformanceFrequency(qint64 *frequency)
{
    LARGE_INTEGER perSecond;
    if (!::QueryPerformanceFrequency(&perSecond) || perSecond.QuadPart <= 0)
        return false;
    *frequency = perSecond.QuadPart;
    return true;
}
