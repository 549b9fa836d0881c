#include "lumoMidiService.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

namespace lumo {

constexpr uint32_t kSysExPiece = 4096;  ///< bytes of the largest input buffer a device fills

struct TMidiDeviceHandle final : TMidiInputSink {
    bool Input = false;
    uint32_t Id = 0;
    TMidiInDevice *In = nullptr;
    TMidiOutDevice *Out = nullptr;
    std::atomic<bool> Open{false};

    // Input side. The lock admits its holder again: the callback queues its buffer anew.
    std::recursive_mutex M;
    TMidiInProc Callback = nullptr;
    uintptr_t Instance = 0;
    bool Started = false;
    std::deque<TMidiHdr *> Queue;

    void ShortMessage(uint32_t Packed) override
    {
        std::lock_guard<std::recursive_mutex> lock(M);
        if (!Open || !Started || !Callback) return;
        Callback(this, MIM_DATA, Instance, Packed, 0);
    }

    void SysEx(const uint8_t *Data, size_t Size) override
    {
        std::lock_guard<std::recursive_mutex> lock(M);
        if (!Open || !Started || !Callback) return;
        size_t done = 0;
        while (done < Size) {
            if (Queue.empty()) {
                // No buffer queued: the rest of the message is lost, as with a real device.
                Callback(this, MIM_LONGERROR, Instance, 0, 0);
                return;
            }
            TMidiHdr *h = Queue.front();
            Queue.pop_front();
            const size_t n = std::min<size_t>({Size - done, h->dwBufferLength, kSysExPiece});
            std::memcpy(h->lpData, Data + done, n);
            h->dwBytesRecorded = static_cast<uint32_t>(n);
            h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
            done += n;
            Callback(this, MIM_LONGDATA, Instance, reinterpret_cast<uintptr_t>(h), 0);
        }
    }

    // Hands every queued buffer back empty.
    void ReturnBuffers()
    {
        while (!Queue.empty()) {
            TMidiHdr *h = Queue.front();
            Queue.pop_front();
            h->dwBytesRecorded = 0;
            h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
            if (Callback) Callback(this, MIM_LONGDATA, Instance, reinterpret_cast<uintptr_t>(h), 0);
        }
    }
};

TMidiService::TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs)
    : FInputs(std::move(Inputs)), FOutputs(std::move(Outputs))
{
    for (uint32_t i = 0; i < FInputs.size(); ++i) {
        auto h = std::make_unique<TMidiDeviceHandle>();
        h->Input = true;
        h->Id = i;
        h->In = FInputs[i].get();
        FHandles.push_back(std::move(h));
    }
    for (uint32_t i = 0; i < FOutputs.size(); ++i) {
        auto h = std::make_unique<TMidiDeviceHandle>();
        h->Id = i;
        h->Out = FOutputs[i].get();
        FHandles.push_back(std::move(h));
    }
}

TMidiService::~TMidiService()
{
    for (auto &h : FHandles) {
        if (!h->Open) continue;
        if (h->Input) midiInClose(h.get());
        else midiOutClose(h.get());
    }
}

namespace {
bool ValidIn(TMidiDeviceHandle *h) { return h && h->Input && h->Open; }
bool ValidOut(TMidiDeviceHandle *h) { return h && !h->Input && h->Open; }
}  // namespace

