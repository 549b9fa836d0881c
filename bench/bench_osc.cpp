// SPDX-License-Identifier: GPL-3.0-or-later
// Remote control over OSC, measured through JACK: the player (hub, JACK backend, engine) with its
// OSC server on 127.0.0.1, and a capture client on Batuka's `out`.
//  1. How soon a command takes effect: /batuka/start sent while stopped, against the first
//     note-on's frame (both on JACK's microsecond clock), 40 times; to hold against one period plus
//     the engine's look-ahead.
//  2. A client asking /batuka/status 1,000 times a second while a 240 BPM bar of sixteenths plays:
//     the replies that came back, and each step against the straight line through all of them.
// Usage: bench_osc [SECONDS=10] [REQUESTS_A_SECOND=1000] (0: the steps alone, a baseline). Needs a JACK server: bench/osc_timing.sh starts a private one.
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "oscServer.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <lo/lo.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
jack_client_t *gCapture = nullptr;
jack_port_t *gCaptureIn = nullptr;
std::mutex gMutex;
std::vector<jack_time_t> gNotes;  // µs on JACK's clock
std::vector<jack_nframes_t> gFrames;  // the same notes' frames

int CaptureProcess(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gCaptureIn, n);
    const jack_nframes_t first = jack_last_frame_time(gCapture);
    for (uint32_t i = 0, count = jack_midi_get_event_count(buf); i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0) continue;
        if (ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) {
            std::lock_guard<std::mutex> l(gMutex);
            gNotes.push_back(jack_frames_to_time(gCapture, first + ev.time));
            gFrames.push_back(first + ev.time);
        }
    }
    return 0;
}

std::vector<jack_time_t> TakeNotes()
{
    std::lock_guard<std::mutex> l(gMutex);
    gFrames.clear();
    return std::exchange(gNotes, {});
}
std::vector<jack_nframes_t> TakeFrames()
{
    std::lock_guard<std::mutex> l(gMutex);
    gNotes.clear();
    return std::exchange(gFrames, {});
}

void Report(const char *What, std::vector<double> V)
{
    if (V.empty()) {
        std::printf("  %-34s nothing measured\n", What);
        return;
    }
    std::sort(V.begin(), V.end());
    auto pct = [&](double p) { return V[std::min(V.size() - 1, static_cast<size_t>(p * V.size()))]; };
    std::printf("  %-34s p50 %.3f  p99 %.3f  max %.3f ms  (%zu)\n", What, pct(0.5), pct(0.99), V.back(), V.size());
}

