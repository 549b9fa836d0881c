// SPDX-License-Identifier: GPL-3.0-or-later
// Arbitrary bytes as a datagram at the OSC port: read as an OSC message (liblo), then as a
// command of ours, and the command carried out on the status a reply would carry.
#include "oscServer.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    std::string path;
    std::vector<lumo::TOscArgument> args;
    if (!lumo::ParseOscMessage(Data, Size, path, args)) return 0;
    const auto read = lumo::ReadRemoteCommand(path, args);
    if (const auto *c = std::get_if<lumo::TRemoteCommand>(&read)) {
        volatile size_t seen = c->Numbers.size() + c->Path.size();
        (void)seen;
    } else {
        (void)lumo::JsonString(std::get<std::string>(read));
    }
    return 0;
}