uint32_t TMidiService::midiInGetDevCaps(uint32_t DeviceId, TMidiInCaps &Caps) const
{
    if (DeviceId >= FInputs.size()) return MMSYSERR_BADDEVICEID;
    Caps.szPname = FInputs[DeviceId]->Name();
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInOpen(HMIDIIN *Handle, uint32_t DeviceId, TMidiInProc Callback, uintptr_t Instance)
{
    *Handle = nullptr;
    if (DeviceId >= FInputs.size()) return MMSYSERR_BADDEVICEID;
    TMidiDeviceHandle *h = FHandles[DeviceId].get();
    if (h->Open) return MMSYSERR_ALLOCATED;
    {
        std::lock_guard<std::recursive_mutex> lock(h->M);
        h->Callback = Callback;
        h->Instance = Instance;
        h->Started = false;
        h->Queue.clear();
    }
    const uint32_t rc = h->In->Open(h);
    if (rc != MMSYSERR_NOERROR) return rc;
    h->Open = true;
    *Handle = h;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInClose(HMIDIIN Handle)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::recursive_mutex> lock(Handle->M);
        if (!Handle->Queue.empty()) return MIDIERR_STILLPLAYING;
        Handle->Open = false;  // from here on the device's thread delivers nothing
        Handle->Started = false;
    }
    Handle->In->Close();
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInStart(HMIDIIN Handle)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::recursive_mutex> lock(Handle->M);
    Handle->Started = true;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInStop(HMIDIIN Handle)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::recursive_mutex> lock(Handle->M);
    Handle->Started = false;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInReset(HMIDIIN Handle)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::recursive_mutex> lock(Handle->M);
    Handle->Started = false;
    Handle->ReturnBuffers();
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInPrepareHeader(HMIDIIN Handle, TMidiHdr *Header)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header || !Header->lpData) return MMSYSERR_INVALPARAM;
    Header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInUnprepareHeader(HMIDIIN Handle, TMidiHdr *Header)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header) return MMSYSERR_INVALPARAM;
    std::lock_guard<std::recursive_mutex> lock(Handle->M);
    if (std::find(Handle->Queue.begin(), Handle->Queue.end(), Header) != Handle->Queue.end()) return MIDIERR_STILLPLAYING;
    Header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiInAddBuffer(HMIDIIN Handle, TMidiHdr *Header)
{
    if (!ValidIn(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header || !(Header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    std::lock_guard<std::recursive_mutex> lock(Handle->M);
    Header->dwFlags = (Header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    Handle->Queue.push_back(Header);
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutGetDevCaps(uint32_t DeviceId, TMidiOutCaps &Caps) const
{
    if (DeviceId >= FOutputs.size()) return MMSYSERR_BADDEVICEID;
    Caps.szPname = FOutputs[DeviceId]->Name();
    Caps.dwSupport = FOutputs[DeviceId]->HasVolume() ? MIDICAPS_VOLUME : 0;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutOpen(HMIDIOUT *Handle, uint32_t DeviceId)
{
    *Handle = nullptr;
    if (DeviceId >= FOutputs.size()) return MMSYSERR_BADDEVICEID;
    TMidiDeviceHandle *h = FHandles[FInputs.size() + DeviceId].get();
    if (h->Open) return MMSYSERR_ALLOCATED;
    const uint32_t rc = h->Out->Open();
    if (rc != MMSYSERR_NOERROR) {
        FDetailCode = rc;
        FDetail = h->Out->LastError();
        return rc;
    }
    h->Open = true;
    *Handle = h;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutClose(HMIDIOUT Handle)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    Handle->Open = false;
    Handle->Out->Close();
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutReset(HMIDIOUT Handle)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    return Handle->Out->Reset();
}

uint32_t TMidiService::midiOutShortMsg(HMIDIOUT Handle, uint32_t Packed)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    return Handle->Out->Short(Packed);
}

uint32_t TMidiService::midiOutPrepareHeader(HMIDIOUT Handle, TMidiHdr *Header)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header) return MMSYSERR_INVALPARAM;
    Header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutUnprepareHeader(HMIDIOUT Handle, TMidiHdr *Header)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header) return MMSYSERR_INVALPARAM;
    Header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

uint32_t TMidiService::midiOutLongMsg(HMIDIOUT Handle, TMidiHdr *Header)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Header || !(Header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    // The backends copy the message, so it is done when the call returns.
    const uint32_t rc = Handle->Out->Long(Header->lpData, Header->dwBufferLength);
    Header->dwFlags |= MHDR_DONE;
    return rc;
}

uint32_t TMidiService::midiOutGetVolume(HMIDIOUT Handle, uint32_t *Volume)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Handle->Out->HasVolume()) return MMSYSERR_NOTSUPPORTED;
    return Handle->Out->GetVolume(*Volume);
}

uint32_t TMidiService::midiOutSetVolume(HMIDIOUT Handle, uint32_t Volume)
{
    if (!ValidOut(Handle)) return MMSYSERR_INVALHANDLE;
    if (!Handle->Out->HasVolume()) return MMSYSERR_NOTSUPPORTED;
    return Handle->Out->SetVolume(Volume);
}

uint32_t TMidiService::midiGetErrorText(uint32_t Code, std::string &Text)
{
    if (Code != MMSYSERR_NOERROR && Code == FDetailCode && !FDetail.empty()) {
        Text = FDetail;
        FDetail.clear();
        return MMSYSERR_NOERROR;
    }
    static const std::map<uint32_t, const char *> texts = {
        {MMSYSERR_NOERROR, "The specified command was carried out."},
        {MMSYSERR_ERROR, "Undefined external error."},
        {MMSYSERR_BADDEVICEID, "A device ID has been used that is out of range for your system."},
        {MMSYSERR_ALLOCATED, "The specified device is already in use. Wait until it is free, and then try again."},
        {MMSYSERR_INVALHANDLE, "The specified device handle is invalid."},
        {MMSYSERR_NODRIVER, "There is no driver installed on your system."},
        {MMSYSERR_NOTSUPPORTED, "The function requested by a device is not supported."},
        {MMSYSERR_INVALPARAM, "An invalid parameter was passed to a system function."},
        {MIDIERR_UNPREPARED, "The header has not been prepared."},
        {MIDIERR_STILLPLAYING, "A buffer is still in the queue."},
        {MIDIERR_NODEVICE, "No MIDI port was found. The device may have been disconnected or its server stopped."},
    };
    const auto it = texts.find(Code);
    if (it == texts.end()) return MMSYSERR_INVALPARAM;  // no text for this code
    Text = it->second;
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------------------------------------

namespace {
std::unique_ptr<TMidiService> &ServiceSlot()
{
    static std::unique_ptr<TMidiService> service;
    return service;
}
}  // namespace

TMidiService &MidiService()
{
    auto &slot = ServiceSlot();
    if (!slot) slot = CreateSystemMidiService();
    return *slot;
}

void SetMidiService(std::unique_ptr<TMidiService> Service) { ServiceSlot() = std::move(Service); }

// --- Loopback -------------------------------------------------------------------------------

std::vector<TLoopbackBus::Sent> TLoopbackBus::Take()
{
    std::lock_guard<std::mutex> lock(Mutex);
    std::vector<Sent> out;
    out.swap(Log);
    return out;
}

void TLoopbackBus::FailOpen(int OutputDevice, bool Fail)
{
    std::lock_guard<std::mutex> lock(Mutex);
    if (OutputDevice >= 0 && static_cast<size_t>(OutputDevice) < OpenFails.size()) OpenFails[OutputDevice] = Fail;
}

void TLoopbackBus::Inject(int InputDevice, const std::vector<uint8_t> &Message)
{
    TMidiInputSink *sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (InputDevice < 0 || static_cast<size_t>(InputDevice) >= Sinks.size()) return;
        sink = Sinks[InputDevice];
    }
    if (!sink || Message.empty()) return;
    if (Message[0] == 0xF0) sink->SysEx(Message.data(), Message.size());
    else {
        uint32_t packed = 0;
        for (size_t i = 0; i < Message.size() && i < 3; ++i) packed |= static_cast<uint32_t>(Message[i]) << (8 * i);
        sink->ShortMessage(packed);
    }
}

namespace {
class TLoopOut : public TMidiOutDevice {
public:
    TLoopOut(std::shared_ptr<TLoopbackBus> Bus, int Index, bool Echo) : FBus(std::move(Bus)), FIndex(Index), FEcho(Echo) {}
    std::string Name() const override { return "Loopback Out " + std::to_string(FIndex); }
    bool HasVolume() const override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        return FBus->HasVolume[FIndex];
    }
    uint32_t Open() override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        return FBus->OpenFails[FIndex] ? MMSYSERR_ALLOCATED : MMSYSERR_NOERROR;
    }
    void Close() override {}
    uint32_t Reset() override
    {
        Record({0xFF, 0xFF, 0xFF}, false);  // marks the reset in the log
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        Record({static_cast<uint8_t>(Packed), static_cast<uint8_t>(Packed >> 8), static_cast<uint8_t>(Packed >> 16)}, false);
        if (FEcho) {
            std::vector<uint8_t> m = {static_cast<uint8_t>(Packed), static_cast<uint8_t>(Packed >> 8), static_cast<uint8_t>(Packed >> 16)};
            FBus->Inject(FIndex, m);
        }
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        std::vector<uint8_t> m(Data, Data + Size);
        Record(m, true);
        if (FEcho) FBus->Inject(FIndex, m);
        return MMSYSERR_NOERROR;
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        v = FBus->Volume[FIndex];
        return MMSYSERR_NOERROR;
    }
    uint32_t SetVolume(uint32_t v) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Volume[FIndex] = v;
        return MMSYSERR_NOERROR;
    }

