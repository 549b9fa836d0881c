// SPDX-License-Identifier: GPL-3.0-or-later
// The MIDI service: one dense, 0-based device list per direction, with result codes and texts
// like a desktop MIDI API (0 = success). Devices come from backends: the built-in synthesizer
// (always output device 0), the ALSA sequencer and JACK (one client of ours on each, with our own
// `out` and `in` ports; choosing a device connects our port to it), or a loopback in tests.
// The lists only grow while the program runs: a port that vanishes keeps its place, marked
// absent, so a device index stays meaningful until the program ends. Pure C++.
#pragma once

#include "lumoMidiTimed.h"
#include "transportView.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo {

// Result codes; 0 is success.
enum : uint32_t {
    MMSYSERR_NOERROR = 0,
    MMSYSERR_ERROR = 1,
    MMSYSERR_BADDEVICEID = 2,
    MMSYSERR_ALLOCATED = 4,
    MMSYSERR_INVALHANDLE = 5,
    MMSYSERR_NODRIVER = 6,
    MMSYSERR_NOTSUPPORTED = 8,
    MMSYSERR_INVALPARAM = 11,
    MIDIERR_UNPREPARED = 64,
    MIDIERR_STILLPLAYING = 65,
    MIDIERR_NODEVICE = 68,
};

// The text of a result code (false for a code without one).
bool MidiErrorText(uint32_t Code, std::string &Text);

// Bytes of a short message by its status byte.
size_t ShortMessageLength(uint8_t Status);

// A short message as devices take and give it: one 32-bit value, the status in the lowest byte,
// then the data bytes.
constexpr uint32_t PackShort(uint8_t Status, uint8_t Data1 = 0, uint8_t Data2 = 0)
{
    return Status | static_cast<uint32_t>(Data1) << 8 | static_cast<uint32_t>(Data2) << 16;
}
// The first three bytes at most (the rest of a short message are zeros).
inline uint32_t PackShort(const uint8_t *Bytes, size_t Size)
{
    return PackShort(Size > 0 ? Bytes[0] : 0, Size > 1 ? Bytes[1] : 0, Size > 2 ? Bytes[2] : 0);
}
struct TShortBytes {
    uint8_t Bytes[3];
    size_t Size;  ///< by the status byte
};
inline TShortBytes UnpackShort(uint32_t Packed)
{
    const auto status = static_cast<uint8_t>(Packed);
    return {{status, static_cast<uint8_t>(Packed >> 8), static_cast<uint8_t>(Packed >> 16)}, ShortMessageLength(status)};
}

// Why a device cannot be used: an English sentence, translatable as a whole, in which "%1"
// stands for Detail (a path, a server's own words).
struct TMidiProblem {
    std::string Reason;
    std::string Detail;
    std::string Text() const;  ///< Reason with Detail filled in
};

// What an input device hands on: short messages (packed, lowest byte = status) and whole SysEx
// messages. Called from the device's own thread.
class TMidiInputSink {
public:
    virtual ~TMidiInputSink() = default;
    virtual void ShortMessage(uint32_t Packed) = 0;
    // The same with the moment it arrived, from a device that knows it better than the moment of
    // this call (a JACK event's frame in its cycle); following MIDI clock needs it.
    virtual void ShortMessageAt(uint32_t Packed, TMidiTime At)
    {
        (void)At;
        ShortMessage(Packed);
    }
    virtual void SysEx(const uint8_t *Data, size_t Size) = 0;
};

