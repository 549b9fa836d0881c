// SPDX-License-Identifier: GPL-3.0-or-later
// Rebuilding the largest grid (8 rows x 64 steps) and applying a loaded rhythm to it.
#include "largest_bank.h"
#include "lumoPianoRhythm.h"

#include <QApplication>
#include <QCheckBox>
#include <QUndoStack>
#include <benchmark/benchmark.h>

using namespace lumo;

namespace {
TRhythmData Full()
{
    TRhythmData d;
    d.Beats = 8;
    d.Steps = 8;
    for (int r = 0; r < 8; ++r) {
        d.Rows[r].Key = 35 + r * 5;
        d.Rows[r].Loudness = 1 + r;
        for (int j = 0; j < 64; ++j) d.Rows[r].Velocity[j] = (j + r) % 3 == 0 ? lumo::kNoteOnVelocity : 0;
    }
    return d;
}

void BM_RebuildLargestGrid(benchmark::State &state)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.SetCount(8);
    g.SetBeats(8);
    bool seven = false;
    for (auto _ : state) {
        g.SetSteps(seven ? 7 : 8);  // rebuilds every step box and the list
        seven = !seven;
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_RebuildLargestGrid)->Unit(benchmark::kMillisecond);

void BM_ApplyLoadedRhythm(benchmark::State &state)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    const TRhythmData full = Full();
    TRhythmData small;
    small.Count = 4;
    for (auto _ : state) {
        state.PauseTiming();
        g.ApplyRhythmData(small);
        state.ResumeTiming();
        g.ApplyRhythmData(full);  // rows, boxes and 8 x 64 marks
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_ApplyLoadedRhythm)->Unit(benchmark::kMillisecond);

// One click on the largest grid: the edit, the engine's snapshot and the undo record.
void BM_StepClickLargestGrid(benchmark::State &state)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.ApplyRhythmData(Full());
    QCheckBox *box = g.StepBox(7, 63);
    for (auto _ : state) box->setChecked(!box->isChecked());
}
BENCHMARK(BM_StepClickLargestGrid)->Unit(benchmark::kMicrosecond);

// The largest bank (16 patterns) read from its file and shown in the grid, as Open does: one undo step.
void BM_OpenLargestBank(benchmark::State &state)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    const std::string text = EncodeBatukaFile(LargestBank());
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    for (auto _ : state) {
        state.PauseTiming();
        g.Edit("New", [&] { g.Model().ReplaceBank(TRhythmBank{}); });
        QCoreApplication::processEvents();
        state.ResumeTiming();
        const TRhythmBank read = DecodeBatukaBank(bytes, "bench.batuka");
        g.Edit("Open", [&] { g.Model().ReplaceBank(read); });
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_OpenLargestBank)->Unit(benchmark::kMillisecond);

// One click in that bank, kept as an undo step, and its undo: the model, the step boxes, the
// engine's snapshot and the undo record each time.
void BM_StepClickAndUndoInLargestBank(benchmark::State &state)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.Edit("Open", [&] { g.Model().ReplaceBank(LargestBank()); });
    QCheckBox *box = g.StepBox(7, 63);
    for (auto _ : state) {
        box->setChecked(!box->isChecked());
        g.UndoStack()->undo();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_StepClickAndUndoInLargestBank)->Unit(benchmark::kMillisecond);

void BM_BuildRhythmListFull(benchmark::State &state)
{
    const TRhythmData full = Full();
    TRhythmList list;
    for (auto _ : state) {
        BuildRhythmList(full, 10, state.range(0) != 0, list);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_BuildRhythmListFull)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
