// SPDX-License-Identifier: GPL-3.0-or-later
// Real MIDI ports: a JACK client of the test sits on the other side of the hub's JACK devices.
// Needs a JACK server (the test command starts a private one); skipped without, failed in CI.
#include "loopback_fixture.h"
#include "ci_support.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include "lumoMidiSystem.h"
#include "jackFrames.h"
#include "jack_client.h"
#include "jack_peer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
int IndexOf(const TMidiDeviceList &list, const std::string &name)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].Name == name) return static_cast<int>(i);
    return -1;
}

std::string Unique(const char *what) { return std::string("bt-") + what + "-" + std::to_string(::getpid()); }

struct Jack : LoopbackFixture {
    void SetUp() override
    {
        setenv("JACK_NO_START_SERVER", "1", 1);
        TestClient probe(Unique("probe"));
        if (!probe.Ok()) {
            SKIP_OR_FAIL_IN_CI("no JACK server");
        }
    }
};
}  // namespace

namespace {
// Our client's name on the JACK server, empty while it has none.
std::string OwnJackName()
{
    for (const auto &b : MidiService().Backends())
        if (!b->ClientName().empty()) return b->ClientName();
    return {};
}
}  // namespace

TEST_F(Jack, OutputReachesAJackClient)
{
    TestClient client(Unique("out"));
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    EXPECT_EQ(hub.MidiOutputList()[0].Name, "Batuka Synthesizer");
    const int out = IndexOf(hub.MidiOutputList(), client.Port("capture"));
    ASSERT_GE(out, 1);
    hub.OpenMidiOut(out);
    ASSERT_NE(hub.MidiOutput()->Devices()[out].Handle, nullptr);
    hub.SendMidiShort(0x99, 36, 100);
    hub.SendMidiShort(0xC9, 5, 0);
    std::vector<uint8_t> sysex(5000);
    for (size_t i = 0; i < sysex.size(); ++i) sysex[i] = static_cast<uint8_t>(i & 0x7F);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    TMemoryStream s;
    s.Write(sysex.data(), sysex.size());
    hub.SendMidiSysEx(s);
    hub.ResetMidiOut();
    const auto got = client.WaitFor(3 + 16);
    ASSERT_EQ(got.size(), 19u) << "our client " << (OwnJackName().empty() ? "gone" : "alive") << ", connected: "
                               << jack_port_connected_to(jack_port_by_name(client.Client(), client.Port("capture").c_str()),
                                                         (OwnJackName() + ":out").c_str());
    EXPECT_EQ(got[0], (std::vector<uint8_t>{0x99, 36, 100}));
    EXPECT_EQ(got[1], (std::vector<uint8_t>{0xC9, 5}));
    EXPECT_EQ(got[2], sysex);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(got[3 + c], (std::vector<uint8_t>{static_cast<uint8_t>(0xB0 + c), 123, 0}));
    hub.CloseMidiOut(out);
}

