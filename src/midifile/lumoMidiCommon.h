// SPDX-License-Identifier: GPL-3.0-or-later
// The MIDI event and the small types that the MIDI units share; the hex-text routines used for
// system-exclusive messages. Pure C++: no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo {

// A broken internal precondition. The text names the source file and line where it was raised.
class EAssertionFailed : public std::logic_error {
public:
    EAssertionFailed(const std::string &message, const char *file, int line);
    const std::string &Message() const { return FMessage; }

private:
    std::string FMessage;
};

// "Cannot assign ..." when the destination of AssignTo is of the wrong kind.
class EConvertError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A tick time that does not fit in 32 bits. Times never wrap: the track and event operations
// raise this instead, and reading refuses such a file.
class EIntOverflow : public std::overflow_error {
public:
    EIntOverflow() : std::overflow_error("Integer overflow") {}
};

// a + b, or EIntOverflow when the sum leaves the 32-bit range.
inline int32_t AddTicks(int32_t a, int64_t b)
{
    const int64_t sum = static_cast<int64_t>(a) + b;
    if (sum < INT32_MIN || sum > INT32_MAX) throw EIntOverflow();
    return static_cast<int32_t>(sum);
}

#define LUMO_ASSERT(cond, msg)                                                                    \
    do {                                                                                          \
        if (!(cond)) throw ::lumo::EAssertionFailed((msg), __FILE__, __LINE__);                   \
    } while (0)

enum class TLumoEventType : uint8_t { etOn = 0, etOff = 1, etSystem = 2, etControl = 3, etProgram = 4, etOther = 5 };
enum class TLumoHeaderType : uint8_t { ftSingle = 0, ftMultiSynch = 1, ftMultiAsynch = 2 };
enum class TLumoTrackHand : uint8_t { thLeft = 0, thRight = 1 };

struct TLumoMidiHeader {
    TLumoHeaderType HeaderType = TLumoHeaderType::ftSingle;
    int32_t NumberTracks = 0;      ///< number of track chunks
    int32_t PulsesPerQuarter = 0;  ///< ticks per quarter note
};

using TLumoChannels = std::array<bool, 16>;  ///< indexed by MIDI channel 0..15

// Growable byte buffer with a read/write position, as the SysEx paths pass it around.
class TMemoryStream {
public:
    std::vector<uint8_t> &Bytes() { return FBytes; }
    const std::vector<uint8_t> &Bytes() const { return FBytes; }
    size_t Size() const { return FBytes.size(); }
    void SetSize(size_t n) { FBytes.resize(n); if (FPosition > n) FPosition = n; }
    size_t Position() const { return FPosition; }
    void SetPosition(size_t p) { FPosition = p; }
    void Write(const uint8_t *data, size_t n);
    void Clear() { FBytes.clear(); FPosition = 0; }

private:
    std::vector<uint8_t> FBytes;
    size_t FPosition = 0;
};

// Root of the assignable objects: Assign(Source) asks the source to copy itself into this.
class TLumoPersistent {
public:
    virtual ~TLumoPersistent() = default;
    void Assign(const TLumoPersistent &Source) { Source.AssignTo(*this); }
    virtual const char *ClassName() const { return "TLumoPersistent"; }

protected:
    virtual void AssignTo(TLumoPersistent &Dest) const;
};

// One timed MIDI event. Times are in ticks; Letter holds the data bytes of a meta event.
class TLumoMidiEvent : public TLumoPersistent {
public:
    TLumoMidiEvent() = default;
    TLumoMidiEvent(const TLumoMidiEvent &) = delete;
    TLumoMidiEvent &operator=(const TLumoMidiEvent &) = delete;
    const char *ClassName() const override { return "TLumoMidiEvent"; }

    TLumoEventType EventType() const;

    uint8_t Track() const { return FTrack; }
    void SetTrack(uint8_t v) { FTrack = v; }
    uint8_t Event() const { return FEvent; }
    void SetEvent(uint8_t v) { FEvent = v; }
    uint8_t Data1() const { return FData1; }
    void SetData1(uint8_t v);  ///< a linked note-on carries its note-off's key along
    uint8_t Data2() const { return FData2; }
    void SetData2(uint8_t v) { FData2 = v; }
    const std::string &Letter() const { return FLetter; }
    void SetLetter(const std::string &v) { FLetter = v; }
    int32_t DeltaTime() const { return FDeltaTime; }
    void SetDeltaTime(int32_t v) { FDeltaTime = v; }
    int32_t StartTime() const { return FStartTime; }
    void SetStartTime(int32_t v);  ///< a linked note-on moves its note-off by the same amount; EIntOverflow
    int32_t TimeLength() const { return FTimeLength; }
    void SetTimeLength(int32_t v) { FTimeLength = v; }
    TLumoMidiEvent *RelatedEvent() const { return FRelatedEvent; }
    void SetRelatedEvent(TLumoMidiEvent *v);

protected:
    void AssignTo(TLumoPersistent &Dest) const override;

private:
    uint8_t FTrack = 1;
    uint8_t FEvent = 0;
    uint8_t FData1 = 0;
    uint8_t FData2 = 0;
    std::string FLetter;
    int32_t FDeltaTime = 0;
    int32_t FStartTime = 0;
    int32_t FTimeLength = 0;  ///< -255 on a note-off: already paired
    TLumoMidiEvent *FRelatedEvent = nullptr;  ///< not owned
};

constexpr int32_t kPairedOff = -255;  ///< TimeLength of a note-off taken by note pairing

// "XX " per byte, upper-case, trailing blank included; position left at 0.
std::string StreamToHexText(TMemoryStream &Stream);
// "XX" per character (its low 8 bits), no separator.
std::string StringToHexText(const std::u32string &Text);
std::string StringToHexText(const std::string &Text);
// One byte per character: the low 8 bits of each; position left at 0.
void SysExTextToStream(const std::u32string &Text, TMemoryStream &Stream);
void SysExTextToStream(const std::string &Text, TMemoryStream &Stream);

// printf-style formatting into a std::string.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lumo
