// SPDX-License-Identifier: GPL-3.0-or-later
// Rendering a rhythm to audio offline: a 4-beat bar played twice at 120 BPM (4 s of audio plus
// the release), from loading the SoundFont to the last sample, and with the WAV file written.
#include "rhythmRender.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

using namespace lumo;

namespace {
// Four rows: bass drum, snare, closed hi-hat on every step, crash on the one.
TRhythmData Groove()
{
    TRhythmData d;
    d.Count = 4;
    d.Rows.resize(4);
    const int instruments[] = {1, 3, 7, 14};
    for (int r = 0; r < 4; ++r) d.Rows[r].Key = 35 + instruments[r];
    for (int j = 0; j < 16; ++j) {
        d.Rows[0].Velocity[j] = j % 4 == 0 ? kNoteOnVelocity : 0;
        d.Rows[1].Velocity[j] = j % 8 == 4 ? kNoteOnVelocity : 0;
        d.Rows[2].Velocity[j] = kNoteOnVelocity;
    }
    d.Rows[3].Velocity[0] = kNoteOnVelocity;
    return d;
}

void BM_RenderBarTwice(benchmark::State &state)
{
    const TRhythmData d = Groove();
    int64_t frames = 0;
    for (auto _ : state) frames = RenderRhythm(d, 10, TRenderOptions{}).Frames();
    state.counters["audio_s"] = static_cast<double>(frames) / kDefaultRenderRate;
}
BENCHMARK(BM_RenderBarTwice)->Unit(benchmark::kMillisecond);

void BM_RenderBarTwiceToWav(benchmark::State &state)
{
    const TRhythmData d = Groove();
    const std::string path = (std::filesystem::temp_directory_path() / ("bench-render-" + std::to_string(::getpid()) + ".wav")).string();
    for (auto _ : state) RenderRhythmToWav(d, 10, TRenderOptions{}, path);
    std::filesystem::remove(path);
}
BENCHMARK(BM_RenderBarTwiceToWav)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