TEST_F(Jack, InputFromAJackClientReachesTheHub)
{
    TestClient client(Unique("in"));
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const int in = IndexOf(hub.MidiInputList(), client.Port("source"));
    ASSERT_GE(in, 0);
    std::mutex m;
    std::vector<std::string> shorts;
    std::vector<size_t> pieces;
    std::vector<uint8_t> joined;
    hub.SetOnMidiInShort([&](int32_t i, uint8_t e, uint8_t d1, uint8_t d2) {
        std::lock_guard<std::mutex> l(m);
        shorts.push_back(Format("%d %02X %02X %02X", i, e, d1, d2));
    });
    hub.SetOnMidiInSysEx([&](int32_t, TMemoryStream &s) {
        std::lock_guard<std::mutex> l(m);
        pieces.push_back(s.Size());
        joined.insert(joined.end(), s.Bytes().begin(), s.Bytes().end());
    });
    hub.OpenMidiIn(in);
    // Opening returns once the connection is in effect: what is sent now arrives.
    ASSERT_TRUE(jack_port_connected(jack_port_by_name(client.Client(), client.Port("source").c_str())));
    client.Queue({0x90, 0x3C, 0x64});
    client.Queue({0xFE});
    std::vector<uint8_t> sysex(6000, 0x33);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    client.Queue(sysex);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (!shorts.empty() && joined.size() >= sysex.size()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    hub.CloseMidiIn(in);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(shorts, (std::vector<std::string>{Format("%d 90 3C 64", in)}));
    EXPECT_EQ(pieces, (std::vector<size_t>{4096, 1904}));
    EXPECT_EQ(joined, sysex);
}

TEST_F(Jack, EachInputIsReportedUnderItsOwnName)
{
    TestClient x(Unique("x")), y(Unique("y"));
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const int fromX = IndexOf(hub.MidiInputList(), x.Port("source"));
    const int fromY = IndexOf(hub.MidiInputList(), y.Port("source"));
    ASSERT_GE(fromX, 0);
    ASSERT_GE(fromY, 0);
    std::mutex m;
    std::vector<std::string> heard;
    hub.SetOnMidiInShort([&](int32_t i, uint8_t e, uint8_t d1, uint8_t) {
        std::lock_guard<std::mutex> l(m);
        heard.push_back(Format("%d %02X %02X", i, e, d1));
    });
    hub.OpenMidiIn(fromX);
    hub.OpenMidiIn(fromY);
    // One after the other: the order of arrival is then known.
    const auto waitFor = [&](size_t n) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> l(m);
                if (heard.size() >= n) return;
            }
            std::this_thread::sleep_for(10ms);
        }
    };
    y.Queue({0x90, 0x3D, 0x64});
    waitFor(1);
    x.Queue({0x90, 0x3C, 0x64});
    waitFor(2);
    hub.CloseMidiIn(fromX);  // the other input goes on under its name
    y.Queue({0x90, 0x3E, 0x64});
    waitFor(3);
    hub.CloseMidiIn(fromY);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(heard, (std::vector<std::string>{Format("%d 90 3D", fromY), Format("%d 90 3C", fromX), Format("%d 90 3E", fromY)}));
}

TEST_F(Jack, UntickingOneOutputSendsNothingToTheOthers)
{
    TestClient x(Unique("x")), y(Unique("y"));
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const int toX = IndexOf(hub.MidiOutputList(), x.Port("capture"));
    const int toY = IndexOf(hub.MidiOutputList(), y.Port("capture"));
    ASSERT_GE(toX, 1);
    ASSERT_GE(toY, 1);
    hub.OpenMidiOut(toX);
    hub.OpenMidiOut(toY);
    hub.SendMidiShort(0x99, 36, 100);
    ASSERT_EQ(y.WaitFor(1).size(), 1u);
    hub.CloseMidiOut(toX);
    hub.SendMidiShort(0x89, 36, 0);  // comes after anything the close sent
    EXPECT_EQ(y.WaitFor(2), (std::vector<std::vector<uint8_t>>{{0x99, 36, 100}, {0x89, 36, 0}}));
    EXPECT_EQ(x.Received(), (std::vector<std::vector<uint8_t>>{{0x99, 36, 100}}));
    hub.CloseMidiOut(toY);
}

TEST_F(Jack, WithoutAServerOnlyTheSynthesizerIsListed)
{
    const char *old = getenv("JACK_DEFAULT_SERVER");
    const std::string keep = old ? old : "";
    setenv("JACK_DEFAULT_SERVER", Unique("none").c_str(), 1);
    auto svc = CreateSystemMidiService();
    if (old) setenv("JACK_DEFAULT_SERVER", keep.c_str(), 1);
    else unsetenv("JACK_DEFAULT_SERVER");
    ASSERT_GE(svc->OutputCount(), 1u);
    EXPECT_EQ(svc->Output(0).Name(), "Batuka Synthesizer");
    EXPECT_EQ(svc->OutputCount(), 1u);  // no ALSA sequencer on the test machines either
    EXPECT_EQ(svc->InputCount(), 0u);
}

