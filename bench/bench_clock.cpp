// SPDX-License-Identifier: GPL-3.0-or-later
// Plays the grid through the playback engine into a sink that notes the moment each step is
// handed over, and compares it with the step's due time: step lateness inside the program
// (p50, p99, max), and the CPU time of the whole process while playing.
// Usage: bench_clock [SECONDS=60] [SPEED=120] [STEPS=4] [BLOCK_MS=0]
//   BLOCK_MS > 0: the window thread is blocked that long once a second while playing.
// Run it beside `stress-ng --cpu 1` for the busy-core figures (bench/engine_timing.sh does all).
#include "bench_play.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace lumo;
using Clock = std::chrono::steady_clock;

namespace {
// Preallocated, so recording costs the engine thread nothing but two clock reads.
class TLatenessSink : public TTimedMidiSink {
public:
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t) noexcept override
    {
        if ((Bytes[0] & 0xF0) != 0x90) return;  // one note-on per step
        const size_t i = FCount.load(std::memory_order_relaxed);
        if (i >= FLate.size()) return;
        FLate[i] = std::chrono::duration<double, std::milli>(Clock::now() - Due).count();
        FCount.store(i + 1, std::memory_order_release);
    }
    std::vector<double> Lateness() const { return {FLate.begin(), FLate.begin() + FCount.load()}; }

private:
    std::array<double, 1 << 16> FLate{};
    std::atomic<size_t> FCount{0};
};
}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const RunSettings run(argc, argv);
    const int seconds = run.seconds, speed = run.speed, steps = run.steps;
    const int blockMs = argc > 4 ? std::atoi(argv[4]) : 0;

    QWidget owner;
    TLumoPianoRhythm g(&owner);
    TRhythmPlayer p(g.Model());
    TLatenessSink sink;
    p.SetOutput(&sink);
    MarkEveryStep(g, steps, speed);
    int shown = 0;
    p.OnStep = [&](int) { ++shown; };

    const double cpu = PlayFor(app, p, seconds, blockMs);
    p.SetOutput(nullptr);

    std::vector<double> late = sink.Lateness();
    if (late.empty()) {
        std::fprintf(stderr, "nothing played\n");
        return 1;
    }
    std::sort(late.begin(), late.end());
    const auto pct = [&](double p) { return late[std::min(late.size() - 1, static_cast<size_t>(p * late.size()))]; };
    const double stepMs = (120 / steps) * 500.0 / speed;
    std::printf("steps played: %zu (expected %d), shown by the window: %d\n", late.size(),
                static_cast<int>(seconds * 1000 / stepMs), shown);
    std::printf("step lateness ms (handed to the output - due): p50 %.3f  p99 %.3f  max %.3f  min %.3f\n", pct(0.5),
                pct(0.99), late.back(), late.front());
    std::printf("cpu while playing: %.3f s of %d s (%.3f%% of a core)\n", cpu, seconds, 100.0 * cpu / seconds);
    return 0;
}
