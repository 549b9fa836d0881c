// SPDX-License-Identifier: GPL-3.0-or-later
// The other side of the whole-program CPU measurement (bench/whole_cpu.sh), one mode per run:
//   rhythm PATH STEPS SPEED   writes a native rhythm file: one row, four beats, every step marked;
//   peer                      a JACK client "bench-peer": `capture` counts the note-ons that
//                             arrive, `out` plays note 36 on channel 10 at SIGUSR1 (a Start/Stop
//                             control); at SIGUSR2 and at SIGTERM it prints how many notes arrived;
//   send STEP_MS TARGET       a minimal JACK client: a note-on and its note-off each STEP_MS,
//                             written at the frame of its due time, to TARGET, until SIGTERM.
#include "rhythmCore.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
std::atomic<bool> gEnd{false}, gPress{false}, gCount{false};
std::atomic<long> gNotes{0};
jack_port_t *gIn = nullptr, *gOut = nullptr;
jack_nframes_t gRate = 48000;
double gStepFrames = 0;
long long gFrame = 0;  // the process thread's frame count
long long gNext = 0;   // frame of the next note

int PeerProcess(jack_nframes_t n, void *)
{
    void *in = jack_port_get_buffer(gIn, n);
    const uint32_t count = jack_midi_get_event_count(in);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) == 0 && ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) ++gNotes;
    }
    void *out = jack_port_get_buffer(gOut, n);
    jack_midi_clear_buffer(out);
    if (gPress.exchange(false)) {
        const uint8_t on[3] = {0x99, 36, 100}, off[3] = {0x89, 36, 0};
        jack_midi_event_write(out, 0, on, 3);
        jack_midi_event_write(out, n - 1, off, 3);
    }
    return 0;
}

int SendProcess(jack_nframes_t n, void *)
{
    void *out = jack_port_get_buffer(gOut, n);
    jack_midi_clear_buffer(out);
    while (gNext < gFrame + n) {
        const auto at = static_cast<jack_nframes_t>(gNext - gFrame);
        const uint8_t on[3] = {0x99, 42, 100}, off[3] = {0x89, 42, 0};
        jack_midi_event_write(out, at, on, 3);
        jack_midi_event_write(out, at + 1 < n ? at + 1 : at, off, 3);
        gNext += static_cast<long long>(gStepFrames);
    }
    gFrame += n;
    return 0;
}

jack_client_t *Open(const char *Name)
{
    jack_status_t st{};
    jack_client_t *c = jack_client_open(Name, JackNoStartServer, &st);
    if (!c) {
        std::fprintf(stderr, "no JACK server\n");
        std::exit(1);
    }
    gRate = jack_get_sample_rate(c);
    return c;
}

void WaitForEnd()
{
    std::signal(SIGTERM, [](int) { gEnd = true; });
    std::signal(SIGINT, [](int) { gEnd = true; });
    std::signal(SIGUSR2, [](int) { gCount = true; });
    while (!gEnd) {
        pause();
        if (gCount.exchange(false)) {
            std::printf("%ld\n", gNotes.load());
            std::fflush(stdout);
        }
    }
}
}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "rhythm" && argc > 4) {
        lumo::TRhythmData d;
        d.Count = 1;
        d.Beats = 4;
        d.Steps = std::atoi(argv[3]);
        d.Speed = std::atoi(argv[4]);
        d.Rows[0].Key = 42;
        for (int j = 0; j < d.Beats * d.Steps; ++j) d.Rows[0].Velocity[j] = 100;
        lumo::WriteRhythmFile(argv[2], d, lumo::TRhythmFormat::Batuka);
        return 0;
    }
    if (mode == "peer") {
        jack_client_t *c = Open("bench-peer");
        gIn = jack_port_register(c, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        gOut = jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        std::signal(SIGUSR1, [](int) { gPress = true; });
        jack_set_process_callback(c, PeerProcess, nullptr);
        jack_activate(c);
        WaitForEnd();
        jack_client_close(c);
        std::printf("%ld\n", gNotes.load());
        return 0;
    }
    if (mode == "send" && argc > 3) {
        jack_client_t *c = Open("bench-sender");
        gOut = jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        gStepFrames = std::atof(argv[2]) * gRate / 1000.0;
        jack_set_process_callback(c, SendProcess, nullptr);
        jack_activate(c);
        jack_connect(c, jack_port_name(gOut), argv[3]);
        WaitForEnd();
        jack_client_close(c);
        return 0;
    }
    std::fprintf(stderr, "usage: bench_jack_peer rhythm PATH STEPS SPEED | peer | send STEP_MS TARGET\n");
    return 2;
}
