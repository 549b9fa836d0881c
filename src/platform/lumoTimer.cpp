// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoTimer.h"

#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lumo {

uint32_t GetTickCount()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TThreadPriority RaiseThreadPriority()
{
    // Sleeps of the playing thread end when asked, not up to 50 µs later.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The thread sleeps between due times and works for microseconds, so a real-time class
    // cannot starve the machine; it keeps other programs' load from delaying a step.
    sched_param sp{};
    sp.sched_priority = 10;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return TThreadPriority::RealTime;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10) == 0) return TThreadPriority::RaisedNice;
    return TThreadPriority::Normal;
}

void NameThisThread(const char *Name)
{
    char name[16] = {};
    for (size_t i = 0; i < sizeof name - 1 && Name[i]; ++i) name[i] = Name[i];
    (void)pthread_setname_np(pthread_self(), name);
}

}  // namespace lumo
