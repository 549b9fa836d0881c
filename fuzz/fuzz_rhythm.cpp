// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a rhythm file; what is accepted must encode and decode the same.
// What is built from an accepted rhythm (its list and its export) is fuzz_rhythm_export's: it
// costs a hundred times the reading, and the reader wants the executions.
#include "rhythmCore.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    lumo::TRhythmData d;
    try {
        d = lumo::DecodeRhythmFile(bytes, "fuzz.rhy");
    } catch (const lumo::ERhythmFileError &) {
        return 0;
    }
    const auto again = lumo::EncodeRhythmFile(d);
    if (lumo::EncodeRhythmFile(lumo::DecodeRhythmFile(again, "again.rhy")) != again) std::abort();
    return 0;
}
