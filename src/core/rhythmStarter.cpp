// SPDX-License-Identifier: GPL-3.0-or-later
// The rhythm a new user starts from: something that sounds at once and shows patterns, a chain and
// a little groove, so that each is found by looking at it.
#include "rhythmCore.h"

#include <initializer_list>

namespace lumo {

namespace {
enum TStarterRow { Kick, Snare, ClosedHat, OpenHat, LowTom, HighTom, Crash, Ride, RowCount };

void Mark(TRhythmData &P, int Row, std::initializer_list<int> Steps, uint8_t Velocity = kNoteOnVelocity)
{
    for (int k : Steps) P.Rows[static_cast<size_t>(Row)].Velocity[static_cast<size_t>(k)] = Velocity;
}

TRhythmData Pattern(const char *Name)
{
    TRhythmData p;
    p.Name = Name;
    p.Beats = 4;
    p.Steps = 4;
    p.Count = RowCount;
    p.Rows.assign(RowCount, TRhythmRow{});
    return p;
}
}  // namespace

TRhythmBank StarterRhythm()
{
    TRhythmData beat = Pattern("Beat");
    Mark(beat, Kick, {0, 8}, kAccentVelocity);
    Mark(beat, Kick, {10});
    Mark(beat, Snare, {4, 12}, 110);
    Mark(beat, Snare, {7}, kGhostVelocity);
    Mark(beat, ClosedHat, {2, 6, 10, 14}, 64);
    Mark(beat, ClosedHat, {0, 4, 8, 12}, 100);
    // The crash marks the start of each run of the beat, not every bar.
    Mark(beat, Crash, {0}, 100);
    beat.Rows[Crash].Condition[0] = {TConditionKind::First, 0, 0};

    TRhythmData variation = Pattern("Variation");
    Mark(variation, Kick, {0, 6, 8}, kAccentVelocity);
    Mark(variation, Kick, {11});
    Mark(variation, Snare, {4, 12}, 110);
    Mark(variation, Snare, {15}, kGhostVelocity);
    Mark(variation, Ride, {0, 2, 4, 6, 8, 10, 12}, 90);
    Mark(variation, OpenHat, {14}, 90);
    Mark(variation, ClosedHat, {3, 11}, 56);
    // The ghost hats come and go.
    variation.Rows[ClosedHat].Probability[3] = 60;
    variation.Rows[ClosedHat].Probability[11] = 60;

    TRhythmData fill = Pattern("Fill");
    Mark(fill, Kick, {0, 8}, kAccentVelocity);
    Mark(fill, Snare, {4, 5, 6}, 90);
    Mark(fill, Snare, {7}, 110);
    Mark(fill, HighTom, {8, 9, 10}, 100);
    Mark(fill, LowTom, {11, 12, 13}, 100);
    Mark(fill, Snare, {14}, 100);
    Mark(fill, Snare, {15}, 120);
    fill.Rows[Snare].Ratchet[15] = 2;
    Mark(fill, ClosedHat, {0, 2}, 80);

    TRhythmBank bank;
    bank.Patterns = {beat, variation, fill};
    TRhythmData &kit = bank.Patterns[0];
    kit.Speed = 100;
    const uint8_t keys[RowCount] = {36, 38, 42, 46, 45, 50, 49, 51};
    const int32_t loudness[RowCount] = {8, 7, 6, 6, 7, 7, 6, 6};
    for (int r = 0; r < RowCount; ++r) {
        kit.Rows[static_cast<size_t>(r)].Key = keys[r];
        kit.Rows[static_cast<size_t>(r)].Loudness = loudness[r];
    }
    ShareKit(bank, 0);
    bank.HasChain = true;
    bank.Chain.Entries = {{0, 3}, {1, 3}, {2, 1}};
    bank.Chain.Loop = true;
    return bank;
}

}  // namespace lumo
