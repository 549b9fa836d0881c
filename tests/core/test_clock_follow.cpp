// SPDX-License-Identifier: GPL-3.0-or-later
#include "clockFollow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

using namespace lumo;

namespace {
TMidiTime T(double Ms) { return TMidiTime(std::chrono::duration_cast<TMidiClock::duration>(std::chrono::duration<double, std::milli>(Ms))); }
double Ms(TMidiTime t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

// The player as the engine keeps it: a position line through the run that Start, Resume and
// Place set.
struct Player {
    bool Playing = false;
    double AnchorMs = 0, Ticks = 0, Bpm = 125;
    TFollowedPlayer Look(TMidiTime At) const { return {Playing, Ticks + (Playing ? (Ms(At) - AnchorMs) * Bpm * 120 / 60000 : 0), Bpm}; }
    void Apply(const TFollowAction &a)
    {
        switch (a.Kind) {
        case TFollowKind::Start: Playing = true, AnchorMs = Ms(a.At), Ticks = a.BarTicks; break;
        case TFollowKind::Resume: Playing = true, AnchorMs = Ms(a.At); break;
        case TFollowKind::Place:
            if (Playing) AnchorMs = Ms(a.At), Ticks = a.BarTicks, Bpm = a.Bpm;
            break;
        case TFollowKind::Tempo: Bpm = a.Bpm; break;
        default:
            Ticks = Look(a.At).RunTicks;
            Playing = false;
        }
    }
    // When the player plays the given run position.
    double DueMs(double RunTicks) const { return AnchorMs + (RunTicks - Ticks) * 60000 / (Bpm * 120); }
};

std::string Describe(const std::vector<TFollowAction> &Actions)
{
    static const char *names[] = {"Start", "Pause", "Tempo", "Stop", "Resume", "Place", "Lost"};
    std::ostringstream s;
    for (const TFollowAction &a : Actions) {
        if (s.tellp() > 0) s << ", ";
        s << names[static_cast<int>(a.Kind)] << "@" << std::round(Ms(a.At) * 100) / 100;
        if (a.Kind == TFollowKind::Start || a.Kind == TFollowKind::Place) s << " " << std::round(a.BarTicks * 100) / 100;
        if (a.Kind == TFollowKind::Place) s << " " << std::round(a.Shown * 100) / 100;
    }
    return s.str();
}

struct Feed {
    TClockFollower Follower;
    Player P;
    TClockShape Shape;
    std::string Receive(uint8_t Status, double AtMs, uint8_t D1 = 0, uint8_t D2 = 0)
    {
        const auto actions = Follower.Receive({Status, D1, D2, T(AtMs)}, P.Look(T(AtMs)), Shape);
        for (const auto &a : actions) P.Apply(a);
        return Describe(actions);
    }
    std::string Check(double AtMs)
    {
        const auto actions = Follower.Check(T(AtMs), Shape);
        for (const auto &a : actions) P.Apply(a);
        return Describe(actions);
    }
};
}  // namespace

// 125 BPM: a clock every 20 ms, a step (4 a beat) every 6 clocks, 5 ticks a clock.
TEST(ClockFollower, StartStopContinueAndSongPosition)
{
    struct Step {
        char kind;  // c clock, a Start, b Continue, s Stop, p Song Position (value in ms field's place)
        double ms;
        int value;
        const char *expected;
    };
    struct Case {
        const char *what;
        int beats;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"clocks before Start: the first step is placed ahead on the next clock",
         4,
         {{'c', 0, 0, ""}, {'c', 20, 0, ""}, {'c', 40, 0, ""}, {'a', 45, 0, "Stop@45, Start@60 0"},
          {'c', 60, 0, "Place@60 0 125"}, {'c', 80, 0, "Place@80 5 125"}, {'c', 100, 0, "Place@100 10 125"},
          // Stop after the run's third clock: Continue goes on with its fourth.
          {'s', 105, 0, "Pause@105"}, {'c', 120, 0, ""}, {'b', 125, 0, "Start@140 15"}, {'c', 140, 0, "Place@140 15 125"}}},
        {"no clocks before Start: the run begins with the first clock",
         4,
         {{'a', 0, 0, "Stop@0"}, {'c', 10, 0, "Start@10 0"}, {'c', 30, 0, "Place@30 5 125"}, {'c', 50, 0, "Place@50 10 125"}}},
        {"Song Position while stopped: sixteenths into the bar (20 sixteenths = bar 2, beat 2)",
         4,
         {{'c', 0, 0, ""}, {'c', 20, 0, ""}, {'p', 0, 20, ""}, {'b', 30, 0, "Start@40 120"}, {'c', 40, 0, "Place@40 120 125"},
          {'c', 60, 0, "Place@60 125 125"}}},
        {"Song Position while running is let go; Start begins at the top again",
         3,
         {{'c', 0, 0, ""}, {'c', 20, 0, ""}, {'a', 25, 0, "Stop@25, Start@40 0"}, {'c', 40, 0, "Place@40 0 125"},
          {'p', 0, 5, ""}, {'c', 60, 0, "Place@60 5 125"}, {'a', 65, 0, "Stop@65, Start@80 0"}, {'c', 80, 0, "Place@80 0 125"}}},
        {"Continue while running and Stop while stopped change nothing",
         4,
         {{'c', 0, 0, ""}, {'s', 5, 0, ""}, {'c', 20, 0, ""}, {'a', 25, 0, "Stop@25, Start@40 0"}, {'b', 30, 0, ""},
          {'c', 40, 0, "Place@40 0 125"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Feed f;
        f.Shape = {c.beats, 4, 100};
        for (const Step &s : c.steps) {
            std::string got;
            switch (s.kind) {
            case 'c': got = f.Receive(kMidiTimingClock, s.ms); break;
            case 'a': got = f.Receive(kMidiStart, s.ms); break;
            case 'b': got = f.Receive(kMidiContinue, s.ms); break;
            case 's': got = f.Receive(kMidiStop, s.ms); break;
            case 'p': got = f.Receive(kMidiSongPosition, s.ms, static_cast<uint8_t>(s.value & 0x7F), static_cast<uint8_t>(s.value >> 7)); break;
            }
            EXPECT_EQ(got, s.expected) << "at " << s.kind << " " << s.ms;
        }
    }
}

// The player switches to a 3-beat pattern and back while the clock runs: the run goes on through
// bars of both sizes and the follower only keeps placing it on the clocks, never anew.
TEST(ClockFollower, BarsOfOtherSizesAreFollowedWithoutPlacingAnew)
{
    Feed f;
    f.Shape = {4, 4, 125};
    std::string all;
    f.Receive(kMidiTimingClock, 0);
    f.Receive(kMidiTimingClock, 20);
    EXPECT_EQ(f.Receive(kMidiStart, 30), "Stop@30, Start@40 0");
    for (int k = 0; k < 24 * 11; ++k) {  // 11 beats: 4, then a 3-beat bar, then 4 again
        const int beat = k / 24;
        f.Shape.Beats = beat >= 4 && beat < 7 ? 3 : 4;
        const std::string got = f.Receive(kMidiTimingClock, 40 + 20 * k);
        all += got.substr(0, got.find('@')) + " ";
    }
    EXPECT_EQ(all.find("Start"), std::string::npos) << all;
    EXPECT_EQ(all.find("Pause"), std::string::npos) << all;
}

// A master whose clocks jitter by up to 1 ms each way, steady or ramping its tempo: after the
// first beat every step is placed within 1.5 ms of its clock's own time (the
// master's, without the jitter), and the tempo
// shown stays within half a beat per minute of the master's.
TEST(ClockFollower, StepsSitOnTheJitteringClocksSteadyAndRamping)
{
    struct Case {
        const char *what;
        double from, to;  // BPM over the run
        int steps;
    };
    for (const Case &c : {Case{"steady 120, 4 steps a beat", 120, 120, 4}, Case{"ramp 100 to 130", 100, 130, 4},
                          Case{"ramp 130 to 100, 3 steps a beat", 130, 100, 3}}) {
        SCOPED_TRACE(c.what);
        Feed f;
        f.Shape = {4, c.steps, 90};
        std::mt19937 rng(20);
        std::uniform_real_distribution<double> jitter(-1.0, 1.0);
        // Clock times without jitter: the tempo moves linearly with the clock count over 1200
        // clocks (50 beats).
        const int count = 1200;
        std::vector<double> nominal(count);
        double t = 1000;
        for (int k = 0; k < count; ++k) {
            nominal[k] = t;
            const double bpm = c.from + (c.to - c.from) * k / count;
            t += 60000.0 / (bpm * 24);
        }
        const double lead = 7.3;  // the engine takes a step this long before it is due
        const int startAt = 48;   // Start after two beats of clocks
        double worst = 0, worstBpm = 0, sum = 0;
        int judged = 0;
        size_t next = 0;          // the next step to judge (clock startAt + next * 24 / steps)
        for (int k = 0; k < count; ++k) {
            const double arrival = nominal[k] + jitter(rng);
            // Steps due before this clock arrives (less the lead) were taken with what was known.
            for (;;) {
                const double clockPos = startAt + next * 24.0 / c.steps;
                if (clockPos >= count - 1) break;
                const double run = next * 120.0 / c.steps;
                if (!f.P.Playing || f.P.DueMs(run) - lead > arrival) break;
                const int i = static_cast<int>(std::floor(clockPos));
                const double truth = nominal[i] + (clockPos - i) * (nominal[i + 1] - nominal[i]);
                if (clockPos >= startAt + 24) {
                    worst = std::max(worst, std::fabs(f.P.DueMs(run) - truth));
                    sum += std::fabs(f.P.DueMs(run) - truth);
                    ++judged;
                }
                ++next;
            }
            const std::string got = f.Receive(kMidiTimingClock, arrival);
            if (k >= startAt && got.rfind("Place", 0) != 0) ADD_FAILURE() << k << ": " << got;
            if (k == startAt - 1) f.Receive(kMidiStart, arrival + 0.5);
            if (k >= startAt + 24) {
                // The line's tempo is the last beat's: the master's of half a beat ago.
                const double bpm = c.from + (c.to - c.from) * (k - 11.5) / count;
                worstBpm = std::max(worstBpm, std::fabs(f.Follower.Line().Bpm() - bpm));
            }
        }
        EXPECT_GT(next, 140u);
        EXPECT_LT(worst, 1.5);
        EXPECT_LT(sum / judged, 0.4);  // below the jitter's own 0.5 ms: the line smooths it
        EXPECT_LT(worstBpm, 0.5);
    }
}

// A master whose clocks get lost or doubled on the way, or whose tempo jumps at once: every step
// stays on its clock (within 1.5 ms of the master's own time for it), apart from the beat after a
// jump, where the clocks cannot yet tell a jump from a lost or doubled clock.
TEST(ClockFollower, LostAndDoubledClocksDoNotShiftTheSteps)
{
    struct Case {
        const char *what;
        std::vector<int> lost, doubled;  // clock numbers
        double from, to;                 // BPM before and after clock 400
        double jitter;                   // ms either way
    };
    for (const Case &c : {Case{"one clock lost", {300}, {}, 125, 125, 0}, Case{"one clock doubled", {}, {300}, 125, 125, 0},
                          Case{"lost and doubled, a beat apart, jittering", {300, 360}, {330, 420}, 100, 100, 1},
                          Case{"lost in a run of a few", {300, 302}, {}, 125, 125, 0.5},
                          Case{"tempo halves at once", {}, {}, 120, 60, 0.5}, Case{"tempo doubles at once", {}, {}, 60, 120, 0.5},
                          Case{"tempo 1.5 times at once", {}, {}, 80, 120, 0.5}}) {
        SCOPED_TRACE(c.what);
        Feed f;
        f.Shape = {4, 4, 90};
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> jitter(-1.0, 1.0);
        const int count = 800, startAt = 48, jumpAt = 400;
        std::vector<double> nominal(count);
        double t = 1000;
        for (int k = 0; k < count; ++k) {
            nominal[k] = t;
            t += 60000.0 / ((k < jumpAt ? c.from : c.to) * 24);
        }
        auto has = [](const std::vector<int> &v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); };
        // A Start while running (the player put on the clock anew) names a place in the bar: the
        // run's position is kept whole here, so that steps are judged by their run number.
        bool started = false;
        double bars = 0;  // ticks of the whole bars before the follower's place
        auto receive = [&](uint8_t Status, double AtMs) {
            for (TFollowAction a : f.Follower.Receive({Status, 0, 0, T(AtMs)}, f.P.Look(T(AtMs)), f.Shape)) {
                if (a.Kind == TFollowKind::Start && started) bars = 480 * std::round((f.P.Look(a.At).RunTicks - a.BarTicks) / 480);
                if (a.Kind == TFollowKind::Start || a.Kind == TFollowKind::Place) a.BarTicks += bars;
                f.P.Apply(a);
                started = started || a.Kind == TFollowKind::Start;
            }
        };
        const double lead = 7.3;
        double worst = 0;
        int judged = 0;
        size_t next = 0, worstStep = 0;
        for (int k = 0; k < count; ++k) {
            const double arrival = nominal[k] + c.jitter * jitter(rng);
            for (;;) {
                const double clockPos = startAt + next * 24.0 / 4;
                if (clockPos >= count - 1) break;
                const double run = next * 120.0 / 4;
                if (!f.P.Playing || f.P.DueMs(run) - lead > arrival) break;
                const int i = static_cast<int>(clockPos);
                const bool afterJump = c.from != c.to && clockPos >= jumpAt && clockPos < jumpAt + 24;
                if (clockPos >= startAt + 24 && !afterJump) {
                    const double err = std::fabs(f.P.DueMs(run) - nominal[i]);
                    if (err > worst) worst = err, worstStep = next;
                    ++judged;
                }
                ++next;
            }
            if (has(c.lost, k)) continue;
            receive(kMidiTimingClock, arrival);
            if (has(c.doubled, k)) receive(kMidiTimingClock, arrival + 0.3);
            if (k == startAt - 1) receive(kMidiStart, arrival + 0.5);
        }
        EXPECT_GT(judged, 100);
        EXPECT_LT(worst, 1.5) << "worst at step " << worstStep;
    }
}

TEST(ClockFollower, SilenceForABeatPausesAndContinueGoesOnFromThere)
{
    Feed f;
    f.Shape = {4, 4, 100};
    for (int k = 0; k < 3; ++k) f.Receive(kMidiTimingClock, k * 20.0);
    EXPECT_EQ(f.Receive(kMidiStart, 45), "Stop@45, Start@60 0");
    for (int k = 3; k < 13; ++k) f.Receive(kMidiTimingClock, k * 20.0);  // the run's clocks 0..9
    // The last clock came at 240: a beat of clocks (24 x 20 ms) and half an interval later.
    EXPECT_NEAR(Ms(f.Follower.Deadline()), 240 + 24.5 * 20, 1e-3);
    EXPECT_EQ(f.Check(729), "");
    EXPECT_EQ(f.Check(730), "Lost@730");
    EXPECT_FALSE(f.Follower.Running());
    EXPECT_EQ(f.Follower.Deadline(), TMidiTime::max());
    // Clocks come back, then Continue: on with the run's eleventh clock.
    f.Receive(kMidiTimingClock, 1000);
    f.Receive(kMidiTimingClock, 1020);
    EXPECT_EQ(f.Receive(kMidiContinue, 1025), "Start@1040 50");
    // Stopped and idle: nothing waits.
    EXPECT_EQ(f.Receive(kMidiStop, 1030), "Pause@1030");
    EXPECT_EQ(f.Check(1e6), "");
}

TEST(ClockFollower, StartStopOnlyKeepsTheOwnTempo)
{
    Feed f;
    f.Shape = {4, 4, 100};
    f.Follower.SetStartStopOnly(true);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"c0", ""}, {"a5", "Stop@5, Start@5 0"}, {"c20", ""}, {"c40", ""}, {"s50", "Pause@50"}, {"b60", "Resume@60"},
        {"s70", "Pause@70"}, {"p8", ""}, {"b80", "Start@80 240"}, {"c100", ""}};
    for (const auto &[in, out] : expected) {
        const double v = std::stod(in.substr(1));
        std::string got;
        switch (in[0]) {
        case 'c': got = f.Receive(kMidiTimingClock, v); break;
        case 'a': got = f.Receive(kMidiStart, v); break;
        case 'b': got = f.Receive(kMidiContinue, v); break;
        case 's': got = f.Receive(kMidiStop, v); break;
        case 'p': got = f.Receive(kMidiSongPosition, 75, static_cast<uint8_t>(v)); break;
        }
        EXPECT_EQ(got, out) << in;
    }
    // No clock is waited for.
    EXPECT_EQ(f.Follower.Deadline(), TMidiTime::max());
}

