// SPDX-License-Identifier: GPL-3.0-or-later
// Pads and controls that drive the window's commands, and the hub keeping their notes to itself.
#include "loopback_fixture.h"
#include "midiControls.h"

#include <gtest/gtest.h>

#include <thread>

using namespace lumo;

namespace {
using K = TControlBinding::TKind;
}

TEST(MidiControls, BindingValuesReadBackAndWhatCannotBeReadIsNone)
{
    const TControlBinding note{K::Note, 9, 36}, cc{K::Control, 0, 127};
    EXPECT_EQ(BindingValue(note), "note:10:36");
    EXPECT_EQ(BindingValue(cc), "cc:1:127");
    EXPECT_EQ(BindingValue({}), "");
    EXPECT_EQ(ParseBinding("note:10:36"), note);
    EXPECT_EQ(ParseBinding("cc:1:127"), cc);
    for (const char *bad : {"", "note:0:36", "note:17:36", "note:10:128", "note:10:", "note:10:36x", "cc:1", "pad:1:2",
                            "note:-1:3", " note:1:2"})
        EXPECT_FALSE(ParseBinding(bad)) << bad;
}

TEST(MidiControls, PressesFireFillIsHeldAndTheirNotesAreTaken)
{
    TMidiControls c;
    c.Bind(TControlAction::StartStop, {K::Note, 9, 36});
    c.Bind(TControlAction::Fill, {K::Control, 0, 64});
    c.Bind(TControlAction::TempoUp, {K::Control, 0, 20});
    struct Case {
        std::array<uint8_t, 3> In;
        bool Consumed, Fired;
        TControlAction Action;
        bool Down;
    };
    const Case cases[] = {
        {{0x99, 36, 100}, true, true, TControlAction::StartStop, true},   // the pad
        {{0x89, 36, 0}, true, false, TControlAction::StartStop, false},   // its note-off is taken too
        {{0x99, 36, 0}, true, false, TControlAction::StartStop, false},   // a note-on at 0 is a note-off
        {{0x98, 36, 100}, false, false, TControlAction::StartStop, true}, // another channel: a note
        {{0x99, 38, 100}, false, false, TControlAction::StartStop, true}, // another key
        {{0xB0, 64, 127}, true, true, TControlAction::Fill, true},        // the pedal down
        {{0xB0, 64, 100}, true, false, TControlAction::Fill, true},       // still down
        {{0xB0, 64, 0}, true, true, TControlAction::Fill, false},         // let go
        {{0xB0, 20, 30}, true, false, TControlAction::TempoUp, false},    // a knob below the middle
        {{0xB0, 20, 70}, true, true, TControlAction::TempoUp, true},      // passing it presses
        {{0xB0, 20, 90}, true, false, TControlAction::TempoUp, true},     // once
        {{0xF8, 0, 0}, false, false, TControlAction::StartStop, true},    // not a note or control
    };
    for (const Case &k : cases) {
        const TControlHit hit = c.Feed(k.In[0], k.In[1], k.In[2]);
        SCOPED_TRACE(Format("%02X %d %d", k.In[0], k.In[1], k.In[2]));
        EXPECT_EQ(hit.Consumed, k.Consumed);
        EXPECT_EQ(hit.Fired, k.Fired);
        if (k.Consumed) {
            EXPECT_EQ(hit.Action, k.Action);
        }
        if (k.Fired) {
            EXPECT_EQ(hit.Down, k.Down);
        }
    }
}

TEST(MidiControls, LearningTakesTheNextPadFromWhicheverActionHadIt)
{
    TMidiControls c;
    c.Bind(TControlAction::Tap, {K::Note, 9, 40});
    const uint64_t before = c.Revision();
    c.Learn(TControlAction::MuteRow3);
    EXPECT_EQ(c.Learning(), TControlAction::MuteRow3);
    EXPECT_FALSE(c.Feed(0x89, 40, 0).Learned);  // a note-off teaches nothing
    const TControlHit hit = c.Feed(0x99, 40, 90);
    EXPECT_TRUE(hit.Learned && hit.Consumed && !hit.Fired);
    EXPECT_EQ(hit.Action, TControlAction::MuteRow3);
    EXPECT_FALSE(c.Learning());
    EXPECT_EQ(c.Binding(TControlAction::MuteRow3), (TControlBinding{K::Note, 9, 40}));
    EXPECT_FALSE(c.Binding(TControlAction::Tap).Bound());
    EXPECT_GT(c.Revision(), before);
    EXPECT_TRUE(c.Feed(0x99, 40, 90).Fired);  // and now it plays its new part
}

