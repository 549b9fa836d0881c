// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace lumo;

namespace {
// Two rows, a bar of 1 x 4, row 0 with a key and a mark on step 1.
TRhythmData Small()
{
    TRhythmData d;
    d.Count = 2;
    d.Beats = 1;
    d.Steps = 4;
    // The number of rows has to match Count, a rule the edit test checks after each case.
    d.Rows.assign(2, TRhythmRow{});
    d.Rows[0].Key = 36;
    d.Rows[0].Velocity[1] = 80;
    return d;
}

// Records the changes a model tells, in order. The listener holds a pointer to this object, so a
// Heard must not be copied or moved and must outlive the edits it listens to.
struct Heard {
    std::vector<TRhythmChange> changes;
    explicit Heard(TRhythmModel &m)
    {
        m.Listen([this](const TRhythmChange &c) { changes.push_back(c); });
    }
};

// These three build expected changes; the places they leave out keep the defaults of
// TRhythmChange, so a Row change names no step.
constexpr TRhythmChange Step(int r, int j) { return {TRhythmPart::Step, r, j}; }
constexpr TRhythmChange Row(int r) { return {TRhythmPart::Row, r}; }
constexpr TRhythmChange Whole(TRhythmPart p) { return {p}; }
}  // namespace

// Each edit: what it answers, what it tells, and the rhythm after it (the same rhythm with the
// values the edit kept in range).
TEST(RhythmModel, EditsKeepValuesInRangeAndTellWhatChanged)
{
    using Expect = std::function<void(TRhythmData &)>;
    const TStepCondition ratio34{TConditionKind::Ratio, 3, 4};
    // One edit on a fresh Small(). An edit that alters nothing, because it is refused or because
    // the value held in range equals the old one, answers false and tells nothing. Hence
    // probability 101 is no change: it is held to 100, which the step already has.
    struct Case {
        const char *name;
        std::function<bool(TRhythmModel &)> edit;
        bool changed;
        std::vector<TRhythmChange> told;
        Expect expect;  ///< turns Small() into the rhythm after the edit
    } cases[] = {
        {"velocity", [](TRhythmModel &m) { return m.SetStepVelocity(1, 2, 120); }, true, {Step(1, 2)},
         [](TRhythmData &d) { d.Rows[1].Velocity[2] = 120; }},
        {"velocity above 127", [](TRhythmModel &m) { return m.SetStepVelocity(0, 0, 300); }, true, {Step(0, 0)},
         [](TRhythmData &d) { d.Rows[0].Velocity[0] = 127; }},
        {"velocity below 0 unmarks", [](TRhythmModel &m) { return m.SetStepVelocity(0, 1, -5); }, true, {Step(0, 1)},
         [](TRhythmData &d) { d.Rows[0].Velocity[1] = 0; }},
        {"the same velocity", [](TRhythmModel &m) { return m.SetStepVelocity(0, 1, 80); }, false, {}, [](TRhythmData &) {}},
        {"a step past the bar", [](TRhythmModel &m) { return m.SetStepVelocity(0, 4, 80); }, false, {}, [](TRhythmData &) {}},
        {"a row past the rows", [](TRhythmModel &m) { return m.SetStepVelocity(2, 0, 80); }, false, {}, [](TRhythmData &) {}},
        {"a negative step", [](TRhythmModel &m) { return m.SetStepRatchet(0, -1, 2); }, false, {}, [](TRhythmData &) {}},
        {"probability", [](TRhythmModel &m) { return m.SetStepProbability(0, 1, 25); }, true, {Step(0, 1)},
         [](TRhythmData &d) { d.Rows[0].Probability[1] = 25; }},
        {"probability above 100", [](TRhythmModel &m) { return m.SetStepProbability(0, 1, 101); }, false, {}, [](TRhythmData &) {}},
        {"probability below 0", [](TRhythmModel &m) { return m.SetStepProbability(0, 1, -1); }, true, {Step(0, 1)},
         [](TRhythmData &d) { d.Rows[0].Probability[1] = 0; }},
        {"condition 3:4", [&](TRhythmModel &m) { return m.SetStepCondition(0, 3, ratio34); }, true, {Step(0, 3)},
         [&](TRhythmData &d) { d.Rows[0].Condition[3] = ratio34; }},
        {"condition 3:2 is none", [](TRhythmModel &m) { return m.SetStepCondition(0, 3, {TConditionKind::Ratio, 3, 2}); }, false, {},
         [](TRhythmData &) {}},
        {"condition 1:9 is none", [](TRhythmModel &m) { return m.SetStepCondition(0, 3, {TConditionKind::Ratio, 1, 9}); }, false, {},
         [](TRhythmData &) {}},
        {"fill drops its numbers", [](TRhythmModel &m) { return m.SetStepCondition(0, 3, {TConditionKind::Fill, 2, 3}); }, true,
         {Step(0, 3)}, [](TRhythmData &d) { d.Rows[0].Condition[3] = {TConditionKind::Fill, 0, 0}; }},
        {"ratchet", [](TRhythmModel &m) { return m.SetStepRatchet(1, 0, 3); }, true, {Step(1, 0)},
         [](TRhythmData &d) { d.Rows[1].Ratchet[0] = 3; }},
        {"ratchet above 4", [](TRhythmModel &m) { return m.SetStepRatchet(1, 0, 9); }, true, {Step(1, 0)},
         [](TRhythmData &d) { d.Rows[1].Ratchet[0] = 4; }},
        {"ratchet 0 is one note", [](TRhythmModel &m) { return m.SetStepRatchet(1, 0, 0); }, false, {}, [](TRhythmData &) {}},
        {"clear a marked step", [](TRhythmModel &m) { return m.ClearStep(0, 1); }, true, {Step(0, 1)},
         [](TRhythmData &d) { d.Rows[0].Velocity[1] = 0; }},
        {"clear a clear step", [](TRhythmModel &m) { return m.ClearStep(0, 2); }, false, {}, [](TRhythmData &) {}},
        {"clear every setting", [&](TRhythmModel &m) {
             // Each of these three edits tells its own change, and ClearStep adds just one for all
             // the settings it resets, which makes four. The step ends as it began, so the
             // expected rhythm is plain Small().
             m.SetStepProbability(1, 3, 10);
             m.SetStepCondition(1, 3, ratio34);
             m.SetStepRatchet(1, 3, 2);
             return m.ClearStep(1, 3);
         },
         true, {Step(1, 3), Step(1, 3), Step(1, 3), Step(1, 3)}, [](TRhythmData &) {}},
        {"key", [](TRhythmModel &m) { return m.SetRowKey(1, 81); }, true, {Row(1)}, [](TRhythmData &d) { d.Rows[1].Key = 81; }},
        {"key 0", [](TRhythmModel &m) { return m.SetRowKey(1, 0); }, true, {Row(1)}, [](TRhythmData &d) { d.Rows[1].Key = 0; }},
        {"key 127", [](TRhythmModel &m) { return m.SetRowKey(1, 127); }, true, {Row(1)}, [](TRhythmData &d) { d.Rows[1].Key = 127; }},
        {"no key", [](TRhythmModel &m) { return m.SetRowKey(0, -1); }, true, {Row(0)}, [](TRhythmData &d) { d.Rows[0].Key = -1; }},
        {"key 128 is refused", [](TRhythmModel &m) { return m.SetRowKey(0, 128); }, false, {}, [](TRhythmData &) {}},
        {"key -2 is refused", [](TRhythmModel &m) { return m.SetRowKey(0, -2); }, false, {}, [](TRhythmData &) {}},
        {"key of no row", [](TRhythmModel &m) { return m.SetRowKey(2, 38); }, false, {}, [](TRhythmData &) {}},
        {"loudness", [](TRhythmModel &m) { return m.SetRowLoudness(0, 3); }, true, {Row(0)}, [](TRhythmData &d) { d.Rows[0].Loudness = 3; }},
        {"loudness 0", [](TRhythmModel &m) { return m.SetRowLoudness(0, 0); }, true, {Row(0)}, [](TRhythmData &d) { d.Rows[0].Loudness = 1; }},
        {"loudness 12", [](TRhythmModel &m) { return m.SetRowLoudness(0, 12); }, false, {}, [](TRhythmData &) {}},
        {"mute", [](TRhythmModel &m) { return m.SetRowMute(1, true); }, true, {Row(1)}, [](TRhythmData &d) { d.Rows[1].Mute = true; }},
        {"row count: every row anew", [](TRhythmModel &m) { return m.SetRowCount(3); }, true, {Whole(TRhythmPart::Rows)},
         [](TRhythmData &d) {
             // A new count keeps nothing of the old rows: key 36 and the mark of row 0 go too,
             // unlike a change of beats or steps, which takes the marks and leaves the key.
             d.Count = 3;
             d.Rows.assign(3, TRhythmRow{});
         }},
        {"row count 9", [](TRhythmModel &m) { return m.SetRowCount(9); }, true, {Whole(TRhythmPart::Rows)},
         [](TRhythmData &d) {
             d.Count = 8;
             d.Rows.assign(8, TRhythmRow{});
         }},
        {"the same row count", [](TRhythmModel &m) { return m.SetRowCount(2); }, false, {}, [](TRhythmData &) {}},
        {"beats: the bar starts empty, the kit stays", [](TRhythmModel &m) { return m.SetBeats(3); }, true, {Whole(TRhythmPart::Bar)},
         [](TRhythmData &d) {
             // Only the mark has to be undone by hand; key 36 stays because Small() already has
             // it.
             d.Beats = 3;
             d.Rows[0].Velocity[1] = 0;
         }},
        {"steps 0", [](TRhythmModel &m) { return m.SetSteps(0); }, true, {Whole(TRhythmPart::Bar)},
         [](TRhythmData &d) {
             // 0 is held to 1 and still counts as an edit, since the bar had 4 steps a beat.
             d.Steps = 1;
             d.Rows[0].Velocity[1] = 0;
         }},
        {"beats 9", [](TRhythmModel &m) { return m.SetBeats(9); }, true, {Whole(TRhythmPart::Bar)},
         [](TRhythmData &d) {
             d.Beats = 8;
             d.Rows[0].Velocity[1] = 0;
         }},
        {"tempo", [](TRhythmModel &m) { return m.SetTempo(300); }, true, {Whole(TRhythmPart::Tempo)}, [](TRhythmData &d) { d.Speed = 300; }},
        {"tempo 0", [](TRhythmModel &m) { return m.SetTempo(0); }, true, {Whole(TRhythmPart::Tempo)}, [](TRhythmData &d) { d.Speed = 1; }},
        {"swing 80", [](TRhythmModel &m) { return m.SetSwing(80); }, true, {Whole(TRhythmPart::Groove)}, [](TRhythmData &d) { d.Swing = 75; }},
        {"swing 40", [](TRhythmModel &m) { return m.SetSwing(40); }, false, {}, [](TRhythmData &) {}},
        {"humanize time", [](TRhythmModel &m) { return m.SetHumanizeTime(25); }, true, {Whole(TRhythmPart::Groove)},
         [](TRhythmData &d) { d.HumanizeTime = 20; }},
        {"humanize velocity", [](TRhythmModel &m) { return m.SetHumanizeVelocity(-3); }, false, {}, [](TRhythmData &) {}},
        {"humanize velocity 41", [](TRhythmModel &m) { return m.SetHumanizeVelocity(41); }, true, {Whole(TRhythmPart::Groove)},
         [](TRhythmData &d) { d.HumanizeVelocity = 40; }},
        {"seed", [](TRhythmModel &m) { return m.SetSeed(4294967295u); }, true, {Whole(TRhythmPart::Groove)},
         [](TRhythmData &d) { d.Seed = 4294967295u; }},
        {"replace", [](TRhythmModel &m) {
             // Two values differ from the model, yet a replacement tells a single change for the
             // whole rhythm.
             TRhythmData d = Small();
             d.Rows[1].Velocity[0] = 90;
             d.Swing = 60;
             return m.Replace(d);
         },
         true, {Whole(TRhythmPart::All)},
         [](TRhythmData &d) {
             d.Rows[1].Velocity[0] = 90;
             d.Swing = 60;
         }},
        {"replace with the same", [](TRhythmModel &m) { return m.Replace(Small()); }, false, {}, [](TRhythmData &) {}},
        {"replace keeps values in range", [](TRhythmModel &m) {
             // One value out of range for nearly every field. Replace corrects each of them and
             // takes the rest, where a single edit may refuse: SetRowKey leaves the old key when
             // given 128, while here 128 becomes no key.
             TRhythmData d = Small();
             d.Count = 0;
             d.Speed = -4;
             d.Swing = 99;
             d.HumanizeTime = -1;
             d.Rows[0].Key = 128;
             d.Rows[0].Loudness = 9;
             d.Rows[0].Velocity[1] = 200;
             d.Rows[0].Probability[1] = 250;
             d.Rows[0].Condition[1] = {TConditionKind::Ratio, 5, 4};
             d.Rows[0].Condition[2] = {TConditionKind::First, 1, 1};
             d.Rows[0].Ratchet[1] = 0;
             // The bar has 4 steps, so index 9 lies in the array but outside the bar, and the mark
             // is dropped.
             d.Rows[0].Velocity[9] = 80;  // past the bar
             return m.Replace(d);
         },
         true, {Whole(TRhythmPart::All)},
         [](TRhythmData &d) {
             // Only results that differ from Small() are listed. The others land on values it
             // already has: loudness 9 becomes 8, probability 250 becomes 100, condition 5:4
             // becomes none, ratchet 0 becomes 1 and humanize time -1 becomes 0.
             d.Count = 1;
             d.Rows.resize(1);
             d.Speed = 1;
             d.Swing = 75;
             d.Rows[0].Key = -1;
             d.Rows[0].Velocity[1] = 127;
             d.Rows[0].Condition[2] = {TConditionKind::First, 0, 0};
         }},
        {"replace: rows it lacks keep theirs", [](TRhythmModel &m) {
             // Count still says 2 while only one row is supplied, so row 1 has to come from the
             // model.
             TRhythmData d = Small();
             d.Rows.resize(1);
             d.Rows[0].Mute = true;
             // Has to come before Replace: it gives row 1 a value that can be recognised
             // afterwards. It also accounts for the Row(1) change told first.
             m.SetRowLoudness(1, 4);
             return m.Replace(d);
         },
         true, {Row(1), Whole(TRhythmPart::All)},
         [](TRhythmData &d) {
             d.Rows[0].Mute = true;
             d.Rows[1].Loudness = 4;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case keeps edits from building on each other. Heard comes after it,
        // so it is destroyed first and hears only the edit.
        TRhythmModel m(Small());
        Heard heard(m);
        EXPECT_EQ(c.edit(m), c.changed);
        EXPECT_EQ(heard.changes, c.told);
        // Built from Small() again instead of from the model, so a value altered by accident
        // anywhere in the rhythm shows up.
        TRhythmData expected = Small();
        c.expect(expected);
        EXPECT_TRUE(m.Data() == expected);
        // Holds after refused edits as well: Count and the number of rows never part.
        EXPECT_EQ(static_cast<int>(m.Data().Rows.size()), m.Data().Count);
    }
}

// Every listener sees the data already changed, in the order they came, and may edit again from
// inside; one that has gone hears nothing more.
TEST(RhythmModel, ListenersSeeTheChangeAndMayEditAgain)
{
    TRhythmModel m(Small());
    std::vector<int> seen, second;
    const int first = m.Listen([&](const TRhythmChange &c) {
        // A change carries only the place, so a listener reads the value from the model and gets
        // what is there now, not what was there when the change was made.
        seen.push_back(m.Data().Rows[c.Row].Velocity[c.Step]);
        // The nested edit calls this listener again before the outer call returns. The test for
        // more than 100 ends that: at 100 no further edit is made.
        if (m.Data().Rows[c.Row].Velocity[c.Step] > 100) m.SetStepVelocity(c.Row, c.Step, 100);
    });
    m.Listen([&](const TRhythmChange &c) { second.push_back(m.Data().Rows[c.Row].Velocity[c.Step]); });
    // The inner edit to 100 tells both listeners first; then the outer one goes on to the second
    // listener, which finds 100 as well. So the first sees 120 and 100, the second 100 twice.
    EXPECT_TRUE(m.SetStepVelocity(0, 0, 120));
    EXPECT_EQ(seen, (std::vector<int>{120, 100}));
    EXPECT_EQ(second, (std::vector<int>{100, 100}));  // told after the first one edited again
    EXPECT_EQ(m.Data().Rows[0].Velocity[0], 100);
    m.Unlisten(first);
    EXPECT_TRUE(m.SetStepVelocity(0, 0, 7));
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(second.size(), 3u);
}

// The kit, tempo and seed are the bank's: an edit on any pattern reaches all; the rest is each
// pattern's own.
TEST(RhythmModel, TheKitIsSharedAndEachPatternKeepsItsOwnSteps)
{
    TRhythmModel m;
    ASSERT_EQ(m.AddPattern(), 1);
    // Adding a pattern does not show it, so this mark lands in pattern 0 alone, while the key and
    // tempo set next reach both patterns.
    m.SetStepVelocity(0, 0, 100);
    m.SetRowKey(2, 40);
    m.SetTempo(97);
    m.SetCurrent(1);
    EXPECT_EQ(m.Data().Rows[0].Velocity[0], 0);
    EXPECT_EQ(m.Data().Rows[2].Key, 40);
    EXPECT_EQ(m.Data().Speed, 97);
    // Pattern 1 is shown now, so only its bar becomes 3 beats; the row count that follows applies
    // to both patterns and clears the mark of pattern 0.
    m.SetBeats(3);
    m.SetRowCount(4);  // a new row count: rows start anew everywhere
    for (const TRhythmData &p : m.Bank().Patterns) {
        EXPECT_EQ(p.Count, 4);
        EXPECT_EQ(p.Rows[0].Velocity[0], 0);
    }
    EXPECT_EQ(m.Bank().Patterns[0].Beats, 4);
    EXPECT_EQ(m.Bank().Patterns[1].Beats, 3);
    EXPECT_EQ(m.AddPattern(), 2);
    EXPECT_EQ(m.Bank().Patterns[2].Beats, 3) << "a new pattern takes the shown one's bar";
    while (m.PatternCount() < kMaxPatterns) m.AddPattern();
    // With the bank full there is no index to return. Valid indices end at kMaxPatterns - 1, so
    // the copy below names a target just past the last.
    EXPECT_EQ(m.AddPattern(), -1);
    EXPECT_FALSE(m.CopyPattern(0, kMaxPatterns));
}

// Deleting a pattern takes its chain entries with it and renumbers the others; the chain keeps
// only entries that name a pattern, with repeats in range.
TEST(RhythmModel, DeletingRenumbersTheChainAndTheChainStaysInRange)
{
    TRhythmModel m;
    m.AddPattern();
    m.AddPattern();
    m.SetCurrent(2);
    // Repeats are held to 1..99, so 0 becomes 1 and 150 becomes 99. The entry for pattern 7 is
    // dropped because only patterns 0 to 2 exist.
    EXPECT_TRUE(m.SetChain(true, {{{0, 1}, {1, 0}, {2, 150}, {7, 1}}, false}));
    EXPECT_EQ(m.Bank().Chain.Entries, (std::vector<TChainEntry>{{0, 1}, {1, 1}, {2, 99}}));
    // The entry of pattern 1 goes, and pattern 2 becomes 1 with its 99 repeats intact. The shown
    // pattern, 2, follows the same renumbering.
    EXPECT_TRUE(m.DeletePattern(1));
    EXPECT_EQ(m.Bank().Chain.Entries, (std::vector<TChainEntry>{{0, 1}, {1, 99}}));
    EXPECT_EQ(m.Current(), 1) << "the shown pattern moved down with the others";
    EXPECT_TRUE(m.DeletePattern(0));
    EXPECT_EQ(m.Bank().Chain.Entries, (std::vector<TChainEntry>{{0, 99}}));
    EXPECT_FALSE(m.DeletePattern(0)) << "the last pattern stays";
    // The answer is true although no chain remains: the call takes away the one that was there.
    EXPECT_TRUE(m.SetChain(true, {{{3, 1}}, true}));
    EXPECT_FALSE(m.Bank().HasChain) << "no entry names a pattern: no chain";
    m.SetChain(true, {{{0, 2}}, true});
    // AddPattern returns 1, so this deletes pattern 0, the one the chain names. The new pattern
    // then becomes number 0, but the chain is not passed on to it. Adding first is needed, since
    // the last pattern cannot be deleted.
    EXPECT_TRUE(m.DeletePattern(m.AddPattern() - 1));
    EXPECT_FALSE(m.Bank().HasChain) << "its only pattern went";
}

// A row's own length: the bar or more is the whole bar; a new bar makes every row whole.
TEST(RhythmModel, RowLengthsStayWithinTheBar)
{
    TRhythmModel m;  // 4 x 4
    struct {
        int set, length;
    } const cases[] = {{3, 3}, {16, 16}, {40, 16}, {0, 16}, {-2, 16}, {1, 1}};
    // All cases run on one model, so each also shows that a length replaces the one before: 16
    // after 3, and 1 after a whole bar.
    for (const auto &c : cases) {
        m.SetRowLength(1, c.set);
        EXPECT_EQ(RowLength(m.Data(), 1), c.length) << c.set;
    }
    // 5 would still fit the new bar of 4 x 3 = 12 steps, so the 12 expected below shows that the
    // length is reset and not merely held within the bar.
    m.SetRowLength(1, 5);
    m.SetSteps(3);
    EXPECT_EQ(RowLength(m.Data(), 1), 12);
}
