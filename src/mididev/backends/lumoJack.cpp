// JACK: one client of ours with an `out` and an `in` MIDI port. A chosen device is a connection
// of one of them; everything the program plays goes out through `out`, placed at the frame of its
// due time. The process callback never blocks: the window and the engine hand it messages
// through ring buffers, and it hands input to a thread of ours through another.
#include "lumoJack.h"
#include "lumoByteRing.h"
#include "lumoJackTransport.h"
#include "lumoMidiService.h"
#include "lumoOwnPortOut.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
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
constexpr std::chrono::nanoseconds kAheadMargin = std::chrono::milliseconds(2);

struct TTimedRecord {
    jack_time_t Due;  ///< on JACK's microsecond clock
    uint8_t Size;
    uint8_t Bytes[3];
};

class TJackBackend : public TMidiBackend, public std::enable_shared_from_this<TJackBackend> {
public:
    bool Start()
    {
        jack_set_error_function(QuietJack);
        jack_set_info_function(QuietJack);
        jack_status_t status{};
        FClient = jack_client_open("Batuka", JackNoStartServer, &status);
        if (!FClient) return false;
        FName = jack_get_client_name(FClient);
        FOut = jack_port_register(FClient, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        FIn = jack_port_register(FClient, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        sem_init(&FInputReady, 0, 0);
        if (!FOut || !FIn) return false;
        jack_set_process_callback(FClient, &TJackBackend::Process, this);
        jack_on_info_shutdown(FClient, &TJackBackend::Shutdown, this);
        jack_set_port_registration_callback(FClient, &TJackBackend::PortRegistered, this);
        jack_set_port_rename_callback(FClient, &TJackBackend::PortRenamed, this);
        jack_set_buffer_size_callback(FClient, &TJackBackend::BufferSize, this);
        BufferSize(jack_get_buffer_size(FClient), this);
        if (jack_activate(FClient) != 0) return false;
        FInputThread = std::thread([this] { InputLoop(); });
        return true;
    }

    ~TJackBackend() override
    {
        FStop = true;
        if (FInputThread.joinable()) {
            sem_post(&FInputReady);
            FInputThread.join();
        }
        if (FClient) {
            if (!FDead) jack_deactivate(FClient);
            jack_client_close(FClient);
        }
        sem_destroy(&FInputReady);
    }

    jack_client_t *Client() const { return FClient; }
    bool Dead() const { return FDead; }
    std::string ClientName() const override { return FName; }
    TTransportView Transport() const override { return FDead ? TTransportView{} : ReadJackTransport(FClient); }
    uint64_t Changes() const override { return FChanges; }
    TMidiProblem Failure() const override
    {
        if (FDead) return {"The JACK server has stopped.", ""};
        return {};
    }

    void ListPorts(std::vector<std::string> &Inputs, std::vector<std::string> &Outputs) override
    {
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

    bool PortExists(const std::string &Name) const { return !FDead && jack_port_by_name(FClient, Name.c_str()) != nullptr; }

    uint32_t Connect(const std::string &From, const std::string &To, TMidiProblem &Problem)
    {
        if (FDead) {
            Problem = Failure();
            return MIDIERR_NODEVICE;
        }
        const std::string &other = From == OwnOut() ? To : From;
        if (!PortExists(other)) {
            Problem = {"The port is not connected.", ""};
            return MIDIERR_NODEVICE;
        }
        const int rc = jack_connect(FClient, From.c_str(), To.c_str());
        if (rc != 0 && rc != EEXIST) {
            Problem = {"The JACK server refused the connection (%1).", std::to_string(rc)};
            return MMSYSERR_ERROR;
        }
        WaitCycles(2);  // the new graph is in effect: what is sent next arrives
        return MMSYSERR_NOERROR;
    }

    void Disconnect(const std::string &From, const std::string &To)
    {
        if (!FDead) jack_disconnect(FClient, From.c_str(), To.c_str());
    }

    std::string OwnOut() const { return FName + ":out"; }
    std::string OwnIn() const { return FName + ":in"; }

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

    // Out of the graph is enough for the server; the client itself stays valid for the threads
    // that still read the transport through it.
    void Leave() noexcept override
    {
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

    void SetOwnInputSink(TMidiInputSink *Sink) override
    {
        std::lock_guard<std::recursive_mutex> l(FSinkMutex);
        FOwnSink = Sink;
    }

    // Input devices that are open, in the order they were opened: input at our `in` port goes
    // to the first (JACK does not say which connection an event came through).
    void AddSink(TMidiInputSink *Sink)
    {
        std::lock_guard<std::recursive_mutex> l(FSinkMutex);
        FSinks.push_back(Sink);
    }
    void RemoveSink(TMidiInputSink *Sink)
    {
        std::lock_guard<std::recursive_mutex> l(FSinkMutex);
        FSinks.erase(std::remove(FSinks.begin(), FSinks.end(), Sink), FSinks.end());
    }

    std::unique_ptr<TMidiInDevice> MakeInput(const std::string &Name) override;
    std::unique_ptr<TMidiOutDevice> MakeOutput(const std::string &Name) override;

private:
    static int Process(jack_nframes_t Frames, void *Arg)
    {
        static_cast<TJackBackend *>(Arg)->DoProcess(Frames);
        return 0;
    }

    void DoProcess(jack_nframes_t Frames)
    {
        const jack_time_t now = jack_get_time();
        void *out = jack_port_get_buffer(FOut, Frames);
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
        if (jack_get_cycle_times(FClient, &cycleStart, &cycleUsecs, &nextUsecs, &period) != 0 || period <= 0) {
            period = 1e6f * static_cast<float>(Frames) / static_cast<float>(jack_get_sample_rate(FClient));
            cycleUsecs = now;
        } else if (now < cycleUsecs || now - cycleUsecs > static_cast<jack_time_t>(period)) {
            // The server's estimate strays by milliseconds from the moment the cycle runs where
            // the driver has no steady clock (the dummy driver; a loaded machine): that moment
            // is then the better start of the cycle.
            cycleUsecs = now;
        }
        size_t done = 0;
        jack_nframes_t last = 0;
        for (; done < FPendingCount; ++done) {
            const TTimedRecord &e = FPending[done];
            jack_nframes_t at = 0;  // already due: the start of this cycle
            if (e.Due > cycleUsecs) {
                const double frames = static_cast<double>(e.Due - cycleUsecs) * Frames / period;
                if (frames >= Frames) break;  // a later cycle
                at = static_cast<jack_nframes_t>(frames);
            }
            at = std::max(at, last);
            last = at;
            jack_midi_event_write(out, at, e.Bytes, e.Size);
        }
        if (done) {
            std::move(FPending + done, FPending + FPendingCount, FPending);
            FPendingCount -= done;
        }

        // Input, handed to our input thread.
        void *in = jack_port_get_buffer(FIn, Frames);
        const uint32_t count = jack_midi_get_event_count(in);
        bool any = false;
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) != 0 || ev.size == 0) continue;
            const uint32_t size = static_cast<uint32_t>(ev.size);
            if (!FInput.Write({BytesOf(size), {ev.buffer, ev.size}})) break;
            any = true;
        }
        if (any) sem_post(&FInputReady);
        ++FCycles;
    }

    void InputLoop()
    {
        std::vector<uint8_t> message;
        while (!FStop) {
            sem_wait(&FInputReady);
            uint32_t size = 0;
            while (FInput.Read(&size, sizeof size)) {
                message.resize(size);
                FInput.Read(message.data(), size);  // written with its length, as one
                std::lock_guard<std::recursive_mutex> l(FSinkMutex);
                TMidiInputSink *sink = FSinks.empty() ? FOwnSink : FSinks.front();
                if (!sink) continue;
                if (message[0] == 0xF0) sink->SysEx(message.data(), message.size());
                else sink->ShortMessage(PackShort(message.data(), message.size()));
            }
        }
    }

    static void Shutdown(jack_status_t, const char *, void *Arg)
    {
        auto *self = static_cast<TJackBackend *>(Arg);
        self->FDead = true;
        ++self->FChanges;
    }
    static int BufferSize(jack_nframes_t Frames, void *Arg)
    {
        auto *self = static_cast<TJackBackend *>(Arg);
        const jack_nframes_t rate = jack_get_sample_rate(self->FClient);
        const int64_t period = rate ? static_cast<int64_t>(Frames) * 1000000000 / rate : 0;
        self->FAheadNs.store(period + kAheadMargin.count(), std::memory_order_relaxed);
        return 0;
    }
    static void PortRegistered(jack_port_id_t, int, void *Arg) { ++static_cast<TJackBackend *>(Arg)->FChanges; }
    static void PortRenamed(jack_port_id_t, const char *, const char *, void *Arg) { ++static_cast<TJackBackend *>(Arg)->FChanges; }

    jack_client_t *FClient = nullptr;
    std::string FName;
    jack_port_t *FOut = nullptr;
    jack_port_t *FIn = nullptr;
    TByteRing FImmediate{kImmediateBytes};  // any thread (under FImmediateMutex) to the process callback
    TByteRing FTimed{kTimedBytes};          // the engine's thread to the process callback
    TByteRing FInput{kInputBytes};          // the process callback to the input thread
    std::mutex FImmediateMutex;
    sem_t FInputReady;
    std::thread FInputThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDead{false};
    std::atomic<uint64_t> FChanges{0};
    std::atomic<uint64_t> FCycles{0};
    std::atomic<int64_t> FAheadNs{0};
    TTimedRecord FPending[kMaxPending];  // process thread only
    size_t FPendingCount = 0;
    std::recursive_mutex FSinkMutex;
    std::vector<TMidiInputSink *> FSinks;
    TMidiInputSink *FOwnSink = nullptr;
};

// A port of another program that our `out` port is connected to while the device is open.
class TJackOut : public TOwnPortOut<TJackBackend> {
public:
    using TOwnPortOut::TOwnPortOut;
    bool Present() const override { return FBackend->PortExists(Name()); }

protected:
    uint32_t Connect(TMidiProblem &Problem) override { return FBackend->Connect(FBackend->OwnOut(), Name(), Problem); }
    void Disconnect() override
    {
        FBackend->Flush();  // what was sent before the close still reaches the port
        FBackend->Disconnect(FBackend->OwnOut(), Name());
    }
};

class TJackIn : public TMidiInDevice {
public:
    TJackIn(std::shared_ptr<TJackBackend> Jack, std::string Name) : FJack(std::move(Jack)), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool Present() const override { return FJack->PortExists(FName); }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        FProblem = {};
        FJack->AddSink(Sink);  // before the connection: the first message already finds it
        const uint32_t rc = FJack->Connect(FName, FJack->OwnIn(), FProblem);
        if (rc != MMSYSERR_NOERROR) {
            FJack->RemoveSink(Sink);
            return rc;
        }
        FSink = Sink;
        return rc;
    }
    void Close() override
    {
        if (!FSink) return;
        FJack->RemoveSink(FSink);
        FJack->Disconnect(FName, FJack->OwnIn());
        FSink = nullptr;
    }
    TMidiProblem LastProblem() const override { return FJack->Dead() ? FJack->Failure() : FProblem; }

private:
    std::shared_ptr<TJackBackend> FJack;
    std::string FName;
    TMidiInputSink *FSink = nullptr;
    TMidiProblem FProblem;
};

std::unique_ptr<TMidiInDevice> TJackBackend::MakeInput(const std::string &Name) { return std::make_unique<TJackIn>(shared_from_this(), Name); }
std::unique_ptr<TMidiOutDevice> TJackBackend::MakeOutput(const std::string &Name) { return std::make_unique<TJackOut>(shared_from_this(), Name); }

}  // namespace

std::shared_ptr<TMidiBackend> CreateJackBackend()
{
    // Looking for JACK ports must never start a server of its own.
    setenv("JACK_NO_START_SERVER", "1", 0);
    auto jack = std::make_shared<TJackBackend>();
    if (!jack->Start()) return nullptr;
    return jack;
}

}  // namespace lumo
