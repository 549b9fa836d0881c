// SPDX-License-Identifier: GPL-3.0-or-later
// Two players in one Ableton Link session, and a third peer of the test's own that reads the
// session's timeline: tempo from either side reaches the other, a start on one starts both on the
// same bar line, a stop on the other stops both, and every step lies on the session's beats.
// Runs inside a private network namespace (scripts/in-netns.sh): Link's multicast stays on loopback.
#include "lumoFiles.h"
#include "mididev/loopback_fixture.h"
#include "rhythmPlayer.h"

#include <ableton/Link.hpp>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
// The due time of every note-on that reaches the output, from the engine's thread.
class NoteTimes : public TTimedMidiSink {
public:
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if (Size != 3 || (Bytes[0] & 0xF0) != 0x90 || Bytes[2] == 0) return;
        std::lock_guard<std::mutex> lock(FLock);
        FTimes.push_back(Due);
    }
    std::vector<TMidiTime> Times()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FTimes;
    }

private:
    std::mutex FLock;
    std::vector<TMidiTime> FTimes;
};

// The owner's loop for the players until Done holds (15 s at most).
template <typename F> bool RunUntil(std::initializer_list<TRhythmPlayer *> Players, F Done)
{
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::vector<pollfd> fds;
        for (TRhythmPlayer *p : Players)
            for (int fd : p->WatchFds()) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 2);
        for (TRhythmPlayer *p : Players) p->Process();
    }
    return true;
}
template <typename F> bool RunUntil(TRhythmPlayer &A, TRhythmPlayer &B, F Done) { return RunUntil({&A, &B}, Done); }

// Bass Drum 1 on each of the 16 steps of a 4 x 4 bar.
TRhythmData Sixteenths(int Speed)
{
    TRhythmData d;
    d.Count = 1;
    d.Beats = 4;
    d.Steps = 4;
    d.Speed = Speed;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 36;
    for (int j = 0; j < 16; ++j) d.Rows[0].Velocity[j] = kNoteOnVelocity;
    return d;
}

double Percentile(std::vector<double> V, double P)
{
    if (V.empty()) return 1e9;
    std::sort(V.begin(), V.end());
    return V[std::min(V.size() - 1, static_cast<size_t>(P * (V.size() - 1) + 0.5))];
}

using LinkTest = LoopbackFixture;
}  // namespace

TEST_F(LinkTest, TwoPlayersShareTempoStartStopAndTheBeat)
{
    Install(1, 1);
    TRhythmModel modelA(Sixteenths(100)), modelB(Sixteenths(130));
    TRhythmPlayer a(modelA), b(modelB);
    NoteTimes notesA, notesB;
    a.SetOutput(&notesA);
    b.SetOutput(&notesB);
    int shownA = 0, shownB = 0;
    a.OnTempoShown = [&](int Bpm) { shownA = Bpm; };
    b.OnTempoShown = [&](int Bpm) { shownB = Bpm; };
    // The test's own peer, reading the timeline all three share.
    ableton::Link peer(120);
    peer.enable(true);

    TPlayerOptions o;
    o.Link = true;
    a.SetOptions(o);
    b.SetOptions(o);
    ASSERT_TRUE(a.FollowingLink());
    ASSERT_TRUE(RunUntil(a, b, [&] { return a.LinkPeers() == 2 && b.LinkPeers() == 2; })) << a.LinkPeers() << " " << b.LinkPeers();
    ASSERT_TRUE(RunUntil(a, b, [&] { return shownA > 0 && shownA == shownB; })) << shownA << " " << shownB;

    // A tempo change on either side reaches the other, shown and not written into its rhythm.
    modelA.SetTempo(110);
    EXPECT_TRUE(RunUntil(a, b, [&] { return shownB == 110; })) << shownB;
    modelB.SetTempo(120);
    EXPECT_TRUE(RunUntil(a, b, [&] { return shownA == 120; })) << shownA;
    EXPECT_EQ(modelA.Data().Speed, 110);
    EXPECT_TRUE(RunUntil(a, b, [&] { return std::fabs(peer.captureAppSessionState().tempo() - 120) < 1e-9; }));

    // Started on one: both play, from the same bar line.
    a.Start();
    ASSERT_TRUE(RunUntil(a, b, [&] { return a.Playing() && b.Playing(); }));
    ASSERT_TRUE(RunUntil(a, b, [&] { return notesA.Times().size() >= 24 && notesB.Times().size() >= 24; }));
    // Our clock against Link's, read side by side.
    const auto ours = TMidiClock::now();
    const auto host = peer.clock().micros();
    const auto state = peer.captureAppSessionState();
    const auto beatAt = [&](TMidiTime T) {
        return state.beatAtTime(host + std::chrono::duration_cast<std::chrono::microseconds>(T - ours), 4);
    };
    // Stopped on the other: both stop.
    b.Stop();
    ASSERT_TRUE(RunUntil(a, b, [&] { return !a.Playing() && !b.Playing(); }));
    EXPECT_FALSE(peer.captureAppSessionState().isPlaying());

    // Every step on its sixteenth of the session's beats; the first on a bar line.
    const std::vector<TMidiTime> ta = notesA.Times(), tb = notesB.Times();
    ASSERT_GE(ta.size(), 24u);
    const double stepMs = 60000.0 / 120 / 4;
    const double first = beatAt(ta.front());
    EXPECT_NEAR(first - 4 * std::round(first / 4), 0, 1 / stepMs / 4) << "the first step is not on a bar line: beat " << first;
    std::vector<double> errors;
    for (const TMidiTime t : ta) {
        const double steps = beatAt(t) * 4;
        errors.push_back(std::fabs(steps - std::round(steps)) * stepMs);
    }
    EXPECT_LT(Percentile(errors, 0.99), 1.0);
    // The two players: each step of one within a millisecond of the other's.
    std::vector<double> apart;
    for (const TMidiTime t : ta) {
        const auto near = std::min_element(tb.begin(), tb.end(), [&](TMidiTime x, TMidiTime y) {
            return std::chrono::abs(x - t) < std::chrono::abs(y - t);
        });
        apart.push_back(std::chrono::duration<double, std::milli>(std::chrono::abs(*near - t)).count());
    }
    EXPECT_LT(Percentile(apart, 0.99), 1.0);
    a.SetOutput(nullptr);
    b.SetOutput(nullptr);
}