namespace {
// A JACK server of the test's own, to end and start again; the environment points at it while
// the object lives. Other programs on it are jack_peer processes.
// JACK keeps a few server slots per machine, and a server that ended keeps its slot until one of
// the same name starts: one fixed name, so that runs never use the slots up.
struct PrivateServer {
    std::string Name = "bt-srv-" + std::to_string(getuid());
    pid_t Pid = -1;
    std::string Old;
    bool HadOld = false;
    PrivateServer()
    {
        if (const char *old = getenv("JACK_DEFAULT_SERVER")) {
            Old = old;
            HadOld = true;
        }
        setenv("JACK_DEFAULT_SERVER", Name.c_str(), 1);
        Start();
    }
    ~PrivateServer()
    {
        End();
        if (HadOld) setenv("JACK_DEFAULT_SERVER", Old.c_str(), 1);
        else unsetenv("JACK_DEFAULT_SERVER");
    }
    void Start()
    {
        Pid = fork();
        if (Pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("jackd", "jackd", "-n", Name.c_str(), "-S", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64", (char *)nullptr);
            _exit(127);
        }
    }
    void End()
    {
        if (Pid > 0 && kill(Pid, SIGTERM) == 0) waitpid(Pid, nullptr, 0);
        Pid = -1;
    }
    // A peer on the server, once the server answers.
    std::unique_ptr<JackPeer> Peer(const std::string &Client)
    {
        std::unique_ptr<JackPeer> p;
        for (int i = 0; i < 100 && !(p && p->Ok()); ++i) {
            if (i) std::this_thread::sleep_for(50ms);
            p = std::make_unique<JackPeer>(Client);
        }
        return p;
    }
};

// The system's service, made as the program makes it but on the private server, so that the
// transport reader follows it; a loopback output beside it stands for the other devices.
void InstallServiceOn(const std::shared_ptr<TLoopbackBus> &bus)
{
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    {
        std::lock_guard<std::mutex> l(bus->Mutex);
        bus->OpenFails.assign(1, false);
        bus->HasVolume.assign(1, false);
        bus->Volume.assign(1, 0);
    }
    outs.push_back(CreateLoopbackOutDevice(bus, 0));
    auto jack = CreateJackBackend();
    SetMidiService(std::make_unique<TMidiService>(std::move(ins), std::move(outs), std::vector<std::shared_ptr<TMidiBackend>>{jack}));
    FreeSharedMidiPorts();
}

void EndService()
{
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
}
}  // namespace

TEST_F(Jack, ServerEndingOrPortVanishingLeavesTheOtherDevicesPlaying)
{
    PrivateServer server;
    auto a = server.Peer(Unique("a"));
    ASSERT_TRUE(a->Ok());
    auto b = server.Peer(Unique("b"));
    ASSERT_TRUE(b->Ok());
    InstallServiceOn(bus);
    auto hub = std::make_unique<TLumoMidiDevices>();
    const int toA = IndexOf(hub->MidiOutputList(), a->Port("capture"));
    const int toB = IndexOf(hub->MidiOutputList(), b->Port("capture"));
    const int fromA = IndexOf(hub->MidiInputList(), a->Port("source"));
    ASSERT_GE(toA, 1);
    ASSERT_GE(toB, 1);
    hub->OpenMidiOut(0);
    hub->OpenMidiOut(toA);
    hub->OpenMidiOut(toB);
    hub->OpenMidiIn(fromA);

    std::vector<std::string> problems;
    hub->SetOnDeviceProblem([&](bool, int32_t, const std::string &d, const TMidiProblem &p) { problems.push_back(d + ": " + p.Text()); });
    auto pollUntilReported = [&](size_t n) {
        for (int i = 0; i < 1000 && problems.size() < n; ++i) {
            hub->PollDevices();
            hub->SendMidiShort(0x99, 36, 100);
            std::this_thread::sleep_for(10ms);
        }
    };
    hub->SendMidiShort(0x99, 36, 100);
    EXPECT_GE(b->WaitFor(1).size(), 1u);
    // A port disappears while open: said so, the others play on.
    b->Command("drop");
    pollUntilReported(1);
    ASSERT_EQ(problems, (std::vector<std::string>{b->Port("capture") + ": The port is not connected."}));
    EXPECT_TRUE(hub->OutputOpened(toB));  // still chosen: connected again when it comes back
    EXPECT_FALSE(hub->MidiOutputList()[toB].Present);
    // The server ends while playing.
    server.End();
    pollUntilReported(2);
    ASSERT_GE(problems.size(), 2u);
    EXPECT_EQ(problems[1], a->Port("capture") + ": The JACK server has stopped.");
    EXPECT_EQ(OwnJackName(), "");
    EXPECT_FALSE(MidiService().Transport().Valid);
    bus->Take();
    for (int i = 0; i < 200; ++i) {
        hub->SendMidiShort(0x89, 36, 64);
        const uint8_t off[3] = {0x89, 36, 64};
        hub->SendAt(TMidiClock::now(), off, 3);
    }
    size_t looped = 0;
    for (const auto &s : bus->Take()) looped += s.Device == 0;
    EXPECT_EQ(looped, 400u);  // the window's sends and the engine's

    // Closing everything and ending must not hang.
    const auto t0 = std::chrono::steady_clock::now();
    hub->CloseMidiIn(fromA);
    hub->CloseMidiOut();
    hub.reset();
    EndService();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(Jack, AServerThatComesBackIsJoinedWithTheChosenPortsAndTheTransport)
{
    PrivateServer server;
    const std::string peerName = Unique("peer");
    auto peer = server.Peer(peerName);
    ASSERT_TRUE(peer->Ok());
    InstallServiceOn(bus);
    auto hub = std::make_unique<TLumoMidiDevices>();
    const int out = IndexOf(hub->MidiOutputList(), peer->Port("capture"));
    const int in = IndexOf(hub->MidiInputList(), peer->Port("source"));
    ASSERT_GE(out, 1);
    ASSERT_GE(in, 0);
    hub->OpenMidiOut(out);
    hub->OpenMidiIn(in);
    std::mutex m;
    std::vector<std::string> heard, said;
    hub->SetOnMidiInShort([&](int32_t i, uint8_t e, uint8_t d1, uint8_t d2) {
        std::lock_guard<std::mutex> l(m);
        heard.push_back(Format("%d %02X %02X %02X", i, e, d1, d2));
    });
    hub->SetOnDeviceProblem([&](bool, int32_t, const std::string &d, const TMidiProblem &p) { said.push_back(d + ": " + p.Text()); });
    hub->SetOnNotice([&](const TMidiProblem &p) { said.push_back(p.Text()); });
    const auto pollUntil = [&](auto done) {
        for (int i = 0; i < 1500 && !done(); ++i) {
            hub->PollDevices();
            std::this_thread::sleep_for(10ms);
        }
    };
    const auto heardCount = [&] {
        std::lock_guard<std::mutex> l(m);
        return heard.size();
    };

    server.End();
    pollUntil([&] { return said.size() >= 2; });
    EXPECT_EQ(said, (std::vector<std::string>{peer->Port("capture") + ": The JACK server has stopped.",
                                              peer->Port("source") + ": The JACK server has stopped."}));
    said.clear();
    peer.reset();
    // The same server again, with the same programs on it: joined by itself.
    server.Start();
    peer = server.Peer(peerName);
    ASSERT_TRUE(peer->Ok());
    pollUntil([&] { return !said.empty() && hub->MidiInputList()[in].Handle; });
    EXPECT_EQ(said, (std::vector<std::string>{"Joined the JACK server again."}));
    EXPECT_FALSE(OwnJackName().empty());
    // The chosen ports are connected again: what the program plays arrives, and input comes in.
    hub->SendMidiShort(0x99, 38, 90);
    const uint8_t note[3] = {0x99, 40, 90};
    hub->SendAt(TMidiClock::now() + 20ms, note, 3);  // as the engine plays on
    EXPECT_EQ(peer->WaitFor(2), (std::vector<std::string>{"99 26 5A", "99 28 5A"}));
    peer->Send({0x90, 0x3C, 0x64});
    pollUntil([&] { return heardCount() >= 1; });
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(heard, (std::vector<std::string>{Format("%d 90 3C 64", in)}));
    }
    // The transport is read through the new client.
    EXPECT_TRUE(MidiService().Transport().Valid);
    peer->Command("roll");
    pollUntil([&] { return MidiService().Transport().Rolling; });
    EXPECT_TRUE(MidiService().Transport().Rolling);

    hub->CloseMidiIn(in);
    hub->CloseMidiOut(out);
    hub.reset();
    EndService();
}

TEST_F(Jack, OwnPortsCarryTheRhythmToAClientConnectedFromOutside)
{
    TestClient client(Unique("patch"));
    ASSERT_TRUE(client.Ok());
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const std::string ownName = OwnJackName();
    ASSERT_FALSE(ownName.empty());
    // Not offered as devices to choose.
    EXPECT_EQ(IndexOf(hub.MidiOutputList(), ownName + ":in"), -1);
    EXPECT_EQ(IndexOf(hub.MidiInputList(), ownName + ":out"), -1);
    // A patchbay connects our ports; nothing is chosen in the program.
    ASSERT_EQ(jack_connect(client.Client(), (ownName + ":out").c_str(), client.Port("capture").c_str()), 0);
    ASSERT_EQ(jack_connect(client.Client(), client.Port("source").c_str(), (ownName + ":in").c_str()), 0);
    std::mutex m;
    std::vector<std::string> in;
    hub.SetOnMidiInShort([&](int32_t i, uint8_t e, uint8_t d1, uint8_t d2) {
        std::lock_guard<std::mutex> l(m);
        in.push_back(Format("%d %02X %02X %02X", i, e, d1, d2));
    });
    // The engine's timed sends arrive in order.
    const TMidiTime t0 = TMidiClock::now() + 50ms;
    for (int k = 0; k < 8; ++k) {
        const uint8_t note[3] = {0x99, static_cast<uint8_t>(36 + k), 100};
        hub.SendAt(t0 + k * 10ms, note, 3);  // ahead of its time, as the engine sends
    }
    const auto got = client.WaitFor(8);
    ASSERT_EQ(got.size(), 8u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(got[k], (std::vector<uint8_t>{0x99, static_cast<uint8_t>(36 + k), 100}));
    }
    hub.SendMidiShort(0x89, 36, 0);
    EXPECT_EQ(client.WaitFor(9).back(), (std::vector<uint8_t>{0x89, 36, 0}));
    client.Queue({0xB0, 1, 2});
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (!in.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(in, (std::vector<std::string>{"-1 B0 01 02"}));  // our own port: always open
}

namespace {
// A JACK client that notes the absolute frame of each event reaching its `capture` port.
class FrameCapture {
public:
    explicit FrameCapture(const std::string &name)
    {
        jack_status_t st{};
        FClient = jack_client_open(name.c_str(), JackNoStartServer, &st);
        if (!FClient) return;
        FIn = jack_port_register(FClient, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(FClient, &FrameCapture::FrameCaptureProcess, this);
        jack_activate(FClient);
    }
    ~FrameCapture()
    {
        if (FProbe) jack_client_close(FProbe);
        if (FClient) jack_client_close(FClient);
    }
    // A client that runs just before the client whose input port is Into (connected to it, so
    // JACK runs it first in each cycle) and notes when it ran: that client's moment in the cycle
    // lies between this one and the capture's own.
    bool ProbeBefore(const std::string &Into)
    {
        jack_status_t st{};
        FProbe = jack_client_open((std::string(jack_get_client_name(FClient)) + "-probe").c_str(), JackNoStartServer, &st);
        if (!FProbe) return false;
        FProbeOut = jack_port_register(FProbe, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(FProbe, &FrameCapture::ProbeProcess, this);
        if (!FProbeOut || jack_activate(FProbe) != 0) return false;
        if (jack_connect(FProbe, jack_port_name(FProbeOut), Into.c_str()) != 0) return false;
        // Cycles from now on have the probe's moment.
        const uint64_t seen = FProbeRuns.load();
        for (int i = 0; i < 500 && FProbeRuns.load() < seen + 3; ++i) std::this_thread::sleep_for(2ms);
        return FProbeRuns.load() >= seen + 3;
    }
    jack_client_t *Client() const { return FClient; }
    std::string Port() const { return std::string(jack_get_client_name(FClient)) + ":capture"; }
    struct Event {
        int64_t Frame;  ///< where it landed
        int64_t First;  ///< the frames our client may have chosen for its due time in that cycle
        int64_t Last;
        uint8_t Key;
    };
    // The due time of the message whose key is Key, on JACK's microsecond clock.
    void SetDue(uint8_t Key, jack_time_t Usecs) { FDue[Key].store(Usecs); }
    std::vector<Event> WaitFor(size_t n)
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> l(FMutex);
                if (FEvents.size() >= n) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard<std::mutex> l(FMutex);
        return FEvents;
    }

private:
    static int FrameCaptureProcess(jack_nframes_t n, void *arg)
    {
        auto *self = static_cast<FrameCapture *>(arg);
        const jack_time_t now = jack_get_time();
        const jack_time_t before = self->FProbeNow.load();
        const jack_nframes_t rate = jack_get_sample_rate(self->FClient);
        jack_nframes_t cycleFrames = 0;
        jack_time_t cycleUsecs = 0, nextUsecs = 0;
        float period = 0;
        const bool estimate = jack_get_cycle_times(self->FClient, &cycleFrames, &cycleUsecs, &nextUsecs, &period) == 0;
        void *in = jack_port_get_buffer(self->FIn, n);
        const uint32_t count = jack_midi_get_event_count(in);
        std::lock_guard<std::mutex> l(self->FMutex);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) != 0 || ev.size != 3 || ev.buffer[1] >= 128) continue;
            const jack_time_t due = self->FDue[ev.buffer[1]].load();
            // Our client's arithmetic on what it may have seen: it ran in this cycle after the
            // probe and before us, and its due time is ours within a microsecond (both took the
            // steady clock over to JACK's, a moment apart). The rest is exact.
            int64_t first = n, last = -1;
            for (jack_time_t t = std::min(before, now); t <= now; ++t)
                for (const jack_time_t d : {due - 1, due, due + 1}) {
                    const int64_t at = JackFrameOf(d, JackCycleStart(estimate, cycleUsecs, period, t, n, rate), n);
                    first = std::min(first, at);
                    last = std::max(last, at);
                }
            self->FEvents.push_back({static_cast<int64_t>(ev.time), first, last, ev.buffer[1]});
        }
        return 0;
    }
    static int ProbeProcess(jack_nframes_t n, void *arg)
    {
        auto *self = static_cast<FrameCapture *>(arg);
        jack_midi_clear_buffer(jack_port_get_buffer(self->FProbeOut, n));
        self->FProbeNow.store(jack_get_time());
        ++self->FProbeRuns;
        return 0;
    }
    jack_client_t *FProbe = nullptr;
    jack_port_t *FProbeOut = nullptr;
    std::atomic<jack_time_t> FProbeNow{0};
    std::atomic<uint64_t> FProbeRuns{0};
    jack_client_t *FClient = nullptr;
    jack_port_t *FIn = nullptr;
    std::mutex FMutex;
    std::vector<Event> FEvents;
    std::atomic<jack_time_t> FDue[128] = {};
};
}  // namespace

