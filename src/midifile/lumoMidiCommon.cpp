// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiCommon.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumo {

namespace {
// Implements the shared MIDI event, the byte stream and the text conversions. A linked note-on
// carries its note-off along when its key or start time changes, so a note keeps its pitch and
// length as a pair. Text for system-exclusive messages takes one path: each character becomes two
// hex digits, and HexTextToStream turns each pair of digits back into a byte.
std::string BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

EAssertionFailed::EAssertionFailed(const std::string &message, const char *file, int line)
    : std::logic_error(message + " (" + BaseName(file) + ", line " + std::to_string(line) + ")"),
      FMessage(message)
{
}

std::string Format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // This pass only measures the text. It uses up ap, so the writing pass needs the copy made
    // before it.
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra 1 lets vsnprintf put its closing zero on the string's own terminator; without it
    // the last character would be cut.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

void TMemoryStream::Write(const uint8_t *data, size_t n)
{
    // Bytes under the position are overwritten and the buffer grows only past its end: 4 bytes
    // written at position 2 of a 3-byte stream leave 6 bytes and position 6.
    if (FPosition + n > FBytes.size()) FBytes.resize(FPosition + n);
    if (n) std::memcpy(FBytes.data() + FPosition, data, n);
    FPosition += n;
}

void TLumoPersistent::AssignTo(TLumoPersistent &Dest) const
{
    throw EConvertError(std::string("Cannot assign a ") + ClassName() + " to a " + Dest.ClassName());
}

TLumoEventType TLumoMidiEvent::EventType() const
{
    const uint8_t hi = FEvent & 0xF0;
    // A note-on with velocity 0 is a note-off by MIDI convention, so 90 3C 00 gives etOff.
    if (hi == 0x90) return FData2 != 0 ? TLumoEventType::etOn : TLumoEventType::etOff;
    if (hi == 0x80) return TLumoEventType::etOff;
    if (hi == 0xB0) return TLumoEventType::etControl;
    if (hi == 0xC0) return TLumoEventType::etProgram;
    if (FEvent == 0xFF) return TLumoEventType::etSystem;
    return TLumoEventType::etOther;
}

void TLumoMidiEvent::SetData1(uint8_t v)
{
    if (v == FData1) return;
    FData1 = v;
    if (EventType() == TLumoEventType::etOn && FRelatedEvent) FRelatedEvent->FData1 = v;
}

void TLumoMidiEvent::SetStartTime(int32_t v)
{
    if (v == FStartTime) return;
    if (EventType() == TLumoEventType::etOn && FRelatedEvent) {
        // Both results are checked before anything changes.
        const int32_t length = AddTicks(FRelatedEvent->FStartTime, -static_cast<int64_t>(FStartTime));
        // With the note-on at 100, its note-off at 148 and v = 200, the length is 48 and the
        // note-off moves to 248.
        const int32_t end = AddTicks(v, length);
        FTimeLength = length;
        FRelatedEvent->FStartTime = end;
    }
    FStartTime = v;
}

void TLumoMidiEvent::SetRelatedEvent(TLumoMidiEvent *v)
{
    LUMO_ASSERT(v != this, "Related event is self.");
    FRelatedEvent = v;
}

void TLumoMidiEvent::AssignTo(TLumoPersistent &Dest) const
{
    auto *d = dynamic_cast<TLumoMidiEvent *>(&Dest);
    if (!d) {
        TLumoPersistent::AssignTo(Dest);
        return;
    }
    if (d == this) return;
    d->FTrack = FTrack;
    d->FEvent = FEvent;
    d->FData1 = FData1;
    d->FData2 = FData2;
    d->FLetter = FLetter;
    d->FDeltaTime = FDeltaTime;
    d->FStartTime = FStartTime;
    d->FTimeLength = FTimeLength;
    // The link is copied as a bare pointer, so the copy refers to the same partner as its source.
    d->FRelatedEvent = FRelatedEvent;
}

namespace {
const char kHex[] = "0123456789ABCDEF";

template <typename Str> std::string HexOf(const Str &Text)
{
    std::string out;
    out.reserve(Text.size() * 2);
    for (auto ch : Text) {
        // The mask also undoes the sign of a plain char: a byte E9 gives E9, and the wide
        // character 0x141 gives 41.
        const auto b = static_cast<uint8_t>(static_cast<uint32_t>(ch) & 0xFF);
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

// Digit value as its 1-based place in "123456789ABCDEF"; anything else, the digit 0 included, is 0.
int DigitValue(char c)
{
    static const char kDigits[] = "123456789ABCDEF";
    const char *p = std::strchr(kDigits, c);
    // strchr also finds the terminator when c is 0, hence the test of c. 'A' stands at index 9 and
    // gives 10; lower-case letters give 0.
    return (p && c) ? static_cast<int>(p - kDigits) + 1 : 0;
}

void HexTextToStream(const std::string &hex, TMemoryStream &Stream)
{
    Stream.SetSize(hex.size() / 2);
    auto &bytes = Stream.Bytes();
    for (size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<uint8_t>(16 * DigitValue(hex[2 * k]) + DigitValue(hex[2 * k + 1]));
    Stream.SetPosition(0);
}
}  // namespace

std::string StreamToHexText(TMemoryStream &Stream)
{
    Stream.SetPosition(0);
    std::string out;
    out.reserve(Stream.Size() * 3);
    for (uint8_t b : Stream.Bytes()) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
        out += ' ';
    }
    return out;
}

std::string StringToHexText(const std::u32string &Text) { return HexOf(Text); }
std::string StringToHexText(const std::string &Text) { return HexOf(Text); }

void SysExTextToStream(const std::u32string &Text, TMemoryStream &Stream)
{
    HexTextToStream(StringToHexText(Text), Stream);
}

void SysExTextToStream(const std::string &Text, TMemoryStream &Stream)
{
    HexTextToStream(StringToHexText(Text), Stream);
}

}  // namespace lumo
