#include "components/perfcounter.h"

#include <time.h>

// The monotonic clock in nanoseconds: never jumps with the wall clock.
bool QueryPerformanceCounter(qint64 *count)
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    *count = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    return true;
}

bool QueryPerformanceFrequency(qint64 *frequency)
{
    *frequency = 1000000000;
    return true;
}
