#include "lumoMidiDevices.h"

namespace lumo {

namespace {
std::unique_ptr<TMidiInput> gSharedInput;
std::unique_ptr<TMidiOutput> gSharedOutput;
TMidiInputPoster gPoster;
std::atomic<TLumoMidiDevices *> gInputHub{nullptr};  // the hub that receives all input

void MidiInCallback(HMIDIIN, uint32_t Msg, uintptr_t Instance, uintptr_t Param1, uintptr_t Param2)
{
    TMidiInput *in = gSharedInput.get();
    if (!in) return;
    const auto index = static_cast<int32_t>(Instance);
    switch (Msg) {
    case MIM_DATA:
        in->DoShortData(index, static_cast<uint32_t>(Param1), static_cast<uint32_t>(Param2));
        break;
    case MIM_LONGDATA:
        in->DoLongData(index);
        break;
    case MIM_ERROR:
    case MIM_LONGERROR:
        break;
    default:
        return;
    }
    if (gPoster) gPoster(Msg, index, Param1);
}
}  // namespace

// ---- TMidiIOBase ----------------------------------------------------------------------------

void TMidiIOBase::CheckResult(uint32_t Result)
{
    FMidiResult = Result;
    if (Result == MMSYSERR_NOERROR) return;
    std::string text;
    if (MidiService().midiGetErrorText(Result, text) == MMSYSERR_NOERROR && FOnErrorMsg) FOnErrorMsg(text);
}

TMidiDeviceHandle *TMidiIOBase::GetHandle(int32_t DeviceIndex)
{
    if (DeviceIndex >= 0 && DeviceIndex <= static_cast<int32_t>(FDevices.size()) - 1) return FDevices[DeviceIndex].Handle;
    if (FOnErrorMsg) FOnErrorMsg(Format("%s: Device index out of bounds! (%d)", ClassName(), DeviceIndex));
    return nullptr;
}

// ---- TMidiInput -----------------------------------------------------------------------------

TSysExData::TSysExData()
{
    SysExHeader.lpData = SysExData.data();
    SysExHeader.dwBufferLength = kSysExBufferSize;
}

TMidiInput::TMidiInput()
{
    TMidiService &svc = MidiService();
    const uint32_t n = svc.midiInGetNumDevs();
    for (uint32_t id = 0; id < n; ++id) {
        TMidiInCaps caps;
        CheckResult(svc.midiInGetDevCaps(id, caps));
        // A device that cannot be described keeps its place, so an index stays its device ID.
        FDevices.push_back({FMidiResult == MMSYSERR_NOERROR ? caps.szPname : std::string(), nullptr});
        FSysExDataList.push_back(std::make_unique<TSysExData>());
    }
}

void TMidiInput::Open(int32_t DeviceIndex)
{
    if (GetHandle(DeviceIndex) || DeviceIndex < 0 || DeviceIndex >= static_cast<int32_t>(FDevices.size())) return;
    TMidiService &svc = MidiService();
    HMIDIIN h = nullptr;
    CheckResult(svc.midiInOpen(&h, static_cast<uint32_t>(DeviceIndex), MidiInCallback, static_cast<uintptr_t>(DeviceIndex)));
    FDevices[DeviceIndex].Handle = h;
    TSysExData &sx = *FSysExDataList[DeviceIndex];
    sx.SysExHeader.dwFlags = 0;
    CheckResult(svc.midiInPrepareHeader(h, &sx.SysExHeader));
    CheckResult(svc.midiInAddBuffer(h, &sx.SysExHeader));
    CheckResult(svc.midiInStart(h));
}

void TMidiInput::Close(int32_t DeviceIndex)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (!h) return;
    TMidiService &svc = MidiService();
    TSysExData &sx = *FSysExDataList[DeviceIndex];
    CheckResult(svc.midiInStop(h));
    CheckResult(svc.midiInReset(h));  // the queued buffer comes back empty
    CheckResult(svc.midiInUnprepareHeader(h, &sx.SysExHeader));
    CheckResult(svc.midiInClose(h));
    FDevices[DeviceIndex].Handle = nullptr;
}

