// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoJackTransport.h"

#include <jack/jack.h>
#include <jack/transport.h>

namespace lumo {

TTransportView ReadJackTransport(jack_client_t *Client)
{
    TTransportView v;
    if (!Client) return v;
    jack_position_t pos{};
    const jack_transport_state_t state = jack_transport_query(Client, &pos);
    // The position holds at the start of the current cycle (pos.usecs, on JACK's clock); JACK's
    // clock and ours are read together to carry that moment over.
    const jack_time_t jackNow = jack_get_time();
    const TMidiTime now = TMidiClock::now();
    v.Valid = true;
    v.Rolling = state == JackTransportRolling;
    v.At = now - std::chrono::microseconds(static_cast<int64_t>(jackNow) - static_cast<int64_t>(pos.usecs));
    v.Frame = pos.frame;
    v.FrameRate = pos.frame_rate;
    if (pos.valid & JackPositionBBT) {
        v.HasBBT = true;
        v.Bar = pos.bar;
        v.Beat = pos.beat;
        v.Tick = pos.tick;
        v.TicksPerBeat = pos.ticks_per_beat;
        v.BeatsPerBar = pos.beats_per_bar;
        v.Bpm = pos.beats_per_minute;
    }
    return v;
}

}  // namespace lumo
