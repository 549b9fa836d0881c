/*
 * Keeps one list of MIDI inputs and one of outputs, filled from devices handed in at construction
 * and from the ports that backends list. Rescan matches ports by name and either appends an entry
 * or fills a placeholder where it stands, so existing indices keep their meaning while ports come
 * and go. Sends to the program's own ports are passed on to the backends. One service for the
 * process is made on first use and leaves its servers at exit. For tests, a loopback bus behind
 * one mutex logs what outputs receive and hands injected messages to input sinks.
 */
#include "lumoMidiService.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace lumo {

bool MidiErrorText(uint32_t Code, std::string &Text)
{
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
    // Text is written only for a code in the table; for any other the caller's string stays as it
    // was and the result is false.
    const auto it = texts.find(Code);
    if (it == texts.end()) return false;
    Text = it->second;
    return true;
}

size_t ShortMessageLength(uint8_t Status)
{
    // These statuses take one data byte, so 0xC0 gives 2. Whatever none of the tests catches, 0x90
    // for example, counts as 3.
    if (Status >= 0xC0 && Status <= 0xDF) return 2;
    if (Status == 0xF1 || Status == 0xF3) return 2;
    if (Status == 0xF6 || Status >= 0xF8) return 1;
    return 3;
}

std::string TMidiProblem::Text() const
{
    std::string t = Reason;
    // Only the first %1 is replaced: "Port %1 is busy" with the detail "A" gives "Port A is busy".
    // Without a %1 the detail does not appear.
    const size_t at = t.find("%1");
    if (at != std::string::npos) t.replace(at, 2, Detail);
    return t;
}

// ---- Service --------------------------------------------------------------------------------

TMidiService::TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs,
                           std::vector<std::shared_ptr<TMidiBackend>> Backends)
    : FBackends(std::move(Backends))
{
    // Devices handed in have no backend and are not placeholders. They enter before Rescan adds
    // the backends' ports, so they hold the lowest indices.
    for (auto &d : Inputs) FInputs.push_back({std::move(d), nullptr, false});
    for (auto &d : Outputs) FOutputs.push_back({std::move(d), nullptr, false});
    Rescan();
}

TMidiService::~TMidiService()
{
    // Backends are shared and may outlive the service, so they must let go of the sink before
    // anything else is taken down.
    for (auto &b : FBackends) b->SetOwnInputSink(nullptr);
    // Devices first: they hold on to their backends.
    FInputs.clear();
    FOutputs.clear();
}

namespace {
// A remembered device whose port is not there: it only has a name.
class TAbsentOut : public TMidiOutDevice {
public:
    explicit TAbsentOut(std::string Name) : FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool Present() const override { return false; }
    // Opening fails as it does for a lost port. As the device can never be open, the sending calls
    // answer as they would for an invalid handle.
    uint32_t Open() override { return MIDIERR_NODEVICE; }
    void Close() override {}
    uint32_t Reset() override { return MMSYSERR_INVALHANDLE; }
    uint32_t Short(uint32_t) override { return MMSYSERR_INVALHANDLE; }
    uint32_t Long(const uint8_t *, size_t) override { return MMSYSERR_INVALHANDLE; }
    // There is no result to return, so a timed message to an absent port is simply dropped.
    void SendAt(TMidiTime, const uint8_t *, size_t) noexcept override {}
    TMidiProblem LastProblem() const override { return {"The port is not connected.", ""}; }

private:
    std::string FName;
};

// The input twin of TAbsentOut. It does not keep the sink given to Open, so it never calls one.
class TAbsentIn : public TMidiInDevice {
public:
    explicit TAbsentIn(std::string Name) : FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool Present() const override { return false; }
    uint32_t Open(TMidiInputSink *) override { return MIDIERR_NODEVICE; }
    void Close() override {}
    TMidiProblem LastProblem() const override { return {"The port is not connected.", ""}; }

private:
    std::string FName;
};

// Names are compared exactly and the first match wins; -1 means there is none. A template, so that
// it serves the input and the output list alike.
template <typename E> int FindEntry(const std::vector<E> &List, const std::string &Name)
{
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i].Device->Name() == Name) return static_cast<int>(i);
    return -1;
}
}  // namespace

size_t TMidiService::AddAbsentInput(const std::string &Name)
{
    // The placeholder goes in first and Rescan follows at once, so a port of that name which is
    // already connected can take over the slot without waiting for the next scan.
    FInputs.push_back({std::make_unique<TAbsentIn>(Name), nullptr, true});
    Rescan();
    return FInputs.size() - 1;
}

size_t TMidiService::AddAbsentOutput(const std::string &Name)
{
    // Same order as for inputs: the placeholder must be in the list before Rescan can fill it.
    FOutputs.push_back({std::make_unique<TAbsentOut>(Name), nullptr, true});
    Rescan();
    return FOutputs.size() - 1;
}

