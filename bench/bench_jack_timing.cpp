// SPDX-License-Identifier: GPL-3.0-or-later
// Steps and MIDI clocks through a JACK port, captured by another client: each note-on's and each
// clock's arrival (the capture client's cycle on the steady clock, plus the event's frame in that
// cycle) against its due time.
// Usage: bench_jack_timing [SECONDS=60] [SPEED=120] [STEPS=4] [BLOCK_MS=0] [program|swing|reference|cpu|switch]
//   program:   the grid and its engine play into the hub's JACK device, MIDI clock on (BLOCK_MS > 0:
//              the window thread is blocked that long once a second);
//   swing:     the same with swing 66 % and ratchets of 1, 2, 3 and 4 notes in turn (step k has
//              k % 4 + 1), so that notes fall between the steps' places;
//   reference: a JACK client of this benchmark writes each note at the frame of its due time in
//              its own process callback: what the JACK server and its driver contribute alone;
//   cpu:       the reference, then the program, on the same server: the CPU of each (all the
//              threads of the process but the capture client's) and their ratio;
//   switch:    the player (no window) plays a bank of two patterns, 4 beats and 3 beats of STEPS
//              steps, and chooses the other one as each starts, so that the pattern switches on
//              every bar line: each new pattern's first step against its bar line, the one before
//              it plus that bar's Beats x 60 / SPEED seconds, counted from the run's first step.
// Needs a running JACK server (bench/jack_timing.sh starts a private one per period).
#include "bench_play.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "lumoPianoRhythm.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTimer>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace lumo;
using Clock = std::chrono::steady_clock;

namespace {
double Ms(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

std::mutex gMutex;
std::vector<double> gArrivals, gClockArrivals;  // ms of the steady clock
std::vector<double> gDue, gClockDue;            // ms of the steady clock
jack_port_t *gCapture = nullptr;
jack_nframes_t gRate = 48000;

std::atomic<long> gCaptureTid{0};  // the capture client's thread: its CPU is the benchmark's, not the program's

// Switch mode: each bar's first step is played at this velocity (the others at 80), on the key of
// its pattern; its arrival and its due time with that key.
constexpr uint8_t kBarVelocity = 100;
struct TBarNote {
    double Ms;
    uint8_t Key;
};
std::vector<TBarNote> gBarArrivals, gBarDue;

int CaptureProcess(jack_nframes_t n, void *)
{
    if (gCaptureTid.load(std::memory_order_relaxed) == 0) gCaptureTid = static_cast<long>(gettid());
    const double now = Ms(Clock::now());
    void *buf = jack_port_get_buffer(gCapture, n);
    const uint32_t count = jack_midi_get_event_count(buf);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size == 0) continue;
        const double at = now + 1000.0 * ev.time / gRate;
        if (ev.size == 3 && (ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) {
            std::lock_guard<std::mutex> l(gMutex);
            gArrivals.push_back(at);
            if (ev.buffer[2] == kBarVelocity) gBarArrivals.push_back({at, ev.buffer[1]});
        } else if (ev.buffer[0] == 0xF8) {
            std::lock_guard<std::mutex> l(gMutex);
            gClockArrivals.push_back(at);
        }
    }
    return 0;
}

// The reference sender: the due times are known ahead; each goes out at its frame.
jack_port_t *gRefOut = nullptr;
std::atomic<double> gRefStart{0};
double gRefStepMs = 125;
std::atomic<long> gRefNext{0};

int ReferenceProcess(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gRefOut, n);
    jack_midi_clear_buffer(buf);
    const double start = gRefStart.load();
    if (start == 0) return 0;
    const double now = Ms(Clock::now());
    const double cycleMs = 1000.0 * n / gRate;
    for (;;) {
        const long k = gRefNext.load();
        const double due = start + k * gRefStepMs;
        if (due >= now + cycleMs) break;
        const double off = std::max(0.0, due - now) * gRate / 1000.0;
        const uint8_t on[3] = {0x99, 42, 80};
        jack_midi_event_write(buf, std::min<jack_nframes_t>(n - 1, static_cast<jack_nframes_t>(off)), on, 3);
        {
            std::lock_guard<std::mutex> l(gMutex);
            gDue.push_back(due);
        }
        gRefNext.store(k + 1);
    }
    return 0;
}

// Notes each step's due time, then hands the message to the hub.
class TTeeSink : public TTimedMidiSink {
public:
    explicit TTeeSink(TLumoMidiDevices &Hub) : FHub(Hub)
    {
        gDue.reserve(1 << 16);
        gClockDue.reserve(1 << 18);
    }
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        Note(Due, Bytes);
        FHub.SendAt(Due, Bytes, Size);
    }
    std::chrono::nanoseconds Lead() const noexcept override { return FHub.Lead(); }

