// SPDX-License-Identifier: GPL-3.0-or-later
// The largest bank: 16 patterns of 8 rows x 64 steps using every groove feature, rows of their own
// lengths and a chain of 64 entries. Reading its file and building what the engine is handed (a
// copy of the bank and one bar's events of every pattern) happen when a file opens or the bank
// changes, between two steps: each must stay well under 5 ms.
#include "largest_bank.h"
#include "rhythmCore.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace lumo;

namespace {
void BM_DecodeBank(benchmark::State &state)
{
    const std::string text = EncodeBatukaFile(LargestBank());
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    for (auto _ : state) benchmark::DoNotOptimize(DecodeBatukaBank(bytes, "bench.batuka"));
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeBank)->Unit(benchmark::kMillisecond);

void BM_EncodeBank(benchmark::State &state)
{
    const TRhythmBank b = LargestBank();
    for (auto _ : state) benchmark::DoNotOptimize(EncodeBatukaFile(b));
}
BENCHMARK(BM_EncodeBank)->Unit(benchmark::kMillisecond);

// The engine's data for a new bank: its own copy, and one bar of every pattern built ahead.
void BM_BankSnapshotData(benchmark::State &state)
{
    const TRhythmBank b = LargestBank();
    std::vector<std::vector<TScheduleEvent>> bars(kMaxPatterns, std::vector<TScheduleEvent>(kMaxLoopEvents));
    size_t events = 0;
    for (auto _ : state) {
        const TRhythmBank copy = b;
        events = 0;
        for (size_t p = 0; p < copy.Patterns.size(); ++p)
            events += BuildLoopSchedule(copy.Patterns[p], 10, 1, false, bars[p].data());
        benchmark::DoNotOptimize(bars.data());
    }
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_BankSnapshotData)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
