// SPDX-License-Identifier: GPL-3.0-or-later
// Rendering to WAV, checked from outside: the file is read back by Python's wave module and the
// onsets of a hi-hat on every step are found where the steps fall.
#include "engine_fixtures.h"
#include "lumoFiles.h"
#include "lumoSynth.h"
#include "rhythmCore.h"
#include "rhythmRender.h"
#include "rhythm_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

using namespace lumo;

namespace {
// The SoundFont the renders use, whatever the machine's default is (timgm6mb-soundfont).
const std::string kTestSoundFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// One row of Closed Hi-Hat on every step of Beats x Steps.
TRhythmData HiHatEveryStep(int Beats, int Steps, int32_t Speed)
{
    TRhythmData d;
    d.Count = 1;
    d.Beats = Beats;
    d.Steps = Steps;
    d.Speed = Speed;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 42;  // 42: Closed Hi-Hat
    for (int j = 0; j < Beats * Steps; ++j) d.Rows[0].Velocity[j] = kNoteOnVelocity;
    return d;
}

class Render : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("batuka-render-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Path(const std::string &name) const { return (dir / name).string(); }
    static int Run(const std::string &command) { return std::system((command + " 2>/dev/null").c_str()); }
    int Export(const std::string &args) const { return Run(std::string(BATUKA_EXPORT_TOOL) + " " + args); }
    // The onsets are found by level and silence between hits: the renders use a sound of our
    // choosing (kTestSoundFont), whatever the machine's default (another's hi-hat may ring from one
    // step into the next).
    // What Python's wave module reads: "channels", "width", "rate", "frames", and the onsets.
    static std::map<std::string, std::vector<int64_t>> ReadBack(const std::string &wav)
    {
        std::map<std::string, std::vector<int64_t>> out;
        FILE *p = ::popen(("python3 " BATUKA_WAV_ONSETS " '" + wav + "'").c_str(), "r");
        if (!p) return out;
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        if (::pclose(p) != 0) return out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            auto &values = out[key];
            for (int64_t v; words >> v;) values.push_back(v);
        }
        return out;
    }
};
}  // namespace

TEST_F(Render, HiHatOnsetsLandOnTheirStepsWithinTheSynthesizersBlock)
{
    struct Case {
        int beats, steps, speed, rate, loops;
    };
    // 300 BPM renders at 300, the tempo the MIDI export writes.
    for (const Case c : {Case{4, 4, 120, 48000, 2}, Case{2, 3, 97, 44100, 3}, Case{2, 1, 300, 48000, 2}}) {
        SCOPED_TRACE(testing::Message() << c.speed << " BPM, " << c.rate << " Hz");
        const std::string rhy = Path("hh.rhy"), wav = Path("hh.wav");
        SaveRhythmFile(rhy, HiHatEveryStep(c.beats, c.steps, c.speed));
        const std::string rate = c.rate == 48000 ? "" : " --rate " + std::to_string(c.rate);
        const std::string loops = c.loops == 2 ? "" : " --loops " + std::to_string(c.loops);
        ASSERT_EQ(Export("--soundfont " + kTestSoundFont + " " + rhy + " " + wav + rate + loops), 0);

        const auto got = ReadBack(wav);
        ASSERT_EQ(got.count("onsets"), 1u) << "python3 could not read the file";
        EXPECT_EQ(got.at("channels"), std::vector<int64_t>{2});
        EXPECT_EQ(got.at("width"), std::vector<int64_t>{2});
        EXPECT_EQ(got.at("rate"), std::vector<int64_t>{c.rate});
        const std::vector<int64_t> &onsets = got.at("onsets");
        const int hits = c.beats * c.steps * c.loops;
        ASSERT_EQ(static_cast<int>(onsets.size()), hits);

        // Step k falls at k x (60 / speed / steps) seconds. The first step, at frame 0, is on a
        // block boundary: its onset is the sound's own attack, which every hit shares.
        const int64_t attack = onsets[0];
        EXPECT_LT(attack, 64);
        for (int k = 0; k < hits; ++k) {
            const int64_t due = std::llround(k * 60.0 / c.speed / c.steps * c.rate);
            const int64_t late = onsets[k] - attack - due;
            EXPECT_GE(late, -2) << "step " << k;
            EXPECT_LE(late, 63 + 2) << "step " << k;  // FluidSynth starts voices on 64-frame blocks
        }
        // The last bar is followed by the sounds' release, not cut and not padded for long.
        const double bars = c.loops * c.beats * 60.0 / c.speed * c.rate;
        EXPECT_GT(got.at("frames")[0], bars);
        EXPECT_LT(got.at("frames")[0], bars + kMaxReleaseSeconds * c.rate);
    }
}

