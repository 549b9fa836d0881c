// SPDX-License-Identifier: GPL-3.0-or-later
// Batuka without a window: the player alone, for a box by the stage or a user service. The same
// devices, settings and files as the window (the settings are read, never written: there is
// nothing here to change them), the MIDI-learned controls and the followers. It plays at once
// with --play, or when a control, a followed clock or the transport says so. Its messages go to
// standard error. Asked to end (SIGTERM, SIGINT, SIGHUP), it stops and saves the last rhythm as
// the window does, or a rescue copy when that fails.
#pragma once

#include "lumoSynth.h"

namespace lumo {

// Where the built-in synthesizer takes its SoundFont and audio driver from: the settings file.
TSynthConfig SynthConfigFromSettings();

// True when the command line asks for the program without a window: --headless, or started
// as batuka-headless (how a session manager, which starts its clients by name, keeps it so).
bool WantsHeadless(int argc, char **argv);

// Runs it; SignalFd becomes readable when the system asks the program to end. The exit status.
int RunHeadless(int argc, char **argv, int SignalFd);

}  // namespace lumo
