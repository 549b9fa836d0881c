// SPDX-License-Identifier: GPL-3.0-or-later
#include "stepRecord.h"

#include <algorithm>
#include <cmath>

namespace lumo {

int RecordedStep(const TRhythmData &Pattern, int Row, double BarTicks, int64_t Loop)
{
    const int beats = std::clamp(Pattern.Beats, 1, 8), steps = std::clamp(Pattern.Steps, 1, 8);
    const int m = std::min(beats * steps, kMaxSteps);
    const double d = StepLength(steps);
    const double bar = static_cast<double>(beats) * kTicksPerBeat;
    const double swing = SwingDelay(Pattern.Swing, steps);
    if (!std::isfinite(BarTicks)) return -1;
    const double wraps = std::floor(BarTicks / bar);
    BarTicks -= wraps * bar;
    Loop += static_cast<int64_t>(wraps);
    // The nearest step as played; on a tie the later one (the next bar's first is at the bar's end).
    int best = m;
    double bestGap = bar - BarTicks;
    for (int j = m - 1; j >= 0; --j) {
        const double gap = std::fabs(BarTicks - (j * d + (j % 2 ? swing : 0)));
        if (gap < bestGap) best = j, bestGap = gap;
    }
    if (Loop < 1 && best < m) return -1;
    const int64_t s = best == m ? std::max<int64_t>(Loop, 0) * m : (Loop - 1) * m + best;
    return static_cast<int>(s % RowLength(Pattern, Row));
}

}  // namespace lumo
