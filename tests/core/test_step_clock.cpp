// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's clock with an injected time source: exact due times, in microseconds of test time.
#include "engine_fixtures.h"
#include "rhythm_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace lumo;
using namespace lumo::test;

namespace {
// An engine without its thread, driven to each due time in turn.
struct Driven {
    TRecordingSink sink;
    TRhythmEngine engine{&sink};
    TMidiTime origin = TMidiTime(std::chrono::hours(1));
    TMidiTime now = origin;
    std::vector<std::string> steps;  // "ms step", from the notifications, stamped when drained
    std::vector<std::string> notes;  // every notification
    std::vector<int> loops;          // the loop of each step played

    Driven(int Beats, int Steps, double Bpm)
    {
        engine.SetManual(true);
        engine.SetTimeSource([this] { return now; });
        engine.Publish(NumberedSnapshot(Beats, Steps));
        engine.SetTempo(Bpm, origin);
    }
    TMidiTime At(double Ms) const
    {
        return origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(Ms));
    }
    void Drain()
    {
        engine.Drain([&](const TEngineNote &n) {
            static const char *kinds[] = {"step", "started", "paused", "stopped"};
            notes.push_back(std::string(kinds[static_cast<int>(n.Kind)]) + " " + std::to_string(n.Step));
            if (n.Kind == TEngineNoteKind::Step) {
                steps.push_back(Describe({now, {}}, origin) + " " + std::to_string(n.Step));
                loops.push_back(n.Loop);
            }
        });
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
    std::vector<std::string> Log()
    {
        std::vector<std::string> out;
        for (const TSent &s : sink.Sent()) out.push_back(Describe(s, origin));
        return out;
    }
};
size_t NoteOnCount(Driven &d)
{
    size_t n = 0;
    for (const TSent &s : d.sink.Sent()) n += s.Bytes[0] == 0x99;
    return n;
}
}  // namespace

TEST(StepClock, StepsFallAtTheirExactTimes)
{
    struct Case {
        const char *name;
        int beats, steps;
        double bpm;
        std::function<void(Driven &)> play;
        std::vector<std::string> expected;  // "ms step"
    } cases[] = {
        {"first step at Start, then every 125 ms, wrapping", 1, 4, 120,
         [](Driven &d) { d.engine.Start(d.At(10)); d.RunTo(520); },
         {"10.000 0", "135.000 1", "260.000 2", "385.000 3", "510.000 0"}},
        {"60 BPM with 3 steps: a third of a second", 1, 3, 60,
         [](Driven &d) { d.engine.Start(d.At(0)); d.RunTo(700); },
         {"0.000 0", "333.333 1", "666.667 2"}},
        {"tempo 60 to 240 half way through step 1: the rest runs four times as fast", 1, 4, 60,
         [](Driven &d) {
             d.engine.Start(d.At(0));
             d.RunTo(375);
             d.engine.SetTempo(240, d.At(375));
             d.RunTo(532);
         },
         {"0.000 0", "250.000 1", "406.250 2", "468.750 3", "531.250 0"}},
        {"pause keeps the position: the rest of step 1 runs first after resuming", 1, 4, 120,
         [](Driven &d) {
             d.engine.Start(d.At(0));
             d.RunTo(200);
             d.engine.Pause(d.At(200));
             d.RunTo(1000);
             d.engine.Start(d.At(1000));
             d.RunTo(1200);
         },
         {"0.000 0", "125.000 1", "1050.000 2", "1175.000 3"}},
        {"stop returns to step 0, which sounds at the next Start", 1, 4, 120,
         [](Driven &d) {
             d.engine.Start(d.At(0));
             d.RunTo(200);
             d.engine.Stop(d.At(200));
             d.RunTo(1000);
             d.engine.Start(d.At(1000));
             d.RunTo(1130);
         },
         {"0.000 0", "125.000 1", "1000.000 0", "1125.000 1"}},
        {"bar shrinks while step 3 is next: it keeps its number, then the bar line comes where the bar's beats put it", 1, 4, 120,
         [](Driven &d) {
             d.engine.Start(d.At(0));
             d.RunTo(300);
             d.engine.Publish(NumberedSnapshot(1, 2));
             d.RunTo(900);
         },
         {"0.000 0", "125.000 1", "250.000 2", "375.000 3", "500.000 0", "750.000 1"}},
        {"7 steps a beat: the bar is still a beat of 120 ticks, its last 1 tick a rest", 1, 7, 120,
         [](Driven &d) { d.engine.Start(d.At(0)); d.RunTo(600); },
         {"0.000 0", "70.833 1", "141.667 2", "212.500 3", "283.333 4", "354.167 5", "425.000 6", "500.000 0", "570.833 1"}},
        {"bar grows: the new steps follow on", 1, 2, 120,
         [](Driven &d) {
             d.engine.Start(d.At(0));
             d.RunTo(100);
             d.engine.Publish(NumberedSnapshot(2, 2));
             d.RunTo(1000);
         },
         {"0.000 0", "250.000 1", "500.000 2", "750.000 3", "1000.000 0"}},
        {"a start in the future waits for its time", 1, 4, 240,
         [](Driven &d) { d.engine.Start(d.At(50)); d.RunTo(120); },
         {"50.000 0", "112.500 1"}},
        {"start from a bar position: the next whole step comes first", 1, 4, 120,
         [](Driven &d) { d.engine.Start(d.At(0), 45); d.RunTo(300); },
         {"62.500 2", "187.500 3"}},
    };
    for (auto &c : cases) {
        Driven d(c.beats, c.steps, c.bpm);
        c.play(d);
        EXPECT_EQ(d.steps, c.expected) << c.name;
    }
}