private:
    static void Note(TMidiTime Due, const uint8_t *Bytes)
    {
        const bool note = (Bytes[0] & 0xF0) == 0x90, clock = Bytes[0] == 0xF8;
        if (!note && !clock) return;
        std::lock_guard<std::mutex> l(gMutex);
        (note ? gDue : gClockDue).push_back(Ms(Due));
        if (note && Bytes[2] == kBarVelocity) gBarDue.push_back({Ms(Due), Bytes[1]});
    }
    TLumoMidiDevices &FHub;
};

// Each due time against its arrival: the one of the same place in order when as many arrived as
// were due, else the nearest within half a spacing.
void Report(const char *What, const std::vector<double> &due, const std::vector<double> &arrivals, double stepMs)
{
    std::vector<double> err, abs;
    size_t missing = 0;
    const bool inOrder = due.size() == arrivals.size();
    for (size_t k = 0; k < due.size(); ++k) {
        const double d = due[k];
        auto it = inOrder ? arrivals.begin() + static_cast<std::ptrdiff_t>(k) : std::lower_bound(arrivals.begin(), arrivals.end(), d - stepMs / 2);
        if (it == arrivals.end() || (!inOrder && *it > d + stepMs / 2)) {
            if (++missing <= 5) std::printf("no arrival for the %s due %.0f ms into the run\n", What, d - due.front());
            continue;
        }
        err.push_back(*it - d);
        abs.push_back(std::fabs(*it - d));
    }
    if (err.empty()) {
        std::printf("%s: nothing arrived\n", What);
        return;
    }
    std::sort(abs.begin(), abs.end());
    double mean = 0;
    for (double v : err) mean += v;
    mean /= err.size();
    const auto pct = [&](double p) { return abs[std::min(abs.size() - 1, static_cast<size_t>(p * abs.size()))]; };
    size_t over2 = 0, over5 = 0;
    for (double v : abs) {
        over2 += v > 2.0;
        over5 += v > 5.0;
    }
    std::printf("%s: due %zu, arrived %zu, missing %zu; first one's error %.3f ms\n", What, due.size(), err.size(), missing,
                err.front());
    std::printf("%s |arrival - due| ms: p50 %.3f  p99 %.3f  max %.3f  (mean signed %.3f), over 2 ms: %zu, over 5 ms: %zu\n",
                What, pct(0.5), pct(0.99), abs.back(), mean, over2, over5);
}
std::string gTarget;
constexpr int kSwing = 66;

