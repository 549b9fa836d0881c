// SPDX-License-Identifier: GPL-3.0-or-later
// What a remote control may ask of the player, read from an OSC message: its path and its
// arguments, numbers given as integers or floats alike. Pure C++, no sockets: the OSC server
// hands it what arrived, and a fuzzer hands it anything.
//
//   /batuka/start  /batuka/stop  /batuka/pause  /batuka/tap  /batuka/tempo BPM
//   /batuka/pattern N  /batuka/chain 0|1  /batuka/fill 0|1  /batuka/mute ROW 0|1
//   /batuka/step PATTERN ROW STEP VELOCITY  /batuka/open PATH  /batuka/save [PATH]
//   /batuka/status  /batuka/subscribe  /batuka/unsubscribe
//
// Patterns, rows and steps are counted from 1, as the user counts them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace lumo {

struct TOscArgument {
    char Type = 0;        ///< the OSC type tag: i h f d for numbers, s S for text, others as they came
    double Number = 0;    ///< for a number
    std::string Text;     ///< for text
};

enum class TRemoteKind : uint8_t {
    Start, Stop, Pause, Tap, Tempo, Pattern, Chain, Fill, Mute, Step, Open, Save, Status, Subscribe, Unsubscribe
};

struct TRemoteCommand {
    TRemoteKind Kind = TRemoteKind::Status;
    std::vector<int> Numbers;  ///< in the order the message has them, whole and in range
    std::string Path;          ///< Open's, or Save's when one was given
    bool operator==(const TRemoteCommand &) const = default;
};

// The command, or a sentence saying what is wrong with the message. Ranges checked here are the
// ones that do not depend on the rhythm (tempo 30..240, 0|1, pattern 1..16, row 1..8, step 1..64,
// velocity 0..127); whether the rhythm has that pattern, row or step is the player's to say.
std::variant<TRemoteCommand, std::string> ReadRemoteCommand(const std::string &Path, const std::vector<TOscArgument> &Args);

}  // namespace lumo
