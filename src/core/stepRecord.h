// SPDX-License-Identifier: GPL-3.0-or-later
// Recording from pads: which step of a row a played note belongs to. Pure C++: the caller reads
// the note's place from the engine's position at the note's own time stamp.
#pragma once

#include "rhythmCore.h"

#include <cstdint>

namespace lumo {

// The row step a note belongs to: the nearest step as the pattern plays it (odd steps late by
// the swing), a note in the second half of a step going to the next one and past the last step
// to the next bar's first; then, for a row of its own length, that pattern step's place in the
// row's cycle. BarTicks counts from the line of bar Loop (Loop from 1; may be below 0 or past the
// bar, as a position read a moment before or after a bar line is). -1: the note falls in a
// count-in (before loop 1's first step).
int RecordedStep(const TRhythmData &Pattern, int Row, double BarTicks, int64_t Loop);

}  // namespace lumo
