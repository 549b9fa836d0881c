// SPDX-License-Identifier: GPL-3.0-or-later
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
    d.Rows[0].Key = 36;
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

// Two rows with every feature of the native format: accents, a muted row, probabilities,
// conditions, ratchets, swing, humanize and a seed.
inline lumo::TRhythmData Grooved()
{
    using namespace lumo;
    TRhythmData d;
    d.Count = 2;
    d.Beats = 2;
    d.Steps = 4;
    d.Speed = 100;
    d.Swing = 66;
    d.HumanizeTime = 7;
    d.HumanizeVelocity = 12;
    d.Seed = 4000000000u;
    d.Rows.assign(2, TRhythmRow{});
    d.Rows[0].Key = 36;  // key 36
    d.Rows[0].Loudness = 6;
    d.Rows[0].Velocity = {127, 0, 40, 0, 80, 0, 1, 0};
    d.Rows[0].Probability[2] = 50;
    d.Rows[0].Condition[4] = {TConditionKind::Ratio, 2, 4};
    d.Rows[0].Condition[6] = {TConditionKind::NotFill, 0, 0};
    d.Rows[0].Ratchet[0] = 3;
    d.Rows[1].Key = -1;
    d.Rows[1].Mute = true;
    d.Rows[1].Velocity[7] = 100;
    d.Rows[1].Condition[7] = {TConditionKind::First, 0, 0};
    return d;
}
