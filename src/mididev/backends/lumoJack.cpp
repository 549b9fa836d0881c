// SPDX-License-Identifier: GPL-3.0-or-later
// JACK: one client of ours with an `out` and an `in` MIDI port. A chosen output is a connection
// of `out`, a chosen input a connection to an input port of ours of its own (`in-1`, `in-2`...);
// `in` takes what others connect to it. Everything the program plays goes out through `out`,
// placed at the frame of its due time. The process callback never blocks: the window and the
// engine hand it messages through ring buffers, and it hands input to a thread of ours through
// another.
#include "lumoJack.h"
#include "lumoTimer.h"
#include "jackFrames.h"
#include "jackTimebase.h"
#include "lumoByteRing.h"
#include "lumoJackTransport.h"
#include "lumoMidiService.h"
#include "lumoOwnPortOut.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <semaphore.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lumo {

namespace {
void QuietJack(const char *) {}

constexpr size_t kImmediateBytes = 1 << 16;  ///< window-thread sends waiting for the next cycle
constexpr size_t kTimedBytes = 1 << 14;      ///< engine sends waiting for the next cycle
constexpr size_t kInputBytes = 1 << 18;      ///< received bytes waiting for our input thread
constexpr size_t kMaxPending = 512;          ///< timed messages held for a later cycle
constexpr size_t kInputPorts = 64;           ///< `in`, then one port per open input device
constexpr std::chrono::nanoseconds kAheadMargin = std::chrono::milliseconds(2);
constexpr std::chrono::milliseconds kRejoinEvery{1000};  ///< while no server runs

struct TTimedRecord {
    jack_time_t Due;  ///< on JACK's microsecond clock
    uint8_t Size;
    uint8_t Bytes[3];
};

struct TInputRecord {
    uint32_t Size;
    uint32_t Port;  ///< index into the input ports: which of them it came through
    int64_t At;     ///< its frame's moment on the steady clock (ns since its epoch)
};

// Our client, and a new one whenever a server appears after the last one ended: a watcher
// thread tries once a second while there is none. The ports come back on the new client and
// the connections of the open devices are made again by name where the other port exists.
//
// Threads: the process callback reads only atomics and rings. Every other use of the client
// (window, transport reader, watcher) holds FClientMutex, which the watcher also holds while it
// replaces the client. FClientMutex and FSinkMutex are never held together.
class TJackBackend : public TMidiBackend, public std::enable_shared_from_this<TJackBackend> {
public:
    void Start(const std::string &ClientName)
    {
        FClientName = ClientName;
        jack_set_error_function(QuietJack);
        jack_set_info_function(QuietJack);
        // The server met now is the one to wait for, whatever the environment says later.
        if (const char *server = std::getenv("JACK_DEFAULT_SERVER")) FServer = server;
        sem_init(&FInputReady, 0, 0);
        FInputThread = std::thread([this] { InputLoop(); });
        Join();
        FWatcher = std::thread([this] { Watch(); });
    }

    ~TJackBackend() override
    {
        {
            std::lock_guard<std::mutex> l(FWatchMutex);
            FStop = true;
        }
        FWatch.notify_all();
        if (FWatcher.joinable()) FWatcher.join();
        if (FInputThread.joinable()) {
            sem_post(&FInputReady);
            FInputThread.join();
        }
        std::lock_guard<std::mutex> l(FClientMutex);
        // The client of a server that went away is left to the process's end: libjack can fault
        // closing it.
        if (jack_client_t *c = FClient.load(); c && !FDead) {
            jack_deactivate(c);
            jack_client_close(c);
        }
        sem_destroy(&FInputReady);
    }

    // Any thread, while FClientMutex is held or only to compare.
    jack_client_t *Client() const { return FClient; }
    bool Dead() const { return FDead; }
    std::string ClientName() const override
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        return FDead ? std::string() : FName;
    }
    TTransportView Transport() const override { return ReadTransport(); }

