// SPDX-License-Identifier: GPL-3.0-or-later
// Carries out what a remote control asks (remoteCommands.h) on the player, on the owner's
// thread, and tells where the player stands as one JSON object. Pure C++: the OSC server is
// a separate piece.
#pragma once

#include "remoteCommands.h"
#include "rhythmPlayer.h"

#include <functional>
#include <string>

namespace lumo {

class TRemoteControl {
public:
    explicit TRemoteControl(TRhythmPlayer &Player) : FPlayer(Player) {}

    // Opening and saving are the owner's (the window opens a file as its Open command does). Each
    // returns a sentence saying what went wrong, or empty. Save's Path is empty for "where the
    // rhythm belongs".
    std::function<std::string(const std::string &Path)> Open;
    std::function<std::string(const std::string &Path)> Save;

    // Carries Command out; a sentence saying why it could not be, or empty. Nothing is changed
    // when it could not. At is when the message arrived (a tap's moment).
    std::string Apply(const TRemoteCommand &Command, TMidiTime At);
    // playing, state, pattern, queued, chain (mode, entry, repeat, loop), step, tempo, patterns.
    std::string Status() const;

private:
    TRhythmPlayer &FPlayer;
};

// Whether a remote control may write the rhythm to Path: an absolute name ending in .batuka or
// .rhy that is not there yet or holds a rhythm now (a remote must not be able to replace any
// other file of the user's). Empty when it may, else why not. As: the format its name says.
std::string CheckRemoteSavePath(const std::string &Path, TRhythmFormat &As);

// Text as a JSON string, quotes included.
std::string JsonString(const std::string &Text);

}  // namespace lumo
