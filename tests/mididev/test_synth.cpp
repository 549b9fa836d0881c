// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in synthesizer makes sound where a note is sent, rendered offline.
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "lumoSynth.h"

#include "ci_support.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace lumo;

namespace {
// The SoundFont the tests play, whatever the machine's default is (timgm6mb-soundfont).
const char *const kTestSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

float Peak(const std::vector<float> &v, size_t from, size_t to)
{
    float p = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}


// The peak of a snare hit at Gain, rendered from a fresh engine.
float SnarePeakAt(double Gain)
{
    TSynthEngine synth;
    std::string error;
    if (!synth.Create(kTestSoundFont, 48000, error)) return -1;
    synth.SetGain(Gain);
    synth.SelectPresets();
    synth.Short(PackShort(0x99, 38, 100));
    const auto out = synth.Render(4800);
    return Peak(out, 0, out.size());
}
}  // namespace

TEST(Synth, NoteOnSoundsFromWhereItWasSent)
{
    TSynthEngine synth;
    std::string error;
    ASSERT_TRUE(synth.Create(kTestSoundFont, 48000, error)) << error;
    synth.SelectPresets();
    const auto before = synth.Render(4800);  // 100 ms of silence
    synth.Short(PackShort(0x99, 38, 100));  // acoustic snare
    const auto after = synth.Render(4800);
    EXPECT_LT(Peak(before, 0, before.size()), 1e-4f);
    // Onset in the first of FluidSynth's 64-frame blocks after the note-on, and a clearly
    // audible level.
    size_t onset = 0;
    while (onset < after.size() && std::fabs(after[onset]) < 1e-4f) ++onset;
    EXPECT_LT(onset / 2, 64u) << "onset at frame " << onset / 2;
    EXPECT_GT(Peak(after, 0, after.size()), 0.05f);
}

// The level follows the gain in proportion, and no gain is silence.
TEST(Synth, TheLevelFollowsTheGain)
{
    const float half = SnarePeakAt(0.35), full = SnarePeakAt(0.7);
    ASSERT_GT(half, 0.01f);
    EXPECT_NEAR(full / half, 2.0f, 0.02f);
    EXPECT_LT(SnarePeakAt(0.0), 1e-6f);  // what is left is rounding, far below a bit of 16
}

// A held note sounds on until the notes are turned off; then it dies away to silence.
TEST(Synth, NotesOffSilencesHeldNotes)
{
    for (const bool off : {false, true}) {
        TSynthEngine synth;
        std::string error;
        ASSERT_TRUE(synth.Create(kTestSoundFont, 48000, error)) << error;
        synth.Short(PackShort(0xC0, 19, 0));  // church organ: holds as long as the key
        synth.Short(PackShort(0x90, 60, 100));
        synth.Render(4800);
        if (off) synth.NotesOff();
        synth.Render(96000);  // two seconds: the organ's release is far shorter
        const auto later = synth.Render(4800);
        if (off) EXPECT_LT(Peak(later, 0, later.size()), 1e-4f);
        else EXPECT_GT(Peak(later, 0, later.size()), 0.01f);
    }
}

TEST(Synth, MissingSoundFontFailsWithAText)
{
    TSynthEngine synth;
    std::string error;
    EXPECT_FALSE(synth.Create("/nonexistent/none.sf2", 48000, error));
    EXPECT_NE(error.find("/nonexistent/none.sf2"), std::string::npos);
    EXPECT_FALSE(synth.Ready());
    std::vector<uint8_t> junk(100, 7);
    FILE *f = std::fopen("/tmp/batuka-junk.sf2", "wb");
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
    EXPECT_FALSE(synth.Create("/tmp/batuka-junk.sf2", 48000, error));
    EXPECT_NE(error.find("cannot be loaded"), std::string::npos) << error;
    std::remove("/tmp/batuka-junk.sf2");
}