// The reference sender plays for Seconds; the CPU seconds of this process meanwhile, the capture
// client's thread left out.
double RunReference(int Seconds, double StepMs)
{
    jack_status_t st{};
    jack_client_t *ref = jack_client_open("batuka-reference", JackNoStartServer, &st);
    gRefOut = jack_port_register(ref, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    gRefStepMs = StepMs;
    gRefNext = 0;
    jack_set_process_callback(ref, ReferenceProcess, nullptr);
    jack_activate(ref);
    jack_connect(ref, jack_port_name(gRefOut), gTarget.c_str());
    usleep(200000);
    const double cpu0 = CpuSeconds(), capture0 = ThreadCpuSeconds(gCaptureTid);
    gRefStart = Ms(Clock::now()) + 10;
    std::this_thread::sleep_for(std::chrono::seconds(Seconds));
    gRefStart = 0;
    const double cpu = CpuSeconds() - cpu0 - (ThreadCpuSeconds(gCaptureTid) - capture0);
    usleep(100000);
    jack_client_close(ref);
    return cpu;
}

// The grid, its engine (MIDI clock on) and the hub play into the capture client for Seconds: the
// CPU seconds of all their threads, the capture client's left out. Negative when the port was
// not found.
double RunProgram(QApplication &App, int Seconds, int Speed, int Steps, int BlockMs, bool Swing)
{
    if (!MidiServiceExists() || MidiService().Backends().empty()) SetMidiService(CreateSystemMidiService());
    TLumoMidiDevices hub;
    int out = -1;
    for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
        if (hub.MidiOutputList()[i].Name == gTarget) out = static_cast<int>(i);
    if (out < 0) return -1;
    hub.OpenMidiOut(out);
    TTeeSink tee(hub);
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    TRhythmPlayer p(g.Model());
    p.SetOutput(&tee);
    MarkEveryStep(g, Steps, Speed);
    if (Swing) {
        g.SetSwing(kSwing);
        for (int j = 0; j < 4 * Steps; ++j) g.SetStepRatchet(0, j, j % 4 + 1);
    }
    p.Engine().SetMidiClock(true);
    const double capture0 = ThreadCpuSeconds(gCaptureTid);
    double cpu = PlayFor(App, p, Seconds, BlockMs);
    cpu -= ThreadCpuSeconds(gCaptureTid) - capture0;
    p.SetOutput(nullptr);
    usleep(100000);
    hub.CloseMidiOut(out);
    return cpu;
}

// Two patterns, 4 and 3 beats of Steps steps, each on a row of its own (keys 36 and 38), every
// step marked, the bar's first at kBarVelocity. The player chooses the other pattern as each
// starts: the pattern switches on every bar line. The CPU seconds of all the threads but the
// capture client's; negative when the port was not found.
double RunSwitch(QApplication &App, int Seconds, int Speed, int Steps, std::vector<int> &BarBeats)
{
    if (!MidiServiceExists() || MidiService().Backends().empty()) SetMidiService(CreateSystemMidiService());
    TLumoMidiDevices hub;
    int out = -1;
    for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
        if (hub.MidiOutputList()[i].Name == gTarget) out = static_cast<int>(i);
    if (out < 0) return -1;
    hub.OpenMidiOut(out);
    TTeeSink tee(hub);
    TRhythmBank bank;
    bank.Patterns.clear();
    BarBeats = {4, 3};
    for (int p = 0; p < 2; ++p) {
        TRhythmData d;
        d.Count = 2;
        d.Beats = BarBeats[static_cast<size_t>(p)];
        d.Steps = Steps;
        d.Speed = Speed;
        d.Rows.assign(2, TRhythmRow{});
        d.Rows[0].Key = 36;  // key 36
        d.Rows[1].Key = 38;  // key 38
        for (int k = 0; k < d.Beats * d.Steps; ++k) d.Rows[static_cast<size_t>(p)].Velocity[static_cast<size_t>(k)] = k == 0 ? kBarVelocity : 80;
        bank.Patterns.push_back(d);
    }
    TRhythmModel model;
    model.ReplaceBank(bank);
    TRhythmPlayer p(model);
    p.SetOutput(&tee);
    int playing = -1;
    p.OnPatternState = [&] {
        if (p.PlayingPattern() < 0 || p.PlayingPattern() == playing) return;
        playing = p.PlayingPattern();
        p.ChoosePattern(1 - playing);  // the other one, from the next bar line
    };
    const double capture0 = ThreadCpuSeconds(gCaptureTid);
    double cpu = PlayFor(App, p, Seconds, 0);
    cpu -= ThreadCpuSeconds(gCaptureTid) - capture0;
    p.SetOutput(nullptr);
    usleep(100000);
    hub.CloseMidiOut(out);
    return cpu;
}

// Each bar's first step against its bar line: the run's first step's due time plus the bars
// before it, each Beats x 60 / Speed s (BarBeats by key: 36 the first pattern's, 38 the second's).
// The due times the engine gave these steps are told against the same bar lines.
void ReportSwitches(const std::vector<int> &BarBeats, int Speed)
{
    std::vector<TBarNote> arrivals, due;
    {
        std::lock_guard<std::mutex> l(gMutex);
        arrivals.swap(gBarArrivals);
        due.swap(gBarDue);
    }
    std::sort(arrivals.begin(), arrivals.end(), [](const TBarNote &a, const TBarNote &b) { return a.Ms < b.Ms; });
    if (arrivals.empty() || due.empty()) {
        std::printf("switches: nothing arrived\n");
        return;
    }
    const auto beatsOf = [&](uint8_t Key) { return BarBeats[Key == 36 ? 0 : 1]; };
    const double beatMs = 60000.0 / Speed;
    std::vector<double> arrivalErr, dueErr;
    double line = due.front().Ms;
    size_t missing = 0, kept = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        if (i > 0) line += beatsOf(arrivals[i - 1].Key) * beatMs;
        // An arrival a beat or more from its line follows a bar whose first step went missing
        // (a lost cycle): counted, and the lines go on from its arrival.
        if (std::fabs(arrivals[i].Ms - line) >= beatMs) {
            ++missing;
            line = arrivals[i].Ms;
            continue;
        }
        if (i == 0 || arrivals[i].Key == arrivals[i - 1].Key) {
            kept += i > 0;  // no switch there: the player's choice came too late
            continue;
        }
        arrivalErr.push_back(std::fabs(arrivals[i].Ms - line));
        if (i < due.size() && due[i].Key == arrivals[i].Key) dueErr.push_back(std::fabs(due[i].Ms - line));
    }
    const auto show = [](const char *What, std::vector<double> v) {
        if (v.empty()) return;
        std::sort(v.begin(), v.end());
        const auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
        size_t over1 = 0;
        for (double x : v) over1 += x > 1.0;
        std::printf("%s |x - bar line| ms over %zu switches: p50 %.3f  p99 %.3f  max %.3f, over 1 ms: %zu\n", What, v.size(), pct(0.5),
                    pct(0.99), v.back(), over1);
    };
    std::printf("bars %zu, switches %zu, bars without a switch %zu, bars missing %zu\n", arrivals.size(), arrivalErr.size(), kept, missing);
    show("new pattern's first step, arrival", arrivalErr);
    show("new pattern's first step, due time", dueErr);
}