    // ---- Timebase master ---------------------------------------------------------------------
    bool SetTimebaseMaster(bool On) override
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        FWantMaster = On;
        FTaken = false;
        jack_client_t *c = FClient.load();
        if (!On) {
            if (FMaster && c && !FDead) jack_release_timebase(c);
            FMaster = false;
            return true;
        }
        if (!c || FDead) return false;
        FMaster = TakeTimebase(c);
        return FMaster;
    }
    void SetTimebaseShape(double Bpm, int32_t BeatsPerBar) noexcept override
    {
        FBpmMilli.store(std::llround(std::max(Bpm, 1.0) * 1000), std::memory_order_relaxed);
        FBeatsPerBar.store(std::max(BeatsPerBar, 1), std::memory_order_relaxed);
    }
    // Another program took over when our callback went unheard while the transport rolled
    // through two looks in a row (JACK tells the old master nothing).
    bool TimebaseTaken() override
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        jack_client_t *c = FClient.load();
        if (!FMaster || !c || FDead) return FTaken;
        const uint64_t calls = FTimebaseCalls.load(std::memory_order_relaxed);
        const bool rolling = jack_transport_query(c, nullptr) == JackTransportRolling;
        FSilentLooks = rolling && calls == FSeenCalls ? FSilentLooks + 1 : 0;
        FSeenCalls = calls;
        if (FSilentLooks >= 2) {
            FMaster = false;
            FTaken = true;
        }
        return FTaken;
    }
    uint64_t Changes() const override { return FChanges; }
    TMidiProblem Failure() const override
    {
        if (FDead) return {"The JACK server has stopped.", ""};
        return {};
    }
    uint64_t Rejoins() const override
    {
        const uint64_t joins = FJoins.load();
        return joins > 1 ? joins - 1 : 0;
    }
    TMidiProblem Rejoined() const override { return {"Joined the JACK server again.", ""}; }

    TTransportView ReadTransport() const
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        return FDead ? TTransportView{} : ReadJackTransport(FClient);
    }

    void ListPorts(std::vector<std::string> &Inputs, std::vector<std::string> &Outputs) override
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        if (FDead) return;
        const std::string own = FName + ":";
        auto add = [&](unsigned long flags, std::vector<std::string> &to) {
            const char **ports = jack_get_ports(FClient, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
            for (const char **p = ports; p && *p; ++p)
                if (std::strncmp(*p, own.c_str(), own.size()) != 0) to.emplace_back(*p);
            if (ports) jack_free(ports);
        };
        add(JackPortIsOutput, Inputs);  // others' outputs are our inputs
        add(JackPortIsInput, Outputs);
    }

    bool PortExists(const std::string &Name) const
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        return !FDead && jack_port_by_name(FClient, Name.c_str()) != nullptr;
    }

    // The port's aliases (a bridge's names for it). Window thread; never the process callback.
    std::vector<std::string> PortAliases(const std::string &Name) const
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        if (FDead) return {};
        jack_port_t *p = jack_port_by_name(FClient, Name.c_str());
        if (!p) return {};
        const auto size = static_cast<size_t>(jack_port_name_size());
        std::vector<char> first(size, '\0'), second(size, '\0');
        char *aliases[2] = {first.data(), second.data()};
        const int n = jack_port_get_aliases(p, aliases);
        std::vector<std::string> out;
        for (int i = 0; i < n && i < 2; ++i) out.emplace_back(aliases[i]);
        return out;
    }

    // Our `out` to another program's port; made again on every new client until DisconnectOut.
    uint32_t ConnectOut(const std::string &To, TMidiProblem &Problem)
    {
        {
            std::lock_guard<std::mutex> l(FClientMutex);
            if (const uint32_t rc = ConnectLocked(FName + ":out", To, Problem)) return rc;
            FTargets.push_back(To);
        }
        WaitCycles(2);  // the new graph is in effect: what is sent next arrives
        return MMSYSERR_NOERROR;
    }

    void DisconnectOut(const std::string &To)
    {
        {
            std::lock_guard<std::mutex> l(FClientMutex);
            FTargets.erase(std::remove(FTargets.begin(), FTargets.end(), To), FTargets.end());
            if (FDead) return;
            jack_disconnect(FClient, (FName + ":out").c_str(), To.c_str());
        }
        WaitCycles(2);  // the new graph is in effect: what is sent next no longer reaches it
    }

    // Another program's port to an input port of ours of its own, so that what comes in can be
    // told apart by where it came from (JACK merges what reaches one port). Sets Port.
    uint32_t OpenInput(const std::string &From, TMidiInputSink *Sink, size_t &Port, TMidiProblem &Problem)
    {
        {
            std::lock_guard<std::mutex> l(FClientMutex);
            if (FDead) {
                Problem = Failure();
                return MIDIERR_NODEVICE;
            }
            if (!jack_port_by_name(FClient, From.c_str())) {
                Problem = {"The port is not connected.", ""};
                return MIDIERR_NODEVICE;
            }
            Port = 1;
            while (Port < kInputPorts && !FSources[Port].empty()) ++Port;
            if (Port == kInputPorts) {
                Problem = {"No more than %1 JACK inputs can be open at once.", std::to_string(kInputPorts - 1)};
                return MMSYSERR_ALLOCATED;
            }
            jack_port_t *p = RegisterInput(FClient.load(), Port);
            if (!p) {
                Problem = {"The JACK server refused the connection (%1).", "no port"};
                return MMSYSERR_ERROR;
            }
            FSources[Port] = From;
            FInPorts[Port].store(p);
        }
        SetSink(Port, Sink);  // before the connection: the first message already finds it
        uint32_t rc;
        {
            std::lock_guard<std::mutex> l(FClientMutex);
            rc = ConnectLocked(From, InputName(Port), Problem);
        }
        if (rc != MMSYSERR_NOERROR) CloseInput(Port);
        else WaitCycles(2);
        return rc;
    }

    void CloseInput(size_t Port)
    {
        SetSink(Port, nullptr);
        std::lock_guard<std::mutex> l(FClientMutex);
        FSources[Port].clear();
        jack_port_t *p = FInPorts[Port].exchange(nullptr);
        if (FDead || !p) return;
        // A cycle that took the port before it was cleared ends before the port goes.
        const uint64_t cycle = FCycles;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (FInCycle && FCycles == cycle && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        jack_port_unregister(FClient, p);
    }

    std::string OwnOut() const
    {
        std::lock_guard<std::mutex> l(FClientMutex);
        return FName + ":out";
    }

    void OwnSend(const uint8_t *Bytes, size_t Size) override
    {
        if (FDead || Size == 0) return;
        std::lock_guard<std::mutex> l(FImmediateMutex);
        const uint32_t n = static_cast<uint32_t>(Size);
        FImmediate.Write({BytesOf(n), {Bytes, Size}});  // full: dropped, as a busy port would
    }

    void OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if (FDead || Size == 0 || Size > 3) return;
        const auto ahead = std::chrono::duration_cast<std::chrono::microseconds>(Due - TMidiClock::now()).count();
        const jack_time_t now = jack_get_time();
        TTimedRecord r{};
        r.Due = ahead >= 0 ? now + static_cast<jack_time_t>(ahead)
                           : now - std::min<jack_time_t>(now, static_cast<jack_time_t>(-ahead));
        r.Size = static_cast<uint8_t>(Size);
        std::memcpy(r.Bytes, Bytes, Size);
        FTimed.Write({BytesOf(r)});
    }

    // Out of the graph is enough for the server, and no server is joined any more; the client
    // itself stays valid for the threads that still read the transport through it.
    void Leave() noexcept override
    {
        FLeft = true;
        std::lock_guard<std::mutex> l(FClientMutex);
        if (FClient && !FDead.exchange(true)) jack_deactivate(FClient);
    }

    // Timed messages must be here before the cycle that holds their due time begins: a period
    // ahead, and a margin for the engine's wake-up.
    std::chrono::nanoseconds Ahead() const noexcept override
    {
        return FDead ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(FAheadNs.load(std::memory_order_relaxed));
    }

    void WaitCycles(uint64_t Count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        const uint64_t until = FCycles + Count;
        while (!FDead && FCycles < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }

    // Waits (briefly) until the process callback has taken what was sent so far.
    void Flush()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        uint64_t cycle = FCycles;
        while (!FDead && std::chrono::steady_clock::now() < deadline) {
            const bool empty = FImmediate.ReadSpace() == 0;
            if (empty && FCycles > cycle + 1) return;
            if (!empty) cycle = FCycles;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    // Input arriving at `in`, from ports no open device stands for.
    void SetOwnInputSink(TMidiInputSink *Sink) override { SetSink(0, Sink); }

    std::unique_ptr<TMidiInDevice> MakeInput(const std::string &Name) override;
    std::unique_ptr<TMidiOutDevice> MakeOutput(const std::string &Name) override;

private:
    static std::string PortName(size_t Port) { return Port == 0 ? "in" : "in-" + std::to_string(Port); }
    std::string InputName(size_t Port) const { return FName + ":" + PortName(Port); }  // under FClientMutex
    static jack_port_t *RegisterInput(jack_client_t *Client, size_t Port)
    {
        return jack_port_register(Client, PortName(Port).c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    }

    void SetSink(size_t Port, TMidiInputSink *Sink)
    {
        std::lock_guard<std::mutex> l(FSinkMutex);
        FSinks[Port] = Sink;
    }

    // Under FClientMutex.
    uint32_t ConnectLocked(const std::string &From, const std::string &To, TMidiProblem &Problem)
    {
        if (FDead) {
            Problem = Failure();
            return MIDIERR_NODEVICE;
        }
        const std::string &other = From.rfind(FName + ":", 0) == 0 ? To : From;
        if (!jack_port_by_name(FClient, other.c_str())) {
            Problem = {"The port is not connected.", ""};
            return MIDIERR_NODEVICE;
        }
        const int rc = jack_connect(FClient, From.c_str(), To.c_str());
        if (rc != 0 && rc != EEXIST) {
            Problem = {"The JACK server refused the connection (%1).", std::to_string(rc)};
            return MMSYSERR_ERROR;
        }
        return MMSYSERR_NOERROR;
    }

    // One attempt to join a server, with our ports and the open devices' connections; true
    // once joined. The watcher's thread (and Start, before it runs).
    bool Join()
    {
        {
            // libjack meets a new server only once every client of the old one is closed.
            std::lock_guard<std::mutex> l(FClientMutex);
            if (jack_client_t *old = FClient.exchange(nullptr)) jack_client_close(old);
            FOut = nullptr;
            for (auto &p : FInPorts) p = nullptr;
        }
        if (FLeft) return false;
        jack_status_t status{};
        jack_client_t *c = FServer.empty()
                               ? jack_client_open(FClientName.c_str(), JackNoStartServer, &status)
                               : jack_client_open(FClientName.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, FServer.c_str());
        if (!c) return false;
        jack_port_t *out = jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_port_t *in = RegisterInput(c, 0);
        if (!out || !in) {
            jack_client_close(c);
            return false;
        }
        FRate = jack_get_sample_rate(c);
        BufferSize(jack_get_buffer_size(c), this);
        jack_set_process_callback(c, &TJackBackend::Process, this);
        jack_on_info_shutdown(c, &TJackBackend::Shutdown, this);
        jack_set_port_registration_callback(c, &TJackBackend::PortRegistered, this);
        jack_set_port_rename_callback(c, &TJackBackend::PortRenamed, this);
        jack_set_buffer_size_callback(c, &TJackBackend::BufferSize, this);
        // What waited for the old server is not played on the new one; nothing reads the rings
        // until the new client runs.
        uint8_t skip[256];
        while (size_t n = std::min(FImmediate.ReadSpace(), sizeof skip)) FImmediate.Read(skip, n);
        while (size_t n = std::min(FTimed.ReadSpace(), sizeof skip)) FTimed.Read(skip, n);
        FPendingCount = 0;

        std::lock_guard<std::mutex> l(FClientMutex);
        FName = jack_get_client_name(c);
        FOut = out;
        FInPorts[0] = in;
        for (size_t k = 1; k < kInputPorts; ++k)
            if (!FSources[k].empty()) FInPorts[k] = RegisterInput(c, k);
        FClient = c;
        if (FLeft || jack_activate(c) != 0) {
            FClient = nullptr;
            FOut = nullptr;
            for (auto &p : FInPorts) p = nullptr;
            jack_client_close(c);
            return false;
        }
        FDead = false;
        FMaster = FWantMaster && TakeTimebase(c);  // a server that came back: ours again if free
        TMidiProblem ignored;
        for (const std::string &to : FTargets) ConnectLocked(FName + ":out", to, ignored);
        for (size_t k = 1; k < kInputPorts; ++k)
            if (!FSources[k].empty()) ConnectLocked(FSources[k], InputName(k), ignored);
        ++FJoins;
        ++FChanges;
        return true;
    }

    void Watch()
    {
        NameThisThread("batuka-rejoin");
        std::unique_lock<std::mutex> l(FWatchMutex);
        while (!FStop) {
            FWatch.wait_for(l, kRejoinEvery, [this] { return FStop || (FDead && !FLeft); });
            if (FStop || !FDead || FLeft) continue;
            l.unlock();
            const bool joined = Join();
            l.lock();
            if (!joined) FWatch.wait_for(l, kRejoinEvery, [this] { return FStop.load(); });
        }
    }

    // Under FClientMutex. Only while nobody else is master: ours never pushes another aside.
    bool TakeTimebase(jack_client_t *C)
    {
        FTimebaseCalls = 0;
        FSeenCalls = 0;
        FSilentLooks = 0;
        return jack_set_timebase_callback(C, 1, &TJackBackend::Timebase, this) == 0;
    }

    // The process thread: the position of this cycle from our one tick counter.
    static void Timebase(jack_transport_state_t State, jack_nframes_t Frames, jack_position_t *Pos, int NewPos, void *Arg)
    {
        auto *self = static_cast<TJackBackend *>(Arg);
        const int64_t bpm = self->FBpmMilli.load(std::memory_order_relaxed);
        const int32_t beats = self->FBeatsPerBar.load(std::memory_order_relaxed);
        self->FTimebase.Cycle(Pos->frame, Frames, Pos->frame_rate ? Pos->frame_rate : self->FRate.load(), bpm, State == JackTransportRolling,
                              NewPos != 0);
        FillTimebase(*Pos, self->FTimebase.Ticks(), beats, bpm);
        self->FTimebaseCalls.fetch_add(1, std::memory_order_relaxed);
    }

    static int Process(jack_nframes_t Frames, void *Arg)
    {
        static_cast<TJackBackend *>(Arg)->DoProcess(Frames);
        return 0;
    }

    void DoProcess(jack_nframes_t Frames)
    {
        FInCycle = true;
        const jack_time_t now = jack_get_time();
        void *out = jack_port_get_buffer(FOut.load(), Frames);
        jack_midi_clear_buffer(out);

        // Immediate messages first, at the cycle's start; one that does not fit waits.
        uint32_t n = 0;
        while (FImmediate.Peek(&n, sizeof n)) {
            jack_midi_data_t *slot = jack_midi_event_reserve(out, 0, n);
            if (!slot) break;
            FImmediate.Skip(sizeof n);
            FImmediate.Read(slot, n);
        }

        // Timed messages at the frame of their due time, in the cycle that holds it (they come
        // ahead of it); one that comes late goes at the start of this cycle.
        TTimedRecord r;
        // They come in the order sent, which is their order in time: kept as it is, since the
        // clock conversion can put two messages of one due time a microsecond apart.
        while (FPendingCount < kMaxPending && FTimed.Read(&r, sizeof r))
            FPending[FPendingCount++] = r;
        jack_nframes_t cycleStart = 0;
        jack_time_t cycleUsecs = 0, nextUsecs = 0;
        float period = 0;
        const bool estimate = jack_get_cycle_times(FClient.load(), &cycleStart, &cycleUsecs, &nextUsecs, &period) == 0;
        const TJackCycle cycle = JackCycleStart(estimate, cycleUsecs, period, now, Frames, FRate.load());
        size_t done = 0;
        jack_nframes_t last = 0;
        for (; done < FPendingCount; ++done) {
            const TTimedRecord &e = FPending[done];
            const jack_nframes_t at = std::max(JackFrameOf(e.Due, cycle, Frames), last);
            if (at >= Frames) break;  // a later cycle
            last = at;
            jack_midi_event_write(out, at, e.Bytes, e.Size);
        }
        if (done) {
            std::move(FPending + done, FPending + FPendingCount, FPending);
            FPendingCount -= done;
        }

        // Input, with the port it came through and the moment of its frame on the server's frame
        // clock, taken over to the steady clock, handed to our input thread.
        bool any = false;
        jack_client_t *client = FClient.load();
        const jack_nframes_t cycleFrame = jack_last_frame_time(client);
        const int64_t steadyNs = TMidiClock::now().time_since_epoch().count();
        const jack_time_t jackUs = jack_get_time();
        for (uint32_t k = 0; k < kInputPorts; ++k) {
            jack_port_t *port = FInPorts[k].load();
            if (!port) continue;
            void *in = jack_port_get_buffer(port, Frames);
            const uint32_t count = jack_midi_get_event_count(in);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, in, i) != 0 || ev.size == 0) continue;
                const auto us = static_cast<int64_t>(jack_frames_to_time(client, cycleFrame + ev.time)) - static_cast<int64_t>(jackUs);
                const TInputRecord h{static_cast<uint32_t>(ev.size), k, steadyNs + us * 1000};
                if (!FInput.Write({BytesOf(h), {ev.buffer, ev.size}})) break;
                any = true;
            }
        }
        if (any) sem_post(&FInputReady);
        ++FCycles;
        FInCycle = false;
    }

    void InputLoop()
    {
        NameThisThread("batuka-jack-in");
        std::vector<uint8_t> message;
        while (!FStop) {
            sem_wait(&FInputReady);
            TInputRecord h{};
            while (FInput.Read(&h, sizeof h)) {
                message.resize(h.Size);
                FInput.Read(message.data(), h.Size);  // written with its header, as one
                std::lock_guard<std::mutex> l(FSinkMutex);
                TMidiInputSink *sink = h.Port < kInputPorts ? FSinks[h.Port] : nullptr;
                if (!sink) continue;
                if (message[0] == 0xF0) sink->SysEx(message.data(), message.size());
                else sink->ShortMessageAt(PackShort(message.data(), message.size()), TMidiTime(std::chrono::nanoseconds(h.At)));
            }
        }
    }

    static void Shutdown(jack_status_t, const char *, void *Arg)
    {
        auto *self = static_cast<TJackBackend *>(Arg);
        self->FDead = true;
        ++self->FChanges;
        self->FWatch.notify_all();  // without its mutex: at worst the watcher looks a second later
    }
    static int BufferSize(jack_nframes_t Frames, void *Arg)
    {
        auto *self = static_cast<TJackBackend *>(Arg);
        const jack_nframes_t rate = self->FRate;
        const int64_t period = rate ? static_cast<int64_t>(Frames) * 1000000000 / rate : 0;
        self->FAheadNs.store(period + kAheadMargin.count(), std::memory_order_relaxed);
        return 0;
    }
    static void PortRegistered(jack_port_id_t, int, void *Arg) { ++static_cast<TJackBackend *>(Arg)->FChanges; }
    static void PortRenamed(jack_port_id_t, const char *, const char *, void *Arg) { ++static_cast<TJackBackend *>(Arg)->FChanges; }

    std::string FServer;  ///< empty: libjack's default
    std::string FClientName;
    mutable std::mutex FClientMutex;
    std::atomic<jack_client_t *> FClient{nullptr};
    std::string FName;                                  // under FClientMutex
    std::vector<std::string> FTargets;                  // under FClientMutex: where open devices connect `out`
    std::array<std::string, kInputPorts> FSources;      // under FClientMutex: what each input port is for
    std::atomic<jack_port_t *> FOut{nullptr};
    std::array<std::atomic<jack_port_t *>, kInputPorts> FInPorts{};
    std::atomic<jack_nframes_t> FRate{48000};
    // Timebase master: wished for, held (both under FClientMutex), and what the callback reads.
    bool FWantMaster = false, FMaster = false, FTaken = false;
    uint64_t FSeenCalls = 0;
    int FSilentLooks = 0;
    std::atomic<int64_t> FBpmMilli{120'000};
    std::atomic<int32_t> FBeatsPerBar{4};
    std::atomic<uint64_t> FTimebaseCalls{0};
    TTimebaseCounter FTimebase;  ///< the process thread's own
    TByteRing FImmediate{kImmediateBytes};  // any thread (under FImmediateMutex) to the process callback
    TByteRing FTimed{kTimedBytes};          // the engine's thread to the process callback
    TByteRing FInput{kInputBytes};          // the process callback to the input thread
    std::mutex FImmediateMutex;
    sem_t FInputReady;
    std::thread FInputThread;
    std::thread FWatcher;
    std::mutex FWatchMutex;
    std::condition_variable FWatch;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDead{true};   // no client on a running server
    std::atomic<bool> FLeft{false};  // the program ends: no server is joined any more
    std::atomic<bool> FInCycle{false};
    std::atomic<uint64_t> FChanges{0};
    std::atomic<uint64_t> FJoins{0};
    std::atomic<uint64_t> FCycles{0};
    std::atomic<int64_t> FAheadNs{0};
    TTimedRecord FPending[kMaxPending];  // process thread only (and Join while no client runs)
    size_t FPendingCount = 0;
    std::mutex FSinkMutex;
    std::array<TMidiInputSink *, kInputPorts> FSinks{};  // under FSinkMutex; [0]: `in`
};