TEST(ClockFollower, APlayerStartedByHandIsPutOnTheClock)
{
    Feed f;
    f.Shape = {4, 4, 100};
    for (int k = 0; k < 3; ++k) f.Receive(kMidiTimingClock, k * 20.0);
    f.Receive(kMidiStart, 45);
    for (int k = 3; k < 10; ++k) f.Receive(kMidiTimingClock, k * 20.0);  // run clocks 0..6
    // The user stops and starts again elsewhere: from the next clock it is on the clock's place.
    f.P.Apply({TFollowKind::Stop, T(195)});
    f.P.Apply({TFollowKind::Start, T(196), 0});
    EXPECT_EQ(f.Receive(kMidiTimingClock, 200), "Pause@200, Start@220 40, Place@220 40 125");
    EXPECT_EQ(f.Receive(kMidiTimingClock, 220), "Place@220 40 125");
    EXPECT_EQ(f.Receive(kMidiTimingClock, 240), "Place@240 45 125");
}

// A clock beyond the tempo range is played at its own tempo (the steps stay on the clocks); only
// the tempo shown is held at the range's nearest end.
TEST(ClockFollower, AClockBeyondTheRangePlaysAtItsTempoAndShowsItHeld)
{
    struct Case {
        double clockBpm, shown;
    };
    for (const Case &c : {Case{10, kMinSpeed}, Case{29, kMinSpeed}, Case{30, 30}, Case{125, 125}, Case{240, 240},
                          Case{241, kMaxSpeed}, Case{300, kMaxSpeed}, Case{600, kMaxSpeed}}) {
        SCOPED_TRACE(c.clockBpm);
        Feed f;
        f.Shape = {4, 4, 100};
        const double interval = 60000.0 / (c.clockBpm * kClocksPerBeat);
        for (int k = 0; k < 3; ++k) f.Receive(kMidiTimingClock, k * interval);
        f.Receive(kMidiStart, 2.5 * interval);
        std::vector<TFollowAction> places;
        for (int k = 3; k < 3 + 2 * kClocksPerBeat; ++k)
            for (const TFollowAction &a : f.Follower.Receive({kMidiTimingClock, 0, 0, T(k * interval)}, f.P.Look(T(k * interval)), f.Shape)) {
                f.P.Apply(a);
                if (a.Kind == TFollowKind::Place) places.push_back(a);
            }
        ASSERT_FALSE(places.empty());
        for (const TFollowAction &a : places) {
            EXPECT_NEAR(a.Bpm, c.clockBpm, 1e-6 * c.clockBpm);
            EXPECT_NEAR(a.Shown, c.shown, 1e-6 * c.shown);
        }
        // Placed on the last clock, the player reaches the next one's place with it.
        const int last = 2 + 2 * kClocksPerBeat;
        EXPECT_NEAR(f.P.DueMs(places.back().BarTicks + 5), (last + 1) * interval, 1e-6 * interval);
    }
}