TEST(Synth, FailedOpenGivesACodeAndItsReason)
{
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    outs.push_back(CreateSynthDevice({"/nonexistent/none.sf2", ""}));
    FreeSharedMidiPorts();
    SetMidiService(std::make_unique<TMidiService>(std::move(ins), std::move(outs)));
    {
        TLumoMidiDevices hub;
        std::vector<std::string> errors;
        hub.SetOnErrorMsg([&](const std::string &t) { errors.push_back(t); });
        EXPECT_EQ(hub.MidiOutputList()[0].Name, "Batuka Synthesizer");
        hub.OpenMidiOut(0);
        EXPECT_NE(hub.MidiOutput()->MidiResult(), 0u);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors[0].find("/nonexistent/none.sf2"), std::string::npos) << errors[0];
        hub.SendMidiShort(0x99, 36, 100);  // goes nowhere, and nothing breaks
        hub.CloseMidiOut(0);
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
}

// What each MIDI message asks of the synthesizer, for the engine (at once) and the device (on its
// sample) alike; bytes that mean nothing to a synthesizer ask nothing.
TEST(Synth, MidiBytesBecomeSynthesizerCalls)
{
    using C = TSynthCall;
    struct {
        std::vector<uint8_t> bytes;
        TSynthCall call;
    } cases[] = {
        {{0x99, 38, 100}, {C::NoteOn, 9, 38, 100}},
        {{0x99, 38, 0}, {C::NoteOff, 9, 38, 0}},  // velocity 0 ends the note
        {{0x85, 60, 64}, {C::NoteOff, 5, 60, 0}},
        {{0xA3, 61, 7}, {C::KeyPressure, 3, 61, 7}},
        {{0xB9, 7, 127}, {C::Control, 9, 7, 127}},
        {{0xC9, 25}, {C::Program, 9, 25, 0}},
        {{0xDF, 90}, {C::ChannelPressure, 15, 90, 0}},
        {{0xE1, 0x00, 0x40}, {C::PitchBend, 1, 8192, 0}},
        {{0xE1, 0x7F, 0x7F}, {C::PitchBend, 1, 16383, 0}},
        {{0xFF}, {C::SystemReset, 0, 0, 0}},
        {{0x99, 0xA6, 0xE4}, {C::NoteOn, 9, 38, 100}},  // data bytes kept to 7 bits
        {{0x99}, {C::NoteOff, 9, 0, 0}},              // data missing: zeros, not a read beyond
        {{0xF8}, {}},
        {{0xFA}, {}},
        {{0xF2, 1, 0}, {}},
        {{0xF0, 0x7E, 0xF7}, {}},
        {{0x26, 100}, {}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        const TSynthCall got = SynthCallOf(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got, c.call) << (c.bytes.empty() ? 0 : int(c.bytes[0])) << ": kind " << got.Kind << " ch " << got.Channel
                               << " " << got.Data1 << " " << got.Data2;
    }
}

namespace {
// The test's ear: a JACK audio input that keeps the loudest sample it heard.
struct Ear {
    jack_port_t *Port;
    std::atomic<float> Peak{0};
};
int SynthEarProcess(jack_nframes_t n, void *arg)
{
    auto *e = static_cast<Ear *>(arg);
    const auto *s = static_cast<const float *>(jack_port_get_buffer(e->Port, n));
    float peak = e->Peak.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(s[i]));
    e->Peak.store(peak, std::memory_order_relaxed);
    return 0;
}
}  // namespace

