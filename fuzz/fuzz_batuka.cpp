// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a native rhythm file; what is accepted must write and read back the
// same, give the same bytes again, and build its loops.
#include "rhythmCore.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    lumo::TRhythmData d;
    try {
        d = lumo::DecodeBatukaFile(bytes, "fuzz.batuka");
    } catch (const lumo::ERhythmFileError &) {
        return 0;
    }
    const std::string text = lumo::EncodeBatukaFile(d);
    const lumo::TRhythmData again = lumo::DecodeBatukaFile({text.begin(), text.end()}, "again.batuka");
    if (!(again == d) || lumo::EncodeBatukaFile(again) != text) std::abort();
    (void)lumo::RhyLosses(d);
    // Its loops, as playing and the exports take them.
    static std::vector<lumo::TScheduleEvent> events(lumo::kMaxLoopEvents);
    for (int loop = 1; loop <= 3; ++loop)
        if (lumo::BuildLoopSchedule(d, 10, loop, loop == 2, events.data()) > lumo::kMaxLoopEvents) std::abort();
    (void)lumo::EncodeRhythmExport(d, 10, 2, "Rhythm Track", "fuzz.mid");
    return 0;
}
