// Batuka's own client on the JACK server. Pure C++.
#pragma once

#include "transportView.h"

typedef struct _jack_client jack_client_t;

namespace lumo {

// The program's own JACK client (ports `out` and `in`), made with the system MIDI service (the
// first hub), or null while it has no server. When a server appears after the last one ended,
// the program joins it with a new client: a client handed out stays valid only until its server
// ends (for tests and diagnostics).
jack_client_t *OwnJackClient();

// The JACK transport read through the program's own client, whichever is current (any thread);
// not Valid while there is none.
TTransportView ReadOwnJackTransport();

}  // namespace lumo
