// SPDX-License-Identifier: GPL-3.0-or-later
// Recording from pads and the metronome's click, measured through JACK.
//  1. A pad client plays notes into Batuka's `in` port at chosen frames while the player records
//     (120 BPM, 4 x 4: a step is 125 ms): each bar, one note on each of eight steps, off its step
//     by 0, +-10, +-20, +-30 or +-40 % of a step, each with a velocity of its own. After the bar the
//     pattern is read: every note must sit on its nearest step with its velocity, and nothing else.
//  2. The click: with the metronome on, a capture client on Batuka's `out` takes the note-ons; each
//     beat's click against the step note that falls on the same beat.
// Usage: bench_record [BARS=16]. Needs a JACK server: bench/record_timing.sh starts a private one
// (256 frames a period unless BATUKA_JACK_PERIOD says otherwise).
#include "bench_util.h"
#include "jackFrames.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "rhythmPlayer.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
jack_client_t *gPad = nullptr;
jack_port_t *gPadOut = nullptr, *gCaptureIn = nullptr;

// The pad's notes still to play, in time order: when (µs on JACK's clock), filled by the main
// thread ahead of time. Each goes out on the frame the server's clock puts its time on as the
// cycle runs (the dummy driver keeps no time of its own: a frame planned seconds ahead would
// land elsewhere after an xrun), the clock Batuka reads a note's frame back with.
struct TPadNote {
    jack_time_t Usecs;
    uint8_t Key, Velocity;
};
std::mutex gMutex;
std::vector<TPadNote> gToPlay;
// What came out of Batuka: µs on JACK's clock (see Process) and the key.
std::vector<std::pair<jack_time_t, uint8_t>> gHeard;

int Process(jack_nframes_t n, void *)
{
    const jack_nframes_t first = jack_last_frame_time(gPad);
    void *out = jack_port_get_buffer(gPadOut, n);
    jack_midi_clear_buffer(out);
    jack_nframes_t current = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    const bool have = jack_get_cycle_times(gPad, &current, &start, &next, &period) == 0;
    const TJackCycle cycle = JackCycleStart(have, start, period, jack_get_time(), n, jack_get_sample_rate(gPad));
    std::unique_lock<std::mutex> lock(gMutex, std::try_to_lock);
    if (!lock) return 0;  // the main thread is filling in: the next cycle plays these
    auto it = gToPlay.begin();
    for (; it != gToPlay.end(); ++it) {
        const auto offset = static_cast<int32_t>(jack_time_to_frames(gPad, it->Usecs) - first);
        if (offset >= static_cast<int32_t>(n)) break;
        const auto frame = static_cast<jack_nframes_t>(std::max(offset, 0));
        const uint8_t on[3] = {0x99, it->Key, it->Velocity};
        jack_midi_event_write(out, frame, on, 3);
    }
    gToPlay.erase(gToPlay.begin(), it);
    void *in = jack_port_get_buffer(gCaptureIn, n);
    for (uint32_t i = 0, count = jack_midi_get_event_count(in); i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) != 0) continue;
        if (ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0)
            gHeard.push_back({cycle.StartUsecs + static_cast<jack_time_t>(std::llround(ev.time * cycle.PeriodUsecs / n)), ev.buffer[1]});
    }
    return 0;
}

// Kick on every beat (row 0, key 36), an empty row for the pad (row 1, key 38).
TRhythmData Kicks()
{
    TRhythmData d;
    d.Count = 2;
    d.Beats = 4;
    d.Steps = 4;
    d.Speed = 120;
    d.Rows.assign(8, TRhythmRow{});
    d.Rows[0].Key = 36;
    d.Rows[1].Key = 38;
    for (int k = 0; k < 16; k += 4) d.Rows[0].Velocity[k] = 100;
    return d;
}
}  // namespace

