// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiDevices.h"

#include <algorithm>
#include <thread>

namespace lumo {

namespace {
// Holds the program's one set of MIDI input and output ports and the hub that opens them, sends
// through them and hands on what arrives. Input runs from a device's slot through a link to the
// hub made last, which calls its callbacks and may pass channel messages on to the outputs. Output
// goes either through the port lists by index, or, for the engine and for passed-on input, through
// a snapshot of the open devices that is swapped atomically. After the set of open outputs
// changes, a new snapshot must be published, and a device must be out of the snapshot before it
// closes. Polling follows ports that come and go.
std::unique_ptr<TMidiInput> gSharedInput;
// Both are made by the first hub and stay when that hub goes, so a later hub finds the same
// devices still open. FreeSharedMidiPorts ends them.
std::unique_ptr<TMidiOutput> gSharedOutput;

// UTF-8 text to its characters; a byte that starts no valid sequence stands for itself.
std::u32string Characters(const std::string &Text)
{
    std::u32string out;
    const auto *s = reinterpret_cast<const unsigned char *>(Text.data());
    const size_t n = Text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The leading bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A continuation
        // byte such as 0xA9, or 0xF8 and above, gives 0 and is taken as a plain character. C3 A9
        // decodes as 3, then (3 << 6) | 0x29 = 0xE9.
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // C0 80 would decode to 0, which needs one byte, so it is refused and comes out as the two
        // characters 0xC0 and 0x80.
        if (ok && len > 1 && cp < (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u)) ok = false;  // overlong
        if (!ok) {
            out.push_back(c);
            // Only the first byte is used up, so a valid character right after a broken start is
            // still found.
            ++i;
        } else {
            out.push_back(cp);
            i += static_cast<size_t>(len);
        }
    }
    return out;
}
}  // namespace

// ---- TMidiIOBase ----------------------------------------------------------------------------

void TMidiIOBase::CheckResult(uint32_t Result, const TMidiProblem &Problem)
{
    // Stored on success too, since callers read MidiResult() after a call. FLastProblem is not
    // cleared by success and keeps describing the last failure.
    FMidiResult = Result;
    if (Result == MMSYSERR_NOERROR) return;
    FLastProblem = Problem;
    // Callers that pass no problem, such as a reset or a short send, get the text that belongs to
    // the result code, or "MIDI error 7." when code 7 has none.
    if (FLastProblem.Reason.empty()) {
        std::string text;
        if (!MidiErrorText(Result, text)) text = Format("MIDI error %u.", Result);
        FLastProblem = {text, ""};
    }
    if (FOnErrorMsg) FOnErrorMsg(FLastProblem.Text());
}

// Tells the error callback about a bad index but leaves FMidiResult as it was, so a caller that
// returns here still shows the result of an earlier call. The size is made signed before 1 is
// taken off: an empty list gives -1 and no index passes.
bool TMidiIOBase::ValidIndex(int32_t DeviceIndex)
{
    if (DeviceIndex >= 0 && DeviceIndex <= static_cast<int32_t>(FDevices.size()) - 1) return true;
    if (FOnErrorMsg) FOnErrorMsg(Format("%s: Device index out of bounds! (%d)", ClassName(), DeviceIndex));
    return false;
}

// ---- TMidiInput -----------------------------------------------------------------------------

// What a device delivers to: its index in the list. Lives as long as the port.
struct TMidiInput::TSlot final : TMidiInputSink {
    TMidiInput *Port;
    int32_t Index;
    TSlot(TMidiInput *P, int32_t I) : Port(P), Index(I) {}
    // A message that comes without a time is stamped on arrival.
    void ShortMessage(uint32_t Packed) override { Port->DoShortData(Index, Packed, TMidiClock::now()); }
    void ShortMessageAt(uint32_t Packed, TMidiTime At) override { Port->DoShortData(Index, Packed, At); }
    void SysEx(const uint8_t *Data, size_t Size) override { Port->DoSysExData(Index, Data, Size); }
};

// The slot for the program's own ports carries kOwnPorts in place of a list index. The hub knows
// input by it that has no opened flag to test.
TMidiInput::TMidiInput() : FOwnSlot(std::make_unique<TSlot>(this, kOwnPorts))
{
    Refresh();
    MidiService().SetOwnInputSink(FOwnSlot.get());
}