// Each timed message lands in the frame of its due time, whatever the moment it was handed over
// (a lead ahead, or long before): the frame the placement arithmetic (checked on chosen times in
// test_jack_frames.cpp) gives for what our client saw of the cycle. The cycle's estimate is the
// same for every client; the moment our client ran is known to lie between a probe's run just
// before it and the capture's just after, and the due time to a microsecond: the frames those
// allow, most often one or two, are the only ones accepted.
TEST_F(Jack, TimedMessagesLandInTheFrameOfTheirDueTime)
{
    FrameCapture capture(Unique("frames"));
    ASSERT_TRUE(capture.Client());
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const int out = IndexOf(hub.MidiOutputList(), capture.Port());
    ASSERT_GE(out, 1);
    hub.OpenMidiOut(out);
    ASSERT_TRUE(capture.ProbeBefore(OwnJackName() + ":in"));
    // Due times that fall anywhere in a period, sent from another thread as the engine does:
    // half of them a lead ahead, half long before.
    constexpr int kCount = 24;
    std::thread engine([&] {
        const TMidiTime t0 = TMidiClock::now() + 100ms;
        for (int k = 0; k < kCount; ++k) {
            const TMidiTime due = t0 + k * 3137us;
            if (k >= kCount / 2) std::this_thread::sleep_until(due - hub.Lead());
            // JACK's microseconds and the steady clock, read together, as the backend does.
            capture.SetDue(static_cast<uint8_t>(k), jack_get_time() + std::chrono::duration_cast<std::chrono::microseconds>(due - TMidiClock::now()).count());
            const uint8_t note[3] = {0x99, static_cast<uint8_t>(k), 100};
            hub.SendAt(due, note, 3);
        }
    });
    engine.join();
    const auto got = capture.WaitFor(kCount);
    ASSERT_EQ(got.size(), size_t(kCount));
    int exact = 0;
    for (int k = 0; k < kCount; ++k) {
        EXPECT_EQ(got[k].Key, k);
        EXPECT_GE(got[k].Frame, got[k].First) << "message " << k;
        EXPECT_LE(got[k].Frame, got[k].Last) << "message " << k;
        exact += got[k].First == got[k].Last;
    }
    std::printf("%d of %d messages had a single possible frame\n", exact, kCount);
    hub.CloseMidiOut(out);
}

