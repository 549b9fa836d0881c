// SPDX-License-Identifier: GPL-3.0-or-later
// One port, many names: the JACK bridge of jackd (`system:midi_playback_1`, aliased
// `alsa_pcm:Midi-Through/midi_playback_1`), a2jmidid (`a2j:Midi Through [14] (playback): Midi
// Through Port-0`), PipeWire's JACK layer (`Midi-Bridge:Midi Through 0:(playback_0) Midi Through
// Port-0`, aliased `Midi Through:Midi Through Port-0`) and the ALSA sequencer (`Midi Through:Midi
// Through Port-0`) each name the same device their own way. A remembered name is matched against
// every name a device goes by and the ALSA forms read out of them. Pure C++.
#pragma once

#include <string>
#include <vector>

namespace lumo {

// The forms a name stands for: itself with its blanks tidied, and the ALSA sequencer's
// "client:port" and the jackd bridge's "alsa_pcm:client/midi_capture_N" where the name's shape
// tells them.
std::vector<std::string> PortNameForms(const std::string &Name);

// How well a remembered name fits a device that goes by Names (its name first, then its aliases):
// 3 its very name, 2 one of its names with blanks tidied, 1 an ALSA form both share, 0 none.
int PortNameMatch(const std::string &Remembered, const std::vector<std::string> &Names);

// What jackd's ALSA sequencer bridge calls a sequencer port (its alias): `alsa_pcm:`, the client's
// name with every byte but ASCII letters, digits and `/_:()` as `-`, `/midi_capture_` (a port
// that sends to us) or `/midi_playback_`, and the sequencer's port number (from 0) plus 1.
std::string AlsaBridgeAlias(const std::string &Client, int Port, bool Capture);

}  // namespace lumo