TMidiInput::~TMidiInput()
{
    // The service was given a bare pointer to FOwnSlot, so it is taken back before the slot is
    // destroyed.
    if (MidiServiceExists()) MidiService().SetOwnInputSink(nullptr);
    // Open devices deliver to the slots in FSlots, so they are closed while those slots still
    // exist.
    for (int32_t i = 0; i < static_cast<int32_t>(FDevices.size()); ++i)
        if (FDevices[i].Handle) MidiService().Input(static_cast<size_t>(i)).Close();
}

// Entries are only added or updated, never removed, so an index stays valid for the life of the
// port and equals the service's index. Handles are left alone: an open device stays open through a
// refresh.
void TMidiInput::Refresh()
{
    TMidiService &svc = MidiService();
    for (size_t i = 0; i < svc.InputCount(); ++i) {
        if (i == FDevices.size()) {
            FDevices.push_back({svc.InputName(i), nullptr, true});
            // Grows in step with FDevices, so the same index fits both. Each slot is allocated on
            // its own, because an open device keeps its address and the vector may move its
            // elements when it grows.
            FSlots.push_back(std::make_unique<TSlot>(this, static_cast<int32_t>(i)));
        }
        FDevices[i].Name = svc.InputName(i);
        FDevices[i].Present = svc.Input(i).Present();
    }
}

void TMidiInput::Open(int32_t DeviceIndex)
{
    // A device already open is left as it is, and the last result does not change.
    if (!ValidIndex(DeviceIndex) || FDevices[DeviceIndex].Handle) return;
    TMidiInDevice &d = MidiService().Input(static_cast<size_t>(DeviceIndex));
    const uint32_t rc = d.Open(FSlots[DeviceIndex].get());
    CheckResult(rc, rc ? d.LastProblem() : TMidiProblem{});
    // A handle that is not null is what marks a device as open, here and in the hub. A failed open
    // leaves it null, so it can be tried again.
    if (rc == MMSYSERR_NOERROR) FDevices[DeviceIndex].Handle = &d;
}

void TMidiInput::Close(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex) || !FDevices[DeviceIndex].Handle) return;
    MidiService().Input(static_cast<size_t>(DeviceIndex)).Close();
    FDevices[DeviceIndex].Handle = nullptr;
    CheckResult(MMSYSERR_NOERROR);
}

// Input goes on after a reset: nothing is queued that a reset could take away.
void TMidiInput::ResetDevice(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex)) return;
    CheckResult(MMSYSERR_NOERROR);
}

// The swap moves the former link into the parameter, which is released only after the mutex is
// unlocked.
void TMidiInput::SetHubLink(std::shared_ptr<THubLink> Link)
{
    std::lock_guard<std::mutex> lock(FLinkMutex);
    FLink.swap(Link);
}

// Returns a copy of the pointer, so the link outlives a SetHubLink that replaces it while a
// message is being delivered.
std::shared_ptr<THubLink> TMidiInput::Link()
{
    std::lock_guard<std::mutex> lock(FLinkMutex);
    return FLink;
}

void TMidiInput::DoShortData(int32_t DeviceIndex, uint32_t Message, TMidiTime At)
{
    const std::shared_ptr<THubLink> link = Link();
    if (!link) return;
    const TShortBytes m = UnpackShort(Message);
    // The hub is tested and called under the link's lock. A link can outlive its hub, whose
    // destructor sets Hub to null, so the test must not be moved ahead of the lock.
    std::lock_guard<std::recursive_mutex> lock(link->Lock);
    if (link->Hub) link->Hub->DoMidiInShort(DeviceIndex, m.Bytes[0], m.Bytes[1], m.Bytes[2], At);
}

// Hands a long message on in pieces of at most kSysExBufferSize: two and a half buffers arrive at
// the hub as three calls, and an empty message as none. The lock is taken for each piece, so other
// input may come between two pieces, and the hub is looked up again each time.
void TMidiInput::DoSysExData(int32_t DeviceIndex, const uint8_t *Data, size_t Size)
{
    const std::shared_ptr<THubLink> link = Link();
    if (!link) return;
    TMemoryStream stream;
    for (size_t done = 0; done < Size;) {
        const size_t n = std::min<size_t>(Size - done, kSysExBufferSize);
        stream.Clear();
        stream.Write(Data + done, n);
        // Writing leaves the position at the end; the hub has to find the piece from its start.
        stream.SetPosition(0);
        done += n;
        std::lock_guard<std::recursive_mutex> lock(link->Lock);
        if (link->Hub) link->Hub->DoMidiInSysEx(DeviceIndex, stream);
    }
}

// ---- TMidiOutput ----------------------------------------------------------------------------

