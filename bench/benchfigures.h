#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

// Figures the benchmarks print: the CPU the calling thread has used, and the
// median of a set of runs.

inline double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
