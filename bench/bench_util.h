// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <sys/resource.h>

// User plus system CPU seconds of this process so far.
inline double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of one thread of this process (0 when it is not known).
inline double ThreadCpuSeconds(long Tid)
{
    if (Tid <= 0) return 0;
    FILE *f = std::fopen(("/proc/self/task/" + std::to_string(Tid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const char *p = std::strrchr(buf, ')');
    if (!p || n == 0) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// SECONDS SPEED STEPS from the command line, with 60 s at 120 BPM and 4 steps per beat.
struct RunSettings {
    int seconds = 60, speed = 120, steps = 4;
    RunSettings(int argc, char **argv)
    {
        if (argc > 1) seconds = std::atoi(argv[1]);
        if (argc > 2) speed = std::atoi(argv[2]);
        if (argc > 3) steps = std::atoi(argv[3]);
    }
};

// p50, p99 and the largest of the sizes of V (milliseconds), on one line after What.
inline void ReportMs(const char *What, std::vector<double> V)
{
    if (V.empty()) {
        std::printf("  %-40s nothing measured\n", What);
        return;
    }
    for (double &v : V) v = std::fabs(v);
    std::sort(V.begin(), V.end());
    auto pct = [&](double p) { return V[std::min(V.size() - 1, static_cast<size_t>(p * V.size()))]; };
    std::printf("  %-40s p50 %.3f  p99 %.3f  max %.3f ms  (%zu)\n", What, pct(0.5), pct(0.99), V.back(), V.size());
}