void TMidiInput::ResetDevice(int32_t DeviceIndex)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (!h) return;
    TMidiService &svc = MidiService();
    CheckResult(svc.midiInStop(h));
    CheckResult(svc.midiInReset(h));
    CheckResult(svc.midiInStart(h));
}

void TMidiInput::DoShortData(int32_t DeviceIndex, uint32_t Message, uint32_t)
{
    if (FOnMidiShort)
        FOnMidiShort(DeviceIndex, static_cast<uint8_t>(Message), static_cast<uint8_t>(Message >> 8), static_cast<uint8_t>(Message >> 16));
}

void TMidiInput::DoLongData(int32_t DeviceIndex)
{
    if (DeviceIndex < 0 || DeviceIndex >= static_cast<int32_t>(FSysExDataList.size())) return;
    TSysExData &sx = *FSysExDataList[DeviceIndex];
    if (sx.SysExHeader.dwBytesRecorded == 0) return;  // returned by a reset or close
    TMemoryStream &stream = sx.SysExStream();
    stream.Write(sx.SysExData.data(), sx.SysExHeader.dwBytesRecorded);
    if (sx.SysExHeader.dwFlags & MHDR_DONE) {
        stream.SetPosition(0);
        if (FOnMidiSysEx) FOnMidiSysEx(DeviceIndex, stream);
        stream.Clear();
    }
    sx.SysExHeader.dwBytesRecorded = 0;
    TMidiService &svc = MidiService();
    TMidiDeviceHandle *h = FDevices[DeviceIndex].Handle;
    CheckResult(svc.midiInPrepareHeader(h, &sx.SysExHeader));
    CheckResult(svc.midiInAddBuffer(h, &sx.SysExHeader));
}

// ---- TMidiOutput ----------------------------------------------------------------------------

TMidiOutput::TMidiOutput()
{
    TMidiService &svc = MidiService();
    const uint32_t n = svc.midiOutGetNumDevs();
    for (uint32_t id = 0; id < n; ++id) {
        TMidiOutCaps caps;
        CheckResult(svc.midiOutGetDevCaps(id, caps));
        FDevices.push_back({caps.szPname, nullptr});
    }
}

void TMidiOutput::Open(int32_t DeviceIndex)
{
    if (GetHandle(DeviceIndex) || DeviceIndex < 0 || DeviceIndex >= static_cast<int32_t>(FDevices.size())) return;
    HMIDIOUT h = nullptr;
    CheckResult(MidiService().midiOutOpen(&h, static_cast<uint32_t>(DeviceIndex)));
    FDevices[DeviceIndex].Handle = h;
}

void TMidiOutput::Close(int32_t DeviceIndex)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (!h) return;
    CheckResult(MidiService().midiOutReset(h));
    CheckResult(MidiService().midiOutClose(h));
    FDevices[DeviceIndex].Handle = nullptr;
}

void TMidiOutput::ResetDevice(int32_t DeviceIndex)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (h) CheckResult(MidiService().midiOutReset(h));
}

void TMidiOutput::SendShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (!h) return;
    CheckResult(MidiService().midiOutShortMsg(h, Event | (Data1 << 8) | (Data2 << 16)));
}

void TMidiOutput::SendLong(int32_t DeviceIndex, TMemoryStream &ExStream)
{
    TMidiDeviceHandle *h = GetHandle(DeviceIndex);
    if (!h) return;
    ExStream.SetPosition(0);
    TMidiHdr hdr;
    hdr.lpData = ExStream.Bytes().data();
    hdr.dwBufferLength = static_cast<uint32_t>(ExStream.Size());
    hdr.dwFlags = 0;
    TMidiService &svc = MidiService();
    CheckResult(svc.midiOutPrepareHeader(h, &hdr));
    CheckResult(svc.midiOutLongMsg(h, &hdr));
    CheckResult(svc.midiOutUnprepareHeader(h, &hdr));
}

