// SPDX-License-Identifier: GPL-3.0-or-later
// Timed MIDI sends: the seam between the playback engine and the outputs. Pure C++.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumo {

using TMidiClock = std::chrono::steady_clock;
using TMidiTime = TMidiClock::time_point;

// The least lead a sink asks for. It covers the sender's wake-up and the hand-over to a thread
// of an output's own, so that a message is placed at its due time instead of when it came.
constexpr std::chrono::nanoseconds kMinTimedLead = std::chrono::milliseconds(3);

// Where the playback engine sends. The contract, kept by every sink and every output behind one
// (the hub, our JACK, ALSA and synthesizer outputs):
//
// - One sender thread at a time (the engine's) calls SendAt with a message of 1 to 3 bytes (a
//   channel message, or a system common or real-time message), Lead() before its due time, or
//   at once when it learns of the message later. Messages come in the order of their due times.
// - The output places the message at Due itself: JACK at the frame of Due, ALSA on its sequencer
//   queue at Due's real time, the synthesizer on its own sample clock. A message whose time has
//   passed goes out at once.
// - On the sender's thread SendAt allocates nothing, throws nothing, takes no lock that another
//   thread holds while it blocks, and makes no system call other than waking a waiting thread.
//   An output that cannot place a message within these rules hands it through a lock-free ring
//   (TByteRing) to a thread of its own, which does the rest.
// - Lead() is read on any thread; it changes only when outputs or a server's period change.
class TTimedMidiSink {
public:
    virtual ~TTimedMidiSink() = default;
    virtual void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept = 0;
    virtual std::chrono::nanoseconds Lead() const noexcept { return {}; }
};

}  // namespace lumo
