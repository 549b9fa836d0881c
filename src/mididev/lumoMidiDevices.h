// SPDX-License-Identifier: GPL-3.0-or-later
// MIDI ports over the MIDI service, and the device hub through which all MIDI traffic passes.
// Pure C++: no Qt.
//
// Threads: the window thread opens, closes and sends; the engine sends through the hub's
// TTimedMidiSink side; each backend's input thread delivers input. The hub's lock (re-enterable)
// lives in a link object that outlives the hub, so input arriving while a hub is destroyed finds
// the link empty instead of a freed hub.
//
// Lock order: a backend's input lock (held while it delivers input, so that no input arrives
// after a device's Close), then the hub's lock, then a backend's send lock. So the hub never
// holds its lock while it calls a device or the service: only around its own state and the
// callbacks. A callback runs under the hub's lock and therefore must not open or close devices
// (post that to the window thread instead); sending is fine.
#pragma once

#include "lumoMidiCommon.h"
#include "lumoMidiService.h"
#include "lumoMidiTimed.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

using TOnMidiShort = std::function<void(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2)>;
using TOnMidiSysEx = std::function<void(int32_t DeviceIndex, TMemoryStream &ExStream)>;
using TOnMidiText = std::function<void(int32_t DeviceIndex, const std::string &Text)>;
using TOnErrorMsg = std::function<void(const std::string &Text)>;
// MIDI clock and transport input (F8, FA, FB, FC, F2) with the moment it arrived: on an input
// thread, under the hub's lock.
using TOnMidiClock = std::function<void(int32_t DeviceIndex, uint8_t Status, uint8_t Data1, uint8_t Data2, TMidiTime At)>;
// Channel messages (notes, control and program changes) and Song Select from the inputs (input
// thread, under the hub's lock) before anything else hears them: true keeps one from going
// further (a control of the window, not a note to play).
using TOnMidiControl = std::function<bool(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2, TMidiTime At)>;
// News of a backend (window thread): it joined its server again.
using TOnMidiNotice = std::function<void(const TMidiProblem &Notice)>;
// A chosen device that cannot be used (window thread): its name and why.
using TOnDeviceProblem = std::function<void(bool Input, int32_t DeviceIndex, const std::string &Device, const TMidiProblem &Problem)>;

// Device list entry: the device's name, its open handle (null while closed) and whether its port
// exists now.
struct TMidiDeviceEntry {
    std::string Name;
    void *Handle = nullptr;
    bool Present = true;
};
using TMidiDeviceList = std::vector<TMidiDeviceEntry>;

class TLumoMidiDevices;
// Where input goes: the hub that receives it, under the hub lock. Shared with the port, so it
// outlives the hub.
struct THubLink {
    std::recursive_mutex Lock;
    TLumoMidiDevices *Hub = nullptr;
};

class TMidiIOBase {
public:
    virtual ~TMidiIOBase() = default;
    const TMidiDeviceList &Devices() const { return FDevices; }
    uint32_t MidiResult() const { return FMidiResult; }
    virtual void Open(int32_t DeviceIndex) = 0;
    virtual void Close(int32_t DeviceIndex) = 0;
    virtual const char *ClassName() const = 0;
    const TMidiProblem &LastProblem() const { return FLastProblem; }  ///< of the last failed open

protected:
    friend class TLumoMidiDevices;
    // Stores Result; on a failure reports the reason (the device's own when it has one).
    void CheckResult(uint32_t Result, const TMidiProblem &Problem = {});
    bool ValidIndex(int32_t DeviceIndex);  ///< reports an index outside the list

    TMidiDeviceList FDevices;
    uint32_t FMidiResult = 0;
    TMidiProblem FLastProblem;
    TOnErrorMsg FOnErrorMsg;
    const void *FErrorOwner = nullptr;  ///< the hub FOnErrorMsg points into; it clears it as it goes
};

constexpr uint32_t kSysExBufferSize = 4096;  ///< largest piece of SysEx input handed on at once
constexpr int32_t kOwnPorts = -1;            ///< device index of input at our own ports from elsewhere

class TMidiInput : public TMidiIOBase {
public:
    TMidiInput();  ///< lists the service's input devices
    ~TMidiInput() override;
    const char *ClassName() const override { return "TMidiInput"; }
    void Open(int32_t DeviceIndex) override;
    void Close(int32_t DeviceIndex) override;
    void ResetDevice(int32_t DeviceIndex);
    void Refresh();  ///< takes over devices the service found since
    void SetHubLink(std::shared_ptr<THubLink> Link);