TMidiOutput::TMidiOutput() { Refresh(); }

void TMidiOutput::Refresh()
{
    TMidiService &svc = MidiService();
    for (size_t i = 0; i < svc.OutputCount(); ++i) {
        if (i == FDevices.size()) FDevices.push_back({svc.OutputName(i), nullptr, true});
        FDevices[i].Name = svc.OutputName(i);
        FDevices[i].Present = svc.Output(i).Present();
    }
}

// The quiet way to ask for a device: null for an index out of range as well as for a port that is
// not open, with no error message. The cast holds because Open alone sets the handle, to a
// TMidiOutDevice.
TMidiOutDevice *TMidiOutput::OpenDevice(int32_t DeviceIndex) const
{
    if (DeviceIndex < 0 || DeviceIndex >= static_cast<int32_t>(FDevices.size())) return nullptr;
    return static_cast<TMidiOutDevice *>(FDevices[DeviceIndex].Handle);
}

void TMidiOutput::Open(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex) || FDevices[DeviceIndex].Handle) return;
    TMidiOutDevice &d = MidiService().Output(static_cast<size_t>(DeviceIndex));
    const uint32_t rc = d.Open();
    CheckResult(rc, rc ? d.LastProblem() : TMidiProblem{});
    if (rc == MMSYSERR_NOERROR) FDevices[DeviceIndex].Handle = &d;
}

void TMidiOutput::Close(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex)) return;
    TMidiOutDevice *d = OpenDevice(DeviceIndex);
    if (!d) return;
    // Unticking one port must not silence the others.
    CheckResult(d->ResetReachesOthers() ? MMSYSERR_NOERROR : d->Reset());
    // The result kept after a close is that of the reset before it. A failed reset is reported but
    // does not stop the close.
    d->Close();
    FDevices[DeviceIndex].Handle = nullptr;
}

void TMidiOutput::ResetDevice(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex)) return;
    if (TMidiOutDevice *d = OpenDevice(DeviceIndex)) CheckResult(d->Reset());
}

void TMidiOutput::SendShort(int32_t DeviceIndex, uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    if (!ValidIndex(DeviceIndex)) return;
    // A listed device that is not open is passed over without an error, and the last result stays
    // as it was.
    if (TMidiOutDevice *d = OpenDevice(DeviceIndex)) CheckResult(d->Short(PackShort(Event, Data1, Data2)));
}

void TMidiOutput::SendLong(int32_t DeviceIndex, TMemoryStream &ExStream)
{
    if (!ValidIndex(DeviceIndex)) return;
    TMidiOutDevice *d = OpenDevice(DeviceIndex);
    if (!d) return;
    // Rewinds the caller's stream. The bytes sent are the whole stream, wherever its position
    // stood.
    ExStream.SetPosition(0);
    CheckResult(d->Long(ExStream.Bytes().data(), ExStream.Size()));  // the device copies: done on return
}

bool TMidiOutput::HasVolumeControl(int32_t DeviceIndex)
{
    if (!ValidIndex(DeviceIndex)) return false;
    return MidiService().Output(static_cast<size_t>(DeviceIndex)).HasVolume();
}

// Answers full volume, 0xFFFF, when the device has no volume control, is not open or fails to
// tell. FVolume shows the same 32 bits as one number and as two halves, and only the left half is
// returned.
uint16_t TMidiOutput::GetVolume(int32_t DeviceIndex)
{
    if (!HasVolumeControl(DeviceIndex)) return 0xFFFF;
    TMidiOutDevice *d = OpenDevice(DeviceIndex);
    FVolume.LongVolume = 0;
    uint32_t v = 0;
    CheckResult(d ? d->GetVolume(v) : MMSYSERR_INVALHANDLE);
    if (FMidiResult != MMSYSERR_NOERROR) return 0xFFFF;
    FVolume.LongVolume = v;
    return FVolume.LeftVolume;
}

// Sets both sides alike on the device. If that fails, or there is no volume control, controller 7
// goes out on all 16 channels, statuses 0xB0 to 0xBF. The shift by 9 brings 16 bits down to 7:
// 0xFFFF becomes 127 and 0x8000 becomes 64.
void TMidiOutput::SetVolume(int32_t DeviceIndex, uint16_t Value)
{
    if (HasVolumeControl(DeviceIndex)) {
        FVolume.LeftVolume = Value;
        FVolume.RightVolume = FVolume.LeftVolume;
        TMidiOutDevice *d = OpenDevice(DeviceIndex);
        CheckResult(d ? d->SetVolume(FVolume.LongVolume) : MMSYSERR_INVALHANDLE);
        if (FMidiResult == MMSYSERR_NOERROR) return;
    }
    // No volume control: channel volume on every channel instead.
    for (uint8_t c = 0; c < 16; ++c) SendShort(DeviceIndex, static_cast<uint8_t>(0xB0 + c), 7, static_cast<uint8_t>(Value >> 9));
}

