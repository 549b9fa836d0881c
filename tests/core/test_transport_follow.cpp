// SPDX-License-Identifier: GPL-3.0-or-later
#include "transportFollow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <sstream>
#include <atomic>
#include <mutex>
#include <thread>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
TMidiTime T(double Ms) { return TMidiTime(std::chrono::duration_cast<TMidiClock::duration>(std::chrono::duration<double, std::milli>(Ms))); }

TTransportView Frames(bool Rolling, uint64_t Frame, double AtMs = 0)
{
    TTransportView v;
    v.Valid = true;
    v.Rolling = Rolling;
    v.At = T(AtMs);
    v.Frame = Frame;
    v.FrameRate = 48000;
    return v;
}

TTransportView Bbt(bool Rolling, int Bar, int Beat, double Tick, double Bpm, double AtMs = 0, double BeatsPerBar = 4)
{
    TTransportView v = Frames(Rolling, 0, AtMs);
    v.HasBBT = true;
    v.Bar = Bar;
    v.Beat = Beat;
    v.Tick = Tick;
    v.TicksPerBeat = 1920;
    v.BeatsPerBar = BeatsPerBar;
    v.Bpm = Bpm;
    return v;
}

std::string Describe(const std::vector<TFollowAction> &Actions)
{
    std::ostringstream s;
    for (const TFollowAction &a : Actions) {
        if (s.tellp() > 0) s << ", ";
        s << (a.Kind == TFollowKind::Start ? "Start" : a.Kind == TFollowKind::Pause ? "Pause" : "Tempo") << "@"
          << std::chrono::duration<double, std::milli>(a.At.time_since_epoch()).count();
        if (a.Kind == TFollowKind::Start) s << " " << a.BarTicks;
        if (a.Kind == TFollowKind::Tempo) s << " " << a.Shown << (a.Bpm < a.Shown ? "-" : a.Bpm > a.Shown ? "+" : "");
    }
    return s.str();
}
}  // namespace