TEST(StepClock, DueTimesNeverDrift)
{
    // 97 BPM with 7 steps a beat (17 ticks) over an hour: step s of bar n at start + n x 4 beats +
    // s x step length (the bar's last 4 ticks a rest).
    Driven d(4, 7, 97);
    d.engine.Start(d.origin);
    const double stepMs = 17 * 60000.0 / 97 / 120, barMs = 4 * 60000.0 / 97;
    const double hourMs = 3600e3;
    d.RunTo(hourMs);
    const auto sent = d.sink.Sent();
    int64_t k = -1;
    double worst = 0;
    for (const TSent &s : sent) {
        if (s.Bytes[0] != 0x99) continue;
        ++k;
        const double ms = std::chrono::duration<double, std::milli>(s.Due - d.origin).count();
        worst = std::max(worst, std::abs(ms - static_cast<double>(k / 28) * barMs - static_cast<double>(k % 28) * stepMs));
    }
    const auto bars = static_cast<int64_t>(hourMs / barMs);
    EXPECT_EQ(k + 1, bars * 28 + static_cast<int64_t>((hourMs - static_cast<double>(bars) * barMs) / stepMs) + 1);
    EXPECT_LT(worst, 0.000001);  // a nanosecond
}

TEST(StepClock, EventsOfAStepInListOrderAndNoteOffsAtTheWrapAndAtStop)
{
    // Two rows as the grid builds them: Bass Drum 1 on both steps, Closed Hi-Hat (loudness 3) on step 1.
    TRhythmData data;
    data.Count = 2;
    data.Beats = 1;
    data.Steps = 2;
    data.Rows.assign(2, TRhythmRow{});
    data.Rows[0].Key = 36;
    data.Rows[0].Velocity[0] = data.Rows[0].Velocity[1] = kNoteOnVelocity;
    data.Rows[1].Key = 42;
    data.Rows[1].Loudness = 3;
    data.Rows[1].Velocity[1] = kNoteOnVelocity;
    TRhythmList list;
    BuildRhythmList(data, 10, false, list);
    Driven d(1, 2, 240);
    d.engine.Publish(std::make_unique<TEngineSnapshot>(list, 1, 2));
    d.engine.Start(d.origin);
    d.RunTo(200);
    d.engine.Pause(d.At(200));  // the notes of step 1 end at the pause, not again at the resume
    d.RunTo(300);
    d.engine.Start(d.At(300));
    d.RunTo(360);
    d.engine.Stop(d.At(360));
    d.RunTo(400);
    EXPECT_EQ(d.Log(), (std::vector<std::string>{
                           "0.000 C9 00", "0.000 B9 07 7F", "0.000 99 24 50",
                           "125.000 89 24 40", "125.000 B9 07 7F", "125.000 99 24 50", "125.000 B9 07 2F", "125.000 99 2A 50",
                           "200.000 89 24 40", "200.000 89 2A 40",
                           "350.000 C9 00", "350.000 B9 07 7F", "350.000 99 24 50",
                           "360.000 89 24 40"}));
    EXPECT_EQ(d.notes, (std::vector<std::string>{"started 0", "step 0", "step 1", "paused 0", "started 0", "step 0",
                                                 "stopped 0"}));

    // Unpaused, the wrap sends the last step's note-offs before step 0's program change.
    Driven w(1, 2, 240);
    w.engine.Publish(std::make_unique<TEngineSnapshot>(list, 1, 2));
    w.engine.Start(w.origin);
    w.RunTo(250);
    const auto log = w.Log();
    ASSERT_EQ(log.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(log.begin() + 8, log.end()),
              (std::vector<std::string>{"250.000 89 24 40", "250.000 89 2A 40", "250.000 C9 00", "250.000 B9 07 7F",
                                        "250.000 99 24 50"}));
}

