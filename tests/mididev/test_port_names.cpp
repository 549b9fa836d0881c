// SPDX-License-Identifier: GPL-3.0-or-later
// A remembered name against the names one device goes by under jackd's bridge, a2jmidid,
// PipeWire and the ALSA sequencer.
#include "lumoPortNames.h"

#include <gtest/gtest.h>

using namespace lumo;

namespace {
using TNames = std::vector<std::string>;
const TNames kJackd{"system:midi_playback_1", "alsa_pcm:Midi-Through/midi_playback_1", "Midi-Through:midi/playback_1"};
const TNames kPipeWire{"Midi-Bridge:Midi Through 0:(playback_0) Midi Through Port-0", "alsa:seq:default:client_14:playback_0",
                       "Midi Through:Midi Through Port-0"};
// The second name is the one jackd's bridge would give this port, so a name remembered under jackd
// is found here as an exact alias.
const TNames kAlsa{"Midi Through:Midi Through Port-0", AlsaBridgeAlias("Midi Through", 0, false)};
const TNames kA2j{"a2j:Midi Through [14] (playback): Midi Through Port-0"};
}  // namespace

TEST(PortNames, ARememberedNameFitsTheDeviceUnderAnyOfItsNames)
{
    // Rank 3 is the device's first name, 2 another of its names once outer and repeated blanks are
    // dropped, 1 the same client, port and direction as another bridge writes them, 0 no match.
    // PipeWire's playback_0 fits jackd's midi_playback_1 because one counts from 0 and the other
    // from 1; playback_1 is therefore the next port and gives 0. Letter case counts, and a blank
    // name matches nothing, even a blank one.
    struct TCase {
        std::string Remembered;
        TNames Device;
        int Rank;
    } cases[] = {
        {"system:midi_playback_1", kJackd, 3},
        {"alsa_pcm:Midi-Through/midi_playback_1", kJackd, 2},
        {"  Midi Through:Midi \t Through Port-0 ", kPipeWire, 2},
        {"alsa_pcm:Midi-Through/midi_playback_1", kAlsa, 2},
        {kA2j[0], kPipeWire, 1},
        {kA2j[0], kAlsa, 1},
        {kPipeWire[0], kJackd, 1},
        {kPipeWire[0], kA2j, 1},
        {"Midi-Bridge:Midi Through:(playback_0) Midi Through Port-0", kA2j, 1},
        {"Midi-Bridge:Midi Through 0:(playback_1) Midi Through Port-1", kJackd, 0},
        {"Midi-Bridge:Midi Through 0:(capture_0) Midi Through Port-0", kJackd, 0},
        {"midi through:midi through port-0", kAlsa, 0},
        {"system:midi_playback_2", kJackd, 0},
        {"", kJackd, 0},
        {"   ", {"", "   "}, 0},
        {"a2j:Other [20] (playback): Midi Through Port-0", kAlsa, 0},
    };
    for (const TCase &c : cases) EXPECT_EQ(PortNameMatch(c.Remembered, c.Device), c.Rank) << c.Remembered << " / " << c.Device[0];
}

TEST(PortNames, TheBridgeAliasOfAnAlsaPortIsWhatJackdCallsIt)
{
    EXPECT_EQ(AlsaBridgeAlias("Midi Through", 0, false), "alsa_pcm:Midi-Through/midi_playback_1");
    // The space, the dot and both UTF-8 bytes of the last letter each become a dash, while
    // brackets stay; port 2 counts from 0 and is written as 3.
    EXPECT_EQ(AlsaBridgeAlias("USB (x).\xC3\xBC", 2, true), "alsa_pcm:USB-(x)---/midi_capture_3");
}