bool TMidiOutput::HasVolumeControl(int32_t DeviceIndex)
{
    TMidiOutCaps caps;
    CheckResult(MidiService().midiOutGetDevCaps(static_cast<uint32_t>(DeviceIndex), caps));
    return FMidiResult == MMSYSERR_NOERROR && (caps.dwSupport & MIDICAPS_VOLUME);
}

uint16_t TMidiOutput::GetVolume(int32_t DeviceIndex)
{
    if (!HasVolumeControl(DeviceIndex)) return 0xFFFF;
    FVolume.LongVolume = 0;
    uint32_t v = 0;
    CheckResult(MidiService().midiOutGetVolume(GetHandle(DeviceIndex), &v));
    if (FMidiResult != MMSYSERR_NOERROR) return 0xFFFF;
    FVolume.LongVolume = v;
    return FVolume.LeftVolume;
}

void TMidiOutput::SetVolume(int32_t DeviceIndex, uint16_t Value)
{
    if (HasVolumeControl(DeviceIndex)) {
        FVolume.LeftVolume = Value;
        FVolume.RightVolume = FVolume.LeftVolume;
        CheckResult(MidiService().midiOutSetVolume(GetHandle(DeviceIndex), FVolume.LongVolume));
        if (FMidiResult == MMSYSERR_NOERROR) return;
    }
    // No volume control: channel volume on every channel instead.
    for (uint8_t c = 0; c < 16; ++c) SendShort(DeviceIndex, static_cast<uint8_t>(0xB0 + c), 7, static_cast<uint8_t>(Value >> 9));
}

TMidiInput *SharedMidiInput() { return gSharedInput.get(); }
TMidiOutput *SharedMidiOutput() { return gSharedOutput.get(); }

void FreeSharedMidiPorts()
{
    gSharedInput.reset();
    gSharedOutput.reset();
}

void SetMidiInputPoster(TMidiInputPoster Poster) { gPoster = std::move(Poster); }

// ---- TLumoMidiDevices -----------------------------------------------------------------------

TLumoMidiDevices::TLumoMidiDevices(void *)
{
    for (auto &f : FInputOpened) f = false;
    for (auto &f : FOutputOpened) f = false;
    if (!gSharedInput) gSharedInput = std::make_unique<TMidiInput>();
    FMidiInput = gSharedInput.get();
    if (!gSharedOutput) gSharedOutput = std::make_unique<TMidiOutput>();
    FMidiOutput = gSharedOutput.get();
    gInputHub = this;
    FMidiInput->SetOnMidiInShort([](int32_t i, uint8_t e, uint8_t d1, uint8_t d2) {
        if (TLumoMidiDevices *hub = gInputHub.load()) hub->DoMidiInShort(i, e, d1, d2);
    });
    FMidiInput->SetOnMidiInSysEx([](int32_t i, TMemoryStream &s) {
        if (TLumoMidiDevices *hub = gInputHub.load()) hub->DoMidiInSysEx(i, s);
    });
}

TLumoMidiDevices::~TLumoMidiDevices()
{
    // Input arriving after this hub is gone finds no hub instead of a dangling one.
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    TLumoMidiDevices *self = this;
    gInputHub.compare_exchange_strong(self, nullptr);
}

void TLumoMidiDevices::SetOnErrorMsg(TOnErrorMsg v)
{
    FOnErrorMsg = std::move(v);
    TOnErrorMsg forward;
    if (FOnErrorMsg) forward = [this](const std::string &text) { FOnErrorMsg(text); };
    FMidiInput->FOnErrorMsg = forward;
    FMidiOutput->FOnErrorMsg = forward;
}

void TLumoMidiDevices::OpenMidiIn(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    FInputOpened[i] = true;
    FMidiInput->Open(i);
}

void TLumoMidiDevices::CloseMidiIn(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    FInputOpened[i] = false;
    FMidiInput->Close(i);
}

void TLumoMidiDevices::OpenMidiOut(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    FOutputOpened[i] = true;
    FMidiOutput->Open(i);
}

void TLumoMidiDevices::CloseMidiOut(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    FOutputOpened[i] = false;
    FMidiOutput->Close(i);
}

