#pragma once

#include "rhythmCore.h"

// One row, Bass Drum 1 at loudness 8, Beats 1 x Steps 4, every step marked.
inline lumo::TRhythmData FourOnTheFloor()
{
    lumo::TRhythmData d;
    d.Count = 1;
    d.Beats = 1;
    d.Steps = 4;
    d.Speed = 120;
    d.Rows.assign(1, lumo::TRhythmRow{});
    d.Rows[0].Instrument = 1;
    for (int j = 0; j < 4; ++j) d.Rows[0].Velocity[j] = lumo::kNoteOnVelocity;
    return d;
}

// "PC 0" style description of a list: kind and start time of each event.
inline std::string Describe(const lumo::TRhythmList &list)
{
    std::string out;
    for (const auto &[key, e] : list) {
        const int hi = e->Event() & 0xF0;
        const char *kind = hi == 0xC0 ? "PC" : hi == 0xB0 ? "CC" : hi == 0x90 ? "ON" : "OFF";
        if (!out.empty()) out += ", ";
        out += std::string(kind) + " " + std::to_string(e->StartTime());
    }
    return out;
}
