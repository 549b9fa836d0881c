// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkFollow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <sstream>
#include <thread>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
TMidiTime T(double Ms) { return TMidiTime(std::chrono::duration_cast<TMidiClock::duration>(std::chrono::duration<double, std::milli>(Ms))); }
double Ms(TMidiTime At) { return std::chrono::duration<double, std::milli>(At.time_since_epoch()).count(); }

// A session at Bpm whose beat 0 (for the quantum) fell at ZeroMs; looked at AtMs.
TLinkView Session(bool Playing, double AtMs, double Bpm = 120, double ZeroMs = 0, int Quantum = 4, double StartMs = 0)
{
    TLinkView v;
    v.Enabled = true;
    v.Playing = Playing;
    v.At = T(AtMs);
    v.Bpm = Bpm;
    v.Quantum = Quantum;
    v.Beat = (AtMs - ZeroMs) / 60000.0 * Bpm;
    v.StartAt = T(StartMs);
    return v;
}

std::string Describe(const std::vector<TFollowAction> &Actions)
{
    std::ostringstream s;
    s.precision(10);
    for (const TFollowAction &a : Actions) {
        if (s.tellp() > 0) s << ", ";
        switch (a.Kind) {
        case TFollowKind::Start: s << "Start@" << Ms(a.At) << " " << a.BarTicks; break;
        case TFollowKind::Pause: s << "Pause@" << Ms(a.At); break;
        case TFollowKind::Stop: s << "Stop@" << Ms(a.At); break;
        case TFollowKind::Tempo: s << "Tempo@" << Ms(a.At) << " " << a.Bpm << "/" << a.Shown; break;
        case TFollowKind::Place: s << "Place@" << Ms(a.At) << " " << a.BarTicks << " " << a.Bpm << "/" << a.Shown; break;
        default: s << "?"; break;
        }
    }
    return s.str();
}
}  // namespace

// One follower through a session: each row is a look at the session and at the player, and the
// actions it gives. 120 BPM: a beat is 500 ms, a tick 500/120 ms; the bar 4 x 4 (480 ticks).
TEST(LinkFollower, StartsOnTheSessionsBarPhaseAndPlacesThePlayerOnItsTimeline)
{
    struct Row {
        const char *what;
        TLinkView view;
        TFollowedPlayer player;
        TClockShape shape;
        const char *actions;
    };
    const TClockShape bar44{4, 4, 120};
    const Row rows[] = {
        {"stopped session: nothing", Session(false, 0), {false, 0, 120}, bar44, ""},
        // We asked it to start 20 ms ahead: beat 0 there, bar position 0.
        {"our start, beat 0 ahead", Session(true, 1000, 120, 1020, 4, 1020), {false, 0, 120}, bar44, "Tempo@1020 120/120, Start@1020 0"},
        {"settling: not judged", Session(true, 1030, 120, 1020), {true, 1.2, 120}, bar44, ""},
        {"on the timeline: nothing", Session(true, 1500, 120, 1020), {true, 115.2, 120}, bar44, ""},
        {"0.1 ms late: placed", Session(true, 1600, 120, 1020), {true, 139.176, 120}, bar44, "Place@1600 139.2 120/120"},
        {"a peer's tempo: placed at it", Session(true, 1700, 90, 1700 - 1.36 * 60000 / 90), {true, 163.2, 120}, bar44,
         "Place@1700 163.2 90/90"},
        {"the session stops: the player stops", Session(false, 1800, 90), {true, 180, 90}, bar44, "Stop@1800"},
        {"stopped with it: nothing more", Session(false, 1810, 90), {false, 0, 90}, bar44, ""},
        // Joined late: beat 9.5 at the look (2.5 bars), started 20 ms ahead at 9.54 beats.
        {"joining a playing session", Session(true, 4750, 120, 0, 4, 0), {false, 0, 120}, bar44, "Tempo@4770 120/120, Start@4770 184.8"},
        {"a tempo beyond the range plays, shown held", Session(true, 5000, 300, 3000), {true, 240, 120}, bar44, "Place@5000 240 300/240"},
    };
    TLinkFollower f;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Describe(f.Update(r.view, r.player, r.shape)), r.actions);
    }
}

