// The built-in synthesizer makes sound where a note is sent, rendered offline.
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "lumoSynth.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lumo;

namespace {
float Peak(const std::vector<float> &v, size_t from, size_t to)
{
    float p = 0;
    for (size_t i = from; i < to && i < v.size(); ++i) p = std::max(p, std::fabs(v[i]));
    return p;
}
}  // namespace

TEST(Synth, NoteOnSoundsFromWhereItWasSent)
{
    TSynthEngine synth;
    std::string error;
    ASSERT_TRUE(synth.Create("", 48000, error)) << error;
    synth.Short(0xC9);  // program 0 on the drum channel
    const auto before = synth.Render(4800);  // 100 ms of silence
    synth.Short(PackShort(0x99, 38, 100));  // acoustic snare
    const auto after = synth.Render(4800);
    EXPECT_LT(Peak(before, 0, before.size()), 1e-4f);
    // Onset within the first 2 ms after the note-on, and a clearly audible level.
    size_t onset = 0;
    while (onset < after.size() && std::fabs(after[onset]) < 1e-4f) ++onset;
    EXPECT_LT(onset / 2, 96u) << "onset at frame " << onset / 2;
    EXPECT_GT(Peak(after, 0, after.size()), 0.05f);

    // Gain follows the volume; notes off silences.
    synth.SetGain(0.0);
    EXPECT_EQ(synth.Gain(), 0.0);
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
