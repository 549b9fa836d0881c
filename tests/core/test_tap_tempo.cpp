// SPDX-License-Identifier: GPL-3.0-or-later
#include "tapTempo.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lumo;

// Feeds made-up tap times to a tap counter and checks the tempo after the last one, limited to 32
// to 240 BPM.
TEST(TapTempo, MeanOfTheLastIntervalsWithinTheRange)
{
    // Six intervals of 1000, 1000, 500, 500, 500 and 500 ms give 120 from the last four, but would
    // give 90 from all. A single 1900 ms is about 31.6, so 32.
    struct Case {
        const char *what;
        std::vector<int> tapsMs;
        std::optional<int> bpm;  // after the last tap
    } cases[] = {
        {"one tap says nothing", {0}, std::nullopt},
        {"two taps", {0, 500}, 120},
        {"the mean, not the last interval", {0, 400, 1000}, 120},
        {"only the last four intervals", {0, 1000, 2000, 2500, 3000, 3500, 4000}, 120},
        {"a pause over two seconds starts over", {0, 500, 2600}, std::nullopt},
        {"and counts from there", {0, 500, 2600, 3350}, 80},
        {"too fast is held at the top", {0, 100, 200}, 240},
        {"slow is held at the bottom", {0, 1900}, 32},
        {"a clock going back starts over", {1000, 500}, std::nullopt},
    };
    for (const auto &c : cases) {
        // A new counter for each case, so that no interval carries over.
        TTapTempo tap;
        const auto t0 = TTapTempo::TClock::time_point{} + std::chrono::hours(1);
        std::optional<int> got;
        for (int ms : c.tapsMs) got = tap.Tap(t0 + std::chrono::milliseconds(ms), 32, 240);
        EXPECT_EQ(got, c.bpm) << c.what;
    }
}