// What the Options dialog does a few times a second, without its window: a chosen port that
// comes and goes on the server (JACK's own thread says so) is opened when it comes and reported
// when it goes, while the engine sends from its thread and our input thread runs.
using DeviceFollow = Jack;
TEST_F(DeviceFollow, AChosenPortThatComesAndGoesIsOpenedAndReportedWhileTheEnginePlays)
{
    const std::string name = Unique("follow");
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    std::vector<std::string> problems;
    hub.SetOnDeviceProblem([&](bool, int32_t, const std::string &d, const TMidiProblem &p) { problems.push_back(d + ": " + p.Text()); });
    const int out = hub.AddAbsentMidiOut(name + ":capture");
    hub.OpenMidiOut(out);  // remembered, not there yet
    problems.clear();
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        const uint8_t clock[1] = {0xF8};
        while (!stop) {
            hub.SendAt(TMidiClock::now() + hub.Lead(), clock, 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto pollUntil = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            hub.PollDevices();
            std::this_thread::sleep_for(10ms);
        }
    };
    for (int round = 0; round < 3; ++round) {
        auto client = std::make_unique<TestClient>(name);
        ASSERT_TRUE(client->Ok());
        pollUntil([&] { return hub.MidiOutput()->Devices()[out].Handle != nullptr; });
        ASSERT_NE(hub.MidiOutput()->Devices()[out].Handle, nullptr) << "round " << round;
        hub.SendMidiShort(0x99, static_cast<uint8_t>(40 + round), 100);
        bool heard = false;
        for (int i = 0; i < 500 && !heard; ++i) {
            for (const auto &m : client->Received()) heard |= m == std::vector<uint8_t>{0x99, static_cast<uint8_t>(40 + round), 100};
            if (!heard) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(heard) << "round " << round;
        client.reset();
        pollUntil([&] { return problems.size() > static_cast<size_t>(round); });
        ASSERT_EQ(problems.size(), static_cast<size_t>(round + 1));
        EXPECT_EQ(problems.back(), name + ":capture: The port is not connected.");
        EXPECT_TRUE(hub.OutputOpened(out));  // still chosen
    }
    stop = true;
    engine.join();
    hub.CloseMidiOut(out);
}

namespace {
void SetAlias(const TestClient &Client, const char *Port, const std::string &Alias)
{
    ASSERT_EQ(jack_port_set_alias(jack_port_by_name(Client.Client(), Client.Port(Port).c_str()), Alias.c_str()), 0);
}
}  // namespace

// Bridges name one device their own way and a port can come back under another name carrying
// the old one as an alias: a chosen device is taken up again under whichever, keeps the name it
// was chosen by, and the new port is not listed a second time.
TEST_F(DeviceFollow, AChosenPortIsFoundAgainUnderAnAlias)
{
    const std::string old = Unique("alias-old") + ":capture";
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    std::vector<std::string> problems;
    hub.SetOnDeviceProblem([&](bool, int32_t, const std::string &d, const TMidiProblem &) { problems.push_back(d); });
    const int out = hub.AddAbsentMidiOut(old);
    hub.OpenMidiOut(out);  // remembered, not there
    problems.clear();
    const auto pollUntil = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            hub.PollDevices();
            std::this_thread::sleep_for(10ms);
        }
    };
    std::unique_ptr<TestClient> client;
    // Round 0: it was never there. Round 1: its port went and was closed. Round 2: its port goes
    // and the new one comes between two looks, while the device is still open.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            client.reset();
            pollUntil([&] { return !problems.empty(); });
        }
        client.reset();
        client = std::make_unique<TestClient>(Unique("alias-new") + std::to_string(round));
        ASSERT_TRUE(client->Ok());
        SetAlias(*client, "capture", old);
        const std::string port = client->Port("capture");
        pollUntil([&] { return hub.MidiOutput()->Devices()[out].Handle && MidiService().Output(out).Name() == port; });
        ASSERT_NE(hub.MidiOutput()->Devices()[out].Handle, nullptr) << "round " << round;
        ASSERT_EQ(MidiService().Output(out).Name(), port);
        EXPECT_EQ(hub.MidiOutputList()[out].Name, old);
        EXPECT_EQ(IndexOf(hub.MidiOutputList(), port), -1);
        EXPECT_EQ(problems, std::vector<std::string>(static_cast<size_t>(round), old));
        hub.SendMidiShort(0x99, static_cast<uint8_t>(40 + round), 100);
        const auto got = client->WaitFor(1);
        ASSERT_FALSE(got.empty()) << "round " << round;
        EXPECT_EQ(got.front(), (std::vector<uint8_t>{0x99, static_cast<uint8_t>(40 + round), 100}));
    }
    hub.CloseMidiOut(out);
}

