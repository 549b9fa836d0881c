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
    d.Rows[0].Key = 36;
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

namespace {
// A bank at 240 BPM (a beat is 250 ms): A one beat of 4 steps, B one beat of 2, C two beats of 3;
// each on a row of its own. The chain: A, then B twice, looping unless Once.
TRhythmBank ThreePatterns(bool Once = false)
{
    TRhythmBank b;
    b.Patterns.clear();
    const int shape[3][2] = {{1, 4}, {1, 2}, {2, 3}};
    for (int p = 0; p < 3; ++p) {
        TRhythmData d = FourOnTheFloor(240);
        d.Count = 3;
        d.Beats = shape[p][0];
        d.Steps = shape[p][1];
        d.Rows.assign(3, TRhythmRow{});
        for (int r = 0; r < 3; ++r) d.Rows[r].Key = 35 + r;
        for (int k = 0; k < d.Beats * d.Steps; ++k) d.Rows[p].Velocity[k] = kNoteOnVelocity;
        b.Patterns.push_back(d);
    }
    b.HasChain = true;
    b.Chain.Entries = {{0, 1}, {1, 2}};
    b.Chain.Loop = !Once;
    return b;
}
}  // namespace

// Choosing patterns and the chain through the player alone: a choice while playing waits for the
// bar line, the model's current pattern follows what plays (and that is no new choice), chain
// mode plays the chain and a pattern chosen meanwhile ends it.
TEST_F(PlayerTest, ChoosesPatternsAndPlaysTheChainWithNoWidget)
{
    TRhythmModel model;
    model.ReplaceBank(ThreePatterns());
    TRhythmPlayer p(model);
    NoteCounter notes;
    p.SetOutput(&notes);
    int told = 0;
    p.OnPatternState = [&] { ++told; };

    // Stopped: a choice is the model's current pattern at once.
    p.ChoosePattern(1);
    EXPECT_EQ(model.Current(), 1);
    EXPECT_EQ(p.PlayingPattern(), -1);
    p.ChoosePattern(3);  // not in the bank
    EXPECT_EQ(model.Current(), 1);
    p.Start();
    ASSERT_TRUE(RunUntil(p, [&] { return p.PlayingPattern() == 1 && p.Loop() == 2; }));

    // Playing: queued, then played from the bar line; the grid follows.
    told = 0;
    p.ChoosePattern(2);
    EXPECT_EQ(p.QueuedPattern(), 2);
    EXPECT_EQ(model.Current(), 1);
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(RunUntil(p, [&] { return p.PlayingPattern() == 2; }));
    EXPECT_EQ(p.QueuedPattern(), -1);
    EXPECT_EQ(model.Current(), 2);
    EXPECT_EQ(p.Loop(), 1);
    EXPECT_EQ(told, 2);
    // The model following queued nothing: C plays on.
    ASSERT_TRUE(RunUntil(p, [&] { return p.Loop() == 2; }));
    EXPECT_EQ(p.PlayingPattern(), 2);
    EXPECT_EQ(p.QueuedPattern(), -1);
    // Choosing the playing pattern again cancels the queue.
    p.ChoosePattern(0);
    p.ChoosePattern(2);
    EXPECT_EQ(p.QueuedPattern(), -1);
    ASSERT_TRUE(RunUntil(p, [&] { return p.Loop() == 3; }));
    EXPECT_EQ(p.PlayingPattern(), 2);

    // Chain mode: A once, B twice, A again ...
    p.SetChainMode(true);
    EXPECT_TRUE(p.ChainMode());
    ASSERT_TRUE(RunUntil(p, [&] { return p.ChainEntry() == 0 && p.PlayingPattern() == 0; }));
    EXPECT_EQ(p.ChainRepeat(), 1);
    ASSERT_TRUE(RunUntil(p, [&] { return p.ChainEntry() == 1 && p.ChainRepeat() == 2; }));
    EXPECT_EQ(p.PlayingPattern(), 1);
    EXPECT_EQ(model.Current(), 1);
    // A pattern chosen while the chain plays ends chain mode when it starts.
    p.ChoosePattern(2);
    EXPECT_TRUE(p.ChainMode());
    ASSERT_TRUE(RunUntil(p, [&] { return p.PlayingPattern() == 2; }));
    EXPECT_FALSE(p.ChainMode());
    EXPECT_EQ(p.ChainEntry(), -1);
    EXPECT_EQ(p.ChainRepeat(), 0);

    // Stopped, chain mode from entry 1: the grid shows B, and Start plays it.
    p.Stop();
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Engine().Position(p.Engine().Now()).Playing; }));
    EXPECT_EQ(p.PlayingPattern(), -1);
    p.SetChainMode(true, 1);
    EXPECT_EQ(model.Current(), 1);
    p.Start();
    ASSERT_TRUE(RunUntil(p, [&] { return p.ChainEntry() == 1; }));
    EXPECT_EQ(p.PlayingPattern(), 1);
    p.SetChainMode(false);
    EXPECT_FALSE(p.ChainMode());
    ASSERT_TRUE(RunUntil(p, [&] { return p.ChainEntry() == -1; }));
    EXPECT_EQ(p.PlayingPattern(), 1);
    p.Stop();
    p.SetOutput(nullptr);
}