// One output device. Open, Close, Reset, Short, Long and the volume run on one thread at a time
// (the window thread); SendAt runs on the engine thread, only between a successful Open and Close,
// and keeps the contract of TTimedMidiSink::SendAt. Short also comes from an input thread passing
// notes on, beside the window's, between Open and Close.
class TMidiOutDevice {
public:
    virtual ~TMidiOutDevice() = default;
    virtual std::string Name() const = 0;
    virtual bool Present() const { return true; }  ///< the port exists now
    virtual bool HasVolume() const { return false; }
    virtual uint32_t Open() = 0;
    virtual void Close() = 0;
    virtual uint32_t Reset() = 0;  ///< notes off
    // Reset goes to other ports too (all that are connected to our own output port): not sent
    // when only this device closes.
    virtual bool ResetReachesOthers() const { return false; }
    virtual uint32_t Short(uint32_t Packed) = 0;
    virtual uint32_t Long(const uint8_t *Data, size_t Size) = 0;
    virtual void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept = 0;
    virtual uint32_t GetVolume(uint32_t &) { return MMSYSERR_NOTSUPPORTED; }
    virtual uint32_t SetVolume(uint32_t) { return MMSYSERR_NOTSUPPORTED; }
    virtual TMidiProblem LastProblem() const { return {}; }  ///< why the last Open failed, when known
    // The program ends without closing (the display went, a fatal error): let go of any client of
    // a sound server at once. JACK stalls its other clients for seconds after one that vanishes.
    // Sends may still come from the engine's thread.
    virtual void Leave() noexcept {}
    // A connection of our own output port: what the program plays reaches it through that port,
    // so the hub does not send to it a second time.
    virtual bool ViaOwnPort() const { return false; }
    // The other names its port goes by (a JACK port's aliases, the JACK bridge's name of an ALSA
    // port): a remembered name is found again under any of them. Window thread.
    virtual std::vector<std::string> Aliases() const { return {}; }
};

class TMidiInDevice {
public:
    virtual ~TMidiInDevice() = default;
    virtual std::string Name() const = 0;
    virtual bool Present() const { return true; }
    virtual uint32_t Open(TMidiInputSink *Sink) = 0;  ///< the sink is called from another thread
    virtual void Close() = 0;                         ///< no sink call after it returns
    virtual TMidiProblem LastProblem() const { return {}; }
    virtual std::vector<std::string> Aliases() const { return {}; }  ///< as for an output
};

// A MIDI system with ports of other programs (JACK, the ALSA sequencer): lists them, makes
// devices for them, and owns our own client with its `out` and `in` ports.
class TMidiBackend {
public:
    virtual ~TMidiBackend() = default;
    virtual void ListPorts(std::vector<std::string> &Inputs, std::vector<std::string> &Outputs) = 0;
    virtual std::unique_ptr<TMidiInDevice> MakeInput(const std::string &Name) = 0;
    virtual std::unique_ptr<TMidiOutDevice> MakeOutput(const std::string &Name) = 0;
    // Our own output port: immediate sends (window thread) and timed ones (engine thread, under
    // the contract of TTimedMidiSink::SendAt: placed at Due by the backend).
    virtual void OwnSend(const uint8_t *Bytes, size_t Size) = 0;
    virtual void OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept = 0;
    // How long before their due time timed messages must reach OwnSendAt at least to be placed
    // at it (JACK: a period and a margin); zero when any time ahead will do. Any thread.
    virtual std::chrono::nanoseconds Ahead() const noexcept { return {}; }
    // As for a device: the program ends; our own client leaves its server now.
    virtual void Leave() noexcept {}
    // Input arriving at our own input port from a port no open device stands for.
    virtual void SetOwnInputSink(TMidiInputSink *Sink) = 0;
    // The backend fell over (its server ended); empty while all is well.
    virtual TMidiProblem Failure() const { return {}; }
    // Bumped (any thread) each time the backend joined a server again after its last one
    // ended; Rejoined says so.
    virtual uint64_t Rejoins() const { return 0; }
    virtual TMidiProblem Rejoined() const { return {}; }
    // Bumped from any thread when ports come or go or the server ends.
    virtual uint64_t Changes() const = 0;
    // Our client's name on its server (empty while there is none).
    virtual std::string ClientName() const { return {}; }
    // The server's transport, for a backend that has one (any thread); not Valid otherwise.
    virtual TTransportView Transport() const { return {}; }
    // Timebase master of the server's transport: bar, beat and tick published from now on, at
    // the tempo and meter last set (SetTimebaseShape, any thread). On fails (false) where there
    // is no transport or another program is master already; a server that comes back is asked
    // again. Once another program takes over, ours yields for good (TimebaseTaken) until On again.
    virtual bool SetTimebaseMaster(bool On) { return !On; }
    virtual void SetTimebaseShape(double Bpm, int32_t BeatsPerBar) noexcept
    {
        (void)Bpm;
        (void)BeatsPerBar;
    }
    virtual bool TimebaseTaken() { return false; }  ///< the owner's thread, a few times a second
};

