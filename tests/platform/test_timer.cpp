// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoStrings.h"
#include "lumoTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace lumo;

TEST(Timer, TickCountIsTheMonotonicMillisecondsWrapped)
{
    const auto ms = [] {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    };
    const uint64_t before = ms();
    const uint32_t tick = GetTickCount();
    // With readings of 4294967295 before and 4294967297 after, a tick of 1 is 2 on from the first,
    // within the 2 allowed.
    const uint64_t after = ms();
    // Taken round the 32-bit circle from the reading before: at most as far on as the one after
    // (a tick before it would wrap to a huge distance).
    EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)), static_cast<uint32_t>(after - before));
}

TEST(Timer, PlayingThreadGetsWhatTheSystemGrantsQuietly)
{
    // Linux keeps policy, nice value and timer slack per thread, so a thread of its own leaves the
    // test runner's as they were.
    std::thread t([] {
        const int niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        const TThreadPriority got = RaiseThreadPriority();
        int policy = 0;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        const int niceAfter = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        // What is granted depends on the machine's limits, so no outcome fails by itself; each is
        // held against what the kernel reports.
        switch (got) {
        case TThreadPriority::RealTime: EXPECT_EQ(policy, SCHED_FIFO); break;
        // A lower nice value means a higher priority.
        case TThreadPriority::RaisedNice: EXPECT_LT(niceAfter, niceBefore); break;
        case TThreadPriority::Normal: EXPECT_EQ(niceAfter, niceBefore); EXPECT_EQ(policy, SCHED_OTHER); break;
        }
        EXPECT_LE(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);  // exact wake-ups (none at all for real-time threads)
    });
    t.join();
    // Only that thread changed.
    int policy = 0;
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    // This also presumes that the test program itself was started under SCHED_OTHER.
    EXPECT_EQ(policy, SCHED_OTHER);
}

TEST(ResourceStrings, LoaderGoesThroughTheInstalledLookup)
{
    EXPECT_EQ(LoadResourceString(SNewRhythmQuestion), "Are you want create a new rhythm?");
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");
    // The lookup reads the string table directly, as LoadResourceString would lead back into the
    // lookup. The angle brackets show which way a text came.
    SetResStringLookup([](uint32_t id) { return "<" + StringTableText(id) + ">"; });
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "<Rhythm Track>");
    // An empty function brings the plain table texts back; otherwise the brackets would stay for
    // later tests in the same process.
    SetResStringLookup({});
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");
}