// A chain without its loop switch stops playing after its last entry, by itself.
TEST_F(PlayerTest, AChainThatDoesNotLoopStopsAfterItsLastEntry)
{
    TRhythmModel model;
    model.ReplaceBank(ThreePatterns(true));
    TRhythmPlayer p(model);
    NoteCounter notes;
    p.SetOutput(&notes);
    std::vector<TPlayerState> states;
    p.OnState = [&](TPlayerState s) { states.push_back(s); };
    p.SetChainMode(true);
    p.Start();
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Playing(); }));
    EXPECT_EQ(states, (std::vector<TPlayerState>{TPlayerState::Playing, TPlayerState::Stopped}));
    EXPECT_EQ(notes.Notes(), 4 + 2 * 2);  // A's four steps, B's two, twice
    EXPECT_EQ(p.PlayingPattern(), -1);
    EXPECT_EQ(p.Loop(), 0);
    EXPECT_TRUE(p.ChainMode());  // Start plays the chain again
    p.SetOutput(nullptr);
}

// From an input: Program Change n on the pattern channel picks pattern n + 1 (nothing beyond the
// bank), Song Select n starts the chain from entry n + 1 (nothing beyond the chain), and the
// learned pattern controls step through the bank and switch the chain; the channel is a setting.
TEST_F(PlayerTest, ProgramChangeSongSelectAndPatternControlsFromAnInput)
{
    Install(1, 1, false);
    TRhythmModel model;
    model.ReplaceBank(ThreePatterns());
    TRhythmPlayer p(model);
    const std::string ini = Ini("[Device]\nInput=[0]\nOutput=\n[Control]\nPatternChannel=2\nNextPattern=note:10:50\n"
                                "PreviousPattern=note:10:51\nChainOnOff=cc:1:80\n");
    p.LoadSettings(ini);
    EXPECT_EQ(p.Controls().PatternChannel(), 2);
    NoteCounter notes;
    p.SetOutput(&notes);

    bus->Inject(0, {0xC1, 2});  // channel 2: pattern 3, at once while stopped
    ASSERT_TRUE(RunUntil(p, [&] { return model.Current() == 2; }));
    bus->Inject(0, {0xC1, 3});  // beyond the bank
    bus->Inject(0, {0xC9, 0});  // another channel
    bus->Inject(0, {0x99, 51, 100});  // previous: pattern 2
    ASSERT_TRUE(RunUntil(p, [&] { return model.Current() == 1; }));
    bus->Inject(0, {0x99, 50, 100});  // next: 3
    bus->Inject(0, {0x99, 50, 100});  // next: around to 1
    ASSERT_TRUE(RunUntil(p, [&] { return model.Current() == 0; }));
    bus->Inject(0, {0xF3, 2});  // no entry 3: nothing
    bus->Inject(0, {0xF3, 1});  // entry 2: B
    ASSERT_TRUE(RunUntil(p, [&] { return p.ChainMode() && model.Current() == 1; }));
    bus->Inject(0, {0xB0, 80, 127});  // chain off
    ASSERT_TRUE(RunUntil(p, [&] { return !p.ChainMode(); }));
    p.Start();
    ASSERT_TRUE(RunUntil(p, [&] { return p.PlayingPattern() == 1; }));
    bus->Inject(0, {0xC1, 0});  // playing: queued for the bar line
    ASSERT_TRUE(RunUntil(p, [&] { return p.QueuedPattern() == 0; }));
    ASSERT_TRUE(RunUntil(p, [&] { return p.PlayingPattern() == 0; }));
    p.Stop();
    p.SetOutput(nullptr);

    WriteFileAtomic(ini, "");
    p.Controls().SetPatternChannel(0);
    p.WriteSettings(ini);
    const TIniFile saved(ini);
    EXPECT_EQ(saved.ReadString("Control", "PatternChannel", ""), "0");
    EXPECT_EQ(saved.ReadString("Control", "NextPattern", ""), "note:10:50");
    EXPECT_EQ(saved.ReadString("Control", "ChainOnOff", ""), "cc:1:80");
    p.LoadSettings(Ini("[Device]\nInput=\nOutput=\n[Control]\nPatternChannel=x\n"));
    EXPECT_EQ(p.Controls().PatternChannel(), kDefaultPatternChannel);
}

namespace {
// Waits, running the player, until step Step of the bar (plus OffsetMs) is OffsetMs away at most:
// the moment to hit a pad for it. 120 BPM, one beat of four steps: a step is 125 ms.
void RunToStep(TRhythmPlayer &P, int Step, double OffsetMs)
{
    const TMidiTime now = TMidiClock::now();
    const TEnginePosition pos = P.Engine().Position(now);
    const double msPerTick = 60000.0 / pos.Bpm / kTicksPerBeat;
    double ms = (Step * 30 - pos.BarTicks) * msPerTick + OffsetMs;
    while (ms < 80) ms += 500;  // the bar after, far enough to be placed on time
    const TMidiTime at = now + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
    RunUntil(P, [&] { return TMidiClock::now() >= at - std::chrono::milliseconds(2); });
    std::this_thread::sleep_until(at);
}
}  // namespace

