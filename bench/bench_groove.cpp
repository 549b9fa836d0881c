// SPDX-License-Identifier: GPL-3.0-or-later
// Building one loop's events from a rhythm that uses everything: 8 rows x 64 steps, accents,
// probabilities, conditions, ratchets of 4, swing and humanize. The engine builds a step's events
// on its own thread, so a loop must take well under a millisecond (the aim: below 1 ms).
#include "rhythmCore.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace lumo;

namespace {
TRhythmData Everything()
{
    TRhythmData d;
    d.Beats = 8;
    d.Steps = 8;
    d.Swing = 66;
    d.HumanizeTime = 20;
    d.HumanizeVelocity = 40;
    d.Seed = 12345;
    const char *conditions[] = {"1:2", "2:4", "first", "!first", "fill", "!fill", "3:8"};
    for (int r = 0; r < 8; ++r) {
        TRhythmRow &row = d.Rows[r];
        row.Key = 35 + r * 5;
        row.Loudness = 8 - r % 4;
        for (int k = 0; k < 64; ++k) {
            row.Velocity[k] = static_cast<uint8_t>(20 + (k * 7 + r) % 100);
            row.Probability[k] = static_cast<uint8_t>(k % 3 == 0 ? 100 : 70);
            row.Ratchet[k] = 4;
            if (k % 5 == 0) ParseCondition(conditions[(k + r) % 7], row.Condition[k]);
        }
    }
    return d;
}

void BM_BuildLoop(benchmark::State &state)
{
    const TRhythmData d = Everything();
    std::vector<TScheduleEvent> out(kMaxLoopEvents);
    int64_t loop = 1;
    size_t n = 0;
    for (auto _ : state) {
        n = BuildLoopSchedule(d, 10, loop, loop % 2 == 0, out.data());
        ++loop;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["events"] = static_cast<double>(n);
}
BENCHMARK(BM_BuildLoop)->Unit(benchmark::kMicrosecond);

// What the engine does as it comes to a step: one step's events.
void BM_BuildStep(benchmark::State &state)
{
    const TRhythmData d = Everything();
    std::vector<TScheduleEvent> out(kMaxStepEvents);
    int k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildStepSchedule(d, 10, 3, false, k, out.data()));
        k = (k + 1) % 64;
    }
}
BENCHMARK(BM_BuildStep)->Unit(benchmark::kMicrosecond);

// The MIDI export of the same rhythm, one loop, to bytes.
void BM_ExportLoop(benchmark::State &state)
{
    const TRhythmData d = Everything();
    for (auto _ : state) benchmark::DoNotOptimize(EncodeRhythmExport(d, 10, 1, "Rhythm Track", "x.mid"));
}
BENCHMARK(BM_ExportLoop)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