// Null until the first hub is made, and again after FreeSharedMidiPorts.
TMidiInput *SharedMidiInput() { return gSharedInput.get(); }
TMidiOutput *SharedMidiOutput() { return gSharedOutput.get(); }

// Closes the outputs directly, without the reset that TMidiOutput::Close sends. A hub still alive
// keeps bare pointers to the freed ports, so nothing but its destructor may run afterwards.
void FreeSharedMidiPorts()
{
    gSharedInput.reset();
    if (gSharedOutput)
        for (int32_t i = 0; i < static_cast<int32_t>(gSharedOutput->Devices().size()); ++i)
            if (TMidiOutDevice *d = gSharedOutput->OpenDevice(i)) d->Close();
    gSharedOutput.reset();
}

// ---- TLumoMidiDevices -----------------------------------------------------------------------

TLumoMidiDevices::TLumoMidiDevices(void *)
{
    for (auto &f : FInputOpened) f = false;
    for (auto &f : FOutputOpened) f = false;
    if (!gSharedInput) gSharedInput = std::make_unique<TMidiInput>();
    FMidiInput = gSharedInput.get();
    if (!gSharedOutput) gSharedOutput = std::make_unique<TMidiOutput>();
    FMidiOutput = gSharedOutput.get();
    // Set before the link is handed over, so input that finds the new link also finds the hub.
    FLink->Hub = this;
    FMidiInput->SetHubLink(FLink);  // the hub made last receives all input
    // Changes and rejoins from before this hub are counted as seen, so PollDevices acts only on
    // later ones.
    FSeenChanges = MidiService().Changes();
    for (const auto &b : MidiService().Backends()) FSeenRejoins.push_back(b->Rejoins());
    // No output is chosen yet, so this snapshot names no devices, but it carries the service:
    // timed sends reach the own port from the start.
    Publish();
}

TLumoMidiDevices::~TLumoMidiDevices()
{
    {
        // Input arriving from now on finds the link empty.
        std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
        // Done under the lock, so a callback running there has finished before the hub's members
        // go.
        FLink->Hub = nullptr;
    }
    // The ports outlive the hub: they keep no error callback into it. Ports already freed (a test
    // that starts over) are not touched.
    for (TMidiIOBase *port : {static_cast<TMidiIOBase *>(FMidiInput), static_cast<TMidiIOBase *>(FMidiOutput)})
        if ((port == gSharedInput.get() || port == gSharedOutput.get()) && port && port->FErrorOwner == this) {
            port->FOnErrorMsg = nullptr;
            port->FErrorOwner = nullptr;
        }
    delete FSnapshot.exchange(nullptr);  // the engine no longer sends here (its owner stopped it)
}

// Both ports get a small forwarder to this hub's callback, or none if v is empty. FErrorOwner
// records whose forwarder it is, so that a hub being destroyed does not remove the callback a
// later hub has set.
void TLumoMidiDevices::SetOnErrorMsg(TOnErrorMsg v)
{
    FOnErrorMsg = std::move(v);
    TOnErrorMsg forward;
    if (FOnErrorMsg) forward = [this](const std::string &text) { FOnErrorMsg(text); };
    FMidiInput->FOnErrorMsg = forward;
    FMidiOutput->FOnErrorMsg = forward;
    FMidiInput->FErrorOwner = FMidiOutput->FErrorOwner = this;
}

void TLumoMidiDevices::Report(bool Input, int32_t i, const TMidiProblem &Problem)
{
    if (!FOnDeviceProblem) return;
    const TMidiDeviceList &list = Input ? MidiInputList() : MidiOutputList();
    // An index outside the list is reported with an empty name.
    FOnDeviceProblem(Input, i, i >= 0 && i < static_cast<int32_t>(list.size()) ? list[i].Name : std::string(), Problem);
}