// Program Change on the pattern channel (10 unless set otherwise; 0 is none) names a pattern,
// Song Select a song; both are taken whole, and other channels' program changes go on as before.
TEST(MidiControls, ProgramChangeOnThePatternChannelAndSongSelectAreTaken)
{
    TMidiControls c;
    EXPECT_EQ(c.PatternChannel(), kDefaultPatternChannel);
    struct Case {
        int channel;
        std::array<uint8_t, 3> In;
        bool Consumed;
        int Program, Song;
    } cases[] = {
        {10, {0xC9, 3, 0}, true, 3, -1},      // channel 10 (status C9)
        {10, {0xC0, 3, 0}, false, -1, -1},    // channel 1: a program change to pass on
        {1, {0xC0, 127, 0}, true, 127, -1},   // the channel set to 1
        {0, {0xC9, 3, 0}, false, -1, -1},     // no pattern channel
        {0, {0xF3, 5, 0}, true, -1, 5},       // Song Select, whatever the channel
        {10, {0xB9, 3, 0}, false, -1, -1},    // not a program change
        {17, {0xC9, 2, 0}, false, -1, -1},    // beyond 16: none
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(Format("channel %d: %02X %d", k.channel, k.In[0], k.In[1]));
        c.SetPatternChannel(k.channel);
        const TControlHit hit = c.Feed(k.In[0], k.In[1], k.In[2]);
        EXPECT_EQ(hit.Consumed, k.Consumed);
        EXPECT_FALSE(hit.Fired);
        EXPECT_EQ(hit.Program, k.Program);
        EXPECT_EQ(hit.Song, k.Song);
    }
}

// The pattern actions are learned, bound and kept under keys of their own, after the older ones.
TEST(MidiControls, PatternActionsHaveSettingsKeysAndCanBeLearned)
{
    EXPECT_STREQ(ControlKey(TControlAction::MuteRow8), "MuteRow8");
    EXPECT_STREQ(ControlKey(TControlAction::NextPattern), "NextPattern");
    EXPECT_STREQ(ControlKey(TControlAction::PreviousPattern), "PreviousPattern");
    EXPECT_STREQ(ControlKey(TControlAction::ChainOnOff), "ChainOnOff");
    EXPECT_STREQ(ControlKey(TControlAction::Record), "Record");
    EXPECT_STREQ(ControlKey(TControlAction::Erase), "Erase");
    EXPECT_EQ(static_cast<int>(TControlAction::Erase) + 1, kControlActionCount);
    TMidiControls c;
    c.Learn(TControlAction::ChainOnOff);
    EXPECT_TRUE(c.Feed(0xB0, 80, 127).Learned);
    c.Bind(TControlAction::NextPattern, {K::Note, 9, 50});
    const TControlHit next = c.Feed(0x99, 50, 100);
    EXPECT_TRUE(next.Fired);
    EXPECT_EQ(next.Action, TControlAction::NextPattern);
    const TControlHit chain = c.Feed(0xB0, 80, 0);  // the footswitch up, then down again
    EXPECT_FALSE(chain.Fired);
    EXPECT_EQ(c.Feed(0xB0, 80, 127).Action, TControlAction::ChainOnOff);
    // Erase is held, like Fill: its pad's note-off fires too, as let go.
    c.Bind(TControlAction::Erase, {K::Note, 9, 60});
    const TControlHit held = c.Feed(0x99, 60, 90), left = c.Feed(0x89, 60, 0);
    EXPECT_TRUE(held.Fired && held.Down);
    EXPECT_TRUE(left.Fired);
    EXPECT_FALSE(left.Down);
}

using Hub = LoopbackFixture;

TEST_F(Hub, ControlsKeepTheirNotesAndOtherNotesGoOnToTheOutputs)
{
    Install(2, 2, false);
    TLumoMidiDevices hub;
    auto controls = std::make_shared<TMidiControls>();
    controls->Bind(TControlAction::StartStop, {K::Note, 9, 36});
    std::vector<TControlAction> fired;
    std::vector<std::string> heard;
    hub.SetOnMidiInShort([&](int32_t, uint8_t e, uint8_t d1, uint8_t) { heard.push_back(Format("%02X %02X", e, d1)); });
    hub.SetOnMidiInControl([&](int32_t, uint8_t e, uint8_t d1, uint8_t d2, TMidiTime) {
        const TControlHit hit = controls->Feed(e, d1, d2);
        if (hit.Fired) fired.push_back(hit.Action);
        return hit.Consumed;
    });
    hub.OpenMidiIn(1);
    hub.OpenMidiOut(0);
    Sent();

    bus->Inject(1, {0x99, 38, 90});  // without thru a note goes nowhere
    EXPECT_TRUE(Sent().empty());
    hub.SetMidiThru(true);
    bus->Inject(1, {0x99, 36, 100});
    bus->Inject(1, {0x89, 36, 0});
    bus->Inject(1, {0x99, 38, 90});
    bus->Inject(1, {0xF8});  // clock is never passed on
    bus->Inject(1, {0xC9, 2});  // a pattern picked: taken, not passed on
    bus->Inject(1, {0xF3, 1});  // a song selected: taken, never passed on
    EXPECT_EQ(Sent(), (std::vector<std::string>{"0: 99 26 5A"}));
    EXPECT_EQ(fired, (std::vector<TControlAction>{TControlAction::StartStop}));
    EXPECT_EQ(heard, (std::vector<std::string>{"99 26", "99 26", "F8 00"}));

    // The input thread feeds while the window thread learns and binds.
    std::thread input([&] {
        for (int n = 0; n < 2000; ++n) bus->Inject(1, {0x99, static_cast<uint8_t>(30 + n % 10), 100});
    });
    for (int n = 0; n < 200; ++n) {
        controls->Learn(TControlAction::Tap);
        controls->Bind(TControlAction::TempoUp, {K::Note, 9, static_cast<uint8_t>(30 + n % 10)});
    }
    input.join();
    hub.CloseMidiIn(1);
    hub.CloseMidiOut(0);
    hub.SetOnMidiInControl({});
}
