// SPDX-License-Identifier: GPL-3.0-or-later
// The bank in the widgets: the grid's bank edits and their undo, the pattern strip and the chain
// editor.
#include "chainEditor.h"
#include "lumoPianoRhythm.h"
#include "patternStrip.h"
#include "qt_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QUndoStack>
#include <gtest/gtest.h>

#include <functional>

using namespace lumo;

namespace {
// Two patterns: the first with a kick on step 0, the second 3 beats with a snare on step 2.
TRhythmBank TwoPatterns()
{
    TRhythmBank b;
    TRhythmData p;
    p.Count = 2;
    p.Rows.assign(2, TRhythmRow{});
    p.Rows[0].Key = 36;
    p.Rows[1].Key = 38;
    p.Rows[0].Velocity[0] = 100;
    p.Name = "Verse";
    // Both patterns start as copies of the finished first one, so the lines below need to set only
    // what differs in the second.
    b.Patterns = {p, p};
    b.Patterns[1].Beats = 3;
    // The copied kick is taken out again, so that each pattern has its single step in a different
    // row.
    b.Patterns[1].Rows[0].Velocity = {};
    b.Patterns[1].Rows[1].Velocity[2] = 90;
    b.Patterns[1].Name = "Chorus";
    return b;
}
}  // namespace