// The synthesizer device takes timed notes on the engine's thread while the window thread turns
// its volume and sends to it directly; the notes sound (heard through a JACK client of the test).
TEST(Synth, TimedNotesSoundWhileTheWindowTurnsTheVolume)
{
    jack_status_t st{};
    jack_client_t *ear = jack_client_open(("bt-ear-" + std::to_string(::getpid())).c_str(), JackNoStartServer, &st);
    if (!ear) {
        SKIP_OR_FAIL_IN_CI("no JACK server for the synthesizer's audio");
    }
    Ear heard{jack_port_register(ear, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0)};
    jack_set_process_callback(ear, SynthEarProcess, &heard);
    jack_activate(ear);

    auto synth = CreateSynthDevice({kTestSoundFont, "jack"});
    ASSERT_EQ(synth->Open(), 0u) << synth->LastProblem().Text();
    ASSERT_TRUE(dynamic_cast<TSynthStatus &>(*synth).WaitReady(std::chrono::seconds(30)));
    const char **ports = jack_get_ports(ear, kSynthName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    ASSERT_TRUE(ports && ports[0]) << "the synthesizer's audio output is not on the server";
    for (const char **p = ports; *p; ++p) jack_connect(ear, *p, jack_port_name(heard.Port));
    jack_free(ports);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(heard.Peak.load(), 1e-4f);  // silence before the first note

    std::atomic<bool> done{false};
    std::thread engine([&] {
        const auto t0 = TMidiClock::now();
        for (int k = 0; k < 40; ++k) {
            const auto due = t0 + std::chrono::milliseconds(10 + 5 * k);
            std::this_thread::sleep_until(due - kMinTimedLead);
            const uint8_t on[3] = {0x99, 38, 100}, off[3] = {0x89, 38, 0}, clock[1] = {0xF8};
            synth->SendAt(due, on, 3);
            synth->SendAt(due, clock, 1);
            synth->SendAt(due + std::chrono::milliseconds(4), off, 3);
        }
        done = true;
    });
    for (uint32_t v = 0; !done; v += 0x1111) {
        synth->SetVolume(0xFFFF0000u | (0x8000 + v % 0x8000));
        synth->Short(PackShort(0xB9, 10, static_cast<uint8_t>(v & 0x7F)));  // pan, directly
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    engine.join();
    for (int i = 0; i < 200 && heard.Peak.load() < 0.01f; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(heard.Peak.load(), 0.01f);
    synth->Close();
    jack_client_close(ear);
}

namespace {
// The first frame of Out (one channel) above the noise, from From on.
int64_t Onset(const std::vector<float> &Out, int64_t From)
{
    for (int64_t i = From; i < static_cast<int64_t>(Out.size()); ++i)
        if (std::fabs(Out[i]) > 1e-4f) return i;
    return -1;
}

// Renders Frames frames through Process in blocks of Block, left channel only.
std::vector<float> ProcessLeft(TSynthEngine &Synth, int64_t Frames, int Block, const std::function<void()> &BeforeBlock = {})
{
    std::vector<float> left(Frames), right(Block);
    for (int64_t at = 0; at < Frames; at += Block) {
        const int n = static_cast<int>(std::min<int64_t>(Block, Frames - at));
        if (BeforeBlock) BeforeBlock();
        Synth.Process(n, left.data() + at, right.data());
    }
    return left;
}

int64_t BlockAtOrAfter(int64_t Frame) { return (Frame + 63) / 64 * 64; }
}  // namespace

// A timed note sounds from its own sample (FluidSynth's first 64-frame block boundary at or after
// it), not from the start of the audio block it falls in nor at a whole millisecond: each note
// alone after a note at frame 0 that gives the sound's own attack.
TEST(Synth, ATimedNoteSoundsFromItsSample)
{
    const int rate = 48000;
    struct Case {
        int64_t frame;
        int block;
    };
    for (const Case &c : {Case{0, 256}, Case{1000, 256}, Case{4096, 256}, Case{4100, 256}, Case{7777, 441}, Case{12345, 1024},
                          Case{2111, 100}}) {
        SCOPED_TRACE(testing::Message() << "note at frame " << c.frame << ", blocks of " << c.block);
        TSynthEngine synth;
        std::string error;
        ASSERT_TRUE(synth.Create(kTestSoundFont, rate, error)) << error;
        synth.SelectPresets();
        TSynthEngine reference;
        ASSERT_TRUE(reference.Create(kTestSoundFont, rate, error)) << error;
        reference.SelectPresets();
        ASSERT_TRUE(reference.QueueAtFrame(0, {TSynthCall::NoteOn, 9, 38, 100}));
        const int64_t attack = Onset(ProcessLeft(reference, 4800, 256), 0);
        ASSERT_GE(attack, 0);
        ASSERT_LT(attack, 64);

        ASSERT_TRUE(synth.QueueAtFrame(c.frame, {TSynthCall::NoteOn, 9, 38, 100}));
        const std::vector<float> out = ProcessLeft(synth, c.frame + 4800, c.block);
        EXPECT_EQ(Onset(out, 0), BlockAtOrAfter(c.frame) + attack);
    }
}

// The same through due times: the audio clock places a note due at T at the sample of T on it,
// kAudioLatency later, however the audio blocks fall.
TEST(Synth, ANoteDueAtATimeSoundsAtItsSampleOfTheAudioClock)
{
    const int rate = 48000, block = 256;
    const TMidiTime t0(std::chrono::hours(2));
    const int64_t latency = std::llround(std::chrono::duration<double>(TSynthEngine::kAudioLatency).count() * rate);
    for (const double ms : {0.0, 3.0, 20.51, 41.7}) {
        SCOPED_TRACE(testing::Message() << "due " << ms << " ms after the first block");
        TSynthEngine synth;
        std::string error;
        ASSERT_TRUE(synth.Create(kTestSoundFont, rate, error)) << error;
        synth.SelectPresets();
        // The audio clock: each block is asked for exactly when its first frame is due.
        synth.SetTimeSource([&] { return t0 + std::chrono::nanoseconds(synth.FramesDone() * 1000000000LL / rate); });
        const TMidiTime due = t0 + std::chrono::nanoseconds(std::llround(ms * 1e6));
        const uint8_t on[3] = {0x99, 38, 100};
        ASSERT_TRUE(synth.QueueAt(due, on, 3));
        const std::vector<float> out = ProcessLeft(synth, rate / 10, block);
        TSynthEngine reference;
        ASSERT_TRUE(reference.Create(kTestSoundFont, rate, error)) << error;
        reference.SelectPresets();
        reference.QueueAtFrame(0, {TSynthCall::NoteOn, 9, 38, 100});
        const int64_t attack = Onset(ProcessLeft(reference, 4800, block), 0);
        const int64_t sample = std::llround(ms * rate / 1000) + latency;
        EXPECT_EQ(Onset(out, 0), BlockAtOrAfter(sample) + attack);
    }
}

// Opening the synthesizer does not wait for the SoundFont's samples: Open returns while they are
// still to be read, the device is not ready and plays nothing, then it becomes ready and plays.
TEST(Synth, OpenReturnsBeforeTheSamplesAreReadAndTheDeviceSaysWhenItIsReady)
{
    jack_status_t st{};
    jack_client_t *probe = jack_client_open(("bt-probe-" + std::to_string(::getpid())).c_str(), JackNoStartServer, &st);
    if (!probe) {
        SKIP_OR_FAIL_IN_CI("no JACK server for the synthesizer's audio");
    }
    jack_client_close(probe);
    std::mutex lock;
    std::condition_variable wake;
    bool release = false, loading = false;
    TSynthConfig config{kTestSoundFont, "jack"};
    config.BeforeSamples = [&] {
        std::unique_lock<std::mutex> l(lock);
        loading = true;
        wake.notify_all();
        // Held until the test has looked; a bound so that a broken Open cannot hang the test.
        wake.wait_for(l, std::chrono::seconds(10), [&] { return release; });
    };
    auto synth = CreateSynthDevice(config);
    auto &status = dynamic_cast<TSynthStatus &>(*synth);
    ASSERT_EQ(synth->Open(), 0u) << synth->LastProblem().Text();
    {
        std::unique_lock<std::mutex> l(lock);
        // Open has returned; the loading thread gets to the samples and waits there.
        ASSERT_TRUE(wake.wait_for(l, std::chrono::seconds(10), [&] { return loading; }));
        EXPECT_FALSE(status.Ready());
        release = true;
        wake.notify_all();
    }
    EXPECT_TRUE(status.WaitReady(std::chrono::seconds(30)));
    EXPECT_TRUE(status.Ready());
    synth->Close();
    EXPECT_FALSE(status.Ready());
}

// The device's choice of samples: the drum kit alone is read, and its first note sounds; a melodic
// channel sounds once its program change has come (the player sends one at every loop's top).
TEST(Synth, TheDrumKitAloneSoundsAtOnceAndAMelodicChannelAfterItsProgramChange)
{
    TSynthEngine synth;
    std::string error;
    ASSERT_TRUE(synth.Prepare(kTestSoundFont, 48000, error)) << error;
    ASSERT_TRUE(synth.Load(error)) << error;
    synth.SelectPresets(false);
    struct Case {
        std::vector<uint8_t> before, note;
        bool sounds;
    };
    for (const Case &c : {Case{{}, {0x99, 38, 100}, true}, Case{{}, {0x90, 60, 100}, false},
                          Case{{0xC0, 0}, {0x90, 60, 100}, true}}) {
        SCOPED_TRACE(testing::Message() << "note " << int(c.note[0]) << " after " << c.before.size() << " bytes");
        synth.NotesOff();
        synth.Render(48000);  // the last case's release
        if (!c.before.empty()) synth.Play(SynthCallOf(c.before.data(), c.before.size()));
        synth.Play(SynthCallOf(c.note.data(), c.note.size()));
        const float peak = Peak(synth.Render(4800), 0, 9600);
        if (c.sounds) EXPECT_GT(peak, 0.01f);
        else EXPECT_LT(peak, 1e-4f);
    }
}

// A SoundFont that looks whole but is damaged inside fails only on the loading thread, after Open
// returned: the hub still tells it, once, as it tells a failed Open.
TEST(Synth, ASoundFontDamagedInsideIsToldOnceItFails)
{
    jack_status_t st{};
    jack_client_t *probe = jack_client_open(("bt-probe-" + std::to_string(::getpid())).c_str(), JackNoStartServer, &st);
    if (!probe) {
        SKIP_OR_FAIL_IN_CI("no JACK server for the synthesizer's audio");
    }
    jack_client_close(probe);
    char dir[] = "/tmp/batuka-sf-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string damaged = std::string(dir) + "/damaged.sf2";
    {
        FILE *f = std::fopen(damaged.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const char head[] = "RIFF\x40\x00\x00\x00sfbkLIST\x30\x00\x00\x00INFOnot a soundfont at all, only its first bytes";
        std::fwrite(head, 1, sizeof head - 1, f);
        std::fclose(f);
    }
    FreeSharedMidiPorts();
    SetMidiService(CreateSystemMidiService({damaged, "jack"}, "bt-sf-" + std::to_string(::getpid())));
    {
        TLumoMidiDevices hub;
        std::vector<std::string> told;
        hub.SetOnDeviceProblem([&](bool, int32_t, const std::string &Device, const TMidiProblem &Problem) { told.push_back(Device + ": " + Problem.Reason); });
        hub.OpenMidiOut(0);
        ASSERT_NE(hub.MidiOutputList()[0].Handle, nullptr) << "the first bytes pass: Open succeeds";
        for (int i = 0; i < 1000 && told.empty(); ++i) {
            hub.PollDevices();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], "Batuka Synthesizer: The SoundFont %1 cannot be loaded.");
        // Awaited: the problem stands, and is not told again.
        for (int i = 0; i < 5; ++i) hub.PollDevices();
        EXPECT_EQ(told.size(), 1u);
        hub.CloseMidiOut(0);
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
    std::remove(damaged.c_str());
    ::rmdir(dir);
}
