// The grid and the hub play one note per step into a JACK capture client of this program; each
// note's arrival (JACK frame time, on the monotonic clock) is compared with the exact grid.
// Usage: bench_jack_timing [SECONDS=60] [SPEED=120] [STEPS=4]   (needs a running JACK server)
#include "lumoMidiDevices.h"
#include "bench_util.h"
#include "lumoPianoRhythm.h"

#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QTimer>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

using namespace lumo;

namespace {
std::mutex gMutex;
std::vector<jack_time_t> gArrivals;  // µs, monotonic
jack_client_t *gClient = nullptr;
jack_port_t *gPort = nullptr;

int Process(jack_nframes_t n, void *)
{
    void *buf = jack_port_get_buffer(gPort, n);
    // When this client sees the note, on the program's own clock (steady_clock). JACK's clock
    // (jack_get_time) runs on another time base here, off by milliseconds and drifting.
    const auto now = static_cast<jack_time_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    const uint32_t count = jack_midi_get_event_count(buf);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size < 3) continue;
        if ((ev.buffer[0] & 0xF0) == 0x90 && ev.buffer[2] != 0) {
            std::lock_guard<std::mutex> l(gMutex);
            gArrivals.push_back(now);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const RunSettings run(argc, argv);
    const int seconds = run.seconds, speed = run.speed, steps = run.steps;

    jack_status_t st{};
    gClient = jack_client_open("batuka-timing", JackNoStartServer, &st);
    if (!gClient) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    gPort = jack_port_register(gClient, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(gClient, Process, nullptr);
    jack_activate(gClient);
    const std::string target = std::string(jack_get_client_name(gClient)) + ":capture";

    TLumoMidiDevices hub;
    int out = -1;
    for (size_t i = 0; i < hub.MidiOutputList().size(); ++i)
        if (hub.MidiOutputList()[i].Name == target) out = static_cast<int>(i);
    if (out < 0) {
        std::fprintf(stderr, "capture port not listed\n");
        return 1;
    }
    hub.OpenMidiOut(out);

    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.SetCount(1);
    g.SetBeats(4);
    g.SetSteps(steps);
    g.SetSpeed(speed);
    g.ProgramBox(0)->setCurrentIndex(1);
    for (int j = 0; j < 4 * steps; ++j) g.StepBox(0, j)->setChecked(true);
    g.SetOnRhythmEvent([&](uint8_t e, uint8_t d1, uint8_t d2) { hub.SendMidiShort(e, d1, d2); });

    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    const double cpu0 = CpuSeconds();
    g.Start();
    const uint64_t nowMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    // The start tick, widened to the full monotonic millisecond count.
    const uint64_t startMs = (nowMs & ~0xFFFFFFFFull) | g.Clock().FStartTime;
    app.exec();
    g.Stop(false);
    const double cpu = CpuSeconds() - cpu0;
    usleep(100000);
    hub.CloseMidiOut(out);
    jack_client_close(gClient);

    const double stepUs = (120 / steps) * 500000.0 / speed;
    const int expected = static_cast<int>(seconds * 1e6 / stepUs);
    std::vector<double> err;
    std::vector<bool> seen(expected + 2, false);
    std::vector<std::pair<int, double>> byStep;
    for (jack_time_t t : gArrivals) {
        const double rel = static_cast<double>(t) - startMs * 1000.0;
        const int k = static_cast<int>(std::lround(rel / stepUs));
        if (k < 0 || k >= static_cast<int>(seen.size())) continue;
        seen[k] = true;
        err.push_back((rel - k * stepUs) / 1000.0);
        byStep.emplace_back(k, err.back());
    }
    int missing = 0;
    for (int k = 0; k < expected; ++k) missing += !seen[k];
    std::vector<double> abs = err;
    for (double &v : abs) v = std::fabs(v);
    std::sort(abs.begin(), abs.end());
    double mean = 0;
    for (double v : err) mean += v;
    mean /= err.empty() ? 1 : err.size();
    // Drift: slope of the error over the run, per minute.
    double sk = 0, se = 0, skk = 0, ske = 0;
    for (auto [k, e] : byStep) sk += k, se += e, skk += double(k) * k, ske += k * e;
    const double n = byStep.size();
    const double slope = (n * ske - sk * se) / std::max(1.0, n * skk - sk * sk);  // ms per step
    std::printf("notes received: %zu of %d expected, steps missing: %d\n", err.size(), expected, missing);
    std::printf("error ms (arrival - exact): mean %.3f  p50 |e| %.3f  p99 |e| %.3f  max |e| %.3f\n", mean,
                abs[abs.size() / 2], abs[std::min(abs.size() - 1, abs.size() * 99 / 100)], abs.back());
    const size_t tenth = std::max<size_t>(1, byStep.size() / 10);
    double head = 0, tail = 0;
    for (size_t i = 0; i < tenth; ++i) head += byStep[i].second, tail += byStep[byStep.size() - 1 - i].second;
    std::printf("drift: %.3f ms per minute (fitted); mean error first tenth %.3f ms, last tenth %.3f ms\n",
                slope * 60e6 / stepUs, head / tenth, tail / tenth);
    std::printf("cpu while playing: %.3f s of %d s (%.2f%%)\n", cpu, seconds, 100.0 * cpu / seconds);
    return 0;
}
