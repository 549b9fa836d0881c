#include "lumoStrings.h"
#include "lumoTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace lumo;

TEST(PeriodicTimer, TicksAndStopsAndWakesAtTheHint)
{
    TPeriodicTimer t;
    std::atomic<int> calls{0};
    ASSERT_TRUE(t.Start(10, [&] { ++calls; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.Kill();
    const int at = calls;
    EXPECT_GE(at, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, at);  // nothing after Kill returned

    // A hint before the next period brings one extra callback at about that tick.
    std::atomic<uint32_t> when{0};
    ASSERT_TRUE(t.Start(1000, [&] { when = GetTickCount(); }));
    const uint32_t due = GetTickCount() + 20;
    t.SetWakeHint(due);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.Kill();
    ASSERT_NE(when.load(), 0u);
    EXPECT_GE(static_cast<int32_t>(when - due), 0);
}

TEST(ResourceStrings, LoaderGoesThroughTheInstalledLookup)
{
    EXPECT_EQ(LoadResourceString(SNewRhythmQuestion), "Are you want create a new rhythm?");
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");
    SetResStringLookup([](uint32_t id) { return "<" + StringTableText(id) + ">"; });
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "<Rhythm Track>");
    SetResStringLookup({});
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");
}
