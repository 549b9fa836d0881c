// MIDI ports over the MIDI service, and the device hub through which all MIDI traffic passes.
// Pure C++: no Qt.
#pragma once

#include "lumoMidiCommon.h"
#include "lumoMidiService.h"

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

// Device list entry: the device's name and its open handle (null while closed).
struct TMidiDeviceEntry {
    std::string Name;
    TMidiDeviceHandle *Handle = nullptr;
};
using TMidiDeviceList = std::vector<TMidiDeviceEntry>;

class TMidiIOBase {
public:
    virtual ~TMidiIOBase() = default;
    const TMidiDeviceList &Devices() const { return FDevices; }
    uint32_t MidiResult() const { return FMidiResult; }
    virtual void Open(int32_t DeviceIndex) = 0;
    virtual void Close(int32_t DeviceIndex) = 0;
    virtual const char *ClassName() const = 0;

protected:
    friend class TLumoMidiDevices;
    void CheckResult(uint32_t Result);
    TMidiDeviceHandle *GetHandle(int32_t DeviceIndex);

    TMidiDeviceList FDevices;
    uint32_t FMidiResult = 0;
    TOnErrorMsg FOnErrorMsg;
};

constexpr uint32_t kSysExBufferSize = 4096;  ///< bytes of the one SysEx input buffer of a device

// The single SysEx input buffer of one input device.
struct TSysExData {
    TSysExData();
    TMemoryStream &SysExStream() { return FSysExStream; }
    TMemoryStream FSysExStream;
    TMidiHdr SysExHeader;
    std::array<uint8_t, kSysExBufferSize + 1> SysExData{};
};

class TMidiInput : public TMidiIOBase {
public:
    TMidiInput();  ///< lists the service's input devices
    const char *ClassName() const override { return "TMidiInput"; }
    void Open(int32_t DeviceIndex) override;
    void Close(int32_t DeviceIndex) override;
    void ResetDevice(int32_t DeviceIndex);
    void SetOnMidiInShort(TOnMidiShort v) { FOnMidiShort = std::move(v); }
    void SetOnMidiInSysEx(TOnMidiSysEx v) { FOnMidiSysEx = std::move(v); }

    // Called by the input callback only, on the MIDI input thread.
    void DoShortData(int32_t DeviceIndex, uint32_t Message, uint32_t TimeStamp);
    void DoLongData(int32_t DeviceIndex);

private:
    std::vector<std::unique_ptr<TSysExData>> FSysExDataList;
    TOnMidiShort FOnMidiShort;
    TOnMidiSysEx FOnMidiSysEx;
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

private:
    bool HasVolumeControl(int32_t DeviceIndex);
    TVolumeRec FVolume{};
};

// The one input and one output port of the process; made by the first hub.
TMidiInput *SharedMidiInput();
TMidiOutput *SharedMidiOutput();
void FreeSharedMidiPorts();  ///< program end, or a test that starts over with another service

// Optional notification of each input callback message, as a window message would carry it.
using TMidiInputPoster = std::function<void(uint32_t Msg, int32_t DeviceIndex, uintptr_t Param1)>;
void SetMidiInputPoster(TMidiInputPoster Poster);

constexpr int kMaxDevices = 64;  ///< device indexes 0..63 are remembered per direction

class TLumoMidiDevices {
public:
    explicit TLumoMidiDevices(void *AOwner = nullptr);
    ~TLumoMidiDevices();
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

    void SetOnMidiInShort(TOnMidiShort v) { FOnMidiInShort = std::move(v); }
    void SetOnMidiInSysEx(TOnMidiSysEx v) { FOnMidiInSysEx = std::move(v); }
    void SetOnMidiInText(TOnMidiText v) { FOnMidiInText = std::move(v); }
    void SetOnMidiOutShort(TOnMidiShort v) { FOnMidiOutShort = std::move(v); }
    void SetOnMidiOutSysEx(TOnMidiSysEx v) { FOnMidiOutSysEx = std::move(v); }
    void SetOnMidiOutText(TOnMidiText v) { FOnMidiOutText = std::move(v); }
    // Also receives the ports' error texts.
    void SetOnErrorMsg(TOnErrorMsg v);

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
    void SendMidiSysEx(const std::string &ExString);
    void SendMidiSysEx(int32_t DeviceIndex, TMemoryStream &ExStream);
    void SendMidiSysEx(int32_t DeviceIndex, const std::string &ExString);

private:
    void DoMidiOutShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2);
    void DoMidiOutSysEx(int32_t DeviceIndex, TMemoryStream &ExStream);
    void DoMidiInShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2);
    void DoMidiInSysEx(int32_t DeviceIndex, TMemoryStream &ExStream);

    std::recursive_mutex FCriticalSection;
    TOnMidiShort FOnMidiInShort;
    TOnMidiSysEx FOnMidiInSysEx;
    TOnMidiText FOnMidiInText;
    TOnMidiShort FOnMidiOutShort;
    TOnMidiSysEx FOnMidiOutSysEx;
    TOnMidiText FOnMidiOutText;
    TOnErrorMsg FOnErrorMsg;
    uint8_t FMidiKey = 0;
    TMidiInput *FMidiInput;
    TMidiOutput *FMidiOutput;
    std::array<std::atomic<bool>, kMaxDevices> FInputOpened{};
    std::array<std::atomic<bool>, kMaxDevices> FOutputOpened{};
};

}  // namespace lumo
