// SPDX-License-Identifier: GPL-3.0-or-later
// Following MIDI clock through real JACK ports: a client of the test plays master, sending Start
// and clocks to our `in` port, and captures what the engine plays through the hub.
#include "ci_support.h"
#include "clockFollow.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "mididev/jack_client.h"
#include "core/engine_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
std::vector<int> NoteOns(const std::vector<std::vector<uint8_t>> &Got)
{
    std::vector<int> keys;
    for (const auto &m : Got)
        if (m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0) keys.push_back(m[1]);
    return keys;
}
}  // namespace

TEST(ClockJack, StartAndClocksAtOurInputPlayTheStepsAndStopEndsThem)
{
    setenv("JACK_NO_START_SERVER", "1", 1);
    TestClient master("bt-clock-master-" + std::to_string(::getpid()));
    if (!master.Ok()) {
        SKIP_OR_FAIL_IN_CI("no JACK server");
    }
    FreeSharedMidiPorts();
    SetMidiService(CreateSystemMidiService());
    {
        TLumoMidiDevices hub;
        int out = -1;
        for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
            if (hub.MidiOutputList()[i].Name == master.Port("capture")) out = static_cast<int>(i);
        ASSERT_GE(out, 0);
        hub.OpenMidiOut(out);
        std::string own;
        for (const auto &b : MidiService().Backends())
            if (!b->ClientName().empty()) own = b->ClientName();
        ASSERT_EQ(jack_connect(master.Client(), master.Port("source").c_str(), (own + ":in").c_str()), 0);

        // One beat of four steps, each its own note (36..39).
        TRhythmEngine engine(&hub);
        engine.Publish(test::NumberedSnapshot(1, 4));
        TEngineFollowTarget target(engine);
        TClockFollowThread follow(&target);
        follow.SetShape(1, 4, 120);
        hub.SetOnMidiInClock([&follow](int32_t, uint8_t Status, uint8_t D1, uint8_t D2, TMidiTime At) { follow.Receive(Status, D1, D2, At); });

        // Clocks at 125 BPM (20 ms apart), placed on their frames by the master's own cycle: a
        // few before Start, then two bars less three clocks (the run's clocks 0..44: steps on 0,
        // 6, ... 42), Stop half a clock after the last, and clocks going on.
        const uint64_t rate = jack_get_sample_rate(master.Client()), clock = rate / 50;
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> timed;
        uint64_t at = 0;
        for (int k = 0; k < 6; ++k, at += clock) timed.push_back({at, {0xF8}});
        timed.push_back({at - clock / 2, {0xFA}});
        for (int k = 0; k < 45; ++k, at += clock) timed.push_back({at, {0xF8}});
        timed.push_back({at - clock / 2, {0xFC}});
        for (int k = 0; k < 15; ++k, at += clock) timed.push_back({at, {0xF8}});
        master.Schedule(std::move(timed));
        for (int i = 0; i < 1000 && !master.ScheduleDone(); ++i) std::this_thread::sleep_for(10ms);
        // A loaded machine may deliver late: what was played has come once all eight have.
        for (int i = 0; i < 500 && NoteOns(master.Received()).size() < 8; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(NoteOns(master.Received()), (std::vector<int>{36, 37, 38, 39, 36, 37, 38, 39}));

        hub.SetOnMidiInClock({});
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
}