TEST(TransportPlace, BarPositionFromTheTransportsBeatCount)
{
    struct Case {
        const char *what;
        TTransportView view;
        int beats, steps;
        double own, ticks, bpm;
        bool onGrid;
    };
    const Case cases[] = {
        {"start of the song", Bbt(true, 1, 1, 0, 100), 4, 4, 120, 0, 100, true},
        {"bar 2, beat 3 and a half", Bbt(true, 2, 3, 960, 100), 4, 4, 120, 300, 100, true},
        {"3/4 master under a 4-beat bar", Bbt(true, 2, 1, 0, 100, 0, 3), 4, 4, 120, 360, 100, true},
        {"the master's bar is longer than ours", Bbt(true, 1, 4, 0, 100), 2, 4, 120, 120, 100, true},
        {"a third of a beat lands on the step", Bbt(true, 1, 1, 640, 90), 1, 3, 120, 40, 90, true},
        {"too fast: held at 240, off the grid", Bbt(true, 1, 2, 0, 300), 4, 4, 120, 120, 240, false},
        {"too slow: held at 30", Bbt(true, 1, 1, 0, 20), 4, 4, 120, 0, 30, false},
        {"no BBT: frames at our own tempo", Frames(true, 48000), 4, 4, 120, 240, 120, true},
        {"no BBT, past the bar", Frames(true, 48000 * 5), 4, 4, 120, 240, 120, true},
        {"no BBT, own tempo held within range", Frames(true, 48000), 4, 4, 500, 480 % 480, 240, true},
        {"a broken BBT counts as none", [] { auto v = Bbt(true, 1, 2, 0, 100); v.TicksPerBeat = 0; v.Frame = 24000; return v; }(),
         4, 4, 120, 120, 120, true},
        {"a frame a hair past step 17 counts as on it",
         [] { auto v = Frames(true, 182070); v.FrameRate = 44100; return v; }(), 4, 7, 35, 289, 35, true},
        {"7 steps: the bar is still 4 x 120 ticks", Bbt(true, 2, 1, 0, 120), 4, 7, 120, 0, 120, true},
        {"7 steps: the bar's end is a rest after step 27", Bbt(true, 1, 4, 1888, 120), 4, 7, 120, 478, 120, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TTransportPlace p = TransportPlace(c.view, c.beats, c.steps, c.own);
        EXPECT_EQ(p.BarTicks, c.ticks);  // exactly: a hair past a step would skip it
        EXPECT_DOUBLE_EQ(p.Bpm, c.bpm);
        EXPECT_EQ(p.OnGrid, c.onGrid);
    }
}

// One follower through a session: each row is one look at the transport and the player, and the
// actions it gives. Bar of 4 beats x 4 steps (480 ticks); at 120 BPM a tick is 1/240 s.
TEST(TransportFollower, StartsPausesAndKeepsThePlayerOnTheGrid)
{
    struct Row {
        const char *what;
        TTransportView view;
        TFollowedPlayer player;
        const char *actions;
    };
    const Row rows[] = {
        {"stopped transport, player stopped", Frames(false, 0, 0), {false, 0, 120}, ""},
        {"rolls from frame 0", Frames(true, 0, 10), {false, 0, 120}, "Start@10 0"},
        {"player on the grid", Frames(true, 24000, 510), {true, 120, 120}, ""},
        {"player 2 ms ahead: slowed", Frames(true, 48000, 1010), {true, 240 + 0.48, 120}, "Tempo@1010 120-"},
        {"player 10 ms behind: hurried", Frames(true, 60000, 1260), {true, 300 - 2.4, 120}, "Tempo@1260 120+"},
        {"player 30 ms off: placed again", Frames(true, 72000, 1510), {true, 360 - 7.2, 120}, "Pause@1510, Start@1510 360"},
        {"still off while it settles", Frames(true, 72000 + 960, 1530), {true, 0, 120}, ""},
        {"the user stops Batuka", Frames(true, 96000, 2010), {false, 0, 120}, ""},
        {"and it stays stopped", Frames(true, 120000, 2510), {false, 0, 120}, ""},
        {"the transport stops", Frames(false, 120000, 2600), {false, 0, 120}, ""},
        {"the user plays alone", Frames(false, 120000, 3000), {true, 100, 120}, ""},
        {"the transport rolls again: onto its grid", Frames(true, 120000, 3500), {true, 200, 120}, "Pause@3500, Start@3500 120"},
        {"it stops: Batuka pauses", Frames(false, 144000, 4000), {true, 120, 120}, "Pause@4000"},
        {"a master appears and rolls at 100 BPM", Bbt(true, 3, 2, 0, 100, 5000), {false, 120, 120}, "Tempo@5000 100, Start@5000 120"},
        {"the master speeds up", Bbt(true, 3, 3, 0, 110, 5600), {true, 240, 100}, "Tempo@5600 110"},
        {"the master relocates", Bbt(true, 9, 1, 0, 110, 6200), {true, 350, 110}, "Pause@6200, Start@6200 0"},
        {"the window rounded the tempo", Bbt(true, 9, 2, 0, 110.5, 6800), {true, 120, 110}, "Tempo@6800 110.5"},
        {"a master too fast to follow: tempo only", Bbt(true, 10, 1, 0, 300, 7400), {true, 55, 110.5}, "Tempo@7400 240"},
        {"the server goes away", TTransportView{}, {true, 100, 240}, ""},
        {"and comes back rolling", Frames(true, 0, 9000), {true, 100, 120}, "Pause@9000, Start@9000 0"},
    };
    TTransportFollower f;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Describe(f.Update(r.view, r.player, 4, 4, 120)), r.actions);
    }
}

// The player switches to a pattern of 3 beats, then back to 4: its run goes on through bars of
// both sizes, and the follower keeps it where it is, on the transport's beats (laying bars of 4
// beats on the transport's count would put the 3-beat bar a beat off). A relocation still places
// it again. 120 BPM: 200 frames a tick.
TEST(TransportFollower, BarsOfOtherSizesKeepTheirPlaceOnTheTransportsBeats)
{
    struct Row {
        const char *what;
        TTransportView view;
        TFollowedPlayer player;
        int beats;
        const char *actions;
    };
    const Row rows[] = {
        {"rolls from beat 2 of a 4-beat bar", Frames(true, 24000, 10), {false, 0, 120}, 4, "Start@10 120"},
        {"on the grid", Frames(true, 48000, 510), {true, 240, 120}, 4, ""},
        {"a 3-beat bar from the bar line at run tick 480", Frames(true, 120000, 2010), {true, 600, 120}, 3, ""},
        {"and its last beat", Frames(true, 168000, 3010), {true, 840, 120}, 3, ""},
        {"4 beats again from run tick 840", Frames(true, 192000, 3510), {true, 960, 120}, 4, ""},
        {"a beat off: placed again", Frames(true, 240000, 4510), {true, 1080, 120}, 4, "Pause@4510, Start@4510 240"},
    };
    TTransportFollower f;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Describe(f.Update(r.view, r.player, r.beats, 4, 120)), r.actions);
    }
}

