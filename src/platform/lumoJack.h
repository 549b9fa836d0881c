// Batuka's own client on the JACK server. Pure C++.
#pragma once

typedef struct _jack_client jack_client_t;

namespace lumo {

// The program's own JACK client (ports `out` and `in`), made with the system MIDI service (the
// first hub), or null when no JACK server was found then. Once handed out, the client stays
// valid until the program ends; after its server has gone away, calls on it fail.
jack_client_t *OwnJackClient();

}  // namespace lumo