uint64_t TMidiService::Changes() const
{
    // A step in any one backend's counter shows in the sum, so a caller can compare a single
    // number with its last reading. Without backends it is 0.
    uint64_t n = 0;
    for (const auto &b : FBackends) n += b->Changes();
    return n;
}

// True when an entry was added or a placeholder filled. A port that has vanished keeps its entry
// and does not count as a change.
bool TMidiService::Rescan()
{
    bool changed = false;
    for (const auto &b : FBackends) {
        std::vector<std::string> ins, outs;
        b->ListPorts(ins, outs);
        // Generic because the two lists hold different device types; `make` asks the backend for
        // the matching kind of device.
        auto merge = [&](auto &list, const std::vector<std::string> &names, auto make) {
            for (const std::string &name : names) {
                // With the list [Synth, A as placeholder] and the names A and B, A turns real at
                // index 1, B is appended at index 2 and the result is true. A second scan with the
                // same names changes nothing. A name two backends share stays with the one scanned
                // first.
                const int at = FindEntry(list, name);
                if (at < 0) {
                    list.push_back({make(name), b.get(), false});
                    changed = true;
                } else if (list[at].Placeholder) {
                    list[at] = {make(name), b.get(), false};  // a placeholder is never open
                    changed = true;
                }
            }
        };
        // Entries keep a plain pointer to their backend, which stays valid because FBackends holds
        // the backend for as long as the service lives.
        merge(FInputs, ins, [&](const std::string &n) { return b->MakeInput(n); });
        merge(FOutputs, outs, [&](const std::string &n) { return b->MakeOutput(n); });
    }
    return changed;
}

void TMidiService::OwnSend(const uint8_t *Bytes, size_t Size)
{
    for (const auto &b : FBackends) b->OwnSend(Bytes, Size);
}

void TMidiService::OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size, TOwnPorts Which) noexcept
{
    for (const auto &b : FBackends) {
        const bool ahead = b->Ahead() > std::chrono::nanoseconds(0);
        // All reaches each backend. Otherwise the two truth values must agree: a backend with an
        // Ahead() of 5 ms gets the message for TOwnPorts::Ahead and is passed over for the
        // remaining choice, while one with 0 is treated the other way round.
        if (Which == TOwnPorts::All || ahead == (Which == TOwnPorts::Ahead)) b->OwnSendAt(Due, Bytes, Size);
    }
}

std::chrono::nanoseconds TMidiService::Lead() const noexcept
{
    // Starts at zero, so the result is never negative and is 0 without backends. Backends of 0 and
    // 5 ms give 5 ms, the longest lead.
    std::chrono::nanoseconds lead{0};
    for (const auto &b : FBackends) lead = std::max(lead, b->Ahead());
    return lead;
}

void TMidiService::Leave() noexcept
{
    // Devices leave before the backends they depend on, the same order the destructor keeps.
    for (auto &o : FOutputs)
        if (o.Device) o.Device->Leave();
    for (const auto &b : FBackends) b->Leave();
}

void TMidiService::SetOwnInputSink(TMidiInputSink *Sink)
{
    // The backends share one sink. Null detaches it, which is how the destructor uses the same
    // backend call.
    for (const auto &b : FBackends) b->SetOwnInputSink(Sink);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Never destroyed by itself: ports that outlive it at program end may still ask for it.
TMidiService *gService = nullptr;
}  // namespace

TMidiService &MidiService()
{
    if (!gService) {
        // Ownership passes to the plain pointer; SetMidiService takes it back when the service is
        // replaced.
        gService = CreateSystemMidiService().release();
        // However the program ends (Qt ends it on a lost display), its clients leave their
        // servers before it goes.
        static const bool registered = std::atexit([] {
            // Looks at gService when the program ends rather than remembering a service, so a
            // replacement installed later is the one that leaves. The static flag keeps this from
            // being registered twice.
            if (gService) gService->Leave();
        }) == 0;
        (void)registered;
    }
    return *gService;
}

// Asks without creating, unlike MidiService, so code that runs late can check before it touches
// the service.
bool MidiServiceExists() { return gService != nullptr; }

void SetMidiService(std::unique_ptr<TMidiService> Service)
{
    // The old service is held until the function returns, so the new one is already in place while
    // the old one is destroyed. Passing null removes the service, and the next MidiService call
    // makes a fresh one.
    std::unique_ptr<TMidiService> old(gService);
    gService = Service.release();
}

std::unique_ptr<TMidiService> CreateSystemMidiService()
{
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    std::vector<std::shared_ptr<TMidiBackend>> backends;
    // The synthesizer is handed over as a device, not through a backend, and so becomes output 0
    // ahead of the ports that Rescan finds.
    outs.push_back(CreateSynthDevice());
    // A backend that could not be made is left out, which lets the service's loops call each entry
    // without a null check.
    if (auto alsa = CreateAlsaBackend()) backends.push_back(alsa);
    auto jack = CreateJackBackend();
    if (jack) backends.push_back(jack);
    // Called with null too when there is no JACK backend. The list took a copy of the shared
    // pointer, so `jack` is still valid here.
    SetOwnJackBackend(jack);
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs), std::move(backends));
}

