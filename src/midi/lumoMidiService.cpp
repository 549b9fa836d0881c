// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiService.h"
#include "lumoPortNames.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <type_traits>

namespace lumo {

// Keeps one list of MIDI inputs and one of outputs, filled with fixed devices and with the ports
// backends report, and passes sends, timebase calls and the final leave on to the backends. Rescan
// merges the current ports into the lists: entries are replaced in place or appended but not
// removed, so an index keeps its meaning. A remembered name without a port gets a placeholder,
// which a later Rescan can replace. The process's one service hangs on a global pointer, and an
// exit handler makes it leave its servers.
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

// For example 0xC5 gives 2, 0xF8 gives 1 and 0x90 gives 3. Whatever is not singled out falls
// through to 3, including 0xF0 and values below 0x80, so the caller must pass the status of a real
// short message.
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
    // Replaced once, not in a loop, so a "%1" inside Detail itself stays as it is.
    if (at != std::string::npos) t.replace(at, 2, Detail);
    return t;
}

// ---- Service --------------------------------------------------------------------------------

TMidiService::TMidiService(std::vector<std::unique_ptr<TMidiInDevice>> Inputs, std::vector<std::unique_ptr<TMidiOutDevice>> Outputs,
                           std::vector<std::shared_ptr<TMidiBackend>> Backends)
    : FBackends(std::move(Backends))
{
    // These fixed devices have no backend and are no placeholders, which keeps Rescan from ever
    // replacing them. Added before the first Rescan, they hold the lowest indexes.
    for (auto &d : Inputs) FInputs.push_back({std::move(d), nullptr, false, {}});
    for (auto &d : Outputs) FOutputs.push_back({std::move(d), nullptr, false, {}});
    Rescan();
}

TMidiService::~TMidiService()
{
    // Input is cut off before anything is torn down. The lists are then cleared by hand because
    // FBackends, declared last, would otherwise be destroyed before them.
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
    // Opening always fails, so the calls that need an open device answer with an invalid handle,
    // and SendAt, which has no result to give, drops its bytes.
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
    // The sink is not kept, so it is never called from here.
    uint32_t Open(TMidiInputSink *) override { return MIDIERR_NODEVICE; }
    void Close() override {}
    TMidiProblem LastProblem() const override { return {"The port is not connected.", ""}; }

private:
    std::string FName;
};

// Compares the device's own name, not the remembered one the list may show. A port "B" listed as
// "A" is thus still recognised by Rescan as "B".
template <typename E> int FindEntry(const std::vector<E> &List, const std::string &Name)
{
    for (size_t i = 0; i < List.size(); ++i)
        if (List[i].Device->Name() == Name) return static_cast<int>(i);
    return -1;
}

template <typename E> std::string Shown(const E &Entry) { return Entry.Remembered.empty() ? Entry.Device->Name() : Entry.Remembered; }

template <typename D> std::vector<std::string> NamesOf(const D &Device)
{
    std::vector<std::string> names{Device.Name()};
    for (std::string &a : Device.Aliases()) names.push_back(std::move(a));
    return names;
}

// The entry Rank puts highest above 0 (the first of equals), -1 for none.
template <typename E, typename F> int BestFit(const std::vector<E> &List, F Rank)
{
    // Starting at 0 with a strict comparison makes rank 0 mean no match: ranks 0, 2, 2 give index
    // 1, and all zeros give -1.
    int best = -1, bestRank = 0;
    for (size_t i = 0; i < List.size(); ++i)
        if (const int r = Rank(List[i]); r > bestRank) {
            best = static_cast<int>(i);
            bestRank = r;
        }
    return best;
}

// A listed device of a backend, there now and not yet taken by a remembered name, that goes by
// Name: it takes the name.
template <typename E> int Claim(std::vector<E> &List, const std::string &Name)
{
    const int at = BestFit(List, [&](const E &e) {
        if (!e.Backend || e.Placeholder || !e.Remembered.empty() || !e.Device->Present()) return 0;
        return PortNameMatch(Name, NamesOf(*e.Device));
    });
    // Left empty when the names agree, as Shown then falls back to the device's own name. Once
    // set, it keeps a later Claim from giving this entry another name.
    if (at >= 0 && List[at].Device->Name() != Name) List[at].Remembered = Name;
    return at;
}
}  // namespace

std::string TMidiService::InputName(size_t i) const { return Shown(FInputs[i]); }
std::string TMidiService::OutputName(size_t i) const { return Shown(FOutputs[i]); }

size_t TMidiService::AddAbsentInput(const std::string &Name)
{
    // Tried first, so that a device already listed under another of its names does not get a
    // second entry.
    if (const int at = Claim(FInputs, Name); at >= 0) return static_cast<size_t>(at);
    // In the list before the rescan, so that a port which is there but not yet listed can take
    // this place instead of being appended.
    FInputs.push_back({std::make_unique<TAbsentIn>(Name), nullptr, true, {}});
    Rescan();
    return FInputs.size() - 1;
}

