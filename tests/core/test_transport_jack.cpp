// SPDX-License-Identifier: GPL-3.0-or-later
// Following the JACK transport through a real (private) JACK server: a control client starts and
// stops the transport, and may act as timebase master; the follower drives a stand-in player.
// Skipped without a server, failed in CI.
#include "ci_support.h"
#include "lumoJackTransport.h"
#include "transportFollow.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/transport.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
jack_client_t *Open(const char *Name)
{
    jack_status_t st{};
    return jack_client_open(Name, JackNoStartServer, &st);
}

// A player that keeps its position like the engine: an anchor and a tempo.
class StandIn : public TFollowTarget {
public:
    TFollowedPlayer Look(TMidiTime At) override
    {
        std::lock_guard<std::mutex> l(FMutex);
        ++FLooks;
        TFollowedPlayer p{FPlaying, FPos, FBpm};
        if (FPlaying) p.RunTicks = FPos + Ticks(At - FAnchor);
        return p;
    }
    void Apply(const TFollowAction &a) override
    {
        std::lock_guard<std::mutex> l(FMutex);
        if (FPlaying) FPos += Ticks(a.At - FAnchor);
        FAnchor = a.At;
        if (a.Kind == TFollowKind::Start) {
            FPlaying = true;
            FPos = a.BarTicks;
        } else if (a.Kind == TFollowKind::Pause) {
            FPlaying = false;
        } else {
            FBpm = a.Bpm;
        }
        FActions.push_back(a);
    }
    std::vector<TFollowAction> Actions()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FActions;
    }
    bool Playing()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FPlaying;
    }
    // Waits (at most 3 s) until the follower has looked Count more times.
    bool WaitForLooks(size_t Count)
    {
        size_t until;
        {
            std::lock_guard<std::mutex> l(FMutex);
            until = FLooks + Count;
        }
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard<std::mutex> l(FMutex);
                if (FLooks >= until) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Waits (at most 3 s) for an action of Kind (showing the tempo Shown, if given) after the
    // first Skip actions.
    bool WaitFor(TFollowKind Kind, size_t Skip, TFollowAction *Found = nullptr, double Shown = 0)
    {
        for (int i = 0; i < 600; ++i) {
            const auto all = Actions();
            for (size_t k = Skip; k < all.size(); ++k)
                if (all[k].Kind == Kind && (Shown == 0 || all[k].Shown == Shown)) {
                    if (Found) *Found = all[k];
                    return true;
                }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    double Ticks(TMidiClock::duration d) const { return std::chrono::duration<double>(d).count() * FBpm / 60.0 * 120.0; }
    std::mutex FMutex;
    bool FPlaying = false;
    double FPos = 0, FBpm = 120;
    TMidiTime FAnchor{};
    std::vector<TFollowAction> FActions;
    size_t FLooks = 0;
};

// The transport frame that a bar position stands for at 120 BPM (240 ticks a second), taken on
// whole bars to the first such frame at or after From.
int64_t FrameOfBarTicks(double BarTicks, uint32_t Rate, uint64_t From)
{
    const int64_t bar = 2 * static_cast<int64_t>(Rate);
    const int64_t inBar = std::llround(BarTicks * Rate / 240.0);
    const int64_t from = static_cast<int64_t>(From);
    return from + ((inBar - from % bar) % bar + bar) % bar;
}

// A timebase master publishing bar, beat and tick at a tempo the test sets, in 4/4. Like a real
// master it counts beats on from where they stood when the tempo changes.
std::atomic<double> gMasterBpm{100};
void Timebase(jack_transport_state_t, jack_nframes_t, jack_position_t *pos, int NewPos, void *)
{
    static double beats = 0;
    static jack_nframes_t last = 0;
    const double bpm = gMasterBpm.load();
    if (NewPos) beats = static_cast<double>(pos->frame) / pos->frame_rate * bpm / 60.0;
    else beats += static_cast<double>(pos->frame - last) / pos->frame_rate * bpm / 60.0;
    last = pos->frame;
    pos->valid = JackPositionBBT;
    pos->beats_per_bar = 4;
    pos->beat_type = 4;
    pos->ticks_per_beat = 1920;
    pos->beats_per_minute = bpm;
    pos->bar = static_cast<int32_t>(beats / 4) + 1;
    pos->beat = static_cast<int32_t>(std::fmod(beats, 4)) + 1;
    pos->tick = static_cast<int32_t>((beats - std::floor(beats)) * 1920);
    pos->bar_start_tick = 0;
}

class JackTransport : public ::testing::Test {
protected:
    jack_client_t *control = nullptr, *own = nullptr;
    void SetUp() override
    {
        control = Open("transport-control");
        own = Open("follower");
        if (!control || !own) { SKIP_OR_FAIL_IN_CI("no JACK server"); }
        jack_activate(control);
        jack_activate(own);
        // Back to a standing transport at frame 0. A locate is asked only when it moves the
        // transport, so none is left pending to interrupt the rolling that the test starts.
        jack_transport_stop(control);
        WaitUntil([&] { return !ReadJackTransport(own).Rolling; });
        if (ReadJackTransport(own).Frame != 0) jack_transport_locate(control, 0);
        WaitUntil([&] { return ReadJackTransport(own).Frame == 0; });
    }
    void TearDown() override
    {
        if (control) {
            jack_transport_stop(control);
            jack_release_timebase(control);
            jack_client_close(control);
        }
        if (own) jack_client_close(own);
    }
    template <class F> static bool WaitUntil(F Done)
    {
        for (int i = 0; i < 600 && !Done(); ++i) std::this_thread::sleep_for(5ms);
        return Done();
    }
};
}  // namespace

TEST_F(JackTransport, StartingAndStoppingTheTransportStartsAndPausesThePlayer)
{
    StandIn player;
    TTransportFollowThread follow([this] { return ReadJackTransport(own); }, &player);
    ASSERT_TRUE(player.WaitForLooks(3));
    EXPECT_TRUE(player.Actions().empty());  // a stopped transport does nothing

    jack_transport_start(control);
    TFollowAction start{};
    ASSERT_TRUE(player.WaitFor(TFollowKind::Start, 0, &start));
    const TTransportView rolled = ReadJackTransport(own);
    // The transport started at frame 0: the bar's position is that of a frame the transport has
    // passed since, counted from frame 0 (step 0 lies on frame 0). How soon the follower looks is
    // bench_follow's to measure.
    EXPECT_LE(FrameOfBarTicks(start.BarTicks, rolled.FrameRate, 0), static_cast<int64_t>(rolled.Frame)) << start.BarTicks;

    jack_transport_stop(control);
    ASSERT_TRUE(player.WaitFor(TFollowKind::Pause, 1));
    EXPECT_FALSE(player.Playing());
    ASSERT_TRUE(WaitUntil([&] { return !ReadJackTransport(own).Rolling; }));
    const uint64_t stopped = ReadJackTransport(own).Frame;

    // Rolling again from where it stopped: the bar stands where the transport's frames put it,
    // at a frame between the one it stopped at and the one it has reached since.
    const size_t seen = player.Actions().size();
    jack_transport_start(control);
    ASSERT_TRUE(player.WaitFor(TFollowKind::Start, seen, &start));
    const TTransportView v = ReadJackTransport(own);
    const int64_t at = FrameOfBarTicks(start.BarTicks, v.FrameRate, stopped);
    EXPECT_LE(at, static_cast<int64_t>(v.Frame)) << start.BarTicks << " ticks, stopped at frame " << stopped;
    jack_transport_stop(control);
    ASSERT_TRUE(player.WaitFor(TFollowKind::Pause, seen + 1));
}

TEST_F(JackTransport, TheMastersTempoAndGridAreFollowed)
{
    gMasterBpm = 100;
    ASSERT_EQ(jack_set_timebase_callback(control, 0, Timebase, nullptr), 0);
    StandIn player;
    TTransportFollowThread follow([this] { return ReadJackTransport(own); }, &player);
    jack_transport_start(control);
    TFollowAction a{};
    ASSERT_TRUE(player.WaitFor(TFollowKind::Tempo, 0, &a));
    EXPECT_EQ(a.Bpm, 100);
    ASSERT_TRUE(player.WaitFor(TFollowKind::Start, 0));

    gMasterBpm = 90;
    const size_t seen = player.Actions().size();
    ASSERT_TRUE(player.WaitFor(TFollowKind::Tempo, seen, &a, 90));
    EXPECT_NEAR(a.Bpm, 90, 9);  // steered by at most 10 %
    // Steered along while rolling: at most placed again (a pause at once followed by a start:
    // the dummy driver now and then falls behind by more than steering covers), never left.
    ASSERT_TRUE(player.WaitForLooks(20));
    const auto all = player.Actions();
    for (size_t k = seen; k < all.size(); ++k) {
        if (all[k].Kind != TFollowKind::Pause) continue;
        size_t next = k + 1;
        while (next < all.size() && all[next].Kind == TFollowKind::Tempo) ++next;
        EXPECT_TRUE(next < all.size() && all[next].Kind == TFollowKind::Start && all[next].At == all[k].At) << "action " << k;
    }
    EXPECT_TRUE(player.Playing());
    if (HasFailure())
        for (const TFollowAction &x : all)
            std::fprintf(stderr, "kind %d at %.3f ms, ticks %.3f, bpm %.3f\n", static_cast<int>(x.Kind),
                         x.At.time_since_epoch().count() / 1e6, x.BarTicks, x.Bpm);
}