// --- Loopback -------------------------------------------------------------------------------

std::vector<TLoopbackBus::Sent> TLoopbackBus::Take()
{
    std::lock_guard<std::mutex> lock(Mutex);
    std::vector<Sent> out;
    // Swapping empties the log and hands over its contents in one step under the lock, so no
    // message is lost or returned twice.
    out.swap(Log);
    return out;
}

void TLoopbackBus::FailOpen(int OutputDevice, bool Fail)
{
    std::lock_guard<std::mutex> lock(Mutex);
    // An index outside the list is ignored. TLoopOut::Open reads the flag and answers
    // MMSYSERR_ALLOCATED while it is set.
    if (OutputDevice >= 0 && static_cast<size_t>(OutputDevice) < OpenFails.size()) OpenFails[OutputDevice] = Fail;
}

namespace {
void Deliver(TMidiInputSink *Sink, const std::vector<uint8_t> &Message)
{
    // A null sink means that the input is not open, so the message is dropped.
    if (!Sink || Message.empty()) return;
    if (Message[0] == 0xF0) Sink->SysEx(Message.data(), Message.size());
    else {
        uint32_t packed = 0;
        // The first byte goes lowest: 90 3C 64 becomes 0x00643C90. Bytes after the third are not
        // delivered.
        for (size_t i = 0; i < Message.size() && i < 3; ++i) packed |= static_cast<uint32_t>(Message[i]) << (8 * i);
        Sink->ShortMessage(packed);
    }
}
}  // namespace

void TLoopbackBus::Inject(int InputDevice, const std::vector<uint8_t> &Message)
{
    TMidiInputSink *sink = nullptr;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (InputDevice < 0 || static_cast<size_t>(InputDevice) >= Sinks.size()) return;
        // Only the pointer is fetched under the lock. The sink may send to a loopback output in
        // turn, which takes the same mutex and would deadlock if it were still held.
        sink = Sinks[InputDevice];
    }
    Deliver(sink, Message);
}

namespace {
// FIndex goes into the bus's lists unchecked, so they must be sized before a device is used. With
// echo on, it also names the input that is fed.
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
        // Goes into the log only and is not echoed, so an input never sees the marker.
        Record({0xFF, 0xFF, 0xFF}, false);  // marks the reset in the log
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        // Three bytes are logged whatever the status: 0x000005C0 appears as C0 05 00.
        std::vector<uint8_t> m = {static_cast<uint8_t>(Packed), static_cast<uint8_t>(Packed >> 8), static_cast<uint8_t>(Packed >> 16)};
        Record(m, false);
        // Record has released the mutex by now, as it must, because Inject takes it again.
        if (FEcho) FBus->Inject(FIndex, m);
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        std::vector<uint8_t> m(Data, Data + Size);
        Record(m, true);
        if (FEcho) FBus->Inject(FIndex, m);
        return MMSYSERR_NOERROR;
    }
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        // Test-only: recording may allocate.
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        // Logged at once together with its due time instead of waiting for it, and not echoed even
        // when echo is on.
        FBus->Log.push_back({FIndex, std::vector<uint8_t>(Bytes, Bytes + Size), false, true, Due});
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        // Volume can be read and set whatever HasVolume says; that flag only decides what the
        // device reports.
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
        // A second Open replaces the sink of the first, since the bus keeps one per input.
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
    // Made without echo. The caller must already have sized the bus's lists to cover Index.
    return std::make_unique<TLoopOut>(std::move(Bus), Index, false);
}

std::unique_ptr<TMidiService> CreateLoopbackMidiService(int Inputs, int Outputs, std::shared_ptr<TLoopbackBus> Bus, bool Echo)
{
    {
        // The lists must have their sizes before the devices exist. Each call resets sinks,
        // failures and volumes, with volumes at the highest value, but leaves the log alone.
        std::lock_guard<std::mutex> lock(Bus->Mutex);
        Bus->Sinks.assign(static_cast<size_t>(Inputs), nullptr);
        Bus->OpenFails.assign(static_cast<size_t>(Outputs), false);
        Bus->HasVolume.assign(static_cast<size_t>(Outputs), false);
        Bus->Volume.assign(static_cast<size_t>(Outputs), 0xFFFFFFFFu);
    }
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    // Each device shares ownership of the bus, so the bus lives as long as the last of them.
    for (int i = 0; i < Inputs; ++i) ins.push_back(std::make_unique<TLoopIn>(Bus, i));
    for (int i = 0; i < Outputs; ++i) outs.push_back(std::make_unique<TLoopOut>(Bus, i, Echo));
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs));
}

}  // namespace lumo