// Priority: a running MIDI clock leads, and Link lets go of the player while it does; when the
// clock stops, the session (still playing) takes the player up again.
TEST_F(LinkTest, AFollowedClockLeadsOverLink)
{
    Install(1, 1, false);
    ableton::Link peer(120);
    peer.enableStartStopSync(true);
    peer.enable(true);
    TRhythmModel model(Sixteenths(100));
    TRhythmPlayer p(model);
    NoteTimes notes;
    p.SetOutput(&notes);
    int shown = 0;
    p.OnTempoShown = [&](int Bpm) { shown = Bpm; };
    TPlayerOptions o;
    o.Link = true;
    o.FollowMidiClock = true;
    p.SetOptions(o);
    ASSERT_TRUE(p.FollowingLink() && p.FollowingMidiClock());
    p.ChooseInput(0, true);
    ASSERT_TRUE(RunUntil({&p}, [&] { return p.LinkPeers() == 1; }));
    // Which tempo a session of two keeps is Link's choice: the peer sets one.
    auto state = peer.captureAppSessionState();
    state.setTempo(120, peer.clock().micros());
    state.setIsPlaying(true, peer.clock().micros());
    peer.commitAppSessionState(state);
    ASSERT_TRUE(RunUntil({&p}, [&] { return p.Playing() && shown == 120; })) << shown;

    // A clock at 150 BPM: it leads.
    bus->Inject(0, {0xFA});
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 24 * 4; ++i) {
        bus->Inject(0, {0xF8});
        next += std::chrono::microseconds(16667);
        RunUntil({&p}, [&] { return std::chrono::steady_clock::now() >= next; });
    }
    // The clocks come from this loop's waits: their tempo is 150 within a little.
    EXPECT_TRUE(p.Playing());
    EXPECT_NEAR(shown, 150, 2);
    EXPECT_NEAR(p.Engine().Position(p.Engine().Now()).Bpm, 150, 3);
    // It stops: the session plays on, and so does the player, at the session's tempo.
    bus->Inject(0, {0xFC});
    EXPECT_TRUE(RunUntil({&p}, [&] { return shown == 120 && p.Playing(); })) << shown;
    EXPECT_TRUE(RunUntil({&p}, [&] { return std::lround(p.Engine().Position(p.Engine().Now()).Bpm) == 120; }));
    p.SetOutput(nullptr);
}
