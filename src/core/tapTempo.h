// SPDX-License-Identifier: GPL-3.0-or-later
// Tap tempo: the tempo is the mean of the intervals between the last taps. Pure C++; the
// caller gives the tap times, so tests drive it with tables.
#pragma once

#include <chrono>
#include <optional>

namespace lumo {

class TTapTempo {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr int kMaxTaps = 5;  ///< the mean of the last four intervals
    static constexpr std::chrono::milliseconds kPause{2000};  ///< a longer gap starts over

    // A tap at At; the tempo in whole beats per minute (held within Min..Max) from the second tap
    // on, nothing for a first tap.
    std::optional<int> Tap(TClock::time_point At, int Min, int Max);
    void Reset() { FCount = 0; }

private:
    TClock::time_point FTaps[kMaxTaps]{};
    int FCount = 0;
};

}  // namespace lumo
