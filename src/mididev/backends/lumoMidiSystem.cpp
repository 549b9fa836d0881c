// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiSystem.h"

namespace lumo {

std::unique_ptr<TMidiService> CreateSystemMidiService(const TSynthConfig &Synth, const std::string &ClientName)
{
    // This list stays empty: no fixed input device is passed here, only backends.
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    std::vector<std::shared_ptr<TMidiBackend>> backends;
    outs.push_back(CreateSynthDevice(Synth));
    // A null backend is left out, so the service still starts with the synthesizer when ALSA or
    // JACK is absent.
    if (auto alsa = CreateAlsaBackend(ClientName)) backends.push_back(alsa);
    if (auto jack = CreateJackBackend(ClientName)) backends.push_back(jack);
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs), std::move(backends));
}

}  // namespace lumo