    // Called by the devices' input threads.
    void DoShortData(int32_t DeviceIndex, uint32_t Message, TMidiTime At);
    void DoSysExData(int32_t DeviceIndex, const uint8_t *Data, size_t Size);

private:
    struct TSlot;
    std::vector<std::unique_ptr<TSlot>> FSlots;  // one per device, plus our own ports' last
    std::unique_ptr<TSlot> FOwnSlot;
    std::shared_ptr<THubLink> Link();
    std::mutex FLinkMutex;  // held only to copy or replace the link
    std::shared_ptr<THubLink> FLink;
};

union TVolumeRec {
    uint32_t LongVolume;
    struct {
        uint16_t LeftVolume;   ///< low half
        uint16_t RightVolume;  ///< high half
    };
};

class TMidiOutput : public TMidiIOBase {
public:
    TMidiOutput();  ///< lists the service's output devices
    const char *ClassName() const override { return "TMidiOutput"; }
    void Open(int32_t DeviceIndex) override;
    void Close(int32_t DeviceIndex) override;
    void ResetDevice(int32_t DeviceIndex);
    void SendShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2);
    void SendLong(int32_t DeviceIndex, TMemoryStream &ExStream);
    uint16_t GetVolume(int32_t DeviceIndex);  ///< 0 silence .. 0xFFFF full
    void SetVolume(int32_t DeviceIndex, uint16_t Value);
    void Refresh();
    // The open device, for the hub's engine-side snapshot; null while closed.
    TMidiOutDevice *OpenDevice(int32_t DeviceIndex) const;

private:
    bool HasVolumeControl(int32_t DeviceIndex);
    TVolumeRec FVolume{};
};

// The one input and one output port of the process; made by the first hub.
TMidiInput *SharedMidiInput();
TMidiOutput *SharedMidiOutput();
void FreeSharedMidiPorts();  ///< program end, or a test that starts over with another service

constexpr int kMaxDevices = 256;  ///< device indexes 0..255 are remembered per direction

class TLumoMidiDevices : public TTimedMidiSink {
public:
    explicit TLumoMidiDevices(void *AOwner = nullptr);
    ~TLumoMidiDevices() override;
    TLumoMidiDevices(const TLumoMidiDevices &) = delete;
    TLumoMidiDevices &operator=(const TLumoMidiDevices &) = delete;

    uint8_t MidiKey() const { return FMidiKey; }
    void SetMidiKey(uint8_t v) { FMidiKey = v; }
    uint16_t MidiVolume();
    void SetMidiVolume(uint16_t Value);
    const TMidiDeviceList &MidiInputList() const { return FMidiInput->Devices(); }
    const TMidiDeviceList &MidiOutputList() const { return FMidiOutput->Devices(); }
    TMidiInput *MidiInput() const { return FMidiInput; }
    TMidiOutput *MidiOutput() const { return FMidiOutput; }
    bool InputOpened(int32_t i) const { return i >= 0 && i < kMaxDevices && FInputOpened[i]; }
    bool OutputOpened(int32_t i) const { return i >= 0 && i < kMaxDevices && FOutputOpened[i]; }

    // The input callbacks run on the input threads: they are replaced under the lock they run in.
    void SetOnMidiInShort(TOnMidiShort v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiInShort = std::move(v); }
    void SetOnMidiInSysEx(TOnMidiSysEx v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiInSysEx = std::move(v); }
    void SetOnMidiInText(TOnMidiText v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiInText = std::move(v); }
    void SetOnMidiInClock(TOnMidiClock v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiInClock = std::move(v); }
    void SetOnMidiInControl(TOnMidiControl v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiInControl = std::move(v); }
    // Channel messages from the inputs go on to every open output (pads played live through the
    // rhythm's sounds), except what a control took. The input thread reaches the outputs through
    // the engine's list of open outputs, never through the window's lists.
    void SetMidiThru(bool On) { FThru.store(On, std::memory_order_relaxed); }
    bool MidiThru() const { return FThru.load(std::memory_order_relaxed); }
    void SetOnMidiOutShort(TOnMidiShort v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiOutShort = std::move(v); }
    void SetOnMidiOutSysEx(TOnMidiSysEx v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiOutSysEx = std::move(v); }
    void SetOnMidiOutText(TOnMidiText v) { std::lock_guard<std::recursive_mutex> l(FCriticalSection); FOnMidiOutText = std::move(v); }
    // Also receives the ports' error texts.
    void SetOnErrorMsg(TOnErrorMsg v);
    void SetOnDeviceProblem(TOnDeviceProblem v) { FOnDeviceProblem = std::move(v); }
    void SetOnNotice(TOnMidiNotice v) { FOnNotice = std::move(v); }

