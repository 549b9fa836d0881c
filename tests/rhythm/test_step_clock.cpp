#include "rhythmCore.h"

#include <gtest/gtest.h>

using namespace lumo;

namespace {
// Drives a clock with one message per millisecond; returns the elapsed time of each step played.
std::vector<std::pair<uint32_t, int>> Drive(TStepClock &c, int32_t speed, int beats, int steps, uint32_t from, uint32_t to)
{
    std::vector<std::pair<uint32_t, int>> played;
    for (uint32_t e = from; e <= to; ++e) {
        const int s = c.UpdateClock(e, speed, beats, steps);
        if (s >= 0) played.emplace_back(e, s);
    }
    return played;
}
}  // namespace

TEST(StepClock, StepsStartOnTime)
{
    struct Case { int32_t speed; int steps; double stepMs; } cases[] = {{120, 4, 125.0}, {60, 3, 1000.0 / 3}, {240, 8, 31.25}};
    for (const auto &c : cases) {
        TStepClock clock;
        const auto played = Drive(clock, c.speed, 1, c.steps, 0, 4000);
        ASSERT_GE(played.size(), 8u);
        for (size_t k = 0; k < played.size(); ++k) {
            const double exact = k * c.stepMs;
            // First message past the step's exact time, with a millisecond's float slack.
            EXPECT_GE(played[k].first + 1e-6, exact) << c.speed << "/" << c.steps << " step " << k;
            EXPECT_LE(played[k].first, exact + 1.0 + 1e-6) << c.speed << "/" << c.steps << " step " << k;
            EXPECT_EQ(played[k].second, static_cast<int>(k % c.steps));
        }
    }
}

TEST(StepClock, OneStepPerMessageAndSpeedChangeMidStep)
{
    TStepClock c;
    EXPECT_EQ(c.UpdateClock(0, 120, 1, 4), -1);  // nothing has passed yet
    EXPECT_EQ(c.UpdateClock(1000, 120, 1, 4), 0);  // far overdue: one step per message
    EXPECT_EQ(c.UpdateClock(1000, 120, 1, 4), 1);
    EXPECT_EQ(c.UpdateClock(1000, 120, 1, 4), 2);

    // 60 BPM, 4 steps: 250 ms a step. Half way through step 1 the speed goes to 240: the rest,
    // 125 ms at 60, takes a quarter, 31.25 ms.
    TStepClock d;
    d.UpdateClock(1, 60, 1, 4);  // step 0
    EXPECT_EQ(d.UpdateClock(251, 60, 1, 4), 1);
    EXPECT_EQ(d.UpdateClock(376, 60, 1, 4), -1);
    EXPECT_EQ(d.UpdateClock(376 + 31, 240, 1, 4), -1);
    EXPECT_EQ(d.UpdateClock(376 + 32, 240, 1, 4), 2);
}

TEST(StepClock, WakeHintIsTheFirstMillisecondThatPlays)
{
    for (int32_t speed : {30, 97, 120, 240}) {
        TStepClock c;
        uint32_t e = 0;
        for (int step = 0; step < 40; ++step) {
            const uint32_t due = c.NextDueElapsed(speed);
            TStepClock before = c;
            if (due > c.FMidiEventTime + 1) EXPECT_EQ(before.UpdateClock(due - 1, speed, 4, 4), -1) << speed;
            ASSERT_GE(c.UpdateClock(due, speed, 4, 4), 0) << speed << " step " << step;
            e = due;
        }
        EXPECT_GT(e, 0u);
    }
}