// Builds a fresh list of the open outputs and swaps it in. Outputs fed by the own port are left
// out, since the send to that port already reaches them. Never call this while holding
// FCriticalSection or from an output callback: PassOn counts as a reader while it takes that lock
// and runs those callbacks, so the wait below could last forever.
void TLumoMidiDevices::Publish()
{
    auto *next = new TSnapshot;
    next->Service = &MidiService();
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i))
            if (TMidiOutDevice *d = FMidiOutput->OpenDevice(i); d && !d->ViaOwnPort()) {
                next->Devices.push_back(d);
                next->Indexes.push_back(i);
            }
    // Readers raise FReaders before they load the pointer. Once the count has been seen at 0 after
    // this swap, whoever comes later loads the new list and nobody holds the old one.
    TSnapshot *old = FSnapshot.exchange(next);
    // Retired here, once no engine send and no thru still reads it; neither waits for this.
    while (FReaders.load() != 0) std::this_thread::yield();
    delete old;
}

// The engine's timed send. Messages of no bytes or more than three, and active sensing, are
// dropped. Note-on and note-off are both shifted by FMidiKey, so they still match: with 12, note
// 60 leaves as 72.
void TLumoMidiDevices::SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept
{
    if (Size == 0 || Size > 3 || Bytes[0] == 0xFE) return;
    uint8_t m[3] = {Bytes[0], Size > 1 ? Bytes[1] : uint8_t(0), Size > 2 ? Bytes[2] : uint8_t(0)};
    const uint8_t hi = m[0] >> 4;
    if ((hi == 8 || hi == 9) && Size > 1) m[1] = static_cast<uint8_t>(m[1] + FMidiKey.load(std::memory_order_relaxed));
    // Must come before the load: counted afterwards, the snapshot could be deleted between the
    // two.
    FReaders.fetch_add(1);
    if (const TSnapshot *s = FSnapshot.load()) {
        for (TMidiOutDevice *d : s->Devices) d->SendAt(Due, m, Size);
        s->Service->OwnSendAt(Due, m, Size);
    }
    FReaders.fetch_sub(1);
}

// How far ahead timed messages are to be handed over: the service's figure, but at least
// kMinTimedLead, which also stands alone when there is no snapshot.
std::chrono::nanoseconds TLumoMidiDevices::Lead() const noexcept
{
    FReaders.fetch_add(1);
    const TSnapshot *s = FSnapshot.load();
    const std::chrono::nanoseconds lead = std::max(kMinTimedLead, s ? s->Service->Lead() : std::chrono::nanoseconds(0));
    FReaders.fetch_sub(1);
    return lead;
}

void TLumoMidiDevices::OpenMidiIn(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    // Marks the device as chosen, not as open. It is set first because input from a device not
    // chosen is dropped, and it stays set if the open fails, so PollDevices can try again when the
    // ports change.
    FInputOpened[i] = true;
    FMidiInput->Open(i);
    if (FMidiInput->MidiResult() != MMSYSERR_NOERROR) Report(true, i, FMidiInput->LastProblem());
}

void TLumoMidiDevices::CloseMidiIn(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    // Cleared first, so that messages arriving while the device closes are dropped.
    FInputOpened[i] = false;
    FMidiInput->Close(i);
}

void TLumoMidiDevices::OpenMidiOut(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    FOutputOpened[i] = true;
    // No lock is held while the device opens (a synthesizer loads its SoundFont): the engine
    // goes on with the outputs it has.
    const bool wasOpen = FMidiOutput->OpenDevice(i) != nullptr;
    FMidiOutput->Open(i);
    // Open returns early for a device already open or an index not in the list, and MidiResult()
    // then belongs to an earlier call. The two extra tests keep that old failure from being
    // reported as this device's.
    if (FMidiOutput->MidiResult() != MMSYSERR_NOERROR && !wasOpen && i < static_cast<int32_t>(MidiOutputList().size()))
        Report(false, i, FMidiOutput->LastProblem());
    Publish();
}

void TLumoMidiDevices::CloseMidiOut(int32_t i)
{
    if (i < 0 || i >= kMaxDevices) return;
    // Publish goes by this flag, so it has to be cleared before the call.
    FOutputOpened[i] = false;
    Publish();  // the engine lets go of the device before it closes
    FMidiOutput->Close(i);
}