// A port of another program that our `out` port is connected to while the device is open.
class TJackOut : public TOwnPortOut<TJackBackend> {
public:
    using TOwnPortOut::TOwnPortOut;
    bool Present() const override { return FBackend->PortExists(Name()); }
    std::vector<std::string> Aliases() const override { return FBackend->PortAliases(Name()); }
    // Through `out`: every port connected to it would hear it, so closing sends nothing.
    bool ResetReachesOthers() const override { return true; }

protected:
    // Made again on every new client of a server that came back, until closed.
    uint32_t Connect(TMidiProblem &Problem) override { return FBackend->ConnectOut(Name(), Problem); }
    void Disconnect() override
    {
        FBackend->Flush();  // what was sent before the close still reaches the port
        FBackend->DisconnectOut(Name());
    }
};

class TJackIn : public TMidiInDevice {
public:
    TJackIn(std::shared_ptr<TJackBackend> Jack, std::string Name) : FJack(std::move(Jack)), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool Present() const override { return FJack->PortExists(FName); }
    std::vector<std::string> Aliases() const override { return FJack->PortAliases(FName); }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        FProblem = {};
        const uint32_t rc = FJack->OpenInput(FName, Sink, FPort, FProblem);
        FOpen = rc == MMSYSERR_NOERROR;
        return rc;
    }
    void Close() override
    {
        if (!FOpen) return;
        FJack->CloseInput(FPort);
        FOpen = false;
    }
    TMidiProblem LastProblem() const override { return FJack->Dead() ? FJack->Failure() : FProblem; }

private:
    std::shared_ptr<TJackBackend> FJack;
    std::string FName;
    size_t FPort = 0;
    bool FOpen = false;
    TMidiProblem FProblem;
};

std::unique_ptr<TMidiInDevice> TJackBackend::MakeInput(const std::string &Name) { return std::make_unique<TJackIn>(shared_from_this(), Name); }
std::unique_ptr<TMidiOutDevice> TJackBackend::MakeOutput(const std::string &Name) { return std::make_unique<TJackOut>(shared_from_this(), Name); }

}  // namespace

std::shared_ptr<TMidiBackend> CreateJackBackend(const std::string &ClientName)
{
    // Looking for JACK ports must never start a server of its own.
    setenv("JACK_NO_START_SERVER", "1", 0);
    auto jack = std::make_shared<TJackBackend>();
    jack->Start(ClientName);
    return jack;
}

}  // namespace lumo
