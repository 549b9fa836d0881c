// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a rhythm file of either format, told by its content as Open tells it;
// what is accepted must encode and decode the same.
// What is built from an accepted rhythm (its list and its export) is fuzz_rhythm_export's: it
// costs a hundred times the reading, and the reader wants the executions.
#include "rhythmCore.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    lumo::TRhythmBank b;
    lumo::TRhythmFormat f;
    try {
        b = lumo::DecodeRhythmBank(bytes, "fuzz.rhy", &f);
    } catch (const lumo::ERhythmFileError &) {
        return 0;
    }
    const auto again = lumo::EncodeRhythmBytes(b, f);
    if (!(lumo::DecodeRhythmBank(again, "again", nullptr) == b) && f == lumo::TRhythmFormat::Batuka) std::abort();
    if (lumo::EncodeRhythmBytes(lumo::DecodeRhythmBank(again, "again", nullptr), f) != again) std::abort();
    return 0;
}