TEST(StepClock, AnEditReachesTheNextStepAndTheNotesPlayedStillEnd)
{
    Driven d(1, 4, 120);
    d.engine.Start(d.origin);
    d.RunTo(130);  // step 1 played: note 37 sounds
    TRhythmList empty;
    d.engine.Publish(std::make_unique<TEngineSnapshot>(empty, 1, 4));
    d.RunTo(260);
    const auto log = d.Log();
    EXPECT_EQ(log.back(), "250.000 89 25 40");  // step 2 sends nothing new, but note 37 ends
}

TEST(StepClock, MidiClockStaysInPhaseWithTheSteps)
{
    Driven d(1, 4, 120);
    d.engine.SetMidiClock(true);
    d.engine.Start(d.origin);
    d.RunTo(130);
    d.engine.SetTempo(60, d.At(130));  // mid-step: clocks and steps change pace together
    d.RunTo(800);
    d.engine.Pause(d.At(800));
    d.RunTo(900);
    d.engine.Start(d.At(900));
    d.RunTo(1100);
    d.engine.Stop(d.At(1100));
    d.RunTo(1100);
    const auto sent = d.sink.Sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(Describe(sent[0], d.origin), "0.000 FA");
    EXPECT_EQ(Describe(sent[1], d.origin), "0.000 F8");
    EXPECT_EQ(Describe(sent[2], d.origin), "0.000 C9 00");
    // Every step's note comes right after a clock of the same time, six clocks after the last step's.
    int clocks = 0;
    bool counting = false;
    TMidiTime lastClock{};
    for (size_t i = 0; i < sent.size(); ++i) {
        const uint8_t b = sent[i].Bytes[0];
        if (b == 0xF8) {
            ++clocks;
            lastClock = sent[i].Due;
        } else if (b == 0x99) {
            EXPECT_EQ(sent[i].Due, lastClock) << i;
            if (counting) {
                EXPECT_EQ(clocks, 6) << i;
            }
            counting = true;
            clocks = 0;
        } else if (b >= 0xFA) {
            counting = false;  // a resume starts mid-step
        }
    }
    // First steps at 120 BPM: clocks every 125/6 ms.
    EXPECT_EQ(Describe(sent[5], d.origin), "20.833 F8");
    std::vector<std::string> transport;
    for (const TSent &s : sent)
        if (s.Bytes[0] >= 0xF2 && s.Bytes[0] != 0xF8) transport.push_back(Describe(s, d.origin));
    // At 800 ms the bar stands at 111.6 ticks (31.2 at 130 ms, then 60 BPM), 3.72 sixteenths of
    // 30 ticks: Continue resumes the receiver at sixteenth 4 (F2 04 00), where the next clock falls.
    EXPECT_EQ(transport, (std::vector<std::string>{"0.000 FA", "800.000 FC", "900.000 F2 04 00", "900.000 FB", "1100.000 FC"}));
}

TEST(StepClock, PositionIsReadableAtAnyTime)
{
    Driven d(1, 4, 120);
    d.engine.Start(d.origin);
    d.RunTo(300);
    TEnginePosition p = d.engine.Position(d.At(300));
    EXPECT_TRUE(p.Playing);
    EXPECT_NEAR(p.BarTicks, 72, 1e-6);  // 2.4 steps of 30 ticks
    EXPECT_EQ(p.NextStep, 3);
    EXPECT_EQ(p.Bpm, 120);
    d.engine.Pause(d.At(300));
    d.RunTo(5000);
    p = d.engine.Position(d.At(5000));
    EXPECT_FALSE(p.Playing);
    EXPECT_NEAR(p.BarTicks, 72, 1e-6);
    d.engine.Stop(d.At(5000));
    d.RunTo(5001);
    EXPECT_EQ(d.engine.Position(d.At(5001)).BarTicks, 0);
}

