// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a native rhythm file (either version); what is accepted must write and
// read back the same, give the same bytes again, and build every pattern's loops and the chain.
#include "rhythmCore.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    lumo::TRhythmBank b;
    try {
        b = lumo::DecodeBatukaBank(bytes, "fuzz.batuka");
    } catch (const lumo::ERhythmFileError &) {
        return 0;
    }
    const std::string text = lumo::EncodeBatukaFile(b);
    const lumo::TRhythmBank again = lumo::DecodeBatukaBank({text.begin(), text.end()}, "again.batuka");
    if (!(again == b) || lumo::EncodeBatukaFile(again) != text) std::abort();
    (void)lumo::RhyLosses(b, b.Current);
    // Its loops, as playing and the exports take them.
    static std::vector<lumo::TScheduleEvent> events(lumo::kMaxLoopEvents);
    for (const lumo::TRhythmData &p : b.Patterns)
        for (int loop = 1; loop <= 3; ++loop)
            if (lumo::BuildLoopSchedule(p, 10, loop, loop == 2, events.data()) > lumo::kMaxLoopEvents) std::abort();
    (void)lumo::EncodeBarsExport(b, lumo::PatternBars(b, b.Current, 2), 10, "Rhythm Track", "fuzz.mid");
    if (b.HasChain) {
        // A short chain whole; a long one is as costly as it is long, not more telling.
        int64_t bars = 0;
        for (const lumo::TChainEntry &e : b.Chain.Entries) bars += e.Repeats;
        if (bars <= 16) (void)lumo::EncodeBarsExport(b, lumo::ChainBars(b, 1), 10, "Rhythm Track", "fuzz.mid");
    }
    return 0;
}