// At start a remembered name that is no port's own name takes the port that goes by it: here
// a2jmidid's name of a device whose port carries its ALSA name as an alias.
TEST_F(Jack, ARememberedNameTakesThePortThatGoesByIt)
{
    TestClient client(Unique("bridge"));
    ASSERT_TRUE(client.Ok());
    const std::string device = "Some Device " + std::to_string(::getpid());
    SetAlias(client, "source", device + ":Some Port");
    SetMidiService(CreateSystemMidiService());
    FreeSharedMidiPorts();
    TLumoMidiDevices hub;
    const std::string remembered = "a2j:" + device + " [24] (capture): Some Port";
    ASSERT_EQ(hub.FindMidiIn(remembered), -1);
    const int in = hub.AddAbsentMidiIn(remembered);
    EXPECT_EQ(hub.MidiInputList()[in].Name, remembered);
    EXPECT_EQ(IndexOf(hub.MidiInputList(), client.Port("source")), -1);
    std::mutex m;
    std::vector<int32_t> from;
    hub.SetOnMidiInShort([&](int32_t i, uint8_t, uint8_t, uint8_t) {
        std::lock_guard<std::mutex> l(m);
        from.push_back(i);
    });
    hub.OpenMidiIn(in);
    ASSERT_NE(hub.MidiInputList()[in].Handle, nullptr);
    client.Queue({0x90, 0x3C, 0x64});
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> l(m);
            if (!from.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    hub.CloseMidiIn(in);
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(from, std::vector<int32_t>{in});
}
