// SPDX-License-Identifier: GPL-3.0-or-later
// The engine playing a bank of patterns on injected time: switches exactly on the bar line, the
// chain's order and repeats, its end, and rows that loop shorter than the bar.
#include "engine_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

using namespace lumo;
using namespace lumo::test;

namespace {
constexpr int kRows = 4;

// Pattern P of a bank: Beats x Steps, row P marked on every step with velocity step + 1, so that a
// note-on names its pattern (key 35 + P: A, B, C, D) and its step.
TRhythmData Pattern(int P, int Beats, int Steps)
{
    TRhythmData d;
    d.Count = kRows;
    d.Beats = Beats;
    d.Steps = Steps;
    d.Speed = 120;
    d.Rows.assign(kRows, TRhythmRow{});
    for (int r = 0; r < kRows; ++r) d.Rows[static_cast<size_t>(r)].Key = 35 + r;
    for (int k = 0; k < Beats * Steps; ++k) d.Rows[static_cast<size_t>(P)].Velocity[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
    return d;
}

struct Shape {
    int Beats, Steps;
};

TRhythmBank BankOf(std::initializer_list<Shape> Shapes, std::vector<TChainEntry> Chain = {}, bool Loop = true)
{
    TRhythmBank b;
    b.Patterns.clear();
    int p = 0;
    for (const Shape &s : Shapes) b.Patterns.push_back(Pattern(p++, s.Beats, s.Steps));
    b.HasChain = !Chain.empty();
    b.Chain.Entries = std::move(Chain);
    b.Chain.Loop = Loop;
    return b;
}

// Takes each message Lead ahead of its time, as the outputs do.
class TLeadSink : public TRecordingSink {
public:
    std::chrono::nanoseconds Lead() const noexcept override { return FLead; }
    std::chrono::nanoseconds FLead{0};
};

// An engine without its thread, driven to each due time in turn, at 120 BPM (a beat is 500 ms).
struct Driven {
    TLeadSink sink;
    TRhythmEngine engine{&sink};
    TMidiTime origin = TMidiTime(std::chrono::hours(1));
    TMidiTime now = origin;
    std::vector<std::pair<TMidiTime, TEngineNote>> notes;

    explicit Driven(const TRhythmBank &Bank, double LeadMs = 0)
    {
        sink.FLead = std::chrono::microseconds(std::llround(LeadMs * 1000));
        engine.SetManual(true);
        engine.SetTimeSource([this] { return now; });
        engine.Publish(std::make_unique<TEngineSnapshot>(Bank, 10));
        engine.SetTempo(120, origin);
    }
    TMidiTime At(double Ms) const
    {
        return origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(Ms));
    }
    void Drain()
    {
        engine.Drain([&](const TEngineNote &n) { notes.emplace_back(now, n); });
    }
    void RunTo(double Ms)
    {
        const TMidiTime until = At(Ms);
        for (TMidiTime due = engine.NextDue(); due <= until; due = engine.NextDue()) {
            now = std::max(now, due);
            engine.Advance(now);
            Drain();
        }
        now = until;
        engine.Advance(now);
        Drain();
    }
    // Commands stamped with the moment they are given.
    void Queue(double Ms, int P)
    {
        RunTo(Ms);
        engine.QueuePattern(P);
        RunTo(Ms);
    }
    // Each note-on: "ms A3" (pattern A, its step 3).
    std::vector<std::string> Played(bool FirstStepsOnly = false)
    {
        std::vector<std::string> out;
        for (const TSent &s : sink.Sent()) {
            if (s.Bytes[0] != 0x99 || (FirstStepsOnly && s.Bytes[2] != 1)) continue;
            out.push_back(Describe({s.Due, {}}, origin) + " " + std::string(1, static_cast<char>('A' + s.Bytes[1] - 35)) +
                          std::to_string(s.Bytes[2] - 1));
        }
        return out;
    }
    // Each bar's first step as the engine tells it: "pattern loop entry/repeat".
    std::vector<std::string> Bars()
    {
        std::vector<std::string> out;
        for (const auto &[at, n] : notes)
            if (n.Kind == TEngineNoteKind::Step && n.Step == 0)
                out.push_back(std::string(1, static_cast<char>('A' + n.Pattern)) + " " + std::to_string(n.Loop) +
                              (n.ChainEntry >= 0 ? " " + std::to_string(n.ChainEntry) + "/" + std::to_string(n.Repeat) : ""));
        return out;
    }
    std::vector<std::string> Kinds()
    {
        static const char *kinds[] = {"step", "started", "paused", "stopped", "pattern", "ended"};
        std::vector<std::string> out;
        for (const auto &[at, n] : notes)
            if (n.Kind != TEngineNoteKind::Step) out.push_back(kinds[static_cast<int>(n.Kind)]);
        return out;
    }
};
}  // namespace

