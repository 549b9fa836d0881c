// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a Standard MIDI File, then writes what was read.
#include "lumoMidiFile.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo::TLumoMidiFile f;
    try {
        f.ReadFile(data, size);
    } catch (const std::runtime_error &) {
        return 0;
    }
    (void)f.MidiLength();
    for (int t = 0; t < f.TrackCount(); ++t) f.GetTrack(t)->UpdateDeltaTime();
    try {
        (void)f.Encode();
    } catch (const std::runtime_error &) {
    }
    return 0;
}