TEST(LinkFollower, AQuantizedStartWaitsForBeatZeroAndABarOfOtherSizeKeepsTheRunsPlace)
{
    TLinkFollower f;
    const TClockShape bar34{3, 4, 120};
    // Among peers the start comes at once but beat 0 at the next bar line: the count-in is skipped.
    TLinkView v = Session(true, 1000, 120, 1700, 3, 1000);
    EXPECT_EQ(f.Quantum(bar34), 3);
    EXPECT_EQ(Describe(f.Update(v, {false, 0, 120}, bar34)), "Tempo@1700 120/120, Start@1700 0");
    // The run keeps its quantum whatever bar plays next: 2 bars of 3 beats later, on the line.
    EXPECT_EQ(f.Quantum({5, 4, 120}), 3);
    EXPECT_EQ(Describe(f.Update(Session(true, 4700, 120, 1700, 3), {true, 720, 120}, {5, 4, 120})), "");
    // Over the program's range: played at the session's tempo, shown at 240.
    EXPECT_EQ(Describe(f.Update(Session(true, 4800, 300, 3500, 3), {true, 744, 120}, bar34)), "Place@4800 780 300/240");
    // Link switched off: the follower lets go and the player plays on.
    TLinkView off = Session(true, 5000);
    off.Enabled = false;
    EXPECT_EQ(Describe(f.Update(off, {true, 800, 300}, bar34)), "");
    EXPECT_FALSE(f.Running());
}

// The thread: looks on its own, lets go while another follower leads, tells the tempo once per
// change, and a restart takes the session up afresh.
TEST(LinkFollower, TheThreadDrivesTheTargetAndYields)
{
    struct Target : TFollowTarget {
        std::mutex Lock;
        std::vector<TFollowAction> Applied;
        bool Playing = false;
        TFollowedPlayer Look(TMidiTime) override
        {
            std::lock_guard<std::mutex> l(Lock);
            return {Playing, 0, 120};
        }
        void Apply(const TFollowAction &A) override
        {
            std::lock_guard<std::mutex> l(Lock);
            Applied.push_back(A);
            if (A.Kind == TFollowKind::Start) Playing = true;
            if (A.Kind == TFollowKind::Stop) Playing = false;
        }
        size_t Starts()
        {
            std::lock_guard<std::mutex> l(Lock);
            return std::count_if(Applied.begin(), Applied.end(), [](const TFollowAction &a) { return a.Kind == TFollowKind::Start; });
        }
        void StopByHand()
        {
            std::lock_guard<std::mutex> l(Lock);
            Playing = false;
        }
    } target;
    std::atomic<bool> yield{true}, playing{true};
    std::atomic<int> tempoTold{0};
    const auto zero = TMidiClock::now();
    TLinkFollowThread thread(
        [&](int Quantum) {
            TLinkView v;
            v.Enabled = true;
            v.Playing = playing.load();
            v.At = TMidiClock::now();
            v.Quantum = Quantum;
            v.Beat = std::chrono::duration<double>(v.At - zero).count() * 2;
            v.StartAt = zero;
            return v;
        },
        &target, {}, [&] { return yield.load(); }, [&](double) { ++tempoTold; });
    const auto waitFor = [](auto Done) {
        for (int i = 0; i < 400 && !Done(); ++i) std::this_thread::sleep_for(5ms);
        return Done();
    };
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(target.Starts(), 0u) << "another follower leads";
    EXPECT_EQ(tempoTold.load(), 0);
    yield = false;
    EXPECT_TRUE(waitFor([&] { return target.Starts() == 1; }));
    EXPECT_TRUE(waitFor([&] { return tempoTold.load() == 1; }));
    target.StopByHand();  // a chain that ended
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(target.Starts(), 1u) << "a player stopped by itself stays stopped";
    thread.Restart();
    EXPECT_TRUE(waitFor([&] { return target.Starts() == 2; }));
    EXPECT_TRUE(thread.Running());
    playing = false;
    EXPECT_TRUE(waitFor([&] { return !thread.Running(); }));
    EXPECT_EQ(tempoTold.load(), 1) << "the tempo never changed";
}
