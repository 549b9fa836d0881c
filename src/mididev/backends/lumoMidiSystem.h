// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's MIDI system: the one place that knows every backend. The program builds its
// service here and hands it in; nothing else names a backend. Pure C++.
#pragma once

#include "lumoJack.h"
#include "lumoMidiService.h"
#include "lumoSynth.h"

#include <memory>

namespace lumo {

// The built-in synthesizer first (output device 0), then ALSA sequencer and JACK ports.
// ClientName: our client's name on the ALSA sequencer and on JACK (a session manager's id).
std::unique_ptr<TMidiService> CreateSystemMidiService(const TSynthConfig &Synth = {}, const std::string &ClientName = "Batuka");

// The backends, each yielding the devices it finds at start.
std::unique_ptr<TMidiOutDevice> CreateSynthDevice(const TSynthConfig &Config = {});
std::shared_ptr<TMidiBackend> CreateAlsaBackend(const std::string &ClientName = "Batuka");  ///< null without an ALSA sequencer

}  // namespace lumo
