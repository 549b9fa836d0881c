// SPDX-License-Identifier: GPL-3.0-or-later
// Pieces of the ALSA sequencer backend that run without a sequencer, so they can be tested
// on machines that have none. Pure C++.
#pragma once

#include "lumoMidiTimed.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct snd_seq_event snd_seq_event_t;

namespace lumo {

// The name a sequencer port is listed and remembered by: "client:port".
std::string AlsaPortName(const std::string &Client, const std::string &Port);

// Which lists a port belongs in, by its capabilities and type (SND_SEQ_PORT_CAP_*, _TYPE_*):
// a port others can subscribe to for reading is an input of ours, one they can write to an output.
// Ports that refuse subscriptions, the system's own and those of no MIDI kind are left out.
struct TAlsaPortUse {
    bool Input = false;
    bool Output = false;
};
TAlsaPortUse AlsaPortUse(int Client, unsigned Capability, unsigned Type);

// True for an announcement that changes the port lists (a client or port came, went or changed).
bool AlsaAnnouncementChangesPorts(const snd_seq_event_t &Event);

// A short message (a channel message, or a system common or real-time message) as a sequencer
// event: its type and data only; the caller sets source, destination and time. False for bytes
// that make no such event (SysEx, a lone data byte, an undefined status); Event is then cleared.
bool AlsaEventOf(const uint8_t *Bytes, size_t Size, snd_seq_event_t &Event);

// A due time on the steady clock as the real time of a queue whose time was zero at QueueZero.
// A due time before that is the queue's start (the queue delivers it at once).
struct TAlsaRealTime {
    unsigned Sec = 0;
    unsigned Nsec = 0;
    bool operator==(const TAlsaRealTime &) const = default;
};
TAlsaRealTime AlsaQueueTime(TMidiTime Due, TMidiTime QueueZero);

}  // namespace lumo