void TLumoMidiDevices::OpenMidiIn()
{
    // Indexes from kMaxDevices on are ignored by the call for a single device.
    for (int32_t i = 0; i < static_cast<int32_t>(MidiInputList().size()); ++i) OpenMidiIn(i);
}
void TLumoMidiDevices::OpenMidiOut()
{
    for (int32_t i = 0; i < static_cast<int32_t>(MidiOutputList().size()); ++i) OpenMidiOut(i);
}
void TLumoMidiDevices::CloseMidiIn()
{
    // Takes back the choice as well: PollDevices does not open these again.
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
    // Shifted once here, so the devices, the callbacks and the own port all get the same key.
    const uint8_t key = (hi == 8 || hi == 9) ? static_cast<uint8_t>(Data1 + FMidiKey) : Data1;
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i)) DoMidiOutShort(i, Event, key, Data2);
    if (Event != 0xFE) {
        const uint8_t m[3] = {Event, key, Data2};
        // Sent once, after the loop, for all connections of the own port together. Only the bytes
        // that belong to this status are passed.
        MidiService().OwnSend(m, ShortMessageLength(Event));
    }
}

// Sends to one output and tells the callbacks. They are also told for an output served through the
// own port and for one that is chosen but not open at the moment, where SendShort does nothing.
void TLumoMidiDevices::DoMidiOutShort(int32_t i, uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    if (Event == 0xFE) return;  // active sensing is never sent
    if (!OutputOpened(i)) return;
    // A connection of our own port already got the message through that port.
    const TMidiOutDevice *d = FMidiOutput->OpenDevice(i);
    if (!(d && d->ViaOwnPort())) FMidiOutput->SendShort(i, Event, Data1, Data2);  // not under the lock
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (FOnMidiOutShort) FOnMidiOutShort(i, Event, Data1, Data2);
    if (FOnMidiOutText) FOnMidiOutText(i, Format("Midi Out Short: %.2X %.2X %.2X", Event, Data1, Data2));
}

void TLumoMidiDevices::SendMidiSysEx(TMemoryStream &ExStream)
{
    // The false makes DoMidiOutSysEx skip outputs fed by the own port; the send after the loop
    // reaches those.
    for (int32_t i = static_cast<int32_t>(MidiOutputList().size()) - 1; i >= 0; --i)
        if (OutputOpened(i)) DoMidiOutSysEx(i, ExStream, false);
    if (ExStream.Size()) MidiService().OwnSend(ExStream.Bytes().data(), ExStream.Size());
}

void TLumoMidiDevices::SendMidiSysEx(int32_t DeviceIndex, TMemoryStream &ExStream)
{
    if (OutputOpened(DeviceIndex)) DoMidiOutSysEx(DeviceIndex, ExStream);
}

void TLumoMidiDevices::SendMidiSysEx(const std::string &ExString)
{
    TMemoryStream s;
    // The text is turned from UTF-8 bytes into characters first, so a character of several bytes
    // is read as one.
    SysExTextToStream(Characters(ExString), s);
    SendMidiSysEx(s);
}

void TLumoMidiDevices::SendMidiSysEx(int32_t DeviceIndex, const std::string &ExString)
{
    TMemoryStream s;
    SysExTextToStream(Characters(ExString), s);
    SendMidiSysEx(DeviceIndex, s);
}

void TLumoMidiDevices::DoMidiOutSysEx(int32_t i, TMemoryStream &ExStream, bool ToDevice)
{
    if (!OutputOpened(i)) return;
    const TMidiOutDevice *d = FMidiOutput->OpenDevice(i);
    // With ToDevice the message goes straight to the device even if the own port feeds it, as
    // nothing else would deliver it. Without it, the caller's send to the own port does that.
    if (ToDevice || !(d && d->ViaOwnPort())) FMidiOutput->SendLong(i, ExStream);  // not under the lock
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (FOnMidiOutSysEx) FOnMidiOutSysEx(i, ExStream);
    if (FOnMidiOutText) FOnMidiOutText(i, Format("Midi Out SysEx: %s", StreamToHexText(ExStream).c_str()));
}

// Offers a message to the callbacks in order: clock, control, short, text. The first three to see
// it are not equal: clock never holds a message back, while a control that takes it keeps it from
// the short callback and from being passed on. The text callback shows it either way.
void TLumoMidiDevices::DoMidiInShort(int32_t i, uint8_t Event, uint8_t Data1, uint8_t Data2, TMidiTime At)
{
    if (Event == 0xFE) return;  // active sensing is dropped
    // Status 0x80 to 0xEF; system messages from 0xF0 up are never passed on.
    const bool channel = Event >= 0x80 && Event < 0xF0;
    bool consumed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
        // The own ports have no entry among the opened flags and are always let in.
        if (i != kOwnPorts && !InputOpened(i)) return;
        // Timing clock, start, continue, stop and song position.
        if (FOnMidiInClock && (Event == 0xF8 || Event == 0xFA || Event == 0xFB || Event == 0xFC || Event == 0xF2))
            FOnMidiInClock(i, Event, Data1, Data2, At);
        // Channel messages, and Song Select (it picks the chain's entry).
        consumed = (channel || Event == 0xF3) && FOnMidiInControl && FOnMidiInControl(i, Event, Data1, Data2, At);
        if (!consumed && FOnMidiInShort) FOnMidiInShort(i, Event, Data1, Data2);
        if (FOnMidiInText) FOnMidiInText(i, Format("Midi In Short: %.2X %.2X %.2X", Event, Data1, Data2));
    }
    if (channel && !consumed && FThru.load(std::memory_order_relaxed)) PassOn(Event, Data1, Data2);
}

