// SPDX-License-Identifier: GPL-3.0-or-later
// Following MIDI clock: a clock master client sends Start and 24 clocks a beat into Batuka's `in`
// port, each clock off its place by a seeded jitter of up to 1 ms either way; Batuka (hub, JACK
// backend, engine and clock follower, as the program has them) plays a step on every 6th clock;
// a capture client takes the note-ons from Batuka's `out`. Each step's frame is held against
// its clock's frame: the clock as the master meant it (without the jitter) and as it was sent.
// After the first beat, p50/p99/max of the error: at a steady tempo, while the master's tempo
// ramps from 100 to 130 BPM, and at 100 BPM with a clock lost and another doubled every 7 beats.
// Usage: bench_clock_follow [SECONDS=30] [SEED=1]. Needs a JACK server:
// bench/clock_follow_timing.sh starts a private one at 256 frames a period.
#include "clockFollow.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "rhythmEngine.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
jack_nframes_t gRate = 48000;

// The master's schedule, made before it runs: what to send at which absolute frame.
struct TSend {
    jack_nframes_t Frame;
    uint8_t Status;
};
std::vector<TSend> gSchedule;
std::atomic<size_t> gNext{0};
std::atomic<bool> gGo{false};
jack_client_t *gMaster = nullptr;
jack_port_t *gMasterOut = nullptr;

int MasterProcess(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gMasterOut, n);
    jack_midi_clear_buffer(buf);
    if (!gGo.load()) return 0;
    const jack_nframes_t first = jack_last_frame_time(gMaster);
    size_t k = gNext.load();
    for (; k < gSchedule.size(); ++k) {
        const TSend &s = gSchedule[k];
        if (static_cast<int32_t>(s.Frame - first) >= static_cast<int32_t>(n)) break;
        const jack_nframes_t at = static_cast<int32_t>(s.Frame - first) < 0 ? 0 : s.Frame - first;
        jack_midi_event_write(buf, at, &s.Status, 1);
    }
    gNext.store(k);
    return 0;
}

jack_client_t *gCapture = nullptr;
jack_port_t *gCaptureIn = nullptr;
std::mutex gMutex;
std::vector<jack_nframes_t> gNotes;  // absolute frames of the note-ons captured
std::vector<jack_nframes_t> gXruns;  // about where the server fell behind (its MIDI is lost then)

int CaptureProcess(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gCaptureIn, n);
    const jack_nframes_t first = jack_last_frame_time(gCapture);
    const uint32_t count = jack_midi_get_event_count(buf);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0) continue;
        if (ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) {
            std::lock_guard<std::mutex> l(gMutex);
            gNotes.push_back(first + ev.time);
        }
    }
    return 0;
}

// A bar of 4 beats with a note on each of its 16 steps.
std::unique_ptr<TEngineSnapshot> EveryStep()
{
    TRhythmList list;
    auto add = [&](uint8_t e, uint8_t d1, uint8_t d2, int32_t t) {
        auto ev = std::make_unique<TLumoMidiEvent>();
        ev->SetEvent(e);
        ev->SetData1(d1);
        ev->SetData2(d2);
        ev->SetStartTime(t);
        list.emplace_back(StartTimeKey(t), std::move(ev));
    };
    for (int k = 0; k < 16; ++k) {
        add(0x99, 42, 80, k * 30);
        add(0x89, 42, 64, (k + 1) * 30);
    }
    return std::make_unique<TEngineSnapshot>(list, 4, 4);
}

void Report(const char *What, std::vector<double> Err)
{
    if (Err.empty()) {
        std::printf("  %-26s nothing to measure\n", What);
        return;
    }
    for (double &e : Err) e = std::fabs(e);
    std::sort(Err.begin(), Err.end());
    const auto pct = [&](double p) { return Err[std::min(Err.size() - 1, static_cast<size_t>(p * Err.size()))]; };
    size_t over2 = 0, over5 = 0;
    for (double e : Err) over2 += e > 2, over5 += e > 5;
    std::printf("  %-26s p50 %.3f  p99 %.3f  max %.3f ms  (%zu steps, over 2 ms: %zu, over 5 ms: %zu)\n", What, pct(0.5), pct(0.99),
                Err.back(), Err.size(), over2, over5);
}

// Notes the due time of each note-on the engine hands the hub.
class TTeeSink : public TTimedMidiSink {
public:
    explicit TTeeSink(TLumoMidiDevices &Hub) : FHub(Hub) {}
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        Note(Due, Bytes, Size);
        FHub.SendAt(Due, Bytes, Size);
    }
    std::chrono::nanoseconds Lead() const noexcept override { return FHub.Lead(); }
    std::vector<double> Take()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return std::exchange(FDue, {});
    }