// What arrived since the last report, against what was due; the lists start empty again.
void TakeReport(bool Clocks, double NoteMs, int Speed)
{
    std::vector<double> due, arrivals, clockDue, clockArrivals;
    {
        std::lock_guard<std::mutex> l(gMutex);
        due.swap(gDue);
        arrivals.swap(gArrivals);
        clockDue.swap(gClockDue);
        clockArrivals.swap(gClockArrivals);
    }
    std::sort(arrivals.begin(), arrivals.end());
    std::sort(clockArrivals.begin(), clockArrivals.end());
    Report("steps", due, arrivals, NoteMs);
    if (Clocks) Report("clocks", clockDue, clockArrivals, 2500.0 / Speed);
}
}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const RunSettings run(argc, argv);
    const int seconds = run.seconds, speed = run.speed, steps = run.steps;
    const int blockMs = argc > 4 ? std::atoi(argv[4]) : 0;
    const std::string mode = argc > 5 ? argv[5] : "program";
    const double stepMs = (120 / steps) * 500.0 / speed;

    jack_status_t st{};
    jack_client_t *capture = jack_client_open("batuka-timing", JackNoStartServer, &st);
    if (!capture) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gRate = jack_get_sample_rate(capture);
    const jack_nframes_t periodFrames = jack_get_buffer_size(capture);
    gArrivals.reserve(1 << 16);
    gCapture = jack_port_register(capture, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(capture, CaptureProcess, nullptr);
    static std::atomic<int> xruns{0};  // a cycle the server gave up on: its MIDI is lost for every client
    jack_set_xrun_callback(capture, [](void *) { ++xruns; return 0; }, nullptr);
    jack_activate(capture);
    gTarget = std::string(jack_get_client_name(capture)) + ":capture";
    const std::string blocked = blockMs > 0 ? ", window blocked " + std::to_string(blockMs) + " ms each second" : "";

    double refCpu = -1, progCpu = -1;
    if (mode == "reference" || mode == "cpu") {
        refCpu = RunReference(seconds, stepMs);
        std::printf("reference sender, %u frames a period at %u Hz, %d s, %d BPM, %d steps per beat\n", periodFrames, gRate,
                    seconds, speed, steps);
        TakeReport(false, stepMs, speed);
    }
    if (mode == "program" || mode == "swing" || mode == "cpu") {
        const bool swing = mode == "swing";
        progCpu = RunProgram(app, seconds, speed, steps, blockMs, swing);
        if (progCpu < 0) {
            std::fprintf(stderr, "capture port not listed\n");
            return 1;
        }
        std::printf("program, %u frames a period at %u Hz, %d s, %d BPM, %d steps per beat%s%s\n", periodFrames, gRate, seconds,
                    speed, steps, blocked.c_str(), swing ? ", swing 66 %, ratchets 1 to 4" : "");
        // Notes of a swung 4-note ratchet lie (1 - 0.32) / 4 of a step apart at the closest.
        TakeReport(true, swing ? stepMs * (100 - 2 * (kSwing - 50)) / 100.0 / kMaxRatchet : stepMs, speed);
    }
    if (mode == "switch") {
        std::vector<int> barBeats;
        progCpu = RunSwitch(app, seconds, speed, steps, barBeats);
        if (progCpu < 0) {
            std::fprintf(stderr, "capture port not listed\n");
            return 1;
        }
        std::printf("switching patterns (%d and %d beats of %d steps) every bar, %u frames a period at %u Hz, %d s, %d BPM\n",
                    barBeats[0], barBeats[1], steps, periodFrames, gRate, seconds, speed);
        TakeReport(false, stepMs, speed);
        ReportSwitches(barBeats, speed);
    }
    jack_client_close(capture);
    std::printf("xruns reported by the server: %d\n", xruns.load());
    if (mode == "program" || mode == "swing")
        std::printf("cpu while playing, the capture client left out: %.3f s of %d s (%.3f%% of a core)\n", progCpu, seconds,
                    100.0 * progCpu / seconds);
    if (mode == "cpu") {
        std::printf("cpu, reference sender, all its threads: %.3f s of %d s (%.3f%% of a core)\n", refCpu, seconds, 100.0 * refCpu / seconds);
        std::printf("cpu, program, all its threads: %.3f s of %d s (%.3f%% of a core)\n", progCpu, seconds, 100.0 * progCpu / seconds);
        if (refCpu > 0) std::printf("cpu ratio program / reference: %.2f\n", progCpu / refCpu);
    }
    return 0;
}
