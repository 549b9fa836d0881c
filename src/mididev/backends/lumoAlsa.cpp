// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA sequencer: one client of ours with an `out` and an `in` port. A chosen device is a
// subscription of one of them. What the engine plays comes ahead of its time and is scheduled on
// a queue of our client at the real time of its due time, by a relay thread (the sequencer's
// output may block and is not for two threads at once). A thread of ours reads input and the
// system's announcements.
#include "lumoAlsa.h"
#include "lumoTimer.h"
#include "lumoMidiService.h"
#include "lumoMidiSystem.h"
#include "lumoOwnPortOut.h"
#include "lumoPortNames.h"
#include "lumoTimedRelay.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace lumo {

// The name is the key throughout this backend: Ports lists it, Find compares it, and FSources and
// FSinks are indexed by it. Any change to its form must reach all of them at once, and names
// already remembered elsewhere would no longer match exactly.
std::string AlsaPortName(const std::string &Client, const std::string &Port) { return Client + ":" + Port; }

TAlsaPortUse AlsaPortUse(int Client, unsigned Capability, unsigned Type)
{
    TAlsaPortUse use;
    if (Client == SND_SEQ_CLIENT_SYSTEM) return use;  // timer and announcements
    if (Capability & SND_SEQ_PORT_CAP_NO_EXPORT) return use;
    if (!(Type & (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION |
                  SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_SOFTWARE | SND_SEQ_PORT_TYPE_PORT)))
        return use;
    // Seen from our side: a port others may read from is an input for us. Both bits are required,
    // because a port that can be read but not subscribed to could not be connected by Subscribe. A
    // port may turn out to be both input and output.
    use.Input = (Capability & (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ)) == (SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    use.Output = (Capability & (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE)) == (SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    return use;
}

bool AlsaAnnouncementChangesPorts(const snd_seq_event_t &Event)
{
    switch (Event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        return true;
    // Announcements of subscriptions made or ended land here, so our own connecting and
    // disconnecting does not count as a change of the ports.
    default:
        return false;
    }
}

// Turns one whole message into an event without address or time; the caller adds those. False
// means there is nothing to send: an empty message, one that starts with a data byte (no running
// status here), SysEx or an undefined status. Missing data bytes count as 0.
bool AlsaEventOf(const uint8_t *Bytes, size_t Size, snd_seq_event_t &Event)
{
    snd_seq_ev_clear(&Event);
    if (Size == 0 || Bytes[0] < 0x80) return false;
    const uint8_t s = Bytes[0], ch = s & 0x0F, d1 = Size > 1 ? Bytes[1] & 0x7F : 0, d2 = Size > 2 ? Bytes[2] & 0x7F : 0;
    switch (s & 0xF0) {
    case 0x80: snd_seq_ev_set_noteoff(&Event, ch, d1, d2); return true;
    case 0x90: snd_seq_ev_set_noteon(&Event, ch, d1, d2); return true;
    case 0xA0: snd_seq_ev_set_keypress(&Event, ch, d1, d2); return true;
    case 0xB0: snd_seq_ev_set_controller(&Event, ch, d1, d2); return true;
    case 0xC0: snd_seq_ev_set_pgmchange(&Event, ch, d1); return true;
    case 0xD0: snd_seq_ev_set_chanpress(&Event, ch, d1); return true;
    // The sequencer counts pitch bend from the middle: data bytes 0 and 64 give 8192 - 8192 = 0,
    // and 127 and 127 give 16383 - 8192 = 8191.
    case 0xE0: snd_seq_ev_set_pitchbend(&Event, ch, (d1 | (d2 << 7)) - 8192); return true;
    default: break;
    }
    switch (s) {
    case 0xF1: Event.type = SND_SEQ_EVENT_QFRAME; Event.data.control.value = d1; return true;
    // Two 7-bit halves, the low one first: data bytes 16 and 2 give 16 + 256 = 272.
    case 0xF2: Event.type = SND_SEQ_EVENT_SONGPOS; Event.data.control.value = d1 | (d2 << 7); return true;
    case 0xF3: Event.type = SND_SEQ_EVENT_SONGSEL; Event.data.control.value = d1; return true;
    case 0xF6: Event.type = SND_SEQ_EVENT_TUNE_REQUEST; return true;
    case 0xF8: Event.type = SND_SEQ_EVENT_CLOCK; return true;
    case 0xFA: Event.type = SND_SEQ_EVENT_START; return true;
    case 0xFB: Event.type = SND_SEQ_EVENT_CONTINUE; return true;
    case 0xFC: Event.type = SND_SEQ_EVENT_STOP; return true;
    case 0xFE: Event.type = SND_SEQ_EVENT_SENSING; return true;
    case 0xFF: Event.type = SND_SEQ_EVENT_RESET; return true;
    default: snd_seq_ev_clear(&Event); return false;  // SysEx and the undefined ones
    }
}

TAlsaRealTime AlsaQueueTime(TMidiTime Due, TMidiTime QueueZero)
{
    // Also keeps a negative difference out of the unsigned casts below. A message due 2.5 s after
    // QueueZero becomes 2 s and 500000000 ns.
    if (Due <= QueueZero) return {};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Due - QueueZero).count();
    return {static_cast<unsigned>(ns / 1000000000), static_cast<unsigned>(ns % 1000000000)};
}

namespace {
// Takes the place of the library's own handler, which prints to stderr. The handler holds for the
// whole process, not just for our client.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}

// How often the queue's real time is read again against the steady clock: the queue's timer
// may run at a slightly other rate.
constexpr auto kQueueResync = std::chrono::seconds(1);

// Three kinds of thread meet here: callers that list, open and send, the relay's thread in
// Schedule, and the input thread in InputLoop. FSendMutex guards output, FSinkMutex the routing of
// input. The devices made here hold a shared_ptr to the backend, so it has to be owned by one
// itself.
class TAlsaBackend : public TMidiBackend, public std::enable_shared_from_this<TAlsaBackend> {
public:
    // May return false halfway; the destructor then releases what was opened so far, which is why
    // each member starts with a value that says it is not there. The two threads start after the
    // handles they use are ready.
    bool Start(const std::string &ClientName)
    {
        snd_lib_error_set_handler(QuietAlsa);
        // Non-blocking, so that InputLoop can read until nothing is left and go back to poll,
        // where it also hears the wake-up for the end.
        if (snd_seq_open(&FSeq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_set_client_name(FSeq, ClientName.c_str());
        FClient = snd_seq_client_id(FSeq);
        // Capabilities are told from the other side: others read from `out` and write to `in`.
        FOut = snd_seq_create_simple_port(FSeq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        FIn = snd_seq_create_simple_port(FSeq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                         SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (FOut < 0 || FIn < 0) return false;
        // The system's announcements arrive at `in` like any input; InputLoop tells them apart by
        // their source client and counts port changes in FChanges.
        snd_seq_connect_from(FSeq, FIn, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        snd_midi_event_new(4096, &FEncoder);
        snd_midi_event_new(4096, &FDecoder);
        // Makes the decoder write the status byte of every message. With running status a second
        // note on the same channel would come out as two data bytes, and PackShort would get a
        // message without its status.
        snd_midi_event_no_status(FDecoder, 1);
        // A queue of our own, running from now on; what the engine plays is scheduled on it.
        FQueue = snd_seq_alloc_named_queue(FSeq, "Batuka");
        // Starting a queue only puts an event into the output buffer; without the drain the queue
        // would stand still and so would what is scheduled on it.
        if (FQueue >= 0 && (snd_seq_start_queue(FSeq, FQueue, nullptr) < 0 || snd_seq_drain_output(FSeq) < 0)) {
            snd_seq_free_queue(FSeq, FQueue);
            FQueue = -1;  // then sent at once, as they come
        }
        // Made after the queue is settled, because Schedule reads FQueue on the relay's thread
        // without a lock against this function.
        FRelay = std::make_unique<TTimedRelay>([this](const TTimedMessage &m) { Schedule(m); });
        FWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (FWake < 0) return false;
        FThread = std::thread([this] { InputLoop(); });
        return true;
    }
    ~TAlsaBackend() override
    {
        // The relay goes first, since its callback sends through FSeq and FQueue, which are
        // released below.
        FRelay.reset();
        // Set before the write: the input thread wakes from poll and must find FStop true, or it
        // would go back to sleep. Nobody reads the eventfd, so it stays readable and a wake-up
        // that comes before poll is not lost.
        FStop = true;
        if (FWake >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(FWake, &one, sizeof one);
        }
        // The thread has to be gone before FWake, the decoder and the sequencer handle it uses are
        // released.
        if (FThread.joinable()) FThread.join();
        if (FWake >= 0) close(FWake);
        if (FQueue >= 0) snd_seq_free_queue(FSeq, FQueue);
        if (FEncoder) snd_midi_event_free(FEncoder);
        if (FDecoder) snd_midi_event_free(FDecoder);
        if (FSeq) snd_seq_close(FSeq);
    }

    uint64_t Changes() const override { return FChanges; }

    void ListPorts(std::vector<std::string> &Inputs, std::vector<std::string> &Outputs) override
    {
        for (const auto &[name, addr] : Ports(true)) Inputs.push_back(name);
        for (const auto &[name, addr] : Ports(false)) Outputs.push_back(name);
    }

    // name -> address of the ports of one direction, in the sequencer's order.
    std::vector<std::pair<std::string, snd_seq_addr_t>> Ports(bool Inputs)
    {
        std::vector<std::pair<std::string, snd_seq_addr_t>> out;
        snd_seq_client_info_t *ci;
        snd_seq_port_info_t *pi;
        snd_seq_client_info_alloca(&ci);
        snd_seq_port_info_alloca(&pi);
        // -1 makes the query begin with the first client; the port query below is set back the
        // same way for each client.
        snd_seq_client_info_set_client(ci, -1);
        while (snd_seq_query_next_client(FSeq, ci) >= 0) {
            const int client = snd_seq_client_info_get_client(ci);
            // Our own ports are left out, so that `out` and `in` are not offered as devices to
            // connect to ourselves.
            if (client == FClient) continue;
            snd_seq_port_info_set_client(pi, client);
            snd_seq_port_info_set_port(pi, -1);
            while (snd_seq_query_next_port(FSeq, pi) >= 0) {
                const TAlsaPortUse use = AlsaPortUse(client, snd_seq_port_info_get_capability(pi), snd_seq_port_info_get_type(pi));
                if (Inputs ? !use.Input : !use.Output) continue;
                out.emplace_back(AlsaPortName(snd_seq_client_info_get_name(ci), snd_seq_port_info_get_name(pi)),
                                 *snd_seq_port_info_get_addr(pi));
            }
        }
        return out;
    }

    bool Find(const std::string &Name, bool Input, snd_seq_addr_t &Addr)
    {
        // Asks the sequencer anew each time instead of keeping addresses: a device unplugged and
        // plugged in again may come back under another client number. The first port of that name
        // wins, and Addr is left alone when none is found.
        for (const auto &[name, addr] : Ports(Input))
            if (name == Name) {
                Addr = addr;
                return true;
            }
        return false;
    }

    uint32_t Subscribe(const std::string &Name, bool Input, bool On, TMidiProblem &Problem)
    {
        snd_seq_addr_t addr{};
        if (!Find(Name, Input, addr)) {
            Problem = {"The port is not connected.", ""};
            // A port that has gone needs no disconnecting, so that counts as done; connecting to
            // it is an error.
            return On ? MIDIERR_NODEVICE : MMSYSERR_NOERROR;
        }
        const int rc = Input ? (On ? snd_seq_connect_from(FSeq, FIn, addr.client, addr.port) : snd_seq_disconnect_from(FSeq, FIn, addr.client, addr.port))
                             : (On ? snd_seq_connect_to(FSeq, FOut, addr.client, addr.port) : snd_seq_disconnect_to(FSeq, FOut, addr.client, addr.port));
        // -EBUSY means the subscription already exists, which is what was asked for. Failures
        // while disconnecting are passed over.
        if (rc < 0 && rc != -EBUSY && On) {
            Problem = {"The ALSA sequencer refused the connection (%1).", snd_strerror(rc)};
            return MMSYSERR_ERROR;
        }
        if (Input) {
            // Events carry an address, not a name; FSources is how InputLoop gets from one to the
            // other.
            std::lock_guard<std::recursive_mutex> l(FSinkMutex);
            if (On) FSources[Name] = addr;
            else FSources.erase(Name);
        }
        return MMSYSERR_NOERROR;
    }

    void OwnSend(const uint8_t *Bytes, size_t Size) override
    {
        std::lock_guard<std::mutex> l(FSendMutex);
        snd_seq_event_t ev;
        // Drops what an unfinished message of an earlier call left in the encoder, so that each
        // call starts clean and must bring its own status byte.
        snd_midi_event_reset_encode(FEncoder);
        for (size_t i = 0; i < Size; ++i) {
            snd_seq_ev_clear(&ev);
            // The encoder returns 1 when a byte completes an event, so one call may carry several
            // messages: 90 3C 64 80 3C 00 (hex) sends at the third byte and at the sixth.
            if (snd_midi_event_encode_byte(FEncoder, Bytes[i], &ev) == 1) {
                snd_seq_ev_set_source(&ev, FOut);
                // Addressed to the subscribers of `out`, so every device connected there gets it;
                // direct means past the queue, at once.
                snd_seq_ev_set_subs(&ev);
                snd_seq_ev_set_direct(&ev);
                snd_seq_event_output_direct(FSeq, &ev);
            }
        }
    }
    // All notes off on every channel to one port alone, not to all that `out` reaches.
    void EndNotes(const std::string &Name)
    {
        snd_seq_addr_t addr{};
        if (!Find(Name, false, addr)) return;
        std::lock_guard<std::mutex> l(FSendMutex);
        for (uint8_t c = 0; c < 16; ++c) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            snd_seq_ev_set_controller(&ev, c, 123, 0);
            snd_seq_ev_set_source(&ev, FOut);
            snd_seq_ev_set_dest(&ev, addr.client, addr.port);
            snd_seq_ev_set_direct(&ev);
            snd_seq_event_output_direct(FSeq, &ev);
        }
    }
    void OwnSendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        // The engine's thread just hands the message over; the sequencer is called on the relay's
        // thread, in Schedule.
        if (FRelay) FRelay->Push(Due, Bytes, Size);
    }
    // Until what the engine sent so far is on the queue.
    void Flush()
    {
        if (FRelay) FRelay->Flush();
    }

    void SetOwnInputSink(TMidiInputSink *Sink) override
    {
        std::lock_guard<std::recursive_mutex> l(FSinkMutex);
        FOwnSink = Sink;
    }
    void SetSink(const std::string &Name, TMidiInputSink *Sink)
    {
        // InputLoop holds this lock while it calls a sink. Once SetSink returns on another thread,
        // the input thread is out of the old sink and will not enter it again, so its owner may
        // then destroy it. The mutex is recursive so that a sink may call back in here from its
        // own callback.
        std::lock_guard<std::recursive_mutex> l(FSinkMutex);
        if (Sink) FSinks[Name] = Sink;
        else FSinks.erase(Name);
    }
    // What jackd's ALSA bridge calls the port, so that a port remembered from there is found.
    std::vector<std::string> Aliases(const std::string &Name, bool Input)
    {
        snd_seq_addr_t addr;
        if (!Find(Name, Input, addr)) return {};
        snd_seq_client_info_t *ci;
        snd_seq_client_info_alloca(&ci);
        if (snd_seq_get_any_client_info(FSeq, addr.client, ci) < 0) return {};
        // An input of ours is what the bridge calls a capture port, so Input passes straight on as
        // Capture.
        return {AlsaBridgeAlias(snd_seq_client_info_get_name(ci), addr.port, Input)};
    }
    bool Present(const std::string &Name, bool Input)
    {
        snd_seq_addr_t a;
        return Find(Name, Input, a);
    }

    std::unique_ptr<TMidiInDevice> MakeInput(const std::string &Name) override;
    std::unique_ptr<TMidiOutDevice> MakeOutput(const std::string &Name) override;

private:
    // The relay's thread: the message on our queue at the real time of its due time.
    void Schedule(const TTimedMessage &m)
    {
        snd_seq_event_t ev;
        if (!AlsaEventOf(m.Bytes, m.Size, ev)) return;
        snd_seq_ev_set_source(&ev, FOut);
        snd_seq_ev_set_subs(&ev);
        std::lock_guard<std::mutex> l(FSendMutex);
        // FSendMutex is held across the sync and the send, as both use the client that OwnSend and
        // EndNotes send through. Without a queue, or while its time could not yet be read, the
        // message goes out directly instead.
        if (FQueue >= 0 && SyncQueue()) {
            const TAlsaRealTime at = AlsaQueueTime(m.Due, FQueueZero);
            snd_seq_real_time_t rt{at.Sec, at.Nsec};
            // The 0 says that the time is absolute on the queue, not counted from now.
            snd_seq_ev_schedule_real(&ev, FQueue, 0, &rt);
        } else {
            snd_seq_ev_set_direct(&ev);
        }
        snd_seq_event_output_direct(FSeq, &ev);
    }
    // The steady time at which our queue's real time was zero, read again now and then.
    bool SyncQueue()
    {
        const TMidiTime now = TMidiClock::now();
        if (FQueueSynced && now - FQueueSyncedAt < kQueueResync) return true;
        snd_seq_queue_status_t *status;
        snd_seq_queue_status_alloca(&status);
        const TMidiTime before = TMidiClock::now();
        // A failed reading keeps the last known zero if there is one. FQueueSyncedAt is not
        // touched, so the next message tries again.
        if (snd_seq_get_queue_status(FSeq, FQueue, status) < 0) return FQueueSynced;
        const TMidiTime after = TMidiClock::now();
        const snd_seq_real_time_t *rt = snd_seq_queue_status_get_real_time(status);
        const auto queueTime = std::chrono::seconds(rt->tv_sec) + std::chrono::nanoseconds(rt->tv_nsec);
        // The status was taken somewhere between the two clock readings, so the middle is used,
        // wrong by half the call's length at most. With before at 100.000 s, after at 100.002 s
        // and a queue time of 40 s, the zero lies at 60.001 s.
        FQueueZero = before + (after - before) / 2 - std::chrono::duration_cast<TMidiClock::duration>(queueTime);
        FQueueSyncedAt = now;
        FQueueSynced = true;
        return true;
    }

    // Sleeps until input, an announcement or the end comes: no wake-up while all is quiet.
    void InputLoop()
    {
        NameThisThread("batuka-alsa-in");
        const int n = snd_seq_poll_descriptors_count(FSeq, POLLIN);
        // The first entry is kept for FWake, the sequencer's descriptors follow; with none of
        // those the thread could still be woken to end.
        std::vector<pollfd> fds(static_cast<size_t>(std::max(n, 0)) + 1);
        snd_seq_poll_descriptors(FSeq, fds.data() + 1, static_cast<unsigned>(fds.size() - 1), POLLIN);
        fds[0] = {FWake, POLLIN, 0};
        std::vector<uint8_t> sysex;
        uint8_t bytes[16];
        while (!FStop) {
            // An interrupted poll also comes back here and simply waits again, unless FStop was
            // set.
            if (poll(fds.data(), fds.size(), -1) <= 0 || FStop) continue;
            snd_seq_event_t *ev = nullptr;
            // Reads until the handle has nothing more. A single event per wake-up would not do:
            // the library fetches several at once, and those already in its buffer do not wake
            // poll.
            while (snd_seq_event_input(FSeq, &ev) >= 0 && ev) {
                if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) {
                    if (AlsaAnnouncementChangesPorts(*ev)) ++FChanges;
                    continue;
                }
                std::lock_guard<std::recursive_mutex> l(FSinkMutex);
                // Input goes to the own-port sink unless its source address belongs to a connected
                // device that has a sink. The maps are looked up for each event under the lock, so
                // a sink just removed is not used.
                TMidiInputSink *sink = FOwnSink;
                for (const auto &[name, addr] : FSources)
                    if (addr.client == ev->source.client && addr.port == ev->source.port && FSinks.count(name)) sink = FSinks[name];
                if (ev->type == SND_SEQ_EVENT_SYSEX) {
                    const auto *p = static_cast<const uint8_t *>(ev->data.ext.ptr);
                    // The sequencer may deliver a long SysEx in pieces: F0 01 02 followed by 03 F7
                    // reaches the sink as one message of five bytes. The bytes are copied because
                    // the event's memory belongs to the library.
                    sysex.insert(sysex.end(), p, p + ev->data.ext.len);
                    if (!sysex.empty() && sysex.back() == 0xF7) {
                        if (sink) sink->SysEx(sysex.data(), sysex.size());
                        sysex.clear();
                    }
                    continue;
                }
                const long len = snd_midi_event_decode(FDecoder, bytes, sizeof bytes, ev);
                // Events that are no MIDI message, such as a subscription notice, decode to an
                // error and are dropped.
                if (len <= 0 || !sink) continue;
                sink->ShortMessage(PackShort(bytes, static_cast<size_t>(len)));
            }
        }
    }

    snd_seq_t *FSeq = nullptr;
    int FClient = -1, FOut = -1, FIn = -1;
    snd_midi_event_t *FEncoder = nullptr;
    snd_midi_event_t *FDecoder = nullptr;
    std::mutex FSendMutex;  // our client's output: the window's sends and the relay's
    int FQueue = -1;
    std::unique_ptr<TTimedRelay> FRelay;
    TMidiTime FQueueZero{}, FQueueSyncedAt{};  // the relay's thread only
    bool FQueueSynced = false;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    int FWake = -1;  // eventfd: the end of the input thread
    std::atomic<uint64_t> FChanges{0};
    std::recursive_mutex FSinkMutex;
    std::map<std::string, snd_seq_addr_t> FSources;
    std::map<std::string, TMidiInputSink *> FSinks;
    TMidiInputSink *FOwnSink = nullptr;
};

// One device is one subscription of the shared `out` port. What is sent to `out` therefore reaches
// every connected device, and only Reset speaks to this one alone.
class TAlsaOut : public TOwnPortOut<TAlsaBackend> {
public:
    using TOwnPortOut::TOwnPortOut;
    bool Present() const override { return FBackend->Present(Name(), false); }
    std::vector<std::string> Aliases() const override { return FBackend->Aliases(Name(), false); }
    uint32_t Reset() override
    {
        FBackend->EndNotes(Name());  // addressed to this port: the others connected to `out` play on
        return MMSYSERR_NOERROR;
    }

protected:
    uint32_t Connect(TMidiProblem &Problem) override { return FBackend->Subscribe(Name(), false, true, Problem); }
    void Disconnect() override
    {
        // Before the subscription ends, so that messages still waiting in the relay are handed to
        // the sequencer while this device is connected.
        FBackend->Flush();
        TMidiProblem ignored;
        FBackend->Subscribe(Name(), false, false, ignored);
    }
};

class TAlsaIn : public TMidiInDevice {
public:
    TAlsaIn(std::shared_ptr<TAlsaBackend> Alsa, std::string Name) : FAlsa(std::move(Alsa)), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool Present() const override { return FAlsa->Present(FName, true); }
    std::vector<std::string> Aliases() const override { return FAlsa->Aliases(FName, true); }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        FProblem = {};
        // Set before subscribing, so that input finds its sink as soon as Subscribe has recorded
        // the address; taken back if the connection fails, so that no pointer to the caller's sink
        // stays behind.
        FAlsa->SetSink(FName, Sink);
        const uint32_t rc = FAlsa->Subscribe(FName, true, true, FProblem);
        if (rc != MMSYSERR_NOERROR) FAlsa->SetSink(FName, nullptr);
        return rc;
    }
    void Close() override
    {
        TMidiProblem ignored;
        // The sink goes first: the caller may destroy it after Close, whatever becomes of the
        // disconnecting.
        FAlsa->SetSink(FName, nullptr);
        FAlsa->Subscribe(FName, true, false, ignored);
    }
    TMidiProblem LastProblem() const override { return FProblem; }

private:
    std::shared_ptr<TAlsaBackend> FAlsa;
    std::string FName;
    TMidiProblem FProblem;
};

// Both are defined down here because they need the complete device classes, which in turn need the
// complete backend.
std::unique_ptr<TMidiInDevice> TAlsaBackend::MakeInput(const std::string &Name) { return std::make_unique<TAlsaIn>(shared_from_this(), Name); }
std::unique_ptr<TMidiOutDevice> TAlsaBackend::MakeOutput(const std::string &Name) { return std::make_unique<TAlsaOut>(shared_from_this(), Name); }
}  // namespace

std::shared_ptr<TMidiBackend> CreateAlsaBackend(const std::string &ClientName)
{
    // Has to be a shared_ptr, or shared_from_this would throw in MakeInput and MakeOutput. If
    // Start fails, its destructor cleans up on return and the caller gets null.
    auto alsa = std::make_shared<TAlsaBackend>();
    if (!alsa->Start(ClientName)) return nullptr;
    return alsa;
}

}  // namespace lumo