TEST(StepClock, PublishingLeavesWaitingNotificationsToTheWindow)
{
    Driven d(1, 4, 120);
    d.engine.Start(d.origin);
    d.engine.Advance(d.origin);  // step 0 played; the window has not looked yet
    d.engine.Publish(NumberedSnapshot(1, 4));
    d.Drain();
    EXPECT_EQ(d.notes, (std::vector<std::string>{"started 0", "step 0"}));
}

namespace {
// Takes messages ahead of their time, as every output does, and notes when each came:
// "handed-over due bytes" in ms after the origin.
struct TAheadSink : TTimedMidiSink {
    TMidiTime Origin, Now;
    std::vector<std::string> Sent;
    std::string Line(TMidiTime Due, const uint8_t *B, size_t S) const
    {
        return Describe({Now, {}}, Origin) + " " + Describe({Due, std::vector<uint8_t>(B, B + S)}, Origin);
    }
    std::chrono::nanoseconds Lead() const noexcept override { return std::chrono::milliseconds(3); }
    void SendAt(TMidiTime Due, const uint8_t *B, size_t S) noexcept override { Sent.push_back(Line(Due, B, S)); }
};
}  // namespace

TEST(StepClock, EveryMessageGoesOnceALeadAheadAndAStopNeverOvertakesThem)
{
    TAheadSink sink;
    sink.Origin = sink.Now = TMidiTime(std::chrono::hours(1));
    TRhythmEngine engine(&sink);
    engine.SetManual(true);
    engine.SetTimeSource([&] { return sink.Now; });
    engine.Publish(NumberedSnapshot(1, 4));
    engine.SetTempo(120, sink.Origin);
    engine.Start(sink.Origin);
    const auto runTo = [&](double Ms) {
        const TMidiTime until = sink.Origin + std::chrono::microseconds(static_cast<int64_t>(Ms * 1000));
        for (TMidiTime due = engine.NextDue(); due <= until; due = engine.NextDue()) {
            sink.Now = std::max(sink.Now, due);
            engine.Advance(sink.Now);
        }
        sink.Now = until;
        engine.Advance(sink.Now);
    };
    runTo(252);
    engine.Stop(sink.Now);  // 1 ms before step 2, which is already out ahead
    runTo(400);
    // Started at 0, the rhythm begins once its first step can go ahead (3 ms later). Each message
    // goes once, 3 ms before its time, and the note-off that Stop sends comes after step 2's
    // note-on, not at the Stop.
    EXPECT_EQ(sink.Sent, (std::vector<std::string>{
                              "0.000 3.000 C9 00", "0.000 3.000 B9 07 7F", "0.000 3.000 99 24 50",
                              "125.000 128.000 89 24 40", "125.000 128.000 B9 07 7F", "125.000 128.000 99 25 50",
                              "250.000 253.000 89 25 40", "250.000 253.000 B9 07 7F", "250.000 253.000 99 26 50",
                              "252.000 253.000 89 26 40"}));
}

TEST(StepClock, NoCommandIsDroppedAndTheLastTempoWins)
{
    // A drag of the tempo slider before the first Start, then Start: it plays, at the last tempo.
    Driven d(1, 4, 120);
    for (int i = 0; i < 100; ++i) d.engine.SetTempo(i == 99 ? 240 : 60 + i, d.origin);
    d.engine.Start(d.origin);
    d.RunTo(200);
    EXPECT_EQ(d.steps, (std::vector<std::string>{"0.000 0", "62.500 1", "125.000 2", "187.500 3"}));

    // However many and in whatever order, every Start, Pause and Stop is answered and applied.
    Driven m(1, 4, 120);
    for (int i = 0; i < 150; ++i) {
        m.engine.Start(m.origin);
        m.engine.SetTempo(100, m.origin);
        m.engine.Pause(m.origin);
    }
    m.engine.Stop(m.origin);
    m.engine.SetTempo(240, m.origin);
    m.engine.Start(m.origin);
    m.RunTo(70);
    EXPECT_EQ(std::count(m.notes.begin(), m.notes.end(), "started 0"), 151);
    EXPECT_EQ(std::count(m.notes.begin(), m.notes.end(), "paused 0"), 150);
    EXPECT_EQ(std::count(m.notes.begin(), m.notes.end(), "stopped 0"), 1);
    EXPECT_EQ(m.notes.back(), "step 1");
}

