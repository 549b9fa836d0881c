// SPDX-License-Identifier: GPL-3.0-or-later
// Builds the playing list and the export of whatever rhythm file the bytes make; the reading
// itself is fuzz_rhythm's.
#include "rhythmCore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo::TRhythmData d;
    try {
        d = lumo::DecodeRhythmFile({data, data + size}, "fuzz.rhy");
    } catch (const lumo::ERhythmFileError &) {
        return 0;
    }
    lumo::TRhythmList list;
    lumo::BuildRhythmList(d, 10, true, list);
    (void)lumo::EncodeRhythmExport(list, d.Beats, d.Speed, 10, "Rhythm Track", "fuzz.mid");
    return 0;
}
