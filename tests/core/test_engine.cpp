// SPDX-License-Identifier: GPL-3.0-or-later
// The engine with its own thread, on the real clock: what crosses threads (snapshots, commands,
// notifications, the position). Timing figures belong to bench/bench_engine.
#include "engine_fixtures.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>

using namespace lumo;
using namespace lumo::test;
using namespace std::chrono_literals;

namespace {
// Waits up to 5 s for the engine's eventfd and drains; true once Done says so.
bool WaitNotes(TRhythmEngine &e, const std::function<bool(const TEngineNote &)> &Done)
{
    const auto deadline = TMidiClock::now() + 5s;
    bool done = false;
    while (!done && TMidiClock::now() < deadline) {
        pollfd p{e.NotifyFd(), POLLIN, 0};
        ::poll(&p, 1, 50);
        e.Drain([&](const TEngineNote &n) { done = done || Done(n); });
    }
    return done;
}

size_t NoteOns(const std::vector<TSent> &sent)
{
    size_t n = 0;
    for (const TSent &s : sent) n += s.Bytes[0] == 0x99;
    return n;
}
}  // namespace

TEST(Engine, PlaysOnItsThreadAndNothingAfterStop)
{
    TRecordingSink sink;
    TRhythmEngine e(&sink);
    e.Publish(NumberedSnapshot(1, 8));
    e.SetTempo(240, e.Now());  // a step every 31.25 ms
    e.Start(e.Now());
    int steps = 0;
    ASSERT_TRUE(WaitNotes(e, [&](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Step && ++steps == 4; }));
    const TMidiTime stopAt = e.Now();
    e.Stop(stopAt);
    ASSERT_TRUE(WaitNotes(e, [](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Stopped; }));
    const auto atStop = sink.Sent();
    // Three step lengths later nothing more has come, and what came at the Stop ends notes.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.Sent().size(), atStop.size());
    for (const TSent &s : atStop) {
        if (s.Due >= stopAt) {
            EXPECT_EQ(s.Bytes[0], 0x89) << Describe(s, stopAt);
        }
    }
    EXPECT_GE(NoteOns(atStop), 4u);
    EXPECT_FALSE(e.Position(e.Now()).Playing);
}

TEST(Engine, EditsTempoAndPositionReadsFromOtherThreadsWhilePlaying)
{
    TRecordingSink sink;
    TRhythmEngine e(&sink);
    e.Publish(NumberedSnapshot(4, 8));
    e.SetMidiClock(true);
    e.SetTempo(240, e.Now());
    e.Start(e.Now());
    std::atomic<bool> done{false};
    std::thread transport([&] {
        // Another thread (an outside transport) changes the tempo and reads the position.
        for (int i = 0; !done; ++i) {
            e.SetTempo(200 + i % 40, e.Now());
            EXPECT_GE(e.Position(e.Now()).BarTicks, -1e-6);
            std::this_thread::sleep_for(2ms);
        }
    });
    for (int i = 0; i < 400; ++i) {  // the window publishes while the engine plays
        e.Publish(NumberedSnapshot(1 + i % 4, 8));
        e.Drain({});
        std::this_thread::sleep_for(1ms);
    }
    done = true;
    transport.join();
    e.Stop(e.Now());
    ASSERT_TRUE(WaitNotes(e, [](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Stopped; }));
    const auto sent = sink.Sent();
    EXPECT_GT(NoteOns(sent), 5u);
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_LE(sent[i - 1].Due, sent[i].Due) << i;  // in time order
}

TEST(Engine, ChangingTheSinkWaitsForSendsInFlight)
{
    TRecordingSink first, second;
    TRhythmEngine e(&first);
    e.Publish(NumberedSnapshot(1, 8));
    e.SetTempo(240, e.Now());
    e.Start(e.Now());
    ASSERT_TRUE(WaitNotes(e, [](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Step && n.Step == 2; }));
    e.SetSink(&second);
    const size_t before = first.Sent().size();
    e.Start(e.Now());  // the thread comes back; already playing, so this only answers
    ASSERT_TRUE(WaitNotes(e, [](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Step && n.Step == 5; }));
    EXPECT_EQ(first.Sent().size(), before);
    EXPECT_GT(NoteOns(second.Sent()), 0u);
}

TEST(Engine, PlaysAGroovedRhythmAfterAHundredTempoChanges)
{
    // Before the first Start the changes wait; none may push out the Start.
    TRecordingSink sink;
    TRhythmEngine e(&sink);
    TRhythmData d;
    d.Count = 1;
    d.Beats = 1;
    d.Steps = 4;
    d.Swing = 66;
    d.HumanizeTime = 5;
    d.HumanizeVelocity = 10;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 36;
    d.Rows[0].Velocity = {80, 100, 0, 60};
    d.Rows[0].Ratchet[1] = 3;
    d.Rows[0].Condition[3] = {TConditionKind::Fill, 0, 0};
    e.Publish(std::make_unique<TEngineSnapshot>(d, 10));
    for (int i = 0; i < 100; ++i) e.SetTempo(100 + i * 2, e.Now());
    e.SetFill(true);
    e.Start(e.Now());
    int loops = 0;
    ASSERT_TRUE(WaitNotes(e, [&](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Step && n.Step == 0 && ++loops == 2; }));
    e.Stop(e.Now());
    ASSERT_TRUE(WaitNotes(e, [](const TEngineNote &n) { return n.Kind == TEngineNoteKind::Stopped; }));
    // Loop 1: step 0, the ratchet of 3 and the fill step.
    EXPECT_GE(NoteOns(sink.Sent()), 5u);
    EXPECT_NEAR(e.Position(e.Now()).Bpm, 298, 1e-9);
}

// Two producers at once, each on its own thread: a follower through a port of its own and the
// window through the engine's functions. Every command arrives: each Start and Pause is answered
// once, and the engine ends on the last tempo queued.
TEST(Engine, CommandsFromTwoThreadsAllArrive)
{
    TRecordingSink sink;
    TRhythmEngine e(&sink);
    e.Publish(NumberedSnapshot(1, 4));
    constexpr int kRounds = 300;  // more than a queue's first ring holds
    auto produce = [&](auto &&Put) {
        for (int i = 0; i < kRounds; ++i) {
            Put([&](auto &Target) { Target.Start(e.Now()); });
            Put([&](auto &Target) { Target.SetTempo(100 + i % 50, e.Now()); });
            Put([&](auto &Target) { Target.Pause(e.Now()); });
        }
    };
    std::thread follower([&] {
        auto port = e.OpenPort();
        produce([&](auto &&Command) { Command(*port); });
    });
    std::thread window([&] { produce([&](auto &&Command) { Command(e); }); });
    follower.join();
    window.join();
    e.SetTempo(77, e.Now());
    e.Stop(e.Now());  // answered after everything before it
    int started = 0, paused = 0, stopped = 0;
    ASSERT_TRUE(WaitNotes(e, [&](const TEngineNote &n) {
        started += n.Kind == TEngineNoteKind::Started;
        paused += n.Kind == TEngineNoteKind::Paused;
        stopped += n.Kind == TEngineNoteKind::Stopped;
        return stopped == 1;
    }));
    EXPECT_EQ(paused, 2 * kRounds);
    EXPECT_EQ(e.Position(e.Now()).Bpm, 77);
    EXPECT_EQ(started, 2 * kRounds);
}
