// SPDX-License-Identifier: GPL-3.0-or-later
// Following an Ableton Link session, measured through JACK: the player (hub, JACK backend, engine,
// Link follower) in a session with a peer of the benchmark's own, which starts playing and changes
// the tempo every 8 bars (160, 176, 144 BPM in turn); a capture client takes the note-ons from
// Batuka's `out`. Each note's frame, on JACK's clock (see CaptureProcess), is carried over to Link's clock (the two read
// side by side every 50 ms) and held against the session's timeline as the peer had it then: the
// distance to the nearest sixteenth of the session's beats. Reported over all notes, and over the
// notes of the beat after each tempo change.
// Usage: bench_link [SECONDS=40]. Needs a JACK server and a network namespace of its own:
// bench/link_timing.sh makes both (256 frames a period unless BATUKA_JACK_PERIOD says otherwise).
#include "bench_util.h"
#include "jackFrames.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "rhythmPlayer.h"

#include <ableton/Link.hpp>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <poll.h>

#include <algorithm>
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
jack_client_t *gCapture = nullptr;
jack_port_t *gCaptureIn = nullptr;
std::mutex gMutex;
std::vector<jack_time_t> gNotes;  // µs on JACK's clock

// A note's time: its frame within the cycle, from the cycle's start as Batuka's own JACK client
// reckons it (the server's estimate while it holds, else the moment the cycle runs). The dummy
// driver's frames keep no time of their own, and after an xrun the server's estimate strays for
// seconds: jack_frames_to_time would measure that, not the steps.
int CaptureProcess(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gCaptureIn, n);
    jack_nframes_t current = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    const bool have = jack_get_cycle_times(gCapture, &current, &start, &next, &period) == 0;
    const TJackCycle cycle = JackCycleStart(have, start, period, jack_get_time(), n, jack_get_sample_rate(gCapture));
    for (uint32_t i = 0, count = jack_midi_get_event_count(buf); i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0) continue;
        if (ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) {
            std::lock_guard<std::mutex> l(gMutex);
            gNotes.push_back(cycle.StartUsecs + static_cast<jack_time_t>(std::llround(ev.time * cycle.PeriodUsecs / n)));
        }
    }
    return 0;
}

TRhythmData Sixteenths()
{
    TRhythmData d;
    d.Count = 1;
    d.Beats = 4;
    d.Steps = 4;
    d.Speed = 160;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 42;
    for (int k = 0; k < 16; ++k) d.Rows[0].Velocity[k] = 100;
    return d;
}

// The session as the peer had it from From on (Link µs).
struct TTimeline {
    std::chrono::microseconds From;
    ableton::Link::SessionState State;
};
// JACK's clock and Link's, read side by side.
struct TClockPair {
    jack_time_t Jack;
    std::chrono::microseconds Link;
};
}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 40;
    jack_status_t st{};
    gCapture = jack_client_open("bench-link-capture", JackNoStartServer, &st);
    if (!gCapture) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gCaptureIn = jack_port_register(gCapture, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gCapture, CaptureProcess, nullptr);
    static size_t xruns = 0;
    jack_set_xrun_callback(gCapture, [](void *) { ++xruns; return 0; }, nullptr);
    jack_activate(gCapture);

    ableton::Link peer(160);
    peer.enableStartStopSync(true);
    peer.enable(true);
    std::vector<TTimeline> timelines;
    std::vector<TClockPair> pairs;
    std::vector<std::chrono::microseconds> changes;

    SetMidiService(CreateSystemMidiService());
    {
        TRhythmModel model(Sixteenths());
        TRhythmPlayer player(model);
        player.SetOutput(nullptr);
        std::string own;
        for (const auto &b : MidiService().Backends())
            if (!b->ClientName().empty()) own = b->ClientName();
        jack_connect(gCapture, (own + ":out").c_str(), "bench-link-capture:capture");
        const auto run = [&](auto Done) {
            while (!Done()) {
                std::vector<pollfd> fds;
                for (int fd : player.WatchFds()) fds.push_back({fd, POLLIN, 0});
                ::poll(fds.data(), fds.size(), 5);
                player.Process();
            }
        };
        TPlayerOptions o;
        o.Link = true;
        player.SetOptions(o);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        run([&] { return player.LinkPeers() == 1 || std::chrono::steady_clock::now() > give_up; });
        if (player.LinkPeers() != 1) {
            std::fprintf(stderr, "the peers do not find each other (no multicast route on loopback?)\n");
            return 1;
        }
        std::printf("Ableton Link, %u frames a period at %u Hz, the engine's look-ahead %.2f ms\n", jack_get_buffer_size(gCapture),
                    jack_get_sample_rate(gCapture), std::chrono::duration<double, std::milli>(MidiService().Lead()).count());

        // The peer starts; every 8 bars (32 beats) it changes the tempo, at its own bar line.
        auto state = peer.captureAppSessionState();
        state.setTempo(160, peer.clock().micros());
        state.setIsPlayingAndRequestBeatAtTime(true, peer.clock().micros() + 50ms, 0, 4);
        peer.commitAppSessionState(state);
        timelines.push_back({peer.clock().micros(), peer.captureAppSessionState()});
        const double tempos[] = {176, 144, 160};
        size_t nextTempo = 0;
        double nextChangeBeat = 32;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        auto nextPair = std::chrono::steady_clock::now();
        run([&] {
            const auto now = std::chrono::steady_clock::now();
            if (now >= nextPair) {
                pairs.push_back({jack_get_time(), peer.clock().micros()});
                nextPair += 50ms;
            }
            auto s = peer.captureAppSessionState();
            const auto host = peer.clock().micros();
            if (s.beatAtTime(host, 4) >= nextChangeBeat) {
                s.setTempo(tempos[nextTempo++ % 3], host);
                peer.commitAppSessionState(s);
                timelines.push_back({host, peer.captureAppSessionState()});
                changes.push_back(host);
                nextChangeBeat += 32;
            }
            return now >= end;
        });
        player.Stop();
        run([&] { return !player.Playing(); });
    }
    SetMidiService(nullptr);
    jack_deactivate(gCapture);
    jack_client_close(gCapture);

    std::vector<double> all, afterChange;
    for (const jack_time_t t : gNotes) {
        const auto pair = std::min_element(pairs.begin(), pairs.end(), [&](const TClockPair &a, const TClockPair &b) {
            return std::llabs(static_cast<long long>(a.Jack - t)) < std::llabs(static_cast<long long>(b.Jack - t));
        });
        if (pair == pairs.end()) break;
        const auto at = pair->Link + std::chrono::microseconds(static_cast<long long>(t) - static_cast<long long>(pair->Jack));
        const TTimeline *line = &timelines.front();
        for (const TTimeline &l : timelines)
            if (l.From <= at) line = &l;
        const double sixteenths = line->State.beatAtTime(at, 4) * 4;
        const double stepMs = 60000.0 / line->State.tempo() / 4;
        const double error = std::fabs(sixteenths - std::round(sixteenths)) * stepMs;
        all.push_back(error);
        for (const auto c : changes)
            if (at >= c && at - c < std::chrono::microseconds(static_cast<long long>(4 * stepMs * 1000))) afterChange.push_back(error);
    }
    std::printf("%zu tempo changes, %zu xruns\n", changes.size(), xruns);
    ReportMs("every step against the session's beats", all);
    ReportMs("the beat after a tempo change", afterChange);
    return 0;
}