private:
    void Note(TMidiTime Due, const uint8_t *Bytes, size_t Size)
    {
        if (Size != 3 || (Bytes[0] & 0xF0) != 0x90 || Bytes[2] == 0) return;
        std::lock_guard<std::mutex> l(FMutex);
        FDue.push_back(static_cast<double>(Due.time_since_epoch().count()));
    }
    TLumoMidiDevices &FHub;
    std::mutex FMutex;
    std::vector<double> FDue;
};

// How far the points stray from the straight line through them (ms): a time stamp's or a
// placement's own jitter, whatever the two clocks' offset and rate.
std::vector<double> Residuals(const std::vector<double> &X, const std::vector<double> &Y)
{
    const size_t n = std::min(X.size(), Y.size());
    if (n < 3) return {};
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += X[i], my += Y[i];
    mx /= n, my /= n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) sxx += (X[i] - mx) * (X[i] - mx), sxy += (X[i] - mx) * (Y[i] - my);
    const double b = sxy / sxx;
    std::vector<double> r;
    for (size_t i = 0; i < n; ++i) r.push_back((Y[i] - my - b * (X[i] - mx)) * 1000 / gRate);
    return r;
}

struct TRun {
    const char *Name;
    double FromBpm, ToBpm;
    bool Gaps = false;  ///< the master loses a clock and doubles another every 7 beats
};
constexpr int kGapEvery = 7 * 24, kLostAt = 100, kDoubledAt = 16;
}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
    jack_status_t st{};
    gMaster = jack_client_open("bench-clock-master", JackNoStartServer, &st);
    gCapture = jack_client_open("bench-clock-capture", JackNoStartServer, &st);
    if (!gMaster || !gCapture) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gRate = jack_get_sample_rate(gMaster);
    gMasterOut = jack_port_register(gMaster, "clock", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    gCaptureIn = jack_port_register(gCapture, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gMaster, MasterProcess, nullptr);
    jack_set_process_callback(gCapture, CaptureProcess, nullptr);
    static std::atomic<int> xruns{0};
    jack_set_xrun_callback(gCapture, [](void *) {
        ++xruns;
        std::lock_guard<std::mutex> l(gMutex);
        gXruns.push_back(jack_frame_time(gCapture));
        return 0;
    }, nullptr);
    jack_activate(gMaster);
    jack_activate(gCapture);
    const std::string capture = std::string(jack_get_client_name(gCapture)) + ":capture";

    SetMidiService(CreateSystemMidiService());
    std::printf("clock follower, %u frames a period at %u Hz, clock jitter +-1 ms (seed %u), %d s a run\n",
                jack_get_buffer_size(gMaster), gRate, seed, seconds);
    {
        TLumoMidiDevices hub;
        int out = -1;
        for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
            if (hub.MidiOutputList()[i].Name == capture) out = static_cast<int>(i);
        if (out < 0) {
            std::fprintf(stderr, "capture port not listed\n");
            return 1;
        }
        hub.OpenMidiOut(out);
        std::string own;
        for (const auto &b : MidiService().Backends())
            if (!b->ClientName().empty()) own = b->ClientName();
        jack_connect(gMaster, jack_port_name(gMasterOut), (own + ":in").c_str());

        TTeeSink tee(hub);
        TRhythmEngine engine(&tee);
        engine.Publish(EveryStep());
        TEngineFollowTarget target(engine);
        TClockFollowThread follow(&target);
        follow.SetShape(4, 4, 120);
        std::mutex stampMutex;
        std::vector<double> stamps;  // each clock's arrival as the follower hears it, ns
        hub.SetOnMidiInClock([&](int32_t, uint8_t Status, uint8_t D1, uint8_t D2, TMidiTime At) {
            if (Status == kMidiTimingClock) {
                std::lock_guard<std::mutex> l(stampMutex);
                stamps.push_back(static_cast<double>(At.time_since_epoch().count()));
            }
            follow.Receive(Status, D1, D2, At);
        });
        std::this_thread::sleep_for(300ms);

        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> jitter(-1.0, 1.0);
        for (const TRun run : {TRun{"steady 120 BPM", 120, 120}, TRun{"ramp 100 -> 130 BPM", 100, 130},
                               TRun{"100 BPM, clocks lost and doubled", 100, 100, true}}) {
            // Nominal clock frames: a beat of clocks before Start, then the run; the tempo moves
            // linearly in time over the run.
            const double start = static_cast<double>(jack_frame_time(gMaster)) + 0.5 * gRate;
            std::vector<double> nominal;
            std::vector<jack_nframes_t> sent;
            gSchedule.clear();
            double t = start;
            const double runFrames = static_cast<double>(seconds) * gRate;
            for (int k = -24; t - start < runFrames || k < 0; ++k) {
                const double bpm = k < 0 ? run.FromBpm : run.FromBpm + (run.ToBpm - run.FromBpm) * std::min(1.0, (t - start) / runFrames);
                const double interval = gRate * 60.0 / (bpm * 24);
                if (k == 0) gSchedule.push_back({static_cast<jack_nframes_t>(std::llround(t - interval / 2)), kMidiStart});
                const auto frame = static_cast<jack_nframes_t>(std::llround(t + jitter(rng) * gRate / 1000));
                const bool lost = run.Gaps && k >= 48 && k % kGapEvery == kLostAt;
                if (!lost) gSchedule.push_back({frame, kMidiTimingClock});
                if (run.Gaps && k >= 48 && k % kGapEvery == kDoubledAt) gSchedule.push_back({frame + gRate / 4000, kMidiTimingClock});
                if (k >= 0) {
                    nominal.push_back(t);
                    sent.push_back(frame);
                }
                t += interval;
            }
            gSchedule.push_back({static_cast<jack_nframes_t>(std::llround(t)), kMidiStop});
            {
                std::lock_guard<std::mutex> l(gMutex);
                gNotes.clear();
            }
            {
                std::lock_guard<std::mutex> l(stampMutex);
                stamps.clear();
            }
            tee.Take();
            gNext = 0;
            const int xrunsBefore = xruns.load();
            {
                std::lock_guard<std::mutex> l(gMutex);
                gXruns.clear();
            }
            gGo = true;
            while (gNext.load() < gSchedule.size()) std::this_thread::sleep_for(50ms);
            std::this_thread::sleep_for(300ms);
            gGo = false;
            std::vector<jack_nframes_t> notes;
            {
                std::lock_guard<std::mutex> l(gMutex);
                notes = gNotes;
            }
            // Step k belongs to the run's clock 6k; the first beat (4 steps) is left out.
            std::vector<double> vsNominal, vsSent, clean, afterGap;
            std::vector<jack_nframes_t> xrunFrames;
            {
                std::lock_guard<std::mutex> l(gMutex);
                xrunFrames = std::exchange(gXruns, {});
            }
            const size_t steps = (nominal.size() + 5) / 6;
            for (size_t k = 4; k < steps && k < notes.size(); ++k) {
                const double note = static_cast<double>(notes[k]);
                vsNominal.push_back((note - nominal[6 * k]) * 1000 / gRate);
                vsSent.push_back((note - static_cast<double>(sent[6 * k])) * 1000 / gRate);
                // A beat either side of an xrun: the server's own trouble, not the follower's.
                bool nearXrun = false;
                for (jack_nframes_t x : xrunFrames) nearXrun |= std::fabs(static_cast<double>(x) - nominal[6 * k]) < gRate * 0.6;
                if (!nearXrun) clean.push_back(vsNominal.back());
                // The beat after a lost or a doubled clock.
                const int64_t phase = static_cast<int64_t>(6 * k) % kGapEvery;
                if (run.Gaps && 6 * k >= 48 && ((phase > kLostAt && phase <= kLostAt + 24) || (phase > kDoubledAt && phase <= kDoubledAt + 24)))
                    afterGap.push_back(vsNominal.back());
            }
            std::printf("%s: %zu clocks, %zu steps due, %zu note-ons captured, xruns %d\n", run.Name, nominal.size(), steps, notes.size(),
                        xruns.load() - xrunsBefore);
            Report("against the master's clock", vsNominal);
            Report("against the clock as sent", vsSent);
            if (!xrunFrames.empty()) Report("master's, away from xruns", clean);
            if (run.Gaps) Report("the beat after a gap", afterGap);
            // Where it comes from: the clocks' arrival stamps against their frames (all clocks,
            // the beat before Start too), and the steps' due times against the frames they were
            // captured at.
            std::vector<double> clockFrames;
            for (const TSend &s : gSchedule)
                if (s.Status == kMidiTimingClock) clockFrames.push_back(static_cast<double>(s.Frame));
            std::vector<double> arrival, due = tee.Take(), noteFrames(notes.begin(), notes.end());
            {
                std::lock_guard<std::mutex> l(stampMutex);
                arrival = stamps;
            }
            Report("input stamps off their line", Residuals(arrival.size() == clockFrames.size() ? arrival : std::vector<double>{}, clockFrames));
            Report("placement off its line", Residuals(due.size() == noteFrames.size() ? due : std::vector<double>{}, noteFrames));
            std::this_thread::sleep_for(500ms);
        }
        hub.SetOnMidiInClock({});
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
    jack_client_close(gMaster);
    jack_client_close(gCapture);
    return 0;
}
