// SPDX-License-Identifier: GPL-3.0-or-later
// Batuka's own client on the JACK server. Pure C++.
#pragma once

#include "lumoMidiService.h"

#include <memory>
#include <string>

namespace lumo {

// Our client with its `out` and `in` ports. It joins a JACK server whenever one runs: at once,
// and again after that server ended and another appeared.
std::shared_ptr<TMidiBackend> CreateJackBackend(const std::string &ClientName = "Batuka");

}  // namespace lumo
