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
    const auto it = texts.find(Code);
    if (it == texts.end()) return false;
    Text = it->second;
    return true;
}

size_t ShortMessageLength(uint8_t Status)
{
    if (Status >= 0xC0 && Status <= 0xDF) return 2;
    if (Status == 0xF1 || Status == 0xF3) return 2;
    if (Status == 0xF6 || Status >= 0xF8) return 1;
    return 3;
}

std::string TMidiProblem::Text() const
{
    std::string t = Reason;
    const size_t at = t.find("%1");
    if (at != std::string::npos) t.replace(at, 2, Detail);
    return t;
}

// ---- Service --------------------------------------------------------------------------------

TMidiService::TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs,
                           std::vector<std::shared_ptr<TMidiBackend>> Backends)
    : FBackends(std::move(Backends))
{
    for (auto &d : Inputs) FInputs.push_back({std::move(d), nullptr, false});
    for (auto &d : Outputs) FOutputs.push_back({std::move(d), nullptr, false});
    Rescan();
}

TMidiService::~TMidiService()
{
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
    uint32_t Open() override { return MIDIERR_NODEVICE; }
    void Close() override {}
    uint32_t Reset() override { return MMSYSERR_INVALHANDLE; }
    uint32_t Short(uint32_t) override { return MMSYSERR_INVALHANDLE; }
    uint32_t Long(const uint8_t *, size_t) override { return MMSYSERR_INVALHANDLE; }
    void SendAt(TMidiTime, const uint8_t *, size_t) noexcept override {}
    TMidiProblem LastProblem() const override { return {"The port is not connected.", ""}; }

private:
    std::string FName;
};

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

template <typename E> int FindEntry(const std::vector<E> &List, const std::string &Name)
{
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i].Device->Name() == Name) return static_cast<int>(i);
    return -1;
}
}  // namespace

size_t TMidiService::AddAbsentInput(const std::string &Name)
{
    FInputs.push_back({std::make_unique<TAbsentIn>(Name), nullptr, true});
    Rescan();
    return FInputs.size() - 1;
}

size_t TMidiService::AddAbsentOutput(const std::string &Name)
{
    FOutputs.push_back({std::make_unique<TAbsentOut>(Name), nullptr, true});
    Rescan();
    return FOutputs.size() - 1;
}

uint64_t TMidiService::Changes() const
{
    uint64_t n = 0;
    for (const auto &b : FBackends) n += b->Changes();
    return n;
}

bool TMidiService::Rescan()
{
    bool changed = false;
    for (const auto &b : FBackends) {
        std::vector<std::string> ins, outs;
        b->ListPorts(ins, outs);
        auto merge = [&](auto &list, const std::vector<std::string> &names, auto make) {
            for (const std::string &name : names) {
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
        merge(FInputs, ins, [&](const std::string &n) { return b->MakeInput(n); });
        merge(FOutputs, outs, [&](const std::string &n) { return b->MakeOutput(n); });
    }
    return changed;
}

void TMidiService::OwnSend(const uint8_t *Bytes, size_t Size)
{
    for (const auto &b : FBackends) b->OwnSend(Bytes, Size);
}

void TMidiService::OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept
{
    for (const auto &b : FBackends) b->OwnSendAt(Due, Bytes, Size);
}

std::chrono::nanoseconds TMidiService::Lead() const noexcept
{
    std::chrono::nanoseconds lead{0};
    for (const auto &b : FBackends) lead = std::max(lead, b->Ahead());
    return lead;
}

void TMidiService::Leave() noexcept
{
    for (auto &o : FOutputs)
        if (o.Device) o.Device->Leave();
    for (const auto &b : FBackends) b->Leave();
}

TTransportView TMidiService::Transport() const
{
    for (const auto &b : FBackends)
        if (const TTransportView v = b->Transport(); v.Valid) return v;
    return {};
}

void TMidiService::SetOwnInputSink(TMidiInputSink *Sink)
{
    for (const auto &b : FBackends) b->SetOwnInputSink(Sink);
}

// ---------------------------------------------------------------------------------------------

namespace {
// Never destroyed by itself: ports that outlive it at program end may still ask for it.
TMidiService *gService = nullptr;
}  // namespace

namespace {
// However the program ends (Qt ends it on a lost display), its clients leave their servers
// before it goes.
void LeaveAtExit()
{
    static const bool registered = std::atexit([] {
        if (gService) gService->Leave();
    }) == 0;
    (void)registered;
}
}  // namespace

TMidiService &MidiService()
{
    if (!gService) {
        // The program installs the machine's service at start; anything else (a tool, a test
        // that needs no device) plays to nowhere.
        gService = new TMidiService({}, {});
        LeaveAtExit();
    }
    return *gService;
}

bool MidiServiceExists() { return gService != nullptr; }

void SetMidiService(std::unique_ptr<TMidiService> Service)
{
    std::unique_ptr<TMidiService> old(gService);
    gService = Service.release();
    LeaveAtExit();
}

}  // namespace lumo
