// SPDX-License-Identifier: GPL-3.0-or-later
// The player with no window and no widget: it plays the model, follows a MIDI clock, answers
// controls played from MIDI and keeps its settings. Its owner's loop here is a poll() on its
// descriptors, as a program without a window would run it.
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "mididev/loopback_fixture.h"
#include "rhythmPlayer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace lumo;

namespace {
// Note-ons that reach the output, from the engine's thread.
class NoteCounter : public TTimedMidiSink {
public:
    void SendAt(TMidiTime, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if (Size == 3 && (Bytes[0] & 0xF0) == 0x90 && Bytes[2] > 0) FNotes.fetch_add(1);
    }
    int Notes() const { return FNotes.load(); }

private:
    std::atomic<int> FNotes{0};
};

// Waits on the player's descriptors and hands over what came, until Done holds (10 s at most).
template <typename F> bool RunUntil(TRhythmPlayer &P, F Done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::vector<pollfd> fds;
        for (int fd : P.WatchFds()) fds.push_back({fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        P.Process();
    }
    return true;
}

// One row of Bass Drum 1 on every step of a 1 x 4 bar.
TRhythmData FourOnTheFloor(int Speed)
{
    TRhythmData d;
    d.Count = 1;
    d.Beats = 1;
    d.Steps = 4;
    d.Speed = Speed;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Instrument = 1;
    for (int j = 0; j < 4; ++j) d.Rows[0].Velocity[j] = kNoteOnVelocity;
    return d;
}

struct PlayerTest : LoopbackFixture {
    std::string dir = [] {
        char t[] = "/tmp/batuka-player-XXXXXX";
        return std::string(::mkdtemp(t));
    }();
    ~PlayerTest() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string Ini(const std::string &Text)
    {
        const std::string path = dir + "/batuka.ini";
        WriteFileAtomic(path, Text);
        return path;
    }
};
}  // namespace

TEST_F(PlayerTest, PlaysTheModelAndTellsItsStepsAndStates)
{
    TRhythmModel model(FourOnTheFloor(240));
    TRhythmPlayer p(model);
    NoteCounter notes;
    p.SetOutput(&notes);
    std::vector<int> steps;
    std::vector<TPlayerState> states;
    p.OnStep = [&](int s) { steps.push_back(s); };
    p.OnState = [&](TPlayerState s) { states.push_back(s); };
    p.Start();
    EXPECT_TRUE(p.Playing());
    ASSERT_TRUE(RunUntil(p, [&] { return steps.size() >= 5; }));
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 5), (std::vector<int>{0, 1, 2, 3, 0}));
    EXPECT_EQ(p.Loop(), 2);
    // An edit of the model plays from its next step on: the row muted, nothing more sounds.
    model.SetRowMute(0, true);
    const size_t heard = steps.size();
    ASSERT_TRUE(RunUntil(p, [&] { return steps.size() >= heard + 2; }));
    const int muted = notes.Notes();
    ASSERT_TRUE(RunUntil(p, [&] { return steps.size() >= heard + 6; }));
    EXPECT_EQ(notes.Notes(), muted);
    p.Stop();
    ASSERT_TRUE(RunUntil(p, [&] { return !states.empty() && states.back() == TPlayerState::Stopped; }));
    EXPECT_EQ(states.front(), TPlayerState::Playing);
    EXPECT_EQ(p.Loop(), 0);
    p.SetOutput(nullptr);
}