// Each bank edit is one undo step that gives back the bank exactly, and redo makes it again.
TEST(Patterns, EachBankEditIsOneUndoStep)
{
    // The edit makes one change through the grid, done tells whether the bank shows it, and what
    // names the case in a failure message.
    struct Case {
        const char *what;
        std::function<void(TLumoPianoRhythm &)> edit;
        std::function<bool(const TRhythmBank &)> done;
    };
    const Case cases[] = {
        {"add", [](TLumoPianoRhythm &g) { g.AddPattern(); },
         [](const TRhythmBank &b) { return b.Patterns.size() == 3 && b.Current == 2 && b.Patterns[2].Rows[0].Velocity[0] == 0; }},
        {"copy over", [](TLumoPianoRhythm &g) { g.CopyPattern(0, 1); },
         [](const TRhythmBank &b) {
             // Copying over a pattern takes its steps and length, so the 3 beats become 4, but the
             // target keeps its name "Chorus" and becomes the current pattern.
             return b.Patterns[1].Beats == 4 && b.Patterns[1].Rows[0].Velocity[0] == 100 && b.Patterns[1].Name == "Chorus" && b.Current == 1;
         }},
        {"copy to new", [](TLumoPianoRhythm &g) { g.CopyPattern(1, 2); },
         [](const TRhythmBank &b) { return b.Patterns.size() == 3 && b.Patterns[2].Beats == 3 && b.Patterns[2].Name.empty(); }},
        {"clear", [](TLumoPianoRhythm &g) { g.ClearPattern(0); },
         [](const TRhythmBank &b) { return b.Patterns[0].Rows[0].Velocity[0] == 0 && b.Patterns[0].Name == "Verse"; }},
        {"rename", [](TLumoPianoRhythm &g) { g.RenamePattern(1, QStringLiteral("  Refrain ")); },
         [](const TRhythmBank &b) { return b.Patterns[1].Name == "Refrain"; }},
        {"delete", [](TLumoPianoRhythm &g) { g.DeletePattern(0); },
         [](const TRhythmBank &b) { return b.Patterns.size() == 1 && b.Patterns[0].Name == "Chorus" && !b.HasChain; }},
        {"chain", [](TLumoPianoRhythm &g) { g.SetChain(true, {{{1, 2}, {0, 1}}, false}); },
         [](const TRhythmBank &b) { return b.HasChain && b.Chain.Entries.size() == 2 && b.Chain.Entries[0].Repeats == 2 && !b.Chain.Loop; }},
        {"row length", [](TLumoPianoRhythm &g) { g.SetRowLength(1, 3); },
         [](const TRhythmBank &b) { return b.Patterns[0].Rows[1].Length == 3 && b.Patterns[1].Rows[1].Length == 0; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TLumoPianoRhythm g(nullptr);
        TRhythmBank start = TwoPatterns();
        start.HasChain = true;
        // The chain's one entry plays pattern 0. Deleting that pattern leaves the chain empty, so
        // the delete case expects no chain, and undo has to bring the chain back as well.
        start.Chain.Entries = {{0, 1}};
        g.OpenRhythm(start, QString(), TRhythmFormat::Batuka);
        // Undo history is dropped after loading, so that the count checked below belongs to the
        // tested edit alone.
        g.ForgetEdits();
        const TRhythmBank before = g.Model().Bank();
        c.edit(g);
        // If the edit did nothing, the undo and redo comparisons below would hold without proving
        // anything, so the case stops here.
        ASSERT_TRUE(c.done(g.Model().Bank()));
        const TRhythmBank after = g.Model().Bank();
        // An edit that touches several parts of the bank, such as a pattern and the chain, must
        // still be a single step for the user.
        ASSERT_EQ(g.UndoStack()->count(), 1);
        g.UndoStack()->undo();
        EXPECT_EQ(g.Model().Bank(), before);
        g.UndoStack()->redo();
        EXPECT_EQ(g.Model().Bank(), after);
    }
}

// Showing another pattern is no edit; an edit made on it is undone on it.
TEST(Patterns, TheShownPatternIsNoEditAndUndoShowsWhereTheEditWasMade)
{
    TLumoPianoRhythm g(nullptr);
    g.OpenRhythm(TwoPatterns(), QString(), TRhythmFormat::Batuka);
    g.ForgetEdits();
    g.SetCurrentPattern(1);
    EXPECT_EQ(g.Beats(), 3);  // the grid shows pattern 2's bar
    EXPECT_EQ(g.UndoStack()->count(), 0);
    // Row 0, step 1 of the second pattern is edited. The first pattern is then shown, so the undo
    // below starts from a different pattern than the one it has to change.
    g.SetStepVelocity(0, 1, 77);
    g.SetCurrentPattern(0);
    EXPECT_EQ(g.Beats(), 4);
    g.UndoStack()->undo();
    // Undo brings the edited pattern back into view, so the user sees what was taken back.
    EXPECT_EQ(g.Model().Current(), 1);
    EXPECT_EQ(g.Model().Bank().Patterns[1].Rows[0].Velocity[1], 0);
    EXPECT_EQ(g.Model().Bank().Patterns[0].Rows[0].Velocity[0], 100);
}

TEST(Patterns, StripShowsTheBankAndWhatPlays)
{
    TPatternStrip strip(nullptr);
    std::vector<int> chosen;
    // The callback only records the click and does not change the bank, which is why the checked
    // button stays where it was.
    strip.OnChoose = [&](int p) { chosen.push_back(p); };
    TRhythmBank bank = TwoPatterns();
    bank.Patterns[0].Name.clear();
    strip.ShowBank(bank);
    ASSERT_EQ(strip.ButtonCount(), 2);
    EXPECT_EQ(strip.Button(0)->text(), "1");  // unnamed: its number
    EXPECT_EQ(strip.Button(1)->text(), "Chorus");
    EXPECT_TRUE(strip.Button(0)->isChecked());
    EXPECT_FALSE(strip.ChainButton()->isEnabled());  // no chain to play
    strip.Button(1)->click();
    EXPECT_EQ(chosen, std::vector<int>{1});
    EXPECT_TRUE(strip.Button(0)->isChecked()) << "the bank decides what is shown, not the click";

    // Pattern 0 plays and pattern 1 waits. The -1 in the later call means that nothing is queued.
    strip.ShowPlaying(0, 1, false, -1, 1);
    EXPECT_TRUE(strip.Button(0)->property("playing").toBool());
    EXPECT_TRUE(strip.Button(1)->property("queued").toBool());
    EXPECT_TRUE(strip.Blinking());
    strip.ShowPlaying(1, -1, false, -1, 1);
    EXPECT_FALSE(strip.Blinking()) << "nothing queued: no timer wakes";

    bank.HasChain = true;
    bank.Chain.Entries = {{0, 2}, {1, 3}};
    strip.ShowBank(bank);
    // Entries count from 0 here and repeats from 1: entry 1 is shown as "Entry 2 of 2", repeat 2
    // stays 2, and the "of 3" comes from that entry's own repeat count.
    strip.ShowPlaying(1, -1, true, 1, 2);
    EXPECT_TRUE(strip.ChainButton()->isChecked());
    EXPECT_TRUE(strip.ChainPlace()->text().startsWith("Entry 2 of 2, repeat 2 of 3")) << strip.ChainPlace()->text().toStdString();

    // Copies of the first pattern fill the bank to its limit, where no further pattern can be
    // added and the add button goes away.
    bank.Patterns.resize(kMaxPatterns, bank.Patterns[0]);
    strip.ShowBank(bank);
    EXPECT_EQ(strip.ButtonCount(), kMaxPatterns);
    // The strip itself is never shown, so isVisible would be false in either case. isVisibleTo
    // asks whether the button would show if the strip did.
    EXPECT_FALSE(strip.AddButton()->isVisibleTo(&strip));
    bank.Patterns.resize(1);
    strip.ShowBank(bank);
    // The menu is handed to the caller, and the unique_ptr deletes it at the end of the test.
    std::unique_ptr<QMenu> menu(strip.PatternMenu(0));
    EXPECT_FALSE(menu->findChild<QAction *>(QStringLiteral("DeletePattern"))->isEnabled()) << "the last pattern stays";
}

TEST(Patterns, ChainEditorAddsRemovesAndReorders)
{
    TRhythmBank bank = TwoPatterns();
    bank.HasChain = true;
    bank.Chain.Entries = {{0, 4}, {1, 1}};
    bank.Chain.Loop = false;
    TChainEditor e(nullptr, bank);
    EXPECT_EQ(e.Chain(), bank.Chain);
    EXPECT_FALSE(e.LoopBox()->isChecked());
    e.Entries()->setCurrentCell(0, 0);
    // The selection moves down with the entry. The next click relies on that, since a new entry
    // goes in after the selected one.
    e.DownButton()->click();
    EXPECT_EQ(e.Chain().Entries, (std::vector<TChainEntry>{{1, 1}, {0, 4}}));
    e.AddButton()->click();  // after the selected one, with its pattern
    // The new entry takes pattern 0 from the selected one but not its 4 repeats; it starts with 1.
    EXPECT_EQ(e.Chain().Entries, (std::vector<TChainEntry>{{1, 1}, {0, 4}, {0, 1}}));
    e.Entries()->setCurrentCell(0, 0);
    e.RemoveButton()->click();
    e.LoopBox()->setChecked(true);
    EXPECT_EQ(e.Chain(), (TRhythmChain{{{0, 4}, {0, 1}}, true}));
    while (e.Entries()->rowCount() > 0) {
        // The current cell is set again in each round because removal works on the current row.
        // Each click takes one row away, which ends the loop.
        e.Entries()->setCurrentCell(0, 0);
        e.RemoveButton()->click();
    }
    // An editor without entries stands for a bank without a chain, not for a chain that is empty.
    EXPECT_FALSE(e.HasChain());
}

// The step menu shortens a row; steps past it stay in the pattern.
TEST(Patterns, RowLengthFromTheStepMenuKeepsTheStepsPastIt)
{
    TLumoPianoRhythm g(nullptr);
    g.OpenRhythm(TwoPatterns(), QString(), TRhythmFormat::Batuka);
    // Step 10 lies past the length set below, so it shows whether shortening the row loses steps.
    g.SetStepVelocity(0, 10, 90);
    std::unique_ptr<QMenu> menu(g.StepMenu(g.StepBox(0, 5)));
    menu->findChild<QAction *>(QStringLiteral("actRowToHere"))->trigger();
    // Steps count from 0, so cutting the row at step 5 keeps steps 0 to 5, a length of 6.
    EXPECT_EQ(RowLength(g.Model().Data(), 0), 6);
    EXPECT_EQ(g.Model().Data().Rows[0].Velocity[10], 90);
    menu.reset(g.StepMenu(g.StepBox(0, 5)));
    menu->findChild<QAction *>(QStringLiteral("actWholeRow"))->trigger();
    // With its own length removed, the row follows the pattern again: 4 beats of 4 steps make 16.
    EXPECT_EQ(RowLength(g.Model().Data(), 0), 16);
    EXPECT_EQ(g.Model().Data().Rows[0].Velocity[10], 90);
}
