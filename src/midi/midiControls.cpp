// SPDX-License-Identifier: GPL-3.0-or-later
#include "midiControls.h"

#include <charconv>

namespace lumo {

namespace {
// In the order of TControlAction, since ControlKey indexes it by the action's value: an action
// added in the middle of the enum needs its key at the same place here.
constexpr const char *kKeys[kControlActionCount] = {
    "StartStop", "Pause",    "Tap",      "Fill",     "TempoUp",  "TempoDown",   "MuteRow1",        "MuteRow2",  "MuteRow3",
    "MuteRow4",  "MuteRow5", "MuteRow6", "MuteRow7", "MuteRow8", "NextPattern", "PreviousPattern", "ChainOnOff",
    "Record",    "Erase"};

// Reads a decimal number at At and moves At behind it. On failure At stays, but Out may already
// hold a number outside Min to Max, so callers use it only after true.
bool ReadNumber(const std::string &Text, size_t &At, int Min, int Max, int &Out)
{
    const char *first = Text.data() + At, *last = Text.data() + Text.size();
    const auto [end, ec] = std::from_chars(first, last, Out);
    if (ec != std::errc() || end == first || Out < Min || Out > Max) return false;
    At += static_cast<size_t>(end - first);
    return true;
}
}  // namespace

const char *ControlKey(TControlAction Action) { return kKeys[static_cast<int>(Action)]; }

std::string BindingValue(const TControlBinding &B)
{
    // The channel is stored from 0 and written from 1: a note 36 on stored channel 9 becomes
    // "note:10:36".
    if (!B.Bound()) return {};
    return std::string(B.Kind == TControlBinding::TKind::Note ? "note:" : "cc:") + std::to_string(B.Channel + 1) + ":" +
           std::to_string(B.Number);
}

std::optional<TControlBinding> ParseBinding(const std::string &Value)
{
    TControlBinding b;
    size_t at = 0;
    if (Value.rfind("note:", 0) == 0) b.Kind = TControlBinding::TKind::Note, at = 5;
    else if (Value.rfind("cc:", 0) == 0) b.Kind = TControlBinding::TKind::Control, at = 3;
    else return std::nullopt;
    int channel = 0, number = 0;
    // The bounds test must come before Value[at++]. For "cc:1:64" at goes from 3 to 4 after the
    // channel, to 5 after the colon and to 7, the size, after the number; anything left over makes
    // the whole text unreadable.
    if (!ReadNumber(Value, at, 1, 16, channel) || at >= Value.size() || Value[at++] != ':' ||
        !ReadNumber(Value, at, 0, 127, number) || at != Value.size())
        return std::nullopt;
    b.Channel = static_cast<uint8_t>(channel - 1);
    b.Number = static_cast<uint8_t>(number);
    return b;
}

void TMidiControls::SetPatternChannel(int Channel)
{
    // Stored before Changed() raises the revision, so a reader that sees the new revision also
    // sees the new channel.
    FPatternChannel.store(Channel >= 1 && Channel <= 16 ? Channel : 0, std::memory_order_relaxed);
    Changed();
}

TControlHit TMidiControls::Feed(uint8_t Status, uint8_t Data1, uint8_t Data2)
{
    const uint8_t kind = Status & 0xF0, channel = Status & 0x0F;
    if (Status == 0xF3) {
        TControlHit song;
        song.Consumed = true;
        song.Song = Data1 & 0x7F;
        return song;
    }
    // PatternChannel() is 0 for none, which channel + 1 (1 to 16) can't equal, so Program Changes
    // then fall through and are not consumed.
    if (kind == 0xC0 && channel + 1 == PatternChannel()) {
        TControlHit program;
        program.Consumed = true;
        program.Program = Data1 & 0x7F;
        return program;
    }
    // A note-on with velocity 0 is a note-off in MIDI; taken as a press it would fire twice per
    // stroke and leave Fill held.
    const bool noteOn = kind == 0x90 && Data2 != 0, noteOff = kind == 0x80 || (kind == 0x90 && Data2 == 0);
    const bool cc = kind == 0xB0;
    if (!noteOn && !noteOff && !cc) return {};
    const TControlBinding heard{cc ? TControlBinding::TKind::Control : TControlBinding::TKind::Note, channel,
                                static_cast<uint8_t>(Data1 & 0x7F)};
    TControlHit hit;
    std::lock_guard<std::mutex> lock(FMutex);
    // A note-off does not end learning, so letting go of a pad that was down when learning began
    // binds nothing.
    if (FLearning >= 0 && (noteOn || cc)) {
        for (TControlBinding &b : FBindings)
            if (b == heard) b = {};
        FBindings[static_cast<size_t>(FLearning)] = heard;
        // Remembers where the learned control stands: learned at 100, it must fall below 64 before
        // a later high value counts as a press.
        FHigh[static_cast<size_t>(FLearning)] = cc && Data2 >= 64;
        hit.Consumed = hit.Learned = true;
        hit.Action = static_cast<TControlAction>(FLearning);
        FLearning = -1;
        Changed();
        return hit;
    }
    for (int a = 0; a < kControlActionCount; ++a) {
        if (!(FBindings[static_cast<size_t>(a)] == heard)) continue;
        hit.Consumed = true;
        hit.Action = static_cast<TControlAction>(a);
        const bool isFill = hit.Action == TControlAction::Fill || hit.Action == TControlAction::Erase;  // held
        if (cc) {
            bool &high = FHigh[static_cast<size_t>(a)];
            // Values 50, 70, 90, 40, 80 fire at 70 and 80; for Fill and Erase 40 fires too, with
            // Down false.
            const bool now = Data2 >= 64;
            // A knob turning through the upper half presses once; Fill follows the pedal both ways.
            hit.Fired = now != high && (now || isFill);
            hit.Down = now;
            high = now;
        } else {
            // The note-off of any other action is still consumed, so that half of the stroke does
            // not reach the instruments, but it fires nothing.
            hit.Fired = noteOn || isFill;
            hit.Down = noteOn;
        }
        return hit;
    }
    return hit;
}

void TMidiControls::Bind(TControlAction Action, TControlBinding Binding)
{
    std::lock_guard<std::mutex> lock(FMutex);
    // An unbound Binding just clears Action. A bound one is first taken from whichever action
    // holds it, which keeps Feed's search down to one possible match.
    if (Binding.Bound())
        for (TControlBinding &b : FBindings)
            if (b == Binding) b = {};
    FBindings[static_cast<size_t>(Action)] = Binding;
    FHigh[static_cast<size_t>(Action)] = false;
    Changed();
}

TControlBinding TMidiControls::Binding(TControlAction Action) const
{
    std::lock_guard<std::mutex> lock(FMutex);
    return FBindings[static_cast<size_t>(Action)];
}

void TMidiControls::Learn(TControlAction Action)
{
    std::lock_guard<std::mutex> lock(FMutex);
    FLearning = static_cast<int>(Action);
    Changed();
}

void TMidiControls::StopLearning()
{
    std::lock_guard<std::mutex> lock(FMutex);
    // With nothing to stop the revision stays, so views are not made to look again.
    if (FLearning < 0) return;
    FLearning = -1;
    Changed();
}

std::optional<TControlAction> TMidiControls::Learning() const
{
    std::lock_guard<std::mutex> lock(FMutex);
    if (FLearning < 0) return std::nullopt;
    return static_cast<TControlAction>(FLearning);
}

}  // namespace lumo