TEST_F(Render, BadOptionsAndInputsLeaveNoFile)
{
    const std::string rhy = Path("hh.rhy"), wav = Path("out.wav");
    SaveRhythmFile(rhy, HiHatEveryStep(1, 4, 120));
    for (const std::string &args : {"--loops 0 " + rhy + " " + wav, "--loops x " + rhy + " " + wav,
                                   "--rate 1000 " + rhy + " " + wav, "--soundfont /nonexistent.sf2 " + rhy + " " + wav,
                                   "--soundfont " + rhy + " " + rhy + " " + wav,  // not a SoundFont
                                   "--rate 44100 " + rhy + " " + Path("out.mid"), "--bogus " + rhy + " " + wav,
                                   Path("missing.rhy") + " " + wav, rhy + " " + wav + " --rate"}) {
        SCOPED_TRACE(args);
        EXPECT_NE(Export(args), 0);
        EXPECT_FALSE(std::filesystem::exists(wav));
        EXPECT_FALSE(std::filesystem::exists(Path("out.mid")));
    }
    // Letter case of the extension does not matter; the options may come after the names.
    ASSERT_EQ(Export(rhy + " " + Path("OUT.WAV") + " --loops 1 --soundfont " + kTestSoundFont), 0);
    const std::vector<uint8_t> head = ReadWholeFile(Path("OUT.WAV"));
    ASSERT_GE(head.size(), 44u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
}

// A .mid of many loops is bounded as a render of them is, and refused with the reason before
// anything is built; within the bounds it is written.
TEST_F(Render, MidiExportsAreBoundedAsRendersAre)
{
    const std::string rhy = Path("hh.rhy"), mid = Path("out.mid");
    SaveRhythmFile(rhy, HiHatEveryStep(1, 4, 120));  // half a second a loop
    struct Case { int loops; const char *says; } cases[] = {
        {3000, "The render would last 26 minutes, longer than the 20 minutes a render may last."},
        {0, "The number of loops 0 is outside 1..2380."},
        {2000, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loops);
        const std::string command = std::string(BATUKA_EXPORT_TOOL) + " --loops " + std::to_string(c.loops) + " " + rhy + " " + mid + " 2>&1";
        FILE *p = ::popen(command.c_str(), "r");
        ASSERT_TRUE(p);
        std::string said;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
        const int status = ::pclose(p);
        if (c.says) {
            EXPECT_NE(status, 0);
            EXPECT_NE(said.find(c.says), std::string::npos) << said;
            EXPECT_FALSE(std::filesystem::exists(mid));
        } else {
            EXPECT_EQ(status, 0) << said;
            EXPECT_TRUE(std::filesystem::exists(mid));
        }
        std::filesystem::remove(mid);
    }
}

// The player's order at the wrap: the last step's note-offs end the bar before step 0 repeats.
TEST(RenderSchedule, NoteOffsOfTheLastStepCloseEachLoop)
{
    TRhythmData d = HiHatEveryStep(1, 2, 120);  // steps at 0 and 0.25 s: frames 0 and 12000
    std::string text;
    for (const TRenderEvent &e : RenderSchedule(d, 10, 48000, 2))
        text += Format("%lld:%02X ", static_cast<long long>(e.Frame), e.Status);
    EXPECT_EQ(text, "0:C9 0:B9 0:99 "
                    "12000:89 12000:B9 12000:99 "
                    "24000:89 24000:C9 24000:B9 24000:99 "
                    "36000:89 36000:B9 36000:99 "
                    "48000:89 ");
    EXPECT_EQ(RenderBarsEnd(d, 48000, 2), 48000);
}

// A chain renders bar after bar, each as long as its own pattern: a bar of 2 beats then one of 1
// beat, twice over; a note-on where each bar starts, the entries' loops counted anew.
TEST(RenderSchedule, TheChainPlaysBarsOfTheirOwnSizes)
{
    TRhythmBank b;
    TRhythmData two = HiHatEveryStep(2, 1, 120), one = HiHatEveryStep(1, 1, 120);
    two.Rows[0].Velocity[1] = 0;
    two.Rows[0].Condition[0] = {TConditionKind::First, 0, 0};
    b.Patterns = {two, one};
    b.HasChain = true;
    b.Chain.Entries = {{0, 2}, {1, 1}};
    std::string text;
    const std::vector<TBarPlay> bars = ChainBars(b, 2);
    for (const TRenderEvent &e : RenderSchedule(b, bars, 10, 48000))
        if ((e.Status & 0xF0) == 0x90) text += Format("%lld ", static_cast<long long>(e.Frame));
    // 0.5 s a beat: the first 2-beat bar at 0 (its second, at 48000, is not a first loop), the
    // 1-beat bar at 96000, then again from 120000.
    EXPECT_EQ(text, "0 96000 120000 216000 ");
    EXPECT_EQ(RenderBarsEnd(b, bars, 48000), 240000);
}

// Playing and the render take the same schedule: the same messages at the same times, loop after
// loop, with swing, ratchets, humanize, conditions and probability.
TEST(RenderSchedule, TheEngineSendsTheSameSchedule)
{
    TRhythmData d = Grooved();
    d.HumanizeTime = 20;
    d.Rows[0].Probability = FilledArray<uint8_t, kMaxSteps>(60);
    const int rate = 48000, loops = 6;
    const double barMs = d.Beats * 60000.0 / d.Speed;

    test::TRecordingSink sink;
    TRhythmEngine engine(&sink);
    engine.SetManual(true);
    const TMidiTime origin(std::chrono::hours(1));
    engine.SetTempo(d.Speed, origin);
    engine.Publish(std::make_unique<TEngineSnapshot>(d, 10));
    engine.Start(origin);
    const TMidiTime end = origin + std::chrono::microseconds(std::llround(loops * barMs * 1000));
    for (TMidiTime due = engine.NextDue(); due < end; due = engine.NextDue()) engine.Advance(due);

    std::vector<std::string> played, rendered;
    for (const test::TSent &s : sink.Sent()) {
        if (s.Due >= end) continue;
        const double frame = std::chrono::duration<double>(s.Due - origin).count() * rate;
        std::string bytes;
        for (uint8_t b : s.Bytes) bytes += Format(" %02X", b);
        played.push_back(Format("%lld", std::llround(frame)) + bytes);
    }
    const int64_t endFrame = std::llround(loops * barMs * rate / 1000);
    for (const TRenderEvent &e : RenderSchedule(d, 10, rate, loops)) {
        if (e.Frame >= endFrame) continue;
        const bool two = (e.Status >> 4) == 0xC;
        rendered.push_back(Format("%lld %02X %02X", static_cast<long long>(e.Frame), e.Status, e.Data1) +
                           (two ? "" : Format(" %02X", e.Data2)));
    }
    EXPECT_GT(played.size(), 40u);
    EXPECT_EQ(played, rendered);
}

// A render is refused from its computed length, before anything is taken, naming the limit.
TEST(RenderSchedule, TooLongRendersAreRefusedUpFront)
{
    struct Case { int beats, speed, loops; const char *says; } cases[] = {
        {4, 120, 100000, "The render would last 3334 minutes, longer than the 20 minutes a render may last."},
        {8, 1, 1, "The render would last 9 minutes"},  // allowed: 8 minutes and the release
        {8, 1, 3, "The render would last 25 minutes, longer than the 20 minutes"},
        {4, 120, 0, "The number of loops 0 is outside 1..595."},
        {1, 2000000000, 2000000, "The render would send 8000000 MIDI messages, more than the 4000000 a render may send."},
    };
    for (const auto &c : cases) {
        TRhythmData d = HiHatEveryStep(c.beats, 1, c.speed);
        TRenderOptions o;
        o.Loops = c.loops;
        std::string what = "(accepted)";
        try {
            CheckRenderSize(d, o);
        } catch (const ERenderError &e) {
            what = e.what();
        }
        if (c.beats == 8 && c.loops == 1) EXPECT_EQ(what, "(accepted)");
        else EXPECT_NE(what.find(c.says), std::string::npos) << c.says << "\n" << what;
    }
}

// The render and the synthesizer device ask one place for their SoundFont: a render without one
// comes out as a render with the path SoundFontPath gives for none (the same bytes, or the same
// refusal on a machine without it), and a named one is taken as it is.
TEST(RenderSoundFont, TheDefaultComesFromTheSynthesizersLookup)
{
    EXPECT_EQ(SoundFontPath(""), kDefaultSoundFont);
    EXPECT_EQ(SoundFontPath(kTestSoundFont), kTestSoundFont);
    const TRhythmData d = HiHatEveryStep(1, 2, 240);
    auto render = [&](const std::string &SoundFont) {
        TRenderOptions o;
        o.SoundFont = SoundFont;
        o.Loops = 1;
        o.SampleRate = 8000;
        try {
            const std::vector<int16_t> samples = RenderRhythm(d, 10, o).Samples;
            return std::to_string(std::hash<std::string>{}(std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * 2)));
        } catch (const ERenderError &e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(render(""), render(SoundFontPath("")));
    EXPECT_NE(render(kTestSoundFont), render("/nonexistent/x.sf2"));
}
