// SPDX-License-Identifier: GPL-3.0-or-later
// The largest bank: 16 patterns of 8 rows x 64 steps using every groove feature, rows of their own
// lengths and a chain of 64 entries. Reading its file and building what the engine is handed (a
// copy of the bank and one bar's events of every pattern) happen when a file opens or the bank
// changes, between two steps: each must stay well under 5 ms.
#include "rhythmCore.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace lumo;

namespace {
TRhythmBank LargestBank()
{
    TRhythmBank b;
    b.Patterns.assign(kMaxPatterns, TRhythmData{});
    const char *conditions[] = {"1:2", "2:4", "first", "!first", "fill", "!fill", "3:8"};
    for (int p = 0; p < kMaxPatterns; ++p) {
        TRhythmData &d = b.Patterns[static_cast<size_t>(p)];
        d.Name = "Pattern \"" + std::to_string(p + 1) + "\" – groove";
        d.Beats = 8;
        d.Steps = 8;
        d.Swing = 50 + p;
        d.HumanizeTime = 20;
        d.HumanizeVelocity = 40;
        d.Seed = 12345;
        for (int r = 0; r < 8; ++r) {
            TRhythmRow &row = d.Rows[static_cast<size_t>(r)];
            row.Instrument = r * 5;
            row.Loudness = 8 - r % 4;
            row.Length = static_cast<uint8_t>(r == 0 ? 0 : 64 - r * 7 - p);
            for (int k = 0; k < 64; ++k) {
                row.Velocity[k] = static_cast<uint8_t>(20 + (k * 7 + r + p) % 100);
                row.Probability[k] = static_cast<uint8_t>(k % 3 == 0 ? 100 : 70);
                row.Ratchet[k] = static_cast<uint8_t>(1 + (k + p) % 4);
                if (k % 5 == 0) ParseCondition(conditions[(k + r + p) % 7], row.Condition[k]);
            }
        }
    }
    ShareKit(b, 0);
    b.HasChain = true;
    for (int e = 0; e < kMaxChainEntries; ++e) b.Chain.Entries.push_back({e % kMaxPatterns, 1 + e % kMaxChainRepeats});
    return b;
}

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
