// Timed MIDI sends: the seam between the playback engine and the devices. Pure C++.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumo {

using TMidiClock = std::chrono::steady_clock;
using TMidiTime = TMidiClock::time_point;

// Where the playback engine sends, from its own thread. SendAt never allocates, never does I/O
// and never waits for a lock that another thread can hold for more than a few microseconds; the
// message (1 to 3 bytes: a channel message or a real-time byte) is placed as close to Due as the
// device allows (a JACK frame, a synthesizer sample, else at once).
//
// Outputs that place messages in time themselves (a JACK port: at the frame of the due time, in
// the cycle that holds it) need them before their due time. Lead says how long before; while it
// is above zero the engine hands each message to SendAhead that early (for those outputs) and
// to SendRest at its due time (for the others). Otherwise SendAt, at the due time, is for all.
class TTimedMidiSink {
public:
    virtual ~TTimedMidiSink() = default;
    virtual void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept = 0;
    virtual std::chrono::nanoseconds Lead() const noexcept { return {}; }
    virtual void SendAhead(TMidiTime, const uint8_t *, size_t) noexcept {}
    virtual void SendRest(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept { SendAt(Due, Bytes, Size); }
};

}  // namespace lumo
