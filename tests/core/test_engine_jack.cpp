// SPDX-License-Identifier: GPL-3.0-or-later
// Switching patterns through real JACK ports: the engine plays a bank through the hub into a client
// of the test, which notes the frame of every note. The first step of a new pattern is due on the
// bar line (one bar after the first step of the bar before it, not right after that bar's last
// step: a bar of 7-step beats ends with a rest) and lands on the frame of that moment in the cycle
// that holds it. How close, over many switches, is bench_jack_timing's switch mode's to say.
#include "ci_support.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "rhythmEngine.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
// Captures each note-on with the moment its frame stands for: the moment its cycle runs (on the
// steady clock) and the frame's place in it.
class TFrameCapture {
public:
    struct TNote {
        TMidiTime At;
        uint8_t Key, Velocity;
    };
    explicit TFrameCapture(const std::string &Name)
    {
        jack_status_t st{};
        FClient = jack_client_open(Name.c_str(), JackNoStartServer, &st);
        if (!FClient) return;
        FPort = jack_port_register(FClient, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(FClient, &TFrameCapture::Process, this);
        jack_activate(FClient);
        FName = std::string(jack_get_client_name(FClient)) + ":capture";
    }
    ~TFrameCapture()
    {
        if (FClient) jack_client_close(FClient);
    }
    bool Ok() const { return FClient != nullptr; }
    const std::string &PortName() const { return FName; }
    uint32_t Rate() const { return jack_get_sample_rate(FClient); }
    std::vector<TNote> Notes()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FNotes;
    }

private:
    static int Process(jack_nframes_t n, void *Arg)
    {
        auto *self = static_cast<TFrameCapture *>(Arg);
        const TMidiTime now = TMidiClock::now();
        const double nsPerFrame = 1e9 / jack_get_sample_rate(self->FClient);
        void *buf = jack_port_get_buffer(self->FPort, n);
        const uint32_t count = jack_midi_get_event_count(buf);
        std::lock_guard<std::mutex> l(self->FMutex);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buf, i) == 0 && ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0)
                self->FNotes.push_back({now + std::chrono::nanoseconds(std::llround(ev.time * nsPerFrame)), ev.buffer[1], ev.buffer[2]});
        }
        return 0;
    }
    jack_client_t *FClient = nullptr;
    jack_port_t *FPort = nullptr;
    std::string FName;
    std::mutex FMutex;
    std::vector<TNote> FNotes;
};

// Notes each note-on's due time on its way to the hub.
class TDueSink : public TTimedMidiSink {
public:
    explicit TDueSink(TTimedMidiSink &Hub) : FHub(Hub) {}
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if ((Bytes[0] & 0xF0) == 0x90) {
            std::lock_guard<std::mutex> l(FMutex);
            FDue.push_back(Due);
        }
        FHub.SendAt(Due, Bytes, Size);
    }
    std::chrono::nanoseconds Lead() const noexcept override { return FHub.Lead(); }
    std::vector<TMidiTime> Due()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FDue;
    }

private:
    TTimedMidiSink &FHub;
    std::mutex FMutex;
    std::vector<TMidiTime> FDue;
};

// Pattern P on row P (key 35 + P), every step marked with velocity step + 1.
TRhythmData Pattern(int P, int Beats, int Steps)
{
    TRhythmData d;
    d.Count = 2;
    d.Beats = Beats;
    d.Steps = Steps;
    d.Rows.assign(2, TRhythmRow{});
    d.Rows[0].Key = 35;
    d.Rows[1].Key = 36;
    for (int k = 0; k < Beats * Steps; ++k) d.Rows[static_cast<size_t>(P)].Velocity[static_cast<size_t>(k)] = static_cast<uint8_t>(k + 1);
    return d;
}
}  // namespace

TEST(EngineJack, TheNewPatternsFirstStepLandsOnTheBarLinesFrame)
{
    setenv("JACK_NO_START_SERVER", "1", 1);
    TFrameCapture capture("bt-switch-" + std::to_string(::getpid()));
    if (!capture.Ok()) {
        SKIP_OR_FAIL_IN_CI("no JACK server");
    }
    FreeSharedMidiPorts();
    SetMidiService(CreateSystemMidiService());
    {
        TLumoMidiDevices hub;
        int out = -1;
        for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
            if (hub.MidiOutputList()[i].Name == capture.PortName()) out = static_cast<int>(i);
        ASSERT_GE(out, 0);
        hub.OpenMidiOut(out);

        // A: two beats of 7 steps (17 ticks; the bar's last 2 ticks a rest), B: three beats of 4.
        TRhythmBank bank;
        bank.Patterns = {Pattern(0, 2, 7), Pattern(1, 3, 4)};
        TDueSink due(hub);
        TRhythmEngine engine(&due);
        engine.Publish(std::make_unique<TEngineSnapshot>(bank, 10));
        engine.SetTempo(120, engine.Now());
        engine.Start(engine.Now());
        engine.QueuePattern(1);  // B from the first bar line on
        auto waitFor = [&](uint8_t Key, size_t Count) {
            for (int i = 0; i < 1000; ++i) {
                size_t n = 0;
                for (const auto &note : capture.Notes()) n += note.Key == Key && note.Velocity == 1;
                if (n >= Count) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        };
        ASSERT_TRUE(waitFor(36, 1));
        engine.QueuePattern(0);  // A again from B's bar line
        ASSERT_TRUE(waitFor(35, 2));
        engine.Stop(engine.Now());
        std::this_thread::sleep_for(100ms);

        const auto notes = capture.Notes();
        std::vector<std::string> order;
        for (const auto &n : notes) order.push_back(std::string(1, static_cast<char>('A' + n.Key - 35)) + std::to_string(n.Velocity - 1));
        std::vector<std::string> expected;
        for (int k = 0; k < 14; ++k) expected.push_back("A" + std::to_string(k));
        for (int k = 0; k < 12; ++k) expected.push_back("B" + std::to_string(k));
        ASSERT_GE(order.size(), expected.size() + 1);
        expected.push_back("A0");
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

        // Due: each bar's first step one bar (2 x 120, then 3 x 120 ticks of 1/240 s) after the
        // bar's before it, exactly; a bar line right after the last step would be 2 ticks (8 ms)
        // early. Landed: on the frame of that moment, neither a step early nor late (the capture
        // takes its cycle's moment when its process callback runs, later on a loaded machine; how
        // close it lands is bench_jack_timing's switch mode's to measure).
        const auto dues = due.Due();
        ASSERT_GE(dues.size(), expected.size());
        const auto ms = [](TMidiTime From, TMidiTime To) { return std::chrono::duration<double, std::milli>(To - From).count(); };
        EXPECT_NEAR(ms(dues[0], dues[14]), 1000, 1e-3) << "A to B";
        EXPECT_NEAR(ms(dues[14], dues[26]), 1500, 1e-3) << "B to A";
        const double quarterStep = 17 * 500.0 / 120 / 4;  // of A's steps, the shorter
        for (size_t i : {size_t(14), size_t(26)}) {
            EXPECT_NEAR(ms(dues[i], notes[i].At), 0, quarterStep) << order[i] << " of note " << i;
            std::printf("%s: due at %.3f ms, landed %+.3f ms from it\n", order[i].c_str(), ms(dues[0], dues[i]), ms(dues[i], notes[i].At));
        }
        hub.CloseMidiOut(out);
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
}