// The window may open, close or list outputs meanwhile: only the published list is read, and a
// device it names stays open until this returns.
void TLumoMidiDevices::PassOn(uint8_t Event, uint8_t Data1, uint8_t Data2)
{
    const uint8_t hi = Event >> 4;
    const uint8_t key = (hi == 8 || hi == 9) ? static_cast<uint8_t>(Data1 + FMidiKey.load(std::memory_order_relaxed)) : Data1;
    const uint8_t m[3] = {Event, key, Data2};
    FReaders.fetch_add(1);
    if (const TSnapshot *s = FSnapshot.load()) {
        for (size_t k = 0; k < s->Devices.size(); ++k) {
            // Goes to the device itself, not through SendShort, so the port's last result and
            // error callback are not touched from the input's side.
            s->Devices[k]->Short(PackShort(Event, key, Data2));
            // Taken after the send and anew for each device, so this block does not hold it while
            // a device works.
            std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
            if (FOnMidiOutShort) FOnMidiOutShort(s->Indexes[k], Event, key, Data2);
            if (FOnMidiOutText) FOnMidiOutText(s->Indexes[k], Format("Midi Out Short: %.2X %.2X %.2X", Event, key, Data2));
        }
        s->Service->OwnSend(m, ShortMessageLength(Event));
    }
    // Nothing of the snapshot may be used after this: Publish is then free to delete it.
    FReaders.fetch_sub(1);
}

void TLumoMidiDevices::DoMidiInSysEx(int32_t i, TMemoryStream &ExStream)
{
    std::lock_guard<std::recursive_mutex> lock(FCriticalSection);
    if (i != kOwnPorts && !InputOpened(i)) return;
    if (FOnMidiInSysEx) FOnMidiInSysEx(i, ExStream);
    if (FOnMidiInText) FOnMidiInText(i, "Midi In SysEx: " + StreamToHexText(ExStream));
}

// Asks the chosen outputs from the last to the first and takes the first volume that is not 0. If
// output 2 says 0 and output 0 says 0x8000, the answer is 0x8000. With none chosen it is 0xFFFF;
// it is 0 only when all of them say 0.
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

// ---- Names and hot-plug ---------------------------------------------------------------------

namespace {
// Compares names exactly. Of two devices with the same name the lower index is found; -1 means
// none.
int32_t FindIn(const TMidiDeviceList &List, const std::string &Name)
{
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i].Name == Name) return static_cast<int32_t>(i);
    return -1;
}
}  // namespace

int32_t TLumoMidiDevices::FindMidiIn(const std::string &Name) const { return FindIn(MidiInputList(), Name); }
int32_t TLumoMidiDevices::FindMidiOut(const std::string &Name) const { return FindIn(MidiOutputList(), Name); }

int32_t TLumoMidiDevices::AddAbsentMidiIn(const std::string &Name)
{
    const auto i = static_cast<int32_t>(MidiService().AddAbsentInput(Name));
    // The service's list may have grown; without this the index returned could lie outside the
    // port's own list.
    FMidiInput->Refresh();
    return i;
}

int32_t TLumoMidiDevices::AddAbsentMidiOut(const std::string &Name)
{
    const auto i = static_cast<int32_t>(MidiService().AddAbsentOutput(Name));
    FMidiOutput->Refresh();
    return i;
}

