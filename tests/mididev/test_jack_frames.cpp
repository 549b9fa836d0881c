// SPDX-License-Identifier: GPL-3.0-or-later
// The JACK client's placement of timed messages, on chosen times: which moment a cycle starts at,
// and the frame of a due time within it, exact to the frame.
#include "jackFrames.h"

#include <gtest/gtest.h>

using namespace lumo;

// The server's estimate is taken while the cycle runs within a millisecond after it; else the
// moment the cycle runs, and without an estimate the period comes from the rate.
TEST(JackFrames, TheCycleStartsAtTheEstimateOnlyWhileItIsTrusted)
{
    struct Case {
        bool have;
        uint64_t estimate;
        float period;
        uint64_t now;
        uint64_t start;
        float expectPeriod;
    } cases[] = {
        {true, 10000, 5333.f, 10000, 10000, 5333.f},  // running at the estimate
        {true, 10000, 5333.f, 11000, 10000, 5333.f},  // a millisecond late: still the estimate
        {true, 10000, 5333.f, 11001, 11001, 5333.f},  // later: the moment it runs
        {true, 10000, 5333.f, 9999, 9999, 5333.f},    // before the estimate: the moment it runs
        {true, 10000, 0.f, 10500, 10500, 5333.333f},  // no period: as without an estimate
        {false, 10000, 5333.f, 10500, 10500, 5333.333f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.have << " estimate " << c.estimate << " now " << c.now);
        const TJackCycle got = JackCycleStart(c.have, c.estimate, c.period, c.now, 256, 48000);
        EXPECT_EQ(got.StartUsecs, c.start);
        EXPECT_FLOAT_EQ(got.PeriodUsecs, c.expectPeriod);
    }
}

// 48 frames a millisecond: a due time falls in the frame that holds it, a time between two frames
// goes to the earlier, a due time passed goes first, and the cycle's end belongs to the next.
TEST(JackFrames, ADueTimeGoesToTheFrameThatHoldsIt)
{
    const TJackCycle cycle{1000000, 10000.f};  // 480 frames of 20.83 µs
    struct Case {
        uint64_t due;
        uint32_t frame;
    } cases[] = {
        {1000000, 0},   {999000, 0},    {1, 0},        // due or passed: the first frame
        {1000020, 0},   {1000021, 1},   {1000041, 1},  // between two frames: the earlier
        {1000042, 2},   {1001000, 48},  {1002000, 96},
        {1009979, 478}, {1009980, 479}, {1009999, 479},  // the last frame
        {1010000, 480}, {1019000, 480},                  // a later cycle
    };
    for (const Case &c : cases) EXPECT_EQ(JackFrameOf(c.due, cycle, 480), c.frame) << "due " << c.due;
}
