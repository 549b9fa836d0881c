// SPDX-License-Identifier: GPL-3.0-or-later
// The JACK transport as Batuka sees it: state, position and the master's BBT, with the moment
// the position holds mapped onto the steady clock. Pure C++.
#pragma once

#include "transportView.h"

typedef struct _jack_client jack_client_t;

namespace lumo {

// One look through Client (any thread); not Valid when Client is null.
TTransportView ReadJackTransport(jack_client_t *Client);

}  // namespace lumo