int main(int argc, char **argv)
{
    const int bars = argc > 1 ? std::atoi(argv[1]) : 16;
    jack_status_t st{};
    gPad = jack_client_open("bench-record-pad", JackNoStartServer, &st);
    if (!gPad) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gPadOut = jack_port_register(gPad, "pad", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    gCaptureIn = jack_port_register(gPad, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gPad, Process, nullptr);
    static std::atomic<int> xruns{0};
    jack_set_xrun_callback(gPad, [](void *) { ++xruns; return 0; }, nullptr);
    jack_activate(gPad);
    const jack_nframes_t rate = jack_get_sample_rate(gPad);

    size_t notes = 0, right = 0, strays = 0;
    std::vector<double> clicks;
    SetMidiService(CreateSystemMidiService());
    {
        TRhythmModel model(Kicks());
        TRhythmPlayer player(model);
        std::string own;
        for (const auto &b : MidiService().Backends())
            if (!b->ClientName().empty()) own = b->ClientName();
        jack_connect(gPad, jack_port_name(gPadOut), (own + ":in").c_str());
        jack_connect(gPad, (own + ":out").c_str(), jack_port_name(gCaptureIn));
        std::printf("Recording from a pad, %u frames a period at %u Hz, the engine's look-ahead %.2f ms\n", jack_get_buffer_size(gPad), rate,
                    std::chrono::duration<double, std::milli>(MidiService().Lead()).count());
        const auto run = [&](auto Done) {
            while (!Done()) {
                std::vector<pollfd> fds;
                for (int fd : player.WatchFds()) fds.push_back({fd, POLLIN, 0});
                ::poll(fds.data(), fds.size(), 5);
                player.Process();
            }
        };
        player.SetMetronome(true);
        player.SetRecording(true);  // the count-in first: one bar
        run([&] { return player.Loop() >= 1 && player.Step() >= 0; });
        // Our clock on JACK's: both read side by side.
        const auto usecsOf = [&](TMidiTime T) {
            const jack_time_t nowUs = jack_get_time();
            return nowUs + std::chrono::duration_cast<std::chrono::microseconds>(T - TMidiClock::now()).count();
        };
        const double offsets[] = {0, 0.1, -0.1, 0.2, -0.2, 0.3, -0.3, 0.4};
        const double stepMs = 125;
        for (int bar = 0; bar < bars; ++bar) {
            // Plan the next bar but one: far enough ahead to be played on time.
            const TMidiTime now = TMidiClock::now();
            const TEnginePosition pos = player.Engine().Position(now);
            const double msToBar = (480 - pos.BarTicks) * 500 / 120.0 + 2000;  // the bar after next
            const TMidiTime barAt = now + std::chrono::microseconds(static_cast<int64_t>(msToBar * 1000));
            std::vector<std::pair<int, uint8_t>> want;  // step, velocity
            {
                std::lock_guard<std::mutex> l(gMutex);
                for (int i = 0; i < 8; ++i) {
                    const int step = 1 + 2 * i;  // the odd steps: the ones before and after stay empty
                    const double ms = step * stepMs + offsets[(i + bar) % 8] * stepMs;
                    const auto velocity = static_cast<uint8_t>(20 + 10 * i + bar % 10);
                    gToPlay.push_back({static_cast<jack_time_t>(usecsOf(barAt + std::chrono::microseconds(static_cast<int64_t>(ms * 1000)))), 38, velocity});
                    want.push_back({step, velocity});
                }
            }
            run([&] { return TMidiClock::now() > barAt + 2100ms; });
            const TRhythmRow &row = model.Data().Rows[1];
            for (auto [step, velocity] : want) right += row.Velocity[static_cast<size_t>(step)] == velocity;
            for (int k = 0; k < 16; ++k) strays += k % 2 == 0 && row.Velocity[static_cast<size_t>(k)] != 0;
            notes += want.size();
            for (int k = 0; k < 16; ++k) model.SetStepVelocity(1, k, 0);
        }
        player.Stop();
        run([&] { return !player.Playing(); });
        std::lock_guard<std::mutex> l(gMutex);
        // Each click (77 on the bar line, 76 on the other beats) against the kick of its beat.
        for (size_t i = 0; i < gHeard.size(); ++i) {
            if (gHeard[i].second != 76 && gHeard[i].second != 77) continue;
            for (size_t j = i > 3 ? i - 3 : 0; j < std::min(gHeard.size(), i + 4); ++j)
                if (gHeard[j].second == 36 && std::llabs(static_cast<long long>(gHeard[j].first - gHeard[i].first)) < 20000) {
                    clicks.push_back((static_cast<double>(gHeard[i].first) - static_cast<double>(gHeard[j].first)) / 1000);
                    break;
                }
        }
    }
    SetMidiService(nullptr);
    jack_deactivate(gPad);
    jack_client_close(gPad);
    std::printf("%d xruns\n", xruns.load());
    std::printf("  notes on their nearest step              %zu of %zu (%zu on a step between)\n", right, notes, strays);
    ReportMs("each click against its beat's step", clicks);
    return right == notes && strays == 0 ? 0 : 2;
}
