// SPDX-License-Identifier: GPL-3.0-or-later
// Writing and reading a large generated MIDI file; note pairing on a track without note-offs.
// `bench_midifile --write-big PATH` writes the big file for side-by-side runs with other readers.
#include "lumoMidiFile.h"
#include "lumoFiles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iostream>

using namespace lumo;

namespace {
// The track index doubles as the MIDI channel in the status bytes, so 16 is the ceiling: with t =
// 16, 0x80 | t gives 0x90, and a note-off would become a note-on.
constexpr int kTracks = 16;
// Split evenly, 62500 pairs and so 125000 note events a track; a track count that does not divide
// this loses the remainder.
constexpr int kPairs = 1000000;  // note pairs in all

std::unique_ptr<TLumoMidiFile> BigFile()
{
    auto f = std::make_unique<TLumoMidiFile>();
    for (int t = 0; t < kTracks; ++t) {
        f->CreateTrack("Track " + std::to_string(t), t, 120, "4/4", "0/0");
        TMyMidiTrack *track = f->GetTrack(t);
        for (int i = 0; i < kPairs / kTracks; ++i) {
            auto on = std::make_unique<TLumoMidiEvent>();
            on->SetEvent(static_cast<uint8_t>(0x90 | t));
            on->SetData1(static_cast<uint8_t>(36 + i % 48));
            on->SetData2(80);
            // Deltas count from the event before: every seventh note-on falls on the tick of the
            // previous note-off, the others 30 ticks after it, and each note lasts 15 ticks.
            on->SetDeltaTime(i % 7 == 0 ? 0 : 30);
            track->PutEvent(std::move(on));
            auto off = std::make_unique<TLumoMidiEvent>();
            off->SetEvent(static_cast<uint8_t>(0x80 | t));
            off->SetData1(static_cast<uint8_t>(36 + i % 48));
            off->SetData2(64);
            off->SetDeltaTime(15);
            track->PutEvent(std::move(off));
        }
        track->PutEndEvent();
    }
    f->CreateHeader(480, true);
    return f;
}

void BM_EncodeBigFile(benchmark::State &state)
{
    auto f = BigFile();
    size_t bytes = 0;
    // The file is built once, ahead of the loop, so only the encoding is timed; the size is kept
    // for the throughput worked out afterwards.
    for (auto _ : state) {
        auto out = f->Encode();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
    state.counters["file_MB"] = bytes / 1e6;
}
BENCHMARK(BM_EncodeBigFile)->Unit(benchmark::kMillisecond);

void BM_ReadBigFile(benchmark::State &state)
{
    const auto bytes = BigFile()->Encode();
    for (auto _ : state) {
        // A new reader each time, so that no pass starts with the tracks of the one before; its
        // construction and destruction are part of the time.
        TLumoMidiFile r;
        r.ReadFile(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(r.TrackCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_ReadBigFile)->Unit(benchmark::kMillisecond);

void BM_CalcOffEventsNoNoteOffs(benchmark::State &state)
{
    for (auto _ : state) {
        // Each pass needs a track whose offs have not been calculated yet; filling it stays off
        // the clock.
        state.PauseTiming();
        TMyMidiTrack t;
        for (int i = 0; i < state.range(0); ++i) {
            auto on = std::make_unique<TLumoMidiEvent>();
            on->SetEvent(0x90);
            // With 200000 events each of the 128 keys is struck 1562 or 1563 times and never
            // released.
            on->SetData1(static_cast<uint8_t>(i % 128));
            on->SetData2(80);
            on->SetDeltaTime(1);
            t.PutEvent(std::move(on));
        }
        state.ResumeTiming();
        t.CalcOffEvents();
        benchmark::DoNotOptimize(t.TrackEventCount());
    }
}
BENCHMARK(BM_CalcOffEventsNoNoteOffs)->Arg(200000)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char **argv)
{
    // Both file modes return before the benchmark library parses the arguments, so it never sees
    // their flags.
    if (argc == 3 && std::strcmp(argv[1], "--write-big") == 0) {
        WriteFileAtomic(argv[2], BigFile()->Encode());
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) {
        // One timed read of a file, as a reader of its own would do it.
        const auto t0 = std::chrono::steady_clock::now();
        TLumoMidiFile r;
        r.SetFileName(argv[2]);
        r.ReadFile();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::cout << s << "\n";
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