// Recording from a pad: notes land on their nearest steps, what was there stays (the louder
// note wins), a new note takes the free row, a note with no row left is said and dropped; one
// pass between Record on and Stop; Erase held with a pad clears that row as the bar passes; the
// click, should it come back at an input, is never recorded; the result saves and reopens whole.
TEST_F(PlayerTest, RecordsPadsOntoTheirStepsAndErasesWhileHeld)
{
    Install(1, 1, false);
    TRhythmData d = FourOnTheFloor(120);
    d.Count = 3;
    d.Rows.resize(8);
    d.Rows[1].Key = 38;  // snare, empty
    d.Rows[2].Key = -1;  // free
    TRhythmModel model(d);
    TRhythmPlayer p(model);
    p.LoadSettings(Ini("[Device]\nInput=[0]\nOutput=[0]\n[Play]\nCountIn=0\n[Control]\nErase=note:10:60\n"));
    int edits = 0;
    p.Edit = [&](const char *, const std::function<void()> &Change) {
        ++edits;
        Change();
    };
    std::vector<bool> passes;
    p.OnRecording = [&](bool On) { passes.push_back(On); };
    std::string said;
    p.OnStatus = [&](const std::string &Text, const std::string &Detail) { said = Text + " " + Detail; };
    p.SetMetronome(true);

    p.SetRecording(true);  // from stopped, no count-in: plays at once
    ASSERT_TRUE(RunUntil(p, [&] { return p.Playing() && p.Step() >= 0; }));
    RunToStep(p, 2, -45);  // 36 % early
    bus->Inject(0, {0x99, 38, 90});
    RunToStep(p, 3, 45);  // 36 % late
    bus->Inject(0, {0x99, 38, 70});
    RunToStep(p, 1, 5);
    bus->Inject(0, {0x99, 36, 50});  // softer than the one there
    RunToStep(p, 2, 0);
    bus->Inject(0, {0x99, 36, 120});  // louder
    RunToStep(p, 0, 1);
    bus->Inject(0, {0x99, 77, 127});  // the bar's click, as an output wired back to the input brings it
    RunToStep(p, 1, 0);
    bus->Inject(0, {0x99, 42, 80});  // a new note: the free row
    RunToStep(p, 3, 0);
    bus->Inject(0, {0x99, 44, 80});  // no row left
    RunToStep(p, 0, 0);
    RunUntil(p, [&] { return !said.empty(); });
    const TRhythmData &r = model.Data();
    EXPECT_EQ((std::vector<int>(r.Rows[1].Velocity.begin(), r.Rows[1].Velocity.begin() + 4)), (std::vector<int>{0, 0, 90, 70}));
    EXPECT_EQ((std::vector<int>(r.Rows[0].Velocity.begin(), r.Rows[0].Velocity.begin() + 4)),
              (std::vector<int>{kNoteOnVelocity, kNoteOnVelocity, 120, kNoteOnVelocity}));
    EXPECT_EQ(r.Rows[2].Key, 42);
    EXPECT_EQ(r.Rows[2].Velocity[1], 80);
    EXPECT_NE(said.find("44"), std::string::npos) << said;
    for (const TRhythmRow &row : r.Rows) EXPECT_TRUE(row.Key != 76 && row.Key != 77) << "the click was recorded";
    TRhythmList exported;
    BuildExportList(r, 10, 2, exported);
    for (const auto &e : exported)
        EXPECT_FALSE((e.second->Event() & 0xF0) == 0x90 && (e.second->Data1() == 76 || e.second->Data1() == 77)) << "the click was exported";

    // Erase held, the snare's pad hit: its steps go as the playhead passes, the kick's stay.
    bus->Inject(0, {0x99, 60, 100});
    bus->Inject(0, {0x99, 38, 100});
    ASSERT_TRUE(RunUntil(p, [&] { return p.Erasing() && model.Data().Rows[1].Velocity[2] == 0 && model.Data().Rows[1].Velocity[3] == 0; }));
    bus->Inject(0, {0x89, 60, 0});
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Erasing(); }));
    EXPECT_EQ(model.Data().Rows[0].Velocity[0], kNoteOnVelocity);
    p.Stop();
    EXPECT_EQ(passes, (std::vector<bool>{true, false}));
    EXPECT_FALSE(p.Recording());
    EXPECT_GT(edits, 0);
    ASSERT_TRUE(RunUntil(p, [&] { return !p.Playing(); }));

    // Saved and opened again: the same rhythm.
    const std::string file = dir + "/recorded.batuka";
    WriteRhythmBank(file, model.Bank(), TRhythmFormat::Batuka);
    EXPECT_EQ(ReadRhythmBank(file).Pattern(), model.Data());
}