// Called again and again to follow the ports. Returns true when the service has counted a change
// since the last call, which is when the lists may differ; a late synthesizer problem is reported
// without affecting the result.
bool TLumoMidiDevices::PollDevices()
{
    TMidiService &svc = MidiService();
    // The built-in synthesizer (output 0) can fail after its Open: a SoundFont damaged inside shows
    // only while its samples are read beside the window. Told once, as a failed Open is.
    if (!MidiOutputList().empty()) {
        const bool open = OutputOpened(0) && MidiOutputList()[0].Handle != nullptr;
        const TMidiProblem problem = open ? svc.Output(0).LastProblem() : TMidiProblem{};
        // Told only when the text differs from the last one. Closing the output or losing the
        // problem empties FToldLate, so the same problem is told again if it returns.
        if (problem.Reason + problem.Detail != FToldLate) {
            FToldLate = problem.Reason + problem.Detail;
            if (!problem.Reason.empty()) Report(false, 0, problem);
        }
    }
    const uint64_t changes = svc.Changes();
    if (changes == FSeenChanges) return false;
    // Noted before the rescan, so a change that comes during the work below is picked up by the
    // next call.
    FSeenChanges = changes;
    // Tells the service which devices are really open, not merely chosen.
    const TMidiService::TOpenTest open = [this](bool Input, size_t i) {
        const TMidiDeviceList &list = Input ? MidiInputList() : MidiOutputList();
        return i < list.size() && list[i].Handle != nullptr;
    };
    // Closes the chosen devices that went (true when any did), opens those that came.
    auto follow = [&] {
        bool closed = false, outputsChanged = false;
        for (int32_t i = 0; i < static_cast<int32_t>(MidiOutputList().size()) && i < kMaxDevices; ++i) {
            if (!OutputOpened(i)) continue;
            const bool isOpen = FMidiOutput->OpenDevice(i) != nullptr, present = MidiOutputList()[i].Present;
            if (isOpen && !present) {
                // Gone while chosen: closed, still chosen, and opened again when it comes back.
                FOutputOpened[i] = false;
                // With the flag down for a moment, the new snapshot leaves this device out, and no
                // engine send or pass-on uses it once Publish returns. Only then is it closed.
                Publish();
                FMidiOutput->Close(i);
                // Chosen again, so the other branch opens it when the port is back.
                FOutputOpened[i] = true;
                closed = true;
                Report(false, i, svc.Output(static_cast<size_t>(i)).LastProblem().Reason.empty() ? TMidiProblem{"The port is not connected.", ""}
                                                                                                  : svc.Output(static_cast<size_t>(i)).LastProblem());
            } else if (!isOpen && present) {
                // Opened on the port directly, so a failure here reaches the error callback but
                // not Report.
                FMidiOutput->Open(i);
                outputsChanged = true;
            }
        }
        for (int32_t i = 0; i < static_cast<int32_t>(MidiInputList().size()) && i < kMaxDevices; ++i) {
            if (!InputOpened(i)) continue;
            const bool isOpen = MidiInputList()[i].Handle != nullptr, present = MidiInputList()[i].Present;
            if (isOpen && !present) {
                // The opened flag stays set, which is what lets the input open again later. Inputs
                // are not in the snapshot, so nothing is published.
                FMidiInput->Close(i);
                closed = true;
                Report(true, i, svc.Input(static_cast<size_t>(i)).LastProblem().Reason.empty() ? TMidiProblem{"The port is not connected.", ""}
                                                                                                : svc.Input(static_cast<size_t>(i)).LastProblem());
            } else if (!isOpen && present) {
                FMidiInput->Open(i);
            }
        }
        // Once for all reopened outputs; until then the engine does not send to them. Closed ones
        // were already taken out above.
        if (outputsChanged) Publish();
        return closed;
    };
    // Twice when a chosen device closed because its port went: a port that goes by its name
    // under another (an alias) takes the device's place only once it is closed, and opens then.
    svc.Rescan(open);
    FMidiInput->Refresh();
    FMidiOutput->Refresh();
    // The second round runs only if a device was closed and the new scan found something. Its own
    // result is not used, so there is no third.
    if (follow() && svc.Rescan(open)) {
        FMidiInput->Refresh();
        FMidiOutput->Refresh();
        follow();
    }
    const auto &backends = svc.Backends();
    // Both bounds count: FSeenRejoins has one entry for each backend there was when the hub was
    // made.
    for (size_t b = 0; b < backends.size() && b < FSeenRejoins.size(); ++b) {
        const uint64_t rejoins = backends[b]->Rejoins();
        // Compared, not counted down: a backend that went from 2 to 4 between two calls gives one
        // notice.
        if (rejoins == FSeenRejoins[b]) continue;
        FSeenRejoins[b] = rejoins;
        if (FOnNotice) FOnNotice(backends[b]->Rejoined());
    }
    return true;
}

}  // namespace lumo
