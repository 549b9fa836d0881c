// SPDX-License-Identifier: GPL-3.0-or-later
// Where a timed message goes within a JACK cycle: pure arithmetic on JACK's microsecond clock,
// apart from the client so that it can be checked frame by frame on chosen times.
#pragma once

#include <cstdint>

namespace lumo {

// A cycle that runs this long (µs) after the server's estimate of its start was woken late on a
// driver with a steady clock, or the estimate is off.
constexpr uint64_t kTrustedWake = 1000;

struct TJackCycle {
    uint64_t StartUsecs;  ///< when the cycle's first frame is due
    float PeriodUsecs;    ///< how long its frames last
};

// The cycle's start: the server's estimate (HaveEstimate, from jack_get_cycle_times) while the
// moment the cycle runs (Now) lies within kTrustedWake after it. The estimate strays by
// milliseconds where the driver has no steady clock (the dummy driver, a loaded machine, a
// server that estimates roughly): Now is then the better start, as for any client that places
// by the system clock. Without an estimate the period is counted from the rate.
inline TJackCycle JackCycleStart(bool HaveEstimate, uint64_t EstimateUsecs, float EstimatePeriod, uint64_t Now,
                                 uint32_t Frames, uint32_t Rate)
{
    if (!HaveEstimate || EstimatePeriod <= 0)
        return {Now, 1e6f * static_cast<float>(Frames) / static_cast<float>(Rate)};
    if (Now < EstimateUsecs || Now - EstimateUsecs > kTrustedWake) return {Now, EstimatePeriod};
    return {EstimateUsecs, EstimatePeriod};
}

// The frame within the cycle of a message due at Due: the frame its time falls in (a time
// between two frames goes to the earlier), 0 for one already due, Frames for one that belongs to
// a later cycle.
inline uint32_t JackFrameOf(uint64_t Due, const TJackCycle &Cycle, uint32_t Frames)
{
    if (Due <= Cycle.StartUsecs) return 0;
    const double frames = static_cast<double>(Due - Cycle.StartUsecs) * Frames / Cycle.PeriodUsecs;
    if (frames >= Frames) return Frames;
    return static_cast<uint32_t>(frames);
}

}  // namespace lumo