// The shape is read whole: a store that comes between a load's reads of its fields makes the
// load read again, and it sees the new shape, never the old beats with the new steps.
TEST(ClockFollower, AShapeStoredDuringALoadIsNeverSeenHalf)
{
    TClockShapeCell cell;
    cell.Store({4, 4, 100});
    bool stored = false;
    cell.SetLoadHook([&] {
        if (stored) return;
        stored = true;
        cell.Store({7, 3, 180});
    });
    EXPECT_EQ(cell.Load(), (TClockShape{7, 3, 180}));
    EXPECT_EQ(cell.Load(), (TClockShape{7, 3, 180}));
}

// The same across threads (run under ThreadSanitizer): the owner stores shapes whose fields agree
// with each other, the follower's thread loads and finds them agreeing every time.
TEST(ClockFollower, ShapesStoredWhileAnotherThreadLoadsAgree)
{
    TClockShapeCell cell;
    cell.Store({1, 2, 10});
    constexpr int kLoads = 20000;
    std::atomic<int> loads{0};
    int mixed = 0;
    std::thread reader([&] {
        for (int i = 0; i < kLoads; ++i) {
            const TClockShape s = cell.Load();
            if (s.Steps != s.Beats + 1 || s.OwnBpm != s.Beats * 10.0) ++mixed;
            loads.store(i + 1, std::memory_order_relaxed);
        }
    });
    for (int k = 1; loads.load(std::memory_order_relaxed) < kLoads; ++k) cell.Store({k, k + 1, k * 10.0});
    reader.join();
    EXPECT_EQ(mixed, 0);
}