class TMidiService {
public:
    TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs,
                 std::vector<std::shared_ptr<TMidiBackend>> Backends = {});
    ~TMidiService();

    size_t InputCount() const { return FInputs.size(); }
    size_t OutputCount() const { return FOutputs.size(); }
    TMidiInDevice &Input(size_t i) { return *FInputs[i].Device; }
    TMidiOutDevice &Output(size_t i) { return *FOutputs[i].Device; }

    // What the list calls a device: the name it was remembered by where it was found under
    // another, else its own.
    std::string InputName(size_t i) const;
    std::string OutputName(size_t i) const;

    // A remembered device not listed by that name: the listed one that goes by it under another
    // name (an alias, its ALSA name), which is then listed by the remembered name; otherwise it
    // gets a place (absent) until its port appears, under whichever of its names.
    size_t AddAbsentInput(const std::string &Name);
    size_t AddAbsentOutput(const std::string &Name);

    // Grows whenever a backend's ports come or go or its server ends (any thread).
    uint64_t Changes() const;
    // Whether the caller holds a device open: such a device is never replaced.
    using TOpenTest = std::function<bool(bool Input, size_t Index)>;
    // Window thread: brings the lists up to date. New ports are appended, except one that a
    // device not there now goes by: it takes that device's place. An absent placeholder always
    // can be replaced; a device whose port went only when Open says it is closed (a port meant
    // for one still open waits for its close).
    bool Rescan(const TOpenTest &Open = {});

    const std::vector<std::shared_ptr<TMidiBackend>> &Backends() const { return FBackends; }
    // Our own output ports, all of them.
    void OwnSend(const uint8_t *Bytes, size_t Size);
    // Timed, to all our ports (engine thread).
    void OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept;
    // The longest Ahead of the backends.
    std::chrono::nanoseconds Lead() const noexcept;
    void SetOwnInputSink(TMidiInputSink *Sink);
    // The first transport a backend can read (not Valid when none can). Any thread.
    TTransportView Transport() const;
    // The backends' timebase masters (see TMidiBackend): true when one took it (On) or all let go.
    bool SetTimebaseMaster(bool On);
    void SetTimebaseShape(double Bpm, int32_t BeatsPerBar) noexcept;
    bool TimebaseTaken();
    // Every backend and output device lets go of its sound servers (the program ends).
    void Leave() noexcept;

private:
    template <typename D> struct TEntry {
        std::unique_ptr<D> Device;
        TMidiBackend *Backend = nullptr;  ///< null: fixed device or absent placeholder
        bool Placeholder = false;
        std::string Remembered;  ///< the name it was found by, where its port goes by another
    };
    std::vector<TEntry<TMidiInDevice>> FInputs;
    std::vector<TEntry<TMidiOutDevice>> FOutputs;
    std::vector<std::shared_ptr<TMidiBackend>> FBackends;
};

// The process's service, installed by the program (the machine's devices) or by a test; an empty
// one until then.
TMidiService &MidiService();
bool MidiServiceExists();
void SetMidiService(std::unique_ptr<TMidiService> Service);

}  // namespace lumo