TEST(StepClock, LoopsCountFromAStartAfterStopAndTheFillSwitchReachesTheNextStep)
{
    // Beats 1 x Steps 2 at 240 BPM: a step every 125 ms, a loop every 250 ms. Step 0 plays on
    // even loops only ("2:2"), step 1 while Fill is on.
    TRhythmData data = FourOnTheFloor();
    data.Steps = 2;
    data.Rows[0].Condition[0] = {TConditionKind::Ratio, 2, 2};
    data.Rows[0].Condition[1] = {TConditionKind::Fill, 0, 0};
    Driven d(1, 2, 240);
    d.engine.Publish(std::make_unique<TEngineSnapshot>(data, 10));
    d.engine.Start(d.origin);
    d.RunTo(600);                 // loops 1, 1, 2, 2, 3
    d.engine.Pause(d.At(600));
    d.RunTo(700);
    d.engine.SetFill(true);
    d.engine.Start(d.At(700));    // the rest of loop 3, then loop 4
    d.RunTo(900);
    d.engine.Stop(d.At(900));
    d.engine.SetFill(false);
    d.engine.Start(d.At(1000));   // loop 1 again
    d.RunTo(1300);
    EXPECT_EQ(d.loops, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 1, 1, 2}));
    std::vector<std::string> ons;
    for (const TSent &s : d.sink.Sent())
        if (s.Bytes[0] == 0x99) ons.push_back(Describe(s, d.origin));
    EXPECT_EQ(ons, (std::vector<std::string>{"250.000 99 24 50", "725.000 99 24 50", "850.000 99 24 50", "1250.000 99 24 50"}));
    EXPECT_EQ(d.engine.Position(d.At(1300)).Loop, 2);
}

TEST(StepClock, SwingAndRatchetsAtTheirExactTimesWithAStraightMidiClock)
{
    // 120 BPM, 4 steps a beat (125 ms): step 1 swung by 75 % (62.5 ms late) with a ratchet of 2.
    TRhythmData data = FourOnTheFloor();
    data.Swing = 75;
    data.Rows[0].Velocity = {};
    data.Rows[0].Velocity[1] = 100;
    data.Rows[0].Ratchet[1] = 2;
    Driven d(1, 4, 120);
    d.engine.SetMidiClock(true);
    d.engine.Publish(std::make_unique<TEngineSnapshot>(data, 10));
    d.engine.Start(d.origin);
    d.RunTo(260);
    std::vector<std::string> notes, clocks;
    for (const TSent &s : d.sink.Sent()) {
        if (s.Bytes[0] == 0xF8) clocks.push_back(Describe(s, d.origin));
        else if (s.Bytes[0] != 0xFA && s.Bytes[0] != 0xC9) notes.push_back(Describe(s, d.origin));
    }
    EXPECT_EQ(notes, (std::vector<std::string>{"187.500 B9 07 7F", "187.500 99 24 64", "218.750 89 24 40",
                                               "218.750 B9 07 7F", "218.750 99 24 64", "250.000 89 24 40"}));
    ASSERT_EQ(clocks.size(), 13u);  // 24 a beat, every 20.833 ms, swing or not
    for (size_t i = 0; i < clocks.size(); ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "%.3f F8", i * 500.0 / 24);
        EXPECT_EQ(clocks[i], b);
    }
}

