// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as MIDI input: split into messages as a device would deliver them and injected
// into an open input; they pass the port (SysEx in pieces), the controls played from MIDI (pads,
// knobs, learning, Program Change on the pattern channel, Song Select) and the hub with its log
// texts.
#include "lumoMidiDevices.h"
#include "lumoMidiLoopback.h"
#include "midiControls.h"

#include <cstdint>
#include <vector>

namespace {
struct TTarget {
    std::shared_ptr<lumo::TLoopbackBus> Bus = std::make_shared<lumo::TLoopbackBus>();
    std::unique_ptr<lumo::TLumoMidiDevices> Hub;
    lumo::TMidiControls Controls;
    size_t Bytes = 0;
    TTarget()
    {
        lumo::SetMidiService(lumo::CreateLoopbackMidiService(2, 1, Bus));
        Hub = std::make_unique<lumo::TLumoMidiDevices>();
        Controls.Bind(lumo::TControlAction::Fill, {lumo::TControlBinding::TKind::Control, 0, 64});
        Controls.Bind(lumo::TControlAction::NextPattern, {lumo::TControlBinding::TKind::Note, 9, 36});
        Hub->SetOnMidiInControl([this](int32_t, uint8_t e, uint8_t d1, uint8_t d2, lumo::TMidiTime) {
            const lumo::TControlHit hit = Controls.Feed(e, d1, d2);
            Bytes += static_cast<size_t>(hit.Fired) + static_cast<size_t>(hit.Program + 1) + static_cast<size_t>(hit.Song + 1);
            return hit.Consumed;
        });
        Hub->SetOnMidiInShort([this](int32_t, uint8_t, uint8_t, uint8_t) { Bytes += 3; });
        Hub->SetOnMidiInSysEx([this](int32_t, lumo::TMemoryStream &s) { Bytes += s.Size(); });
        Hub->SetOnMidiInText([this](int32_t, const std::string &t) { Bytes += t.size(); });
        Hub->OpenMidiIn(0);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TTarget target;
    // A status byte starts a message; a SysEx runs to its F7 (or the end); real-time bytes stand
    // alone; data bytes without a status are sent as they come (a device may).
    std::vector<uint8_t> message;
    auto flush = [&] {
        if (!message.empty()) target.Bus->Inject(data[0] & 1, message);
        message.clear();
    };
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b >= 0xF8) {
            target.Bus->Inject(0, {b});
            continue;
        }
        if (!message.empty() && message[0] == 0xF0) {
            message.push_back(b);
            if (b == 0xF7) flush();
            continue;
        }
        if (b & 0x80) flush();
        message.push_back(b);
        if (message.size() == 3 && message[0] != 0xF0) flush();
    }
    flush();
    // Now and then the next control is learned, or the pattern channel changes.
    if (size && data[size - 1] == 0x33) target.Controls.Learn(static_cast<lumo::TControlAction>(data[0] % lumo::kControlActionCount));
    if (size > 1 && data[size - 1] == 0x44) target.Controls.SetPatternChannel(data[size - 2] % 18);
    // The input closes and opens again now and then, as a user unticks and ticks it.
    if (size && data[size - 1] == 0x55) {
        target.Hub->CloseMidiIn(0);
        target.Hub->OpenMidiIn(0);
    }
    return 0;
}