// Pads and controls bound in the settings drive it from an input; what changes the rhythm goes
// through the owner's Edit, and the settings come back as they were read.
TEST_F(PlayerTest, AnswersControlsPlayedAtAnInput)
{
    Install(1, 1, false);
    TRhythmModel model(FourOnTheFloor(120));
    TRhythmPlayer p(model);
    const std::string ini = Ini("[Device]\nInput=[0]\nOutput=\n[Control]\nStartStop=note:10:36\nTempoUp=cc:1:20\nMuteRow1=note:10:40\nFill=note:10:41\n");
    p.LoadSettings(ini);
    ASSERT_TRUE(p.Devices().InputOpened(0));
    std::vector<std::string> edits;
    p.Edit = [&](const char *What, const std::function<void()> &Change) {
        edits.push_back(What);
        Change();
    };
    NoteCounter notes;
    p.SetOutput(&notes);

    bus->Inject(0, {0x99, 36, 100});
    ASSERT_TRUE(RunUntil(p, [&] { return p.Playing(); }));
    bus->Inject(0, {0xB0, 20, 127});
    ASSERT_TRUE(RunUntil(p, [&] { return model.Data().Speed == 121; }));
    bus->Inject(0, {0x99, 40, 100});
    ASSERT_TRUE(RunUntil(p, [&] { return model.Data().Rows[0].Mute; }));
    EXPECT_EQ(edits, (std::vector<std::string>{"Tempo", "Mute"}));
    // Fill is held while its pad is down.
    bus->Inject(0, {0x99, 41, 100});
    ASSERT_TRUE(RunUntil(p, [&] { return p.Fill() && p.Engine().Fill(); }));
    bus->Inject(0, {0x89, 41, 0});
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Fill(); }));
    bus->Inject(0, {0x99, 36, 100});
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Playing(); }));
    p.SetOutput(nullptr);

    WriteFileAtomic(ini, "");
    p.WriteSettings(ini);
    const TIniFile saved(ini);
    EXPECT_EQ(saved.ReadString("Device", "Input", "?"), "[0]");
    EXPECT_EQ(saved.ReadString("Control", "StartStop", ""), "note:10:36");
    EXPECT_EQ(saved.ReadString("Control", "TempoUp", ""), "cc:1:20");
}

// Following a MIDI clock at an input: Start plays, the clock's tempo is shown and played but not
// written into the rhythm, Stop pauses; letting go of following brings the own tempo back.
TEST_F(PlayerTest, FollowsAMidiClockWithoutWritingItsTempoBack)
{
    Install(1, 1, false);
    TRhythmModel model(FourOnTheFloor(90));
    TRhythmPlayer p(model);
    p.LoadSettings(Ini("[Device]\nInput=[0]\nOutput=\n[Sync]\nMidiClockIn=1\n"));
    ASSERT_TRUE(p.FollowingMidiClock());
    int edits = 0;
    p.Edit = [&](const char *, const std::function<void()> &Change) {
        ++edits;
        Change();
    };
    std::vector<int> shown;
    p.OnTempoShown = [&](int Bpm) { shown.push_back(Bpm); };
    NoteCounter notes;
    p.SetOutput(&notes);

    // 150 beats per minute: a clock every 1/60 s.
    std::atomic<bool> stop{false};
    std::thread master([&] {
        bus->Inject(0, {0xFA});
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 24 * 8 && !stop; ++i) {
            bus->Inject(0, {0xF8});
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
        bus->Inject(0, {0xFC});
    });
    const bool started = RunUntil(p, [&] { return p.Playing() && notes.Notes() >= 2; });
    const bool tempo = RunUntil(p, [&] { return !shown.empty() && shown.back() == 150; });
    stop = true;
    master.join();
    ASSERT_TRUE(started);
    EXPECT_TRUE(tempo) << (shown.empty() ? -1 : shown.back());
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Playing(); }));
    EXPECT_EQ(model.Data().Speed, 90);
    EXPECT_EQ(edits, 0);

    TPlayerOptions o = p.Options();
    o.FollowMidiClock = false;
    p.SetOptions(o);
    EXPECT_FALSE(p.FollowingMidiClock());
    EXPECT_EQ(shown.back(), 90);
    // The engine takes the command on its own thread.
    EXPECT_TRUE(RunUntil(p, [&] { return std::lround(p.Engine().Position(p.Engine().Now()).Bpm) == 90; }));
    p.SetOutput(nullptr);
}
