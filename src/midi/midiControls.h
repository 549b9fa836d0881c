// SPDX-License-Identifier: GPL-3.0-or-later
// Controls played from MIDI: a pad (a note) or a knob, fader or footswitch (a control change) at
// any open input drives a command of the window; a Program Change on the pattern channel picks a
// pattern, a Song Select starts the chain from an entry. Pure C++; the input threads feed it, the
// player applies what it reports.
#pragma once

#include "lumoMidiTimed.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace lumo {

enum class TControlAction : int {
    StartStop, Pause, Tap, Fill, TempoUp, TempoDown,
    MuteRow1, MuteRow2, MuteRow3, MuteRow4, MuteRow5, MuteRow6, MuteRow7, MuteRow8,
    NextPattern, PreviousPattern, ChainOnOff,
    Record, Erase,
};
constexpr int kControlActionCount = 19;

// The settings key of an action ([Control] StartStop, ..., MuteRow8, NextPattern,
// PreviousPattern, ChainOnOff, Record, Erase).
const char *ControlKey(TControlAction Action);

struct TControlBinding {
    enum class TKind : uint8_t { None, Note, Control };
    TKind Kind = TKind::None;
    uint8_t Channel = 0;  ///< 0..15
    uint8_t Number = 0;   ///< the note or the controller, 0..127
    bool Bound() const { return Kind != TKind::None; }
    bool operator==(const TControlBinding &) const = default;
};

// "note:CHANNEL:NUMBER" or "cc:CHANNEL:NUMBER", the channel counted from 1 as players count it;
// empty for none. Parsing gives nothing for what it cannot read.
std::string BindingValue(const TControlBinding &B);
std::optional<TControlBinding> ParseBinding(const std::string &Value);

// What one input message did.
struct TControlHit {
    bool Consumed = false;  ///< it belongs to a control and goes nowhere else
    bool Fired = false;     ///< Action fired (pressed, or Fill held or let go)
    TControlAction Action = TControlAction::StartStop;
    bool Down = true;       ///< for Fill and Erase: held (true) or let go
    bool Learned = false;   ///< the message was learned for Action
    int Program = -1;       ///< a Program Change on the pattern channel: its number 0..127
    int Song = -1;          ///< a Song Select: its number 0..127
};

constexpr int kDefaultPatternChannel = 10;  ///< Program Change on MIDI channel 10 picks the pattern

// A press is a note-on, or a control change rising to 64 or more. Fill is held while its pad or
// footswitch is down, and so is Erase; the others fire on the press. One control drives one action: learning a
// control takes it from any action that had it. A Program Change on the pattern channel and a
// Song Select (F3) are taken whole (Program, Song), and go nowhere else.
class TMidiControls {
public:
    // Any thread.
    TControlHit Feed(uint8_t Status, uint8_t Data1, uint8_t Data2);
    void Bind(TControlAction Action, TControlBinding Binding);
    TControlBinding Binding(TControlAction Action) const;
    // The next note-on or control change at an input is bound to Action.
    void Learn(TControlAction Action);
    void StopLearning();
    std::optional<TControlAction> Learning() const;
    // Goes up with every change of the bindings or of learning: for a view to know when to look.
    uint64_t Revision() const { return FRevision.load(std::memory_order_acquire); }
    // The MIDI channel (1..16) whose Program Change n picks pattern n + 1; 0: none. Any thread.
    int PatternChannel() const { return FPatternChannel.load(std::memory_order_relaxed); }
    void SetPatternChannel(int Channel);

private:
    void Changed() { FRevision.fetch_add(1, std::memory_order_acq_rel); }
    mutable std::mutex FMutex;
    std::array<TControlBinding, kControlActionCount> FBindings{};
    std::array<bool, kControlActionCount> FHigh{};  ///< a bound control change stands at 64 or more
    int FLearning = -1;
    std::atomic<uint64_t> FRevision{0};
    std::atomic<int> FPatternChannel{kDefaultPatternChannel};
};

}  // namespace lumo
