// Builds the playing list and the export of whatever rhythm file the bytes make; the reading
// itself is fuzz_rhythm's.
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
    lumo::TRhythmList list;
    lumo::BuildRhythmList(d, 10, true, list);
    (void)lumo::EncodeRhythmExport(list, d.Beats, d.Speed, 10, "Rhythm Track", "fuzz.mid");
    return 0;
}
