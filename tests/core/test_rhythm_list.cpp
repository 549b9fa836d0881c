// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythm_fixtures.h"

#include <gtest/gtest.h>

using namespace lumo;

// Checks the event list built from a rhythm: which messages a marked step gives, at which tick, in
// which order and with which bytes. Each test fills a rhythm, builds the list for a MIDI channel
// and compares its text form or single entries by index. A beat has 120 ticks, so four steps a
// beat are 30 ticks apart, and each note-off falls one step after its note-on. Sorting reverses
// the order of messages that share a tick.
TEST(RhythmList, WorkedExampleUnsortedAndSorted)
{
    TRhythmList list;
    BuildRhythmList(FourOnTheFloor(), 10, false, list);
    EXPECT_EQ(Describe(list), "PC 0, CC 0, ON 0, OFF 30, CC 30, ON 30, OFF 60, CC 60, ON 60, OFF 90, CC 90, ON 90, OFF 120");
    EXPECT_EQ(list[1].first, "00000000");
    EXPECT_EQ(list[3].first, "0000001E");
    // The list still holds the 13 entries of the first build, and 13 are expected again: building
    // replaces the contents instead of adding to them.
    BuildRhythmList(FourOnTheFloor(), 10, true, list);
    EXPECT_EQ(Describe(list), "ON 0, CC 0, PC 0, ON 30, CC 30, OFF 30, ON 60, CC 60, OFF 60, ON 90, CC 90, OFF 90, OFF 120");
}

TEST(RhythmList, BytesAndEdgeCases)
{
    TRhythmList list;
    TRhythmData d = FourOnTheFloor();
    BuildRhythmList(d, 10, false, list);
    // Channels count from 1 and go into the low four bits less one: 10 gives C9 here, and 1 gives
    // C0 at the end of this test.
    EXPECT_EQ(list[0].second->Event(), 0xC9);
    EXPECT_EQ(list[1].second->Event(), 0xB9);
    EXPECT_EQ(list[1].second->Data1(), 7);
    EXPECT_EQ(list[1].second->Data2(), 127);
    EXPECT_EQ(list[2].second->Event(), 0x99);
    EXPECT_EQ(list[2].second->Data1(), 36);
    EXPECT_EQ(list[2].second->Data2(), 80);
    EXPECT_EQ(list[3].second->Event(), 0x89);
    EXPECT_EQ(list[3].second->Data2(), 64);

    // Loudness 1..8 goes out as the channel volume before the row's notes; out of range it is held
    // within.
    struct Loud { int loudness, volume; } louds[] = {{1, 15}, {2, 31}, {4, 63}, {7, 111}, {8, 127}, {0, 15}, {9, 127}};
    for (const Loud &c : louds) {
        TRhythmData loud = FourOnTheFloor();
        loud.Rows[0].Loudness = c.loudness;
        BuildRhythmList(loud, 10, false, list);
        ASSERT_EQ(list[1].second->Event(), 0xB9);
        EXPECT_EQ(list[1].second->Data2(), c.volume) << "loudness " << c.loudness;
    }

    // No instrument: marks count for nothing.
    d.Rows[0].Key = -1;
    BuildRhythmList(d, 10, false, list);
    EXPECT_EQ(Describe(list), "PC 0");
    // No marks.
    d = FourOnTheFloor();
    d.Rows[0].Velocity = {};
    BuildRhythmList(d, 10, true, list);
    EXPECT_EQ(Describe(list), "PC 0");

    // Beats 2, Steps 4, one box at step 7.
    d = FourOnTheFloor();
    d.Beats = 2;
    d.Rows[0].Velocity = {};
    d.Rows[0].Velocity[7] = kNoteOnVelocity;
    BuildRhythmList(d, 10, false, list);
    EXPECT_EQ(Describe(list), "PC 0, CC 210, ON 210, OFF 240");

    // Steps 7: 17 ticks a step, the last note-off of 4 beats at 476.
    d = FourOnTheFloor();
    d.Beats = 4;
    // 120 / 7 is cut to 17, so step 27 starts at 27 * 17 = 459 and ends at 476, four ticks short
    // of the bar's 480.
    d.Steps = 7;
    d.Rows[0].Velocity = {};
    d.Rows[0].Velocity[27] = kNoteOnVelocity;
    BuildRhythmList(d, 1, false, list);
    EXPECT_EQ(list.back().second->StartTime(), 476);
    EXPECT_EQ(list[0].second->Event(), 0xC0);
}

TEST(RhythmList, SteppingOrderIsStepsThenRows)
{
    TRhythmData d;
    d.Count = 2;
    d.Beats = 1;
    d.Steps = 2;
    d.Rows.assign(2, TRhythmRow{});
    d.Rows[0].Key = 35;
    d.Rows[1].Key = 37;
    d.Rows[1].Loudness = 3;
    // Row 0 sounds on step 0 only, row 1 on both steps. Two steps a beat are 60 ticks each. In
    // step 0 all three messages of row 0 come before those of row 1, and row 0 adds nothing at
    // step 1, not even its volume.
    d.Rows[0].Velocity[0] = d.Rows[1].Velocity[0] = d.Rows[1].Velocity[1] = kNoteOnVelocity;
    TRhythmList list;
    BuildRhythmList(d, 10, false, list);
    EXPECT_EQ(Describe(list), "PC 0, CC 0, ON 0, OFF 60, CC 0, ON 0, OFF 60, CC 60, ON 60, OFF 120");
    EXPECT_EQ(list[2].second->Data1(), 35);
    EXPECT_EQ(list[5].second->Data1(), 37);
    EXPECT_EQ(list[4].second->Data2(), 47);
}
