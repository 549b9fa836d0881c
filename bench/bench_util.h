#pragma once

#include <cstdlib>
#include <sys/resource.h>

// User plus system CPU seconds of this process so far.
inline double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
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
