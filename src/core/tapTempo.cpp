// SPDX-License-Identifier: GPL-3.0-or-later
#include "tapTempo.h"

#include <algorithm>
#include <cmath>

namespace lumo {

// Averages the span from the oldest kept tap to the newest: taps at 0, 500 and 1000 ms give 120
// before clamping. A long pause or a time before the previous tap empties the window first.
std::optional<int> TTapTempo::Tap(TClock::time_point At, int Min, int Max)
{
    if (FCount > 0 && (At - FTaps[FCount - 1] > kPause || At < FTaps[FCount - 1])) FCount = 0;
    if (FCount == kMaxTaps) {
        std::move(FTaps + 1, FTaps + kMaxTaps, FTaps);
        --FCount;
    }
    FTaps[FCount++] = At;
    if (FCount < 2) return std::nullopt;
    const double seconds = std::chrono::duration<double>(FTaps[FCount - 1] - FTaps[0]).count() / (FCount - 1);
    if (seconds <= 0) return std::nullopt;
    return std::clamp(static_cast<int>(std::lround(60.0 / seconds)), Min, Max);
}

}  // namespace lumo