// A queued pattern starts at the first bar line still ahead of what the engine has handed on when
// the command arrives, never inside a bar: its first step on that bar line, the steps before it
// all of the old pattern, none twice and none left out.
TEST(EngineBank, APatternStartsOnTheFirstBarLineAheadWhenQueued)
{
    struct Case {
        const char *name;
        TRhythmBank bank;
        double leadMs;
        std::function<void(Driven &)> play;
        std::vector<std::string> played;
        bool firstStepsOnly = false;
    } cases[] = {
        {"queued early in a bar: the next bar line", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(130, 1);
             d.RunTo(1200);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "375.000 A3", "500.000 B0", "666.667 B1", "833.333 B2", "1000.000 B0",
          "1166.667 B1"}},
        {"queued a microsecond before the bar line, its step not yet taken: that bar line", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.RunTo(499.999);
             d.engine.QueuePattern(1);
             d.RunTo(700);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "375.000 A3", "500.000 B0", "666.667 B1"}},
        {"queued 2 ms before the bar line, its first step already taken 3 ms ahead: the bar line after", BankOf({{1, 4}, {1, 3}}), 3,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.RunTo(400);
             d.Queue(501, 1);
             d.RunTo(1200);
         },
         {"3.000 A0", "128.000 A1", "253.000 A2", "378.000 A3", "503.000 A0", "628.000 A1", "753.000 A2", "878.000 A3",
          "1003.000 B0", "1169.667 B1"}},
        {"queued 4 ms before the bar line, 1 ms before its first step is taken: that bar line", BankOf({{1, 4}, {1, 3}}), 3,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(499, 1);
             d.RunTo(700);
         },
         {"3.000 A0", "128.000 A1", "253.000 A2", "378.000 A3", "503.000 B0", "669.667 B1"}},
        {"cancelled before its bar line: the playing pattern plays on", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.Queue(200, -1);
             d.RunTo(700);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "375.000 A3", "500.000 A0", "625.000 A1"}},
        {"the playing pattern queued again cancels the queue", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.Queue(200, 0);
             d.RunTo(520);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "375.000 A3", "500.000 A0"}},
        {"the last pattern queued wins", BankOf({{1, 4}, {1, 3}, {1, 2}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.Queue(200, 2);
             d.RunTo(800);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "375.000 A3", "500.000 C0", "750.000 C1"}},
        {"queued while stopped: the next Start plays it from its top", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.QueuePattern(1);
             d.engine.Start(d.At(10));
             d.RunTo(400);
         },
         {"10.000 B0", "176.667 B1", "343.333 B2"}},
        {"Stop cancels the queue: the next Start plays the current pattern", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.engine.Stop(d.At(200));
             d.RunTo(300);
             d.engine.Start(d.At(300));
             d.RunTo(700);
         },
         {"0.000 A0", "125.000 A1", "300.000 A0", "425.000 A1", "550.000 A2", "675.000 A3"}},
        {"a pause keeps the pattern and the queue", BankOf({{1, 4}, {1, 3}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.engine.Pause(d.At(300));
             d.RunTo(1000);
             d.engine.Start(d.At(1000));
             d.RunTo(1300);
         },
         {"0.000 A0", "125.000 A1", "250.000 A2", "1075.000 A3", "1200.000 B0"}},
        {"4 beats, then 3, then 4 again: each bar line Beats x 120 ticks after the last", BankOf({{4, 4}, {3, 4}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(100, 1);
             d.Queue(2100, 0);
             d.RunTo(6000);
         },
         {"0.000 A0", "2000.000 B0", "3500.000 A0", "5500.000 A0"}, true},
        {"7 steps a beat: the bar line after the rest that ends the bar, not after the last step", BankOf({{2, 7}, {1, 4}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(900, 1);
             d.Queue(1100, 0);
             d.RunTo(1600);
         },
         {"0.000 A0", "70.833 A1", "141.667 A2", "212.500 A3", "283.333 A4", "354.167 A5", "425.000 A6", "495.833 A7",
          "566.667 A8", "637.500 A9", "708.333 A10", "779.167 A11", "850.000 A12", "920.833 A13", "1000.000 B0",
          "1125.000 B1", "1250.000 B2", "1375.000 B3", "1500.000 A0", "1570.833 A1"}},
        {"3 steps a beat into 7 and back, two beats each", BankOf({{2, 3}, {2, 7}}), 0,
         [](Driven &d) {
             d.engine.Start(d.origin);
             d.Queue(10, 1);
             d.Queue(1010, 0);
             d.RunTo(3100);
         },
         {"0.000 A0", "1000.000 B0", "2000.000 A0", "3000.000 A0"}, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Driven d(c.bank, c.leadMs);
        c.play(d);
        EXPECT_EQ(d.Played(c.firstStepsOnly), c.played);
        // Every note ends: as many note-offs as note-ons, none of them before its note-on.
        std::map<uint8_t, int> sounding;
        for (const TSent &s : d.sink.Sent()) {
            if (s.Bytes[0] == 0x99) {
                EXPECT_EQ(++sounding[s.Bytes[1]], 1) << Describe(s, d.origin);
            } else if (s.Bytes[0] == 0x89) {
                EXPECT_EQ(--sounding[s.Bytes[1]], 0) << Describe(s, d.origin);
            }
        }
    }
}

// Loops count from 1 at each start of a pattern; the notes and the position say what plays.
TEST(EngineBank, NotesAndPositionTellThePatternTheQueueAndTheLoop)
{
    Driven d(BankOf({{1, 4}, {1, 2}}));
    d.engine.Start(d.origin);
    d.RunTo(1100);  // A loops 1, 2, 3
    d.engine.QueuePattern(1);
    d.RunTo(1200);
    TEnginePosition p = d.engine.Position(d.now);
    EXPECT_EQ(p.Pattern, 0);
    EXPECT_EQ(p.Queued, 1);
    EXPECT_EQ(p.Loop, 3);
    EXPECT_EQ(p.ChainEntry, -1);
    d.RunTo(2100);
    p = d.engine.Position(d.now);
    EXPECT_EQ(p.Pattern, 1);
    EXPECT_EQ(p.Queued, -1);
    EXPECT_EQ(p.Loop, 2);
    EXPECT_EQ(d.Bars(), (std::vector<std::string>{"A 1", "A 2", "A 3", "B 1", "B 2"}));
    EXPECT_EQ(d.Kinds(), (std::vector<std::string>{"started", "pattern"}));
    const TEngineNote answer = std::find_if(d.notes.begin(), d.notes.end(), [](const auto &n) {
                                   return n.second.Kind == TEngineNoteKind::Pattern;
                               })->second;
    EXPECT_EQ(answer.Queued, 1);
    EXPECT_EQ(answer.Pattern, 0);
}

// Chain mode: each entry's pattern for its repeats, then the next; after the last, entry 0 again
// with the loop switch. Entries and repeats count as the notes tell them (entries from 0).
TEST(EngineBank, TheChainPlaysItsEntriesForTheirRepeatsInOrderAndLoops)
{
    Driven d(BankOf({{1, 4}, {1, 2}, {2, 3}}, {{0, 2}, {1, 1}, {2, 1}, {1, 2}}));
    d.engine.SetChain(true);  // stopped: the next Start begins with entry 0
    d.engine.Start(d.origin);
    d.RunTo(4400);
    EXPECT_EQ(d.Bars(), (std::vector<std::string>{"A 1 0/1", "A 2 0/2", "B 1 1/1", "C 1 2/1", "B 1 3/1", "B 2 3/2",
                                                  "A 1 0/1", "A 2 0/2"}));
    // Bar lines: 500 ms for A and B, 1000 for C.
    EXPECT_EQ(d.Played(true), (std::vector<std::string>{"0.000 A0", "500.000 A0", "1000.000 B0", "1500.000 C0",
                                                        "2500.000 B0", "3000.000 B0", "3500.000 A0", "4000.000 A0"}));
    const TEnginePosition p = d.engine.Position(d.now);
    EXPECT_TRUE(p.Chain);
    EXPECT_EQ(p.ChainEntry, 0);
    EXPECT_EQ(p.Repeat, 2);

    // Stop keeps chain mode and goes back to entry 0; the next Start begins there.
    d.engine.Stop(d.At(4400));
    d.RunTo(5000);
    d.engine.Start(d.At(5000));
    d.RunTo(5100);
    EXPECT_EQ(d.Bars().back(), "A 1 0/1");
}

// Without the loop switch the chain ends at the bar line after its last entry, as a Stop there:
// the notes of the last bar end at their own times, nothing of a bar after it is sent, the MIDI
// clock stops on the bar line, and the owner is told Ended (no command asked for it).
TEST(EngineBank, AChainWithoutItsLoopEndsOnTheBarLineAfterItsLastEntry)
{
    Driven d(BankOf({{1, 4}, {1, 3}}, {{0, 1}, {1, 2}}, false), 3);
    d.engine.SetMidiClock(true);
    d.engine.SetChain(true);
    d.engine.Start(d.origin);
    d.RunTo(3000);
    // Started 3 ms late (one lead): A, B, B, and the end at 1503 ms.
    EXPECT_EQ(d.Bars(), (std::vector<std::string>{"A 1 0/1", "B 1 1/1", "B 2 1/2"}));
    EXPECT_EQ(d.Kinds(), (std::vector<std::string>{"pattern", "started", "ended"}));
    const auto sent = d.sink.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Describe(sent.back(), d.origin), "1503.000 FC");
    int sounding = 0;
    for (const TSent &s : sent) {
        EXPECT_LE(s.Due, d.At(1503)) << Describe(s, d.origin);
        sounding += s.Bytes[0] == 0x99 ? 1 : s.Bytes[0] == 0x89 ? -1 : 0;
    }
    EXPECT_EQ(sounding, 0);
    EXPECT_EQ(Describe(sent[sent.size() - 2], d.origin), "1503.000 89 24 40");  // B's last step ends on the bar line
    const TEnginePosition p = d.engine.Position(d.now);
    EXPECT_FALSE(p.Playing);
    EXPECT_TRUE(p.Chain);  // chain mode stays: Start plays the chain again
    d.engine.Start(d.At(3000));
    d.RunTo(3100);
    EXPECT_EQ(d.Bars().back(), "A 1 0/1");
}

// Chain mode asked for while playing begins at the next bar line with the entry asked for; a
// pattern queued while the chain plays ends chain mode when it starts; chain mode off leaves the
// playing pattern playing, its loops counted on.
TEST(EngineBank, ChainModeBeginsAndEndsOnBarLines)
{
    Driven d(BankOf({{1, 4}, {1, 2}, {1, 1}}, {{1, 1}, {2, 3}}));
    d.engine.Start(d.origin);
    d.RunTo(100);
    d.engine.SetChain(true, 1);  // from entry 1: C for 3 loops
    d.RunTo(200);
    EXPECT_TRUE(d.engine.Position(d.now).Chain);
    EXPECT_EQ(d.engine.Position(d.now).ChainEntry, -1);  // not begun yet
    d.RunTo(1100);
    d.engine.QueuePattern(0);  // during C's second loop
    d.RunTo(1800);
    d.engine.SetChain(true, 0);
    d.RunTo(2100);
    d.engine.SetChain(false);
    d.RunTo(3100);
    EXPECT_EQ(d.Bars(), (std::vector<std::string>{"A 1", "C 1 1/1", "C 2 1/2", "A 1", "B 1 0/1", "B 2", "B 3"}));
    EXPECT_FALSE(d.engine.Position(d.now).Chain);
}

// Rows that loop shorter than the bar, through the engine: a 3-step row in a 4-step bar plays its
// own step s mod 3 in its own cycle s div 3 + 1, its condition counted in those cycles; the count
// starts again with the pattern.
TEST(EngineBank, ARowShorterThanTheBarPlaysItsOwnCycles)
{
    TRhythmBank bank = BankOf({{1, 4}, {1, 4}});
    TRhythmRow &row = bank.Patterns[0].Rows[0];
    row.Velocity = {};
    row.Length = 3;
    row.Velocity[0] = 1;  // "1:2": in the row's cycles 1, 3, 5 ...
    row.Condition[0] = {TConditionKind::Ratio, 1, 2};
    row.Velocity[1] = 2;  // every cycle
    Driven d(bank);
    d.engine.Start(d.origin);
    d.Queue(1400, 1);  // B plays bar 4
    d.Queue(1600, 0);  // and A starts again, its row's cycles from 1
    d.RunTo(3000);
    // Pattern steps s = 0..11 of A: own steps 0 1 2 | 0 1 2 | 0 1 2 | 0 1 2, cycles 1 | 2 | 3 | 4.
    EXPECT_EQ(d.Played(), (std::vector<std::string>{"0.000 A0", "125.000 A1", "500.000 A1", "750.000 A0", "875.000 A1",
                                                    "1250.000 A1", "1500.000 B0", "1625.000 B1", "1750.000 B2", "1875.000 B3",
                                                    "2000.000 A0", "2125.000 A1", "2500.000 A1", "2750.000 A0", "2875.000 A1"}));
}

// Publishing while playing (an edit) restarts and switches nothing: the playing pattern, its loop,
// the queue and the chain entry stay; a pattern beyond a smaller bank is kept within it.
TEST(EngineBank, AnEditWhilePlayingStartsNothing)
{
    Driven d(BankOf({{1, 4}, {1, 2}, {1, 4}}));
    d.engine.Start(d.origin);
    d.Queue(100, 2);
    d.RunTo(800);  // C plays its first loop
    d.engine.QueuePattern(1);
    d.RunTo(810);
    TRhythmBank edited = BankOf({{1, 4}, {1, 2}, {1, 4}});
    edited.Current = 0;
    d.engine.Publish(std::make_unique<TEngineSnapshot>(edited, 10));
    d.RunTo(900);
    EXPECT_EQ(d.engine.Position(d.now).Pattern, 2);
    EXPECT_EQ(d.engine.Position(d.now).Queued, 1);
    // A bank of two: C is gone, the engine plays B (now the last) from its next step, here the bar
    // line, the loop counted on.
    d.engine.QueuePattern(-1);
    d.engine.Publish(std::make_unique<TEngineSnapshot>(BankOf({{1, 4}, {1, 2}}), 10));
    d.RunTo(1600);
    EXPECT_EQ(d.Bars(), (std::vector<std::string>{"A 1", "C 1", "B 2", "B 3"}));
    const std::vector<std::string> played = d.Played();
    EXPECT_EQ(std::vector<std::string>(played.begin() + 4, played.end()),
              (std::vector<std::string>{"500.000 C0", "625.000 C1", "750.000 C2", "875.000 C3", "1000.000 B0", "1250.000 B1",
                                        "1500.000 B0"}));
}
