// SPDX-License-Identifier: GPL-3.0-or-later
// One look at an outside transport (JACK's), as the follower of the transport reads it.
#pragma once

#include "lumoMidiTimed.h"

#include <cstdint>

namespace lumo {

struct TTransportView {
    bool Valid = false;    ///< a transport could be read (a server is there)
    bool Rolling = false;
    TMidiTime At{};        ///< the moment the position below holds, on the steady clock
    uint64_t Frame = 0;    ///< transport position in frames at At
    uint32_t FrameRate = 0;
    bool HasBBT = false;   ///< the fields below come from a transport master
    int32_t Bar = 1;       ///< 1-based
    int32_t Beat = 1;      ///< 1-based
    double Tick = 0;
    double TicksPerBeat = 0;
    double BeatsPerBar = 0;
    double Bpm = 0;
};

}  // namespace lumo
