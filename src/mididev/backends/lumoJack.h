// Batuka's own client on the JACK server. Pure C++.
#pragma once

#include "lumoMidiService.h"

#include <memory>

namespace lumo {

// Our client with its `out` and `in` ports, or null when no JACK server runs.
std::shared_ptr<TMidiBackend> CreateJackBackend();

}  // namespace lumo