// A transport whose clock runs 4 % slower than ours, looked at with a few milliseconds of jitter
// (a dummy driver on a busy machine): after one placing, the steered player keeps to its grid.
TEST(TransportFollower, SteersThePlayerOntoASlowerTransportClock)
{
    TTransportFollower f;
    const double rate = 0.96, bpm = 120;
    bool playing = false;
    double anchorMs = 0, anchorTicks = 0, playerBpm = bpm;
    auto playerTicks = [&](double ms) { return anchorTicks + (ms - anchorMs) * playerBpm / 60000.0 * 120; };
    int starts = 0;
    double worstLateMs = 0;
    uint32_t noise = 12345;
    for (double ms = 0; ms < 4000; ms += TTransportFollowThread::kRollingPeriod.count()) {
        noise = noise * 1103515245u + 12345u;
        const double jitterMs = ((noise >> 16) % 4001) / 1000.0 - 2.0;  // -2 .. 2 ms
        const auto frame = static_cast<uint64_t>(std::max(0.0, (ms + jitterMs) * rate * 48));
        const TFollowedPlayer player{playing, playing ? playerTicks(ms) : 0, playerBpm};
        for (const TFollowAction &a : f.Update(Frames(true, frame, ms), player, 4, 4, bpm)) {
            if (playing) anchorTicks = playerTicks(ms);
            anchorMs = ms;
            if (a.Kind == TFollowKind::Start) {
                ++starts;
                playing = true;
                anchorTicks = a.BarTicks;
            }
            if (a.Kind == TFollowKind::Tempo) playerBpm = a.Bpm;
        }
        const double truth = std::fmod(ms * rate * bpm / 60000.0 * 120, 480.0);
        double offMs = std::fabs(std::fmod(playerTicks(ms), 480.0) - truth) * 500.0 / bpm;
        offMs = std::min(offMs, 480 * 500.0 / bpm - offMs);
        if (ms >= 1000) worstLateMs = std::max(worstLateMs, offMs);
    }
    EXPECT_EQ(starts, 1);
    EXPECT_LT(worstLateMs, 3.0);
    EXPECT_NEAR(playerBpm, bpm * rate, bpm * 0.01);
}

namespace {
// A player that never plays; the window changes the bar's shape while the follower looks at it.
struct TShapeChangingTarget : TFollowTarget {
    std::atomic<TTransportFollowThread *> Follow{nullptr};
    std::mutex Mutex;
    std::vector<TFollowAction> Applied;
    TFollowedPlayer Look(TMidiTime) override
    {
        if (TTransportFollowThread *f = Follow.exchange(nullptr)) f->SetShape(8, 4, 240);
        return {false, 0, 0};
    }
    void Apply(const TFollowAction &Action) override
    {
        std::lock_guard<std::mutex> l(Mutex);
        Applied.push_back(Action);
    }
};
}  // namespace

// The follower places the player with the shape and tempo of one moment, never the beats of one
// shape with the tempo of another.
TEST(TransportFollower, ReadsTheBarShapeWhole)
{
    TShapeChangingTarget target;
    std::atomic<bool> ready{false};
    std::atomic<int> looks{0};
    TTransportView rolling = Frames(true, 48000);  // one second in: 1 beat at 60, 4 at 240
    TTransportFollowThread follow(
        [&] {
            ++looks;
            return ready ? rolling : TTransportView{};
        },
        &target);
    follow.SetShape(2, 4, 60);
    target.Follow = &follow;
    // A look pairs with the shape its round began with: the transport rolls only for a round
    // that began after this shape (the second look from now on is the first such).
    const int seen = looks.load();
    while (looks.load() < seen + 2) std::this_thread::sleep_for(1ms);
    ready = true;
    std::vector<TFollowAction> applied;
    for (int i = 0; i < 500 && applied.size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard<std::mutex> l(target.Mutex);
        applied = target.Applied;
    }
    // 2 beats at 60: one beat in is 120 ticks into the bar (8 beats at 240 would be 480; the
    // beats of one and the tempo of the other, 0).
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].Kind, TFollowKind::Tempo);
    EXPECT_EQ(applied[0].Bpm, 60);
    EXPECT_EQ(applied[1].Kind, TFollowKind::Start);
    EXPECT_EQ(applied[1].BarTicks, 120);
}
