// SPDX-License-Identifier: GPL-3.0-or-later
// Reads arbitrary bytes as a settings or language file, looks keys up and writes one back.
#include "lumoIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lumo::TIniFile ini;
    ini.LoadFromBytes(std::vector<uint8_t>(data, data + size));
    (void)ini.ReadString("Translator", "Close", "Close");
    (void)ini.ReadString("Device", "Output", "[0]");
    (void)ini.SectionExists("Common");
    ini.WriteString("Device", "Input", "[0][2]");
    const std::string text = ini.Text();
    lumo::TIniFile again;
    again.LoadFromBytes(std::vector<uint8_t>(text.begin(), text.end()));
    (void)again.ReadString("Device", "Input", "");
    return 0;
}
