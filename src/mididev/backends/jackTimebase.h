// SPDX-License-Identifier: GPL-3.0-or-later
// Bar, beat and tick for the JACK transport when Batuka is its timebase master: one integer tick
// counter that the cycles advance at the tempo of the moment (a tempo change never makes the
// position jump back or skip), counted anew from the frame only where the transport was moved.
// Pure arithmetic on the position JACK hands the master, apart from the client so that it can be
// checked cycle by cycle.
#pragma once

#include <jack/transport.h>

#include <cstdint>

namespace lumo {

constexpr int32_t kTimebaseTicksPerBeat = 1920;  ///< as most JACK programs count

class TTimebaseCounter {
public:
    // The position of the cycle that starts at Frame. Rolling: the cycle plays on (Frames long);
    // a position asked for anew (Moved), or a Frame where the last cycle did not end, counts the
    // ticks from the frame at the tempo of now. BpmMilli: the tempo in thousandths of a beat per
    // minute.
    void Cycle(uint32_t Frame, uint32_t Frames, uint32_t Rate, int64_t BpmMilli, bool Rolling, bool Moved)
    {
        const int64_t den = 60'000 * static_cast<int64_t>(Rate);
        if (Moved || !FKnown || Frame != FNextFrame) {
            const int64_t num = static_cast<int64_t>(Frame) * BpmMilli * kTimebaseTicksPerBeat;
            FTicks = num / den;
            FRest = num % den;
            FKnown = true;
        }
        FNow = FTicks;
        if (Rolling) {
            const int64_t num = static_cast<int64_t>(Frames) * BpmMilli * kTimebaseTicksPerBeat + FRest;
            FTicks += num / den;
            FRest = num % den;
        }
        FNextFrame = Rolling ? Frame + Frames : Frame;
    }
    int64_t Ticks() const { return FNow; }  ///< at the cycle's first frame

private:
    int64_t FTicks = 0, FRest = 0, FNow = 0;
    uint32_t FNextFrame = 0;
    bool FKnown = false;
};

// Fills what a timebase master owns: bar, beat, tick, the bar's start tick, the meter and the
// tempo, and says so in valid (only the BBT bit: no frame offset, no timecode).
inline void FillTimebase(jack_position_t &Pos, int64_t Ticks, int32_t BeatsPerBar, int64_t BpmMilli)
{
    const int64_t bar = static_cast<int64_t>(BeatsPerBar) * kTimebaseTicksPerBeat;
    Pos.valid = JackPositionBBT;
    Pos.bar = static_cast<int32_t>(Ticks / bar) + 1;
    Pos.beat = static_cast<int32_t>(Ticks % bar / kTimebaseTicksPerBeat) + 1;
    Pos.tick = static_cast<int32_t>(Ticks % kTimebaseTicksPerBeat);
    Pos.bar_start_tick = static_cast<double>(Ticks / bar * bar);
    Pos.beats_per_bar = static_cast<float>(BeatsPerBar);
    Pos.beat_type = 4;
    Pos.ticks_per_beat = kTimebaseTicksPerBeat;
    Pos.beats_per_minute = static_cast<double>(BpmMilli) / 1000.0;
}

}  // namespace lumo
