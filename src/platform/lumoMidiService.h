// The MIDI service: one dense, 0-based device list per direction, built once, with the
// operations and result codes of a desktop MIDI API. Devices come from backends: the built-in
// synthesizer, RtMidi's ALSA sequencer and JACK ports, or an in-memory loopback for tests.
// Pure C++.
#pragma once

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

// Input callback messages.
enum : uint32_t { MIM_OPEN = 0x3C1, MIM_CLOSE = 0x3C2, MIM_DATA = 0x3C3, MIM_LONGDATA = 0x3C4, MIM_ERROR = 0x3C5, MIM_LONGERROR = 0x3C6 };
enum : uint32_t { MHDR_DONE = 1, MHDR_PREPARED = 2, MHDR_INQUEUE = 4 };
enum : uint32_t { MIDICAPS_VOLUME = 1 };

struct TMidiHdr {
    uint8_t *lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
};

struct TMidiInCaps {
    std::string szPname;
};
struct TMidiOutCaps {
    std::string szPname;
    uint32_t dwSupport = 0;
};

struct TMidiDeviceHandle;  // opaque
using HMIDIIN = TMidiDeviceHandle *;
using HMIDIOUT = TMidiDeviceHandle *;
using TMidiInProc = void (*)(HMIDIIN Handle, uint32_t Msg, uintptr_t Instance, uintptr_t Param1, uintptr_t Param2);

// What an input device hands to the service: short messages and whole SysEx messages.
class TMidiInputSink {
public:
    virtual ~TMidiInputSink() = default;
    virtual void ShortMessage(uint32_t Packed) = 0;
    virtual void SysEx(const uint8_t *Data, size_t Size) = 0;
};

// One device of a backend. Failures come back as result codes; texts through LastError.
class TMidiOutDevice {
public:
    virtual ~TMidiOutDevice() = default;
    virtual std::string Name() const = 0;
    virtual bool HasVolume() const { return false; }
    virtual uint32_t Open() = 0;
    virtual void Close() = 0;
    virtual uint32_t Reset() = 0;  ///< notes off
    virtual uint32_t Short(uint32_t Packed) = 0;
    virtual uint32_t Long(const uint8_t *Data, size_t Size) = 0;
    virtual uint32_t GetVolume(uint32_t &) { return MMSYSERR_NOTSUPPORTED; }
    virtual uint32_t SetVolume(uint32_t) { return MMSYSERR_NOTSUPPORTED; }
    virtual std::string LastError() const { return {}; }  ///< why the last call failed, when it knows
};

class TMidiInDevice {
public:
    virtual ~TMidiInDevice() = default;
    virtual std::string Name() const = 0;
    virtual uint32_t Open(TMidiInputSink *Sink) = 0;  ///< the sink may be called from another thread
    virtual void Close() = 0;                         ///< no sink call after it returns
};

class TMidiService {
public:
    TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs);
    ~TMidiService();

    uint32_t midiInGetNumDevs() const { return static_cast<uint32_t>(FInputs.size()); }
    uint32_t midiInGetDevCaps(uint32_t DeviceId, TMidiInCaps &Caps) const;
    uint32_t midiInOpen(HMIDIIN *Handle, uint32_t DeviceId, TMidiInProc Callback, uintptr_t Instance);
    uint32_t midiInClose(HMIDIIN Handle);
    uint32_t midiInStart(HMIDIIN Handle);
    uint32_t midiInStop(HMIDIIN Handle);
    uint32_t midiInReset(HMIDIIN Handle);  ///< returns the queued buffer through the callback
    uint32_t midiInPrepareHeader(HMIDIIN Handle, TMidiHdr *Header);
    uint32_t midiInUnprepareHeader(HMIDIIN Handle, TMidiHdr *Header);
    uint32_t midiInAddBuffer(HMIDIIN Handle, TMidiHdr *Header);

    uint32_t midiOutGetNumDevs() const { return static_cast<uint32_t>(FOutputs.size()); }
    uint32_t midiOutGetDevCaps(uint32_t DeviceId, TMidiOutCaps &Caps) const;
    uint32_t midiOutOpen(HMIDIOUT *Handle, uint32_t DeviceId);
    uint32_t midiOutClose(HMIDIOUT Handle);
    uint32_t midiOutReset(HMIDIOUT Handle);
    uint32_t midiOutShortMsg(HMIDIOUT Handle, uint32_t Packed);
    uint32_t midiOutPrepareHeader(HMIDIOUT Handle, TMidiHdr *Header);
    uint32_t midiOutUnprepareHeader(HMIDIOUT Handle, TMidiHdr *Header);
    uint32_t midiOutLongMsg(HMIDIOUT Handle, TMidiHdr *Header);
    uint32_t midiOutGetVolume(HMIDIOUT Handle, uint32_t *Volume);
    uint32_t midiOutSetVolume(HMIDIOUT Handle, uint32_t Volume);

    // The text of a result code; right after a failed open, the device's own reason.
    uint32_t midiGetErrorText(uint32_t Code, std::string &Text);

private:
    std::vector<std::unique_ptr<TMidiInDevice>> FInputs;
    std::vector<std::unique_ptr<TMidiOutDevice>> FOutputs;
    std::vector<std::unique_ptr<TMidiDeviceHandle>> FHandles;  // one per device ever opened, reused
    std::mutex FMutex;
    uint32_t FDetailCode = 0;  // the code of the last failed open and its device's reason
    std::string FDetail;
};

// The process's service: made on first use from the machine's devices, or installed by tests.
TMidiService &MidiService();
void SetMidiService(std::unique_ptr<TMidiService> Service);

// The machine's devices: the built-in synthesizer first, then ALSA sequencer and JACK ports.
std::unique_ptr<TMidiService> CreateSystemMidiService();

// --- Loopback, for tests: output device i records what it gets and feeds input device i. ----
class TLoopbackBus {
public:
    struct Sent {
        int Device;
        std::vector<uint8_t> Bytes;  ///< a packed short message as its 3 bytes, or a SysEx message
        bool Long;
    };
    std::vector<Sent> Take();           ///< what was sent since the last call
    void FailOpen(int OutputDevice, bool Fail);
    void Inject(int InputDevice, const std::vector<uint8_t> &Message);  ///< as if received
    // State shared with the devices.
    std::mutex Mutex;
    std::vector<Sent> Log;
    std::vector<bool> OpenFails;
    std::vector<TMidiInputSink *> Sinks;
    std::vector<bool> HasVolume;
    std::vector<uint32_t> Volume;
};
std::unique_ptr<TMidiOutDevice> CreateLoopbackOutDevice(std::shared_ptr<TLoopbackBus> Bus, int Index);  ///< Bus sized by the caller
std::unique_ptr<TMidiService> CreateLoopbackMidiService(int Inputs, int Outputs, std::shared_ptr<TLoopbackBus> Bus,
                                                        bool Echo = false);

// Backends, each yielding the devices it finds.
void AddRtMidiDevices(int Api, std::vector<std::unique_ptr<TMidiInDevice>> &Inputs,
                      std::vector<std::unique_ptr<TMidiOutDevice>> &Outputs);
std::unique_ptr<TMidiOutDevice> CreateSynthDevice();

}  // namespace lumo