// An owner that does not drain for a long run of steps misses steps, never an answer: every
// Start, Pause and Stop queued meanwhile is answered exactly once, in order.
TEST(StepClock, AnOwnerThatDoesNotDrainStillGetsEveryAnswer)
{
    Driven d(1, 4, 240);  // a step every 62.5 ms
    d.engine.Start(d.origin);
    // Thousands of steps without a Drain, with answers coming in between.
    double ms = 0;
    for (int round = 0; round < 12; ++round) {
        ms += 62.5 * 500;
        const TMidiTime until = d.At(ms);
        for (TMidiTime due = d.engine.NextDue(); due <= until; due = d.engine.NextDue()) {
            d.now = std::max(d.now, due);
            d.engine.Advance(d.now);
        }
        d.engine.Pause(d.At(ms));
        d.engine.Start(d.At(ms));
    }
    d.engine.Stop(d.At(ms + 1));
    d.now = d.At(ms + 1);
    d.engine.Advance(d.now);
    d.Drain();
    std::vector<std::string> answers;
    for (const std::string &n : d.notes)
        if (n.rfind("step", 0) != 0) answers.push_back(n.substr(0, n.find(' ')));
    std::vector<std::string> expected = {"started"};
    for (int round = 0; round < 12; ++round) expected.insert(expected.end(), {"paused", "started"});
    expected.push_back("stopped");
    EXPECT_EQ(answers, expected);
    // Steps were left out while nobody drained, and playing went on.
    EXPECT_LT(d.notes.size(), 12u * 500);
    EXPECT_GT(NoteOnCount(d), 12u * 500 - 12);
}

// More answers waiting than the note ring holds: the engine holds the next command until the
// owner drains, then applies it; nothing is lost.
TEST(StepClock, AnswersBeyondTheRingWaitForTheOwner)
{
    Driven d(1, 4, 120);
    const size_t n = TRhythmEngine::kNoteRing + 100;
    for (size_t i = 0; i < n; ++i) d.engine.Stop(d.origin);
    d.engine.Advance(d.now);
    size_t stopped = 0;
    d.engine.Drain([&](const TEngineNote &note) { stopped += note.Kind == TEngineNoteKind::Stopped; });
    EXPECT_EQ(stopped, TRhythmEngine::kNoteRing);
    d.engine.Advance(d.now);
    d.engine.Drain([&](const TEngineNote &note) { stopped += note.Kind == TEngineNoteKind::Stopped; });
    EXPECT_EQ(stopped, n);
    EXPECT_EQ(d.engine.NextDue(), TMidiTime::max());
}

// The metronome: a click on each beat placed like a step, the bar's first beat on the accent key;
// a count-in clicks its beats (metronome on or off) and the bar begins after them. The clicks are
// the only notes on keys 76 and 77 here: the numbered steps play 36 and up.
TEST(StepClock, TheClickFallsOnTheBeatsAndACountInComesBeforeTheBar)
{
    struct Case {
        const char *name;
        bool metronome;
        int countIn;
        std::vector<std::string> expected;  // the clicks' note-ons and the bar's first step
    } cases[] = {
        {"metronome: accent on the bar line, then the beats", true, 0,
         {"0.000 99 24 50", "0.000 99 4D 7F", "500.000 99 4C 64", "1000.000 99 24 50", "1000.000 99 4D 7F", "1500.000 99 4C 64",
          "2000.000 99 24 50", "2000.000 99 4D 7F"}},
        {"a count-in of two bars, metronome off: its four clicks alone", false, 4,
         {"0.000 99 4D 7F", "500.000 99 4C 64", "1000.000 99 4D 7F", "1500.000 99 4C 64", "2000.000 99 24 50"}},
        {"a count-in with the metronome on: the clicks go on into the bar", true, 2,
         {"0.000 99 4D 7F", "500.000 99 4C 64", "1000.000 99 24 50", "1000.000 99 4D 7F", "1500.000 99 4C 64", "2000.000 99 24 50",
          "2000.000 99 4D 7F"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Driven d(2, 2, 120);  // a beat is 500 ms, the bar two beats
        d.engine.SetClick(c.metronome, 76, 77, 10);
        d.engine.StartAfterCountIn(d.At(0), c.countIn);
        d.RunTo(2100);
        std::vector<std::string> got;
        for (const TSent &s : d.sink.Sent())
            if (s.Bytes[0] == 0x99 && (s.Bytes[1] == 0x24 || s.Bytes[1] >= 0x4C)) got.push_back(Describe(s, d.origin));
        EXPECT_EQ(got, c.expected);
        // Every click ends a sixteenth later, and nothing more of it is left.
        size_t offs = 0;
        for (const TSent &s : d.sink.Sent()) offs += s.Bytes[0] == 0x89 && s.Bytes[1] >= 0x4C;
        EXPECT_GE(offs + 1, static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const std::string &g) { return g.find(" 4C ") != std::string::npos || g.find(" 4D ") != std::string::npos; })));
    }
}
