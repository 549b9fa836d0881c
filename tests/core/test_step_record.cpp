// SPDX-License-Identifier: GPL-3.0-or-later
#include "stepRecord.h"

#include <gtest/gtest.h>

using namespace lumo;

// A bar of 4 beats x 4 steps: a step is 30 ticks. Each case: the note's place from the line of
// bar Loop, and the row step it lands on.
TEST(StepRecord, ANoteGoesToTheNearestStepAsPlayed)
{
    // Only row 0 gets a Length, since row 0 is the one every case records into. With 0 the
    // straight cases get the bar's own step numbers back, and with 3 the step is taken modulo 3.
    auto pattern = [](int Beats, int Steps, int Swing, int Length) {
        TRhythmData d;
        d.Beats = Beats;
        d.Steps = Steps;
        d.Swing = Swing;
        d.Rows[0].Length = static_cast<uint8_t>(Length);
        return d;
    };
    // A pair of steps spans 60 ticks here: Swing 50 puts the second one at 30, Swing 75 at 45. One
    // beat of 7 steps has 120 / 7 = 17 whole ticks a step, so the steps end at 119 and leave a
    // rest of one tick.
    const TRhythmData straight = pattern(4, 4, 50, 0), swung = pattern(4, 4, 75, 0), shortRow = pattern(4, 4, 50, 3),
                      sevens = pattern(1, 7, 50, 0);
    // Loop 1 is the first bar and 0 the count-in. Ticks may be negative or beyond the bar, as the
    // position can be read on either side of a bar line. A step of -1 means that the note belongs
    // to none.
    struct Case {
        const char *what;
        const TRhythmData &pattern;
        double ticks;
        int64_t loop;
        int step;
    } cases[] = {
        {"on the step", straight, 60, 1, 2},
        {"40 % early", straight, 60 - 12, 1, 2},
        {"40 % late", straight, 60 + 12, 1, 2},
        {"half way: the next step", straight, 45, 1, 2},
        {"just before half way", straight, 44.9, 1, 1},
        {"the last step's second half wraps to the first", straight, 480 - 15, 1, 0},
        {"read just after the next bar began", straight, 480 + 3, 1, 0},
        {"read just before its bar line, counted in the new bar", straight, -3, 2, 0},
        {"swing: step 1 plays at 45, so 40 belongs to it", swung, 40, 1, 1},
        {"swing: 37 is nearer step 1 (45) than step 0", swung, 37.6, 1, 1},
        {"swing: 22 goes to step 0, step 1 playing at 45", swung, 22, 1, 0},
        {"straight: 22 goes to step 1", straight, 22, 1, 1},
        {"swing: between 1 (45) and 2 (60), 52.6 goes to 2", swung, 52.6, 1, 2},
        {"a row of 3 steps: bar step 4 is its step 1", shortRow, 120, 1, 1},
        {"a row of 3 steps, loop 2: pattern step 16 + 2 is its step 0", shortRow, 60, 2, 0},
        {"7 steps a beat: the bar's rest goes to the next bar", sevens, 119, 1, 0},
        {"7 steps a beat: the last step", sevens, 6 * 17 + 3, 1, 6},
        {"in the count-in", straight, -100, 0, -1},
        {"late in the count-in: the first step", straight, -10, 1, 0},
        {"late in the count-in, read before the bar began", straight, 470, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RecordedStep(c.pattern, 0, c.ticks, c.loop), c.step);
    }
}