size_t TMidiService::AddAbsentOutput(const std::string &Name)
{
    if (const int at = Claim(FOutputs, Name); at >= 0) return static_cast<size_t>(at);
    FOutputs.push_back({std::make_unique<TAbsentOut>(Name), nullptr, true, {}});
    Rescan();
    return FOutputs.size() - 1;
}

// One number for all backends. As each count only goes up, a sum that differs from the one last
// read means that some backend changed.
uint64_t TMidiService::Changes() const
{
    uint64_t n = 0;
    for (const auto &b : FBackends) n += b->Changes();
    return n;
}

bool TMidiService::Rescan(const TOpenTest &Open)
{
    bool changed = false;
    for (const auto &b : FBackends) {
        std::vector<std::string> ins, outs;
        b->ListPorts(ins, outs);
        auto merge = [&](auto &list, const std::vector<std::string> &names, bool input, auto make) {
            using TList = std::remove_reference_t<decltype(list)>;
            for (const std::string &name : names) {
                const int at = FindEntry(list, name);
                if (at >= 0) {
                    // Only a placeholder gives way on an equal name. A real device keeps its
                    // object, and with it its open state, even if its port went and came back.
                    if (list[at].Placeholder) {
                        list[at] = {make(name), b.get(), false, {}};  // a placeholder is never open
                        changed = true;
                    }
                    continue;
                }
                // Made before the matching because the port's aliases come from the device. It is
                // simply dropped again if the port has to wait.
                auto device = make(name);
                const std::vector<std::string> known = NamesOf(*device);
                // A device that is not there now and goes by one of the port's names.
                const int gone = BestFit(list, [&](const typename TList::value_type &e) {
                    // Fixed devices rank 0. The others are matched by the name the list shows, so
                    // a remembered name counts, and one that is still present is out of the
                    // running.
                    if (!e.Placeholder && !e.Backend) return 0;
                    const int r = PortNameMatch(Shown(e), known);
                    return r > 0 && !e.Device->Present() ? r : 0;
                });
                // A placeholder can be replaced at any time, another gone device only when Open
                // reports it closed. Without an Open test nobody can tell, so the port is appended
                // as a new entry.
                if (gone >= 0 && (list[gone].Placeholder || (Open && !Open(input, static_cast<size_t>(gone))))) {
                    // The new entry is built in full before the old one is overwritten, so Shown
                    // still reads the old name. A gone "A" whose port returns as "B" stays listed
                    // as "A".
                    list[gone] = {std::move(device), b.get(), false, Shown(list[gone])};
                } else if (gone >= 0 && Open) {
                    continue;  // its device is still open: it is taken once closed
                } else {
                    list.push_back({std::move(device), b.get(), false, {}});
                }
                changed = true;
            }
        };
        merge(FInputs, ins, true, [&](const std::string &n) { return b->MakeInput(n); });
        merge(FOutputs, outs, false, [&](const std::string &n) { return b->MakeOutput(n); });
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

// Timed messages go to every backend, so the slowest one decides: 0 ms and 12 ms give 12 ms.
std::chrono::nanoseconds TMidiService::Lead() const noexcept
{
    std::chrono::nanoseconds lead{0};
    for (const auto &b : FBackends) lead = std::max(lead, b->Ahead());
    return lead;
}

// Nothing is closed or removed from the lists here, as sends may still come from the engine's
// thread while the program ends. Fixed devices have no backend to speak for them, hence the
// separate loop over the outputs.
void TMidiService::Leave() noexcept
{
    for (auto &o : FOutputs)
        if (o.Device) o.Device->Leave();
    for (const auto &b : FBackends) b->Leave();
}

bool TMidiService::SetTimebaseMaster(bool On)
{
    bool any = false;
    // The call stands left of the ||, so every backend is told even after one has agreed; the
    // other way round the rest would be skipped.
    for (const auto &b : FBackends) any = b->SetTimebaseMaster(On) || any;
    // Letting go counts as done whatever the backends answer.
    return On ? any : true;
}

void TMidiService::SetTimebaseShape(double Bpm, int32_t BeatsPerBar) noexcept
{
    for (const auto &b : FBackends) b->SetTimebaseShape(Bpm, BeatsPerBar);
}

bool TMidiService::TimebaseTaken()
{
    bool taken = false;
    // Here too the call comes first, so that each backend is asked.
    for (const auto &b : FBackends) taken = b->TimebaseTaken() || taken;
    return taken;
}

TTransportView TMidiService::Transport() const
{
    // The order of the backends decides when several have a valid transport.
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
    // The static makes the registration happen once, however often a service is installed. The
    // handler looks at gService only when it runs, so it reaches the service installed last.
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

// Asks without creating one, unlike MidiService().
bool MidiServiceExists() { return gService != nullptr; }

void SetMidiService(std::unique_ptr<TMidiService> Service)
{
    // The old service is destroyed at the end of this function, when the new one is already in
    // place. References taken from MidiService() before the call are invalid afterwards. A null
    // Service leaves none installed, and the next MidiService() makes an empty one.
    std::unique_ptr<TMidiService> old(gService);
    gService = Service.release();
    LeaveAtExit();
}

}  // namespace lumo
