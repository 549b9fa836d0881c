// SPDX-License-Identifier: GPL-3.0-or-later
// Batuka as the JACK timebase master: the tick counter's arithmetic on chosen cycles, then a JACK
// client that reads the transport's position every cycle while ours publishes it, and another
// program taking the timebase over.
#include "loopback_fixture.h"
#include "ci_support.h"
#include "jackTimebase.h"
#include "lumoMidiSystem.h"

#include <jack/jack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

TEST(JackTimebase, OneTickCounterAdvancesWithTheTempoAndCountsAnewWhereMoved)
{
    TTimebaseCounter c;
    // 120 BPM at 48 kHz: 1920 ticks a beat, a beat each 24,000 frames; 256-frame cycles do not
    // divide it, and the rest is carried, never lost.
    uint32_t frame = 0;
    for (int k = 0; k < 375; ++k, frame += 256) c.Cycle(frame, 256, 48000, 120'000, true, false);  // 96,000 frames
    c.Cycle(frame, 256, 48000, 120'000, true, false);
    EXPECT_EQ(c.Ticks(), 4 * 1920);
    // A tempo change goes on from where the counter stands: no jump back, no skip.
    const int64_t before = c.Ticks();
    frame += 256;
    c.Cycle(frame, 256, 48000, 60'000, true, false);
    EXPECT_EQ(c.Ticks(), before + 20);  // 256 frames at 120 BPM: 20.48 ticks, the rest carried
    // Moved (or a frame where the last cycle did not end): counted from the frame at the tempo.
    c.Cycle(48000, 256, 48000, 60'000, true, true);
    EXPECT_EQ(c.Ticks(), 1920);
    c.Cycle(96000, 256, 48000, 60'000, true, false);
    EXPECT_EQ(c.Ticks(), 2 * 1920);
    // Stopped: it stands, and rolling on from the same frame goes on from there.
    c.Cycle(96256, 256, 48000, 60'000, false, false);
    const int64_t stood = c.Ticks();
    c.Cycle(96256, 256, 48000, 60'000, false, false);
    EXPECT_EQ(c.Ticks(), stood);
    c.Cycle(96256, 256, 48000, 60'000, true, false);
    EXPECT_EQ(c.Ticks(), stood);

    struct Case {
        int64_t ticks;
        int beats;
        int bar, beat, tick;
        double barStart;
    };
    for (const Case &k : {Case{0, 3, 1, 1, 0, 0}, Case{1919, 3, 1, 1, 1919, 0}, Case{1920, 3, 1, 2, 0, 0}, Case{3 * 1920, 3, 2, 1, 0, 5760},
                          Case{7 * 1920 + 5, 3, 3, 2, 5, 11520}, Case{7 * 1920 + 5, 7, 2, 1, 5, 13440}}) {
        jack_position_t pos{};
        pos.valid = static_cast<jack_position_bits_t>(JackPositionTimecode | JackBBTFrameOffset);
        FillTimebase(pos, k.ticks, k.beats, 133'500);
        EXPECT_EQ(pos.valid, JackPositionBBT) << k.ticks;
        EXPECT_EQ(pos.bar, k.bar) << k.ticks;
        EXPECT_EQ(pos.beat, k.beat) << k.ticks;
        EXPECT_EQ(pos.tick, k.tick) << k.ticks;
        EXPECT_EQ(pos.bar_start_tick, k.barStart) << k.ticks;
        EXPECT_EQ(pos.beats_per_bar, k.beats);
        EXPECT_EQ(pos.beat_type, 4);
        EXPECT_EQ(pos.ticks_per_beat, 1920);
        EXPECT_EQ(pos.beats_per_minute, 133.5);
    }
}

namespace {
// A client that reads the transport's position in every cycle.
class PositionReader {
public:
    struct TSeen {
        bool Rolling;
        jack_position_t Pos;
    };
    PositionReader()
    {
        jack_status_t st{};
        FClient = jack_client_open(("bt-timebase-reader-" + std::to_string(::getpid())).c_str(), JackNoStartServer, &st);
        if (!FClient) return;
        jack_set_process_callback(FClient, &PositionReader::Process, this);
        jack_activate(FClient);
    }
    ~PositionReader()
    {
        if (FClient) jack_client_close(FClient);
    }
    bool Ok() const { return FClient != nullptr; }
    jack_client_t *Client() const { return FClient; }
    std::vector<TSeen> Take()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return std::exchange(FSeen, {});
    }

private:
    static int Process(jack_nframes_t, void *Arg)
    {
        auto *self = static_cast<PositionReader *>(Arg);
        jack_position_t pos{};
        const bool rolling = jack_transport_query(self->FClient, &pos) == JackTransportRolling;
        std::lock_guard<std::mutex> l(self->FMutex);
        self->FSeen.push_back({rolling, pos});
        return 0;
    }
    jack_client_t *FClient = nullptr;
    std::mutex FMutex;
    std::vector<TSeen> FSeen;
};

// Another program that takes the timebase over, whoever holds it.
void OtherMaster(jack_transport_state_t, jack_nframes_t, jack_position_t *Pos, int, void *)
{
    Pos->valid = JackPositionBBT;
    Pos->bar = 99;
    Pos->beat = 1;
    Pos->tick = 0;
    Pos->beats_per_bar = 4;
    Pos->beat_type = 4;
    Pos->ticks_per_beat = 1920;
    Pos->beats_per_minute = 99;
}

struct JackTimebaseLive : LoopbackFixture {
    void SetUp() override
    {
        setenv("JACK_NO_START_SERVER", "1", 1);
        PositionReader probe;
        if (!probe.Ok()) {
            SKIP_OR_FAIL_IN_CI("no JACK server");
        }
    }
};
}  // namespace

TEST_F(JackTimebaseLive, AClientReadsBarBeatAndTickThatNeverStepBackAndYieldsToAnother)
{
    SetMidiService(CreateSystemMidiService());
    TMidiService &svc = MidiService();
    PositionReader reader;
    ASSERT_TRUE(reader.Ok());
    jack_transport_stop(reader.Client());
    jack_transport_locate(reader.Client(), 0);
    svc.SetTimebaseShape(120, 3);
    ASSERT_TRUE(svc.SetTimebaseMaster(true));
    std::this_thread::sleep_for(100ms);
    reader.Take();
    jack_transport_start(reader.Client());
    std::this_thread::sleep_for(1200ms);
    svc.SetTimebaseShape(150, 3);
    std::this_thread::sleep_for(1200ms);
    EXPECT_FALSE(svc.TimebaseTaken());

    const auto seen = reader.Take();
    int rolling = 0, at150 = 0;
    const jack_position_t *last = nullptr;
    for (const auto &s : seen) {
        if (!s.Rolling) continue;
        ++rolling;
        const jack_position_t &p = s.Pos;
        ASSERT_TRUE(p.valid & JackPositionBBT);
        EXPECT_EQ(p.beats_per_bar, 3);
        EXPECT_EQ(p.ticks_per_beat, 1920);
        EXPECT_TRUE(p.beats_per_minute == 120 || p.beats_per_minute == 150) << p.beats_per_minute;
        at150 += p.beats_per_minute == 150;
        EXPECT_EQ(p.bar_start_tick, (p.bar - 1) * 3 * 1920.0);
        if (last) {
            // Never back, never a beat skipped: the same beat, or the next (into the next bar).
            const long was = (last->bar - 1) * 3L + last->beat - 1, now = (p.bar - 1) * 3L + p.beat - 1;
            EXPECT_TRUE(now == was || now == was + 1) << "beat " << was << " then " << now;
            if (now == was) {
                EXPECT_GE(p.tick, last->tick);
            }
        }
        last = &p;
    }
    EXPECT_GT(rolling, 100);
    EXPECT_GT(at150, 20);
    ASSERT_TRUE(last);
    // About 2.4 s: 1.2 s at 2 beats a second and 1.2 s at 2.5, from bar 1 beat 1.
    const double beats = (last->bar - 1) * 3.0 + last->beat - 1 + last->tick / 1920.0;
    EXPECT_NEAR(beats, 5.4, 1.0);

    // Another program takes the timebase: ours yields, says so, and does not take it back.
    jack_status_t st{};
    jack_client_t *other = jack_client_open(("bt-timebase-other-" + std::to_string(::getpid())).c_str(), JackNoStartServer, &st);
    ASSERT_TRUE(other);
    jack_activate(other);
    ASSERT_EQ(jack_set_timebase_callback(other, 0, OtherMaster, nullptr), 0);
    bool taken = false;
    for (int i = 0; i < 40 && !taken; ++i) {
        std::this_thread::sleep_for(250ms);
        taken = svc.TimebaseTaken();
    }
    EXPECT_TRUE(taken);
    reader.Take();
    std::this_thread::sleep_for(300ms);
    for (const auto &s : reader.Take())
        if (s.Rolling) {
            EXPECT_EQ(s.Pos.bar, 99);
        }
    // While it is master, ours cannot take it.
    EXPECT_FALSE(svc.SetTimebaseMaster(true));
    jack_transport_stop(reader.Client());
    jack_client_close(other);
    svc.SetTimebaseMaster(false);
}