    void OpenMidiIn(int32_t DeviceIndex);
    void OpenMidiOut(int32_t DeviceIndex);
    void CloseMidiIn(int32_t DeviceIndex);
    void CloseMidiOut(int32_t DeviceIndex);
    void OpenMidiIn();
    void OpenMidiOut();
    void CloseMidiIn();
    void CloseMidiOut();
    void ResetMidiIn();
    void ResetMidiOut();

    void SendMidiShort(uint8_t Event, uint8_t Data1, uint8_t Data2);
    void SendMidiSysEx(TMemoryStream &ExStream);
    void SendMidiSysEx(const std::string &ExString);  ///< UTF-8; each character's low 8 bits
    void SendMidiSysEx(int32_t DeviceIndex, TMemoryStream &ExStream);
    void SendMidiSysEx(int32_t DeviceIndex, const std::string &ExString);

    // Devices by name; -1 when not listed.
    int32_t FindMidiIn(const std::string &Name) const;
    int32_t FindMidiOut(const std::string &Name) const;
    // A remembered device that is not there now gets a place in the list, marked absent.
    int32_t AddAbsentMidiIn(const std::string &Name);
    int32_t AddAbsentMidiOut(const std::string &Name);
    // Window thread, a few times a second: takes over ports that came, closes the chosen ones
    // that went (reporting each), opens chosen ones that came back, and tells of a backend
    // that joined its server again. True when anything changed.
    bool PollDevices();

    // The engine's side: every open output, highest index first, then our own output ports;
    // the key shift applies to note messages. Keeps the contract of TTimedMidiSink: the engine
    // reads the list of open outputs through an atomic pointer and a count of readers, and never
    // waits for the window thread.
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override;
    // The longest lead any output needs, at least kMinTimedLead.
    std::chrono::nanoseconds Lead() const noexcept override;
    TTimedMidiSink &TimedSink() { return *this; }

private:
    friend class TMidiInput;
    void DoMidiOutShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2);
    void DoMidiOutSysEx(int32_t DeviceIndex, TMemoryStream &ExStream, bool ToDevice = true);
    void DoMidiInShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2, TMidiTime At);
    void DoMidiInSysEx(int32_t DeviceIndex, TMemoryStream &ExStream);
    void Report(bool Input, int32_t DeviceIndex, const TMidiProblem &Problem);
    void Publish();  ///< hands the engine and the input threads a new list of open outputs
    void PassOn(uint8_t Event, uint8_t Data1, uint8_t Data2);  ///< input thread: thru

    struct TSnapshot {
        std::vector<TMidiOutDevice *> Devices;  ///< highest index first, without our ports' connections
        std::vector<int32_t> Indexes;           ///< each device's place in the output list
        TMidiService *Service = nullptr;        ///< for our own output ports
    };

    std::shared_ptr<THubLink> FLink = std::make_shared<THubLink>();
    std::recursive_mutex &FCriticalSection = FLink->Lock;
    TOnMidiShort FOnMidiInShort;
    TOnMidiSysEx FOnMidiInSysEx;
    TOnMidiText FOnMidiInText;
    TOnMidiClock FOnMidiInClock;
    TOnMidiControl FOnMidiInControl;
    std::atomic<bool> FThru{false};
    TOnMidiShort FOnMidiOutShort;
    TOnMidiSysEx FOnMidiOutSysEx;
    TOnMidiText FOnMidiOutText;
    TOnErrorMsg FOnErrorMsg;
    TOnDeviceProblem FOnDeviceProblem;
    TOnMidiNotice FOnNotice;
    std::vector<uint64_t> FSeenRejoins;  ///< per backend of the service
    std::atomic<uint8_t> FMidiKey{0};
    TMidiInput *FMidiInput;
    TMidiOutput *FMidiOutput;
    std::array<std::atomic<bool>, kMaxDevices> FInputOpened{};
    std::array<std::atomic<bool>, kMaxDevices> FOutputOpened{};
    // Read by the engine and the input threads (each counted among the readers while it reads);
    // an old list is freed once no one reads any more, and a device closes only after that.
    std::atomic<TSnapshot *> FSnapshot{nullptr};
    mutable std::atomic<int> FReaders{0};
    uint64_t FSeenChanges = ~uint64_t(0);
    std::string FToldLate;  ///< the synthesizer's late problem last told
};

}  // namespace lumo