void TLumoMidiDevices::OpenMidiIn()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiInputList().size()); ++i) OpenMidiIn(i);
}
void TLumoMidiDevices::OpenMidiOut()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiOutputList().size()); ++i) OpenMidiOut(i);
}
void TLumoMidiDevices::CloseMidiIn()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiInputList().size()); ++i) CloseMidiIn(i);
}
void TLumoMidiDevices::CloseMidiOut()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiOutputList().size()); ++i) CloseMidiOut(i);
}
void TLumoMidiDevices::ResetMidiIn()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiInputList().size()); ++i) FMidiInput->ResetDevice(i);
}
void TLumoMidiDevices::ResetMidiOut()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiOutputList().size()); ++i) FMidiOutput->ResetDevice(i);
}

void TLumoMidiDevices::SendMidiShort(uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    const uint8_t hi = Event >> 4;
    const uint8_t key = (hi == 8 || hi == 9) ? static_cast<uint8_t>(Data1 + FMidiKey) : Data1;
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i)) DoMidiOutShort(i, Event, key, Data2);
}

void TLumoMidiDevices::DoMidiOutShort(int32_t i, uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    if (Event == 0xFE) return;  // active sensing is never sent
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (!OutputOpened(i)) return;
    FMidiOutput->SendShort(i, Event, Data1, Data2);
    if (FOnMidiOutShort) FOnMidiOutShort(i, Event, Data1, Data2);
    if (FOnMidiOutText) FOnMidiOutText(i, Format("Midi Out Short: %.2X %.2X %.2X", Event, Data1, Data2));
}

void TLumoMidiDevices::SendMidiSysEx(TMemoryStream &ExStream)
{
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i)) DoMidiOutSysEx(i, ExStream);
}

void TLumoMidiDevices::SendMidiSysEx(int32_t DeviceIndex, TMemoryStream &ExStream)
{
    if (OutputOpened(DeviceIndex)) DoMidiOutSysEx(DeviceIndex, ExStream);
}

void TLumoMidiDevices::SendMidiSysEx(const std::string &ExString)
{
    TMemoryStream s;
    SysExTextToStream(ExString, s);
    SendMidiSysEx(s);
}

void TLumoMidiDevices::SendMidiSysEx(int32_t DeviceIndex, const std::string &ExString)
{
    TMemoryStream s;
    SysExTextToStream(ExString, s);
    SendMidiSysEx(DeviceIndex, s);
}

void TLumoMidiDevices::DoMidiOutSysEx(int32_t i, TMemoryStream &ExStream)
{
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (!OutputOpened(i)) return;
    FMidiOutput->SendLong(i, ExStream);
    if (FOnMidiOutSysEx) FOnMidiOutSysEx(i, ExStream);
    if (FOnMidiOutText) FOnMidiOutText(i, Format("Midi Out SysEx: %s", StreamToHexText(ExStream).c_str()));
}

void TLumoMidiDevices::DoMidiInShort(int32_t i, uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    if (Event == 0xFE) return;  // active sensing is dropped
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (!InputOpened(i)) return;
    if (FOnMidiInShort) FOnMidiInShort(i, Event, Data1, Data2);
    if (FOnMidiInText) FOnMidiInText(i, Format("Midi In Short: %.2X %.2X %.2X", Event, Data1, Data2));
}

void TLumoMidiDevices::DoMidiInSysEx(int32_t i, TMemoryStream &ExStream)
{
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (!InputOpened(i)) return;
    if (FOnMidiInSysEx) FOnMidiInSysEx(i, ExStream);
    if (FOnMidiInText) FOnMidiInText(i, "Midi In SysEx: " + StreamToHexText(ExStream));
}

uint16_t TLumoMidiDevices::MidiVolume()
{
    uint16_t result = 0xFFFF;
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i) {
        if (!OutputOpened(i)) continue;
        result = FMidiOutput->GetVolume(i);
        if (result != 0) break;
    }
    return result;
}

void TLumoMidiDevices::SetMidiVolume(uint16_t Value)
{
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i)) FMidiOutput->SetVolume(i, Value);
}

}  // namespace lumo