// One row: a note on every sixteenth of a 4-beat bar.
TRhythmData Sixteenths()
{
    TRhythmData d;
    d.Count = 1;
    d.Beats = 4;
    d.Steps = 4;
    d.Speed = 240;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 42;
    for (int k = 0; k < 16; ++k) d.Rows[0].Velocity[k] = 100;
    return d;
}
}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 1000;
    jack_status_t st{};
    gCapture = jack_client_open("bench-osc-capture", JackNoStartServer, &st);
    if (!gCapture) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gCaptureIn = jack_port_register(gCapture, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gCapture, CaptureProcess, nullptr);
    jack_activate(gCapture);
    const double periodMs = 1000.0 * jack_get_buffer_size(gCapture) / jack_get_sample_rate(gCapture);

    SetMidiService(CreateSystemMidiService());
    {
        TRhythmModel model(Sixteenths());
        TRhythmPlayer player(model);
        player.SetOutput(nullptr);
        std::string own;
        for (const auto &b : MidiService().Backends())
            if (!b->ClientName().empty()) own = b->ClientName();
        jack_connect(gCapture, (own + ":out").c_str(), "bench-osc-capture:capture");
        TRemoteControl remote(player);
        TOscServer server(remote, "", 0);
        const double leadMs = std::chrono::duration<double, std::milli>(MidiService().Lead()).count();
        std::printf("OSC remote control, %u frames a period at %u Hz (%.2f ms), the engine's look-ahead %.2f ms\n",
                    jack_get_buffer_size(gCapture), jack_get_sample_rate(gCapture), periodMs, leadMs);

        // The owner's loop, as the program runs it: the player's descriptors and the OSC socket.
        auto serve = [&](std::chrono::milliseconds For) {
            const auto end = std::chrono::steady_clock::now() + For;
            while (std::chrono::steady_clock::now() < end) {
                std::vector<pollfd> fds{{server.Fd(), POLLIN, 0}};
                for (int fd : player.WatchFds()) fds.push_back({fd, POLLIN, 0});
                ::poll(fds.data(), fds.size(), 5);
                server.Receive(TMidiClock::now());
                player.Process();
                server.Tick(std::chrono::steady_clock::now());
            }
        };
        lo_address to = lo_address_new("127.0.0.1", std::to_string(server.Port()).c_str());

        // 1. Start's effect.
        std::vector<double> effect;
        for (int k = 0; k < 40; ++k) {
            TakeNotes();
            const jack_time_t sent = jack_get_time();
            lo_send(to, "/batuka/start", "");
            serve(150ms);
            const auto notes = TakeNotes();
            if (!notes.empty()) effect.push_back((static_cast<double>(notes.front()) - static_cast<double>(sent)) / 1000.0);
            lo_send(to, "/batuka/stop", "");
            serve(100ms);
        }
        std::printf("1. /batuka/start while stopped, to its first note (aim: within %.2f ms)\n", periodMs + leadMs);
        Report("sent to first note-on", effect);

        // 2. Status requests (1,000 a second) while playing.
        std::atomic<bool> asking{true};
        std::atomic<int> asked{0}, answered{0};
        lo_send(to, "/batuka/start", "");
        serve(300ms);
        TakeNotes();
        std::thread client([&] {
            lo_server mine = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
            lo_server_add_method(mine, "/batuka/status", nullptr, [](const char *, const char *, lo_arg **, int, lo_message, void *n) {
                ++*static_cast<std::atomic<int> *>(n);
                return 0;
            }, &answered);
            auto next = std::chrono::steady_clock::now();
            const auto every = std::chrono::microseconds(rate > 0 ? 1'000'000 / rate : 100'000);
            while (asking) {
                if (rate > 0) {
                    lo_send_from(to, mine, LO_TT_IMMEDIATE, "/batuka/status", "");
                    ++asked;
                }
                next += every;
                while (lo_server_recv_noblock(mine, 0) > 0) {
                }
                std::this_thread::sleep_until(next);
            }
            const auto drain = std::chrono::steady_clock::now() + 200ms;
            while (std::chrono::steady_clock::now() < drain) lo_server_recv_noblock(mine, 10);
            lo_server_free(mine);
        });
        serve(std::chrono::seconds(seconds));
        asking = false;
        serve(300ms);
        client.join();
        lo_send(to, "/batuka/stop", "");
        serve(200ms);
        // Steps by their frames: the server's frame count is exact, its microsecond estimate is
        // not (the dummy driver's strays by milliseconds).
        const auto frames = TakeFrames();
        const std::vector<double> notes(frames.begin(), frames.end());
        const double msPerFrame = 1000.0 / jack_get_sample_rate(gCapture);
        std::vector<double> off;
        if (notes.size() > 3) {
            // Against the straight line through the steps: the sound card's and the system's
            // clocks may differ in rate, never in steadiness.
            const double n = static_cast<double>(notes.size());
            double mx = 0, my = 0, sxx = 0, sxy = 0;
            for (size_t i = 0; i < notes.size(); ++i) mx += static_cast<double>(i), my += static_cast<double>(notes[i]);
            mx /= n, my /= n;
            for (size_t i = 0; i < notes.size(); ++i) {
                const double dx = static_cast<double>(i) - mx;
                sxx += dx * dx, sxy += dx * (static_cast<double>(notes[i]) - my);
            }
            const double b = sxy / sxx;
            for (size_t i = 0; i < notes.size(); ++i) off.push_back(std::fabs(notes[i] - my - b * (static_cast<double>(i) - mx)) * msPerFrame);
        }
        std::printf("2. %d status requests in %d s, %d answered; steps while they came:\n", asked.load(), seconds, answered.load());
        Report("steps off their line", off);
        size_t late = 0;
        for (double o : off) late += o > 1.0;
        std::printf("  steps more than 1 ms off: %zu\n", late);
        lo_address_free(to);
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
    jack_client_close(gCapture);
    return 0;
}