private:
    void Record(std::vector<uint8_t> Bytes, bool Long)
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Log.push_back({FIndex, std::move(Bytes), Long});
    }
    std::shared_ptr<TLoopbackBus> FBus;
    int FIndex;
    bool FEcho;
};

class TLoopIn : public TMidiInDevice {
public:
    TLoopIn(std::shared_ptr<TLoopbackBus> Bus, int Index) : FBus(std::move(Bus)), FIndex(Index) {}
    std::string Name() const override { return "Loopback In " + std::to_string(FIndex); }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Sinks[FIndex] = Sink;
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Sinks[FIndex] = nullptr;
    }

private:
    std::shared_ptr<TLoopbackBus> FBus;
    int FIndex;
};
}  // namespace

std::unique_ptr<TMidiOutDevice> CreateLoopbackOutDevice(std::shared_ptr<TLoopbackBus> Bus, int Index)
{
    return std::make_unique<TLoopOut>(std::move(Bus), Index, false);
}

std::unique_ptr<TMidiService> CreateLoopbackMidiService(int Inputs, int Outputs, std::shared_ptr<TLoopbackBus> Bus, bool Echo)
{
    {
        std::lock_guard<std::mutex> lock(Bus->Mutex);
        Bus->Sinks.assign(static_cast<size_t>(Inputs), nullptr);
        Bus->OpenFails.assign(static_cast<size_t>(Outputs), false);
        Bus->HasVolume.assign(static_cast<size_t>(Outputs), false);
        Bus->Volume.assign(static_cast<size_t>(Outputs), 0xFFFFFFFFu);
    }
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    for (int i = 0; i < Inputs; ++i) ins.push_back(std::make_unique<TLoopIn>(Bus, i));
    for (int i = 0; i < Outputs; ++i) outs.push_back(std::make_unique<TLoopOut>(Bus, i, Echo));
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs));
}

}  // namespace lumo
