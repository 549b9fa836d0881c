// ALSA sequencer and JACK MIDI ports through RtMidi. Libraries that would print to stderr when
// their server is missing are kept quiet: a machine without them simply lists no such ports.
#include "lumoMidiService.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <cstdlib>

namespace lumo {

namespace {
// Both handlers drop whatever they are given. QuietLibraries installs them in place of the
// libraries' own printing.
void QuietAlsa(const char *, int, const char *, int, const char *, ...) {}
void QuietJack(const char *) {}

void QuietLibraries()
{
    // The initialiser of a local static runs once, even when several threads arrive together, and
    // the handlers it sets serve the whole process. The 0 given to setenv leaves a value that is
    // already in the environment as it is.
    static const bool once = [] {
        // Looking for JACK ports must never start a server of its own.
        setenv("JACK_NO_START_SERVER", "1", 0);
        snd_lib_error_set_handler(QuietAlsa);
        jack_set_error_function(QuietJack);
        jack_set_info_function(QuietJack);
        return true;
    }();
    (void)once;
}

// RtMidi calls this in place of throwing once it is set as error callback. The string behind
// `user` must outlive the RtMidi object that holds its address.
void KeepError(RtMidiError::Type, const std::string &text, void *user) { *static_cast<std::string *>(user) = text; }

const char *kClientName = "Batuka";

// Bytes of a short message by its status; anything else goes as three bytes.
size_t ShortLength(uint8_t status)
{
    // Program change and channel pressure have one data byte: 0xC5 gives 2, while a note-on 0x90
    // runs through to 3.
    if (status >= 0xC0 && status <= 0xDF) return 2;
    if (status == 0xF1 || status == 0xF3) return 2;
    // Tune request and the real-time bytes stand alone, so the zero bytes packed behind them must
    // not be sent.
    if (status == 0xF6 || status >= 0xF8) return 1;
    return 3;
}

// Finds a port by the name it had at start-up: ports of other programs come and go.
template <typename Rt> bool FindPort(Rt &rt, const std::string &name, unsigned &index)
{
    // `index` is written only on a match. Of two ports with the same name the first is taken.
    const unsigned n = rt.getPortCount();
    for (unsigned i = 0; i < n; ++i)
        if (rt.getPortName(i) == name) {
            index = i;
            return true;
        }
    return false;
}

class TRtOut : public TMidiOutDevice {
public:
    TRtOut(RtMidi::Api Api, std::string Name) : FApi(Api), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    uint32_t Open() override
    {
        // The port is built in a local and reaches FOut only once it is open, so a failed attempt
        // destroys its half-made client and leaves FOut as it was.
        try {
            auto out = std::make_unique<RtMidiOut>(FApi, kClientName);
            out->setErrorCallback(KeepError, &FError);
            unsigned index = 0;
            if (!FindPort(*out, FName, index)) return MIDIERR_NODEVICE;
            out->openPort(index, "out");
            // With KeepError set, a failing openPort may return normally, so the port itself is
            // asked whether it is open.
            if (!out->isPortOpen()) return MIDIERR_NODEVICE;
            FOut = std::move(out);
            return MMSYSERR_NOERROR;
        } catch (const RtMidiError &e) {
            FError = e.getMessage();
            return MMSYSERR_ERROR;
        }
    }
    void Close() override { FOut.reset(); }
    std::string LastError() const override { return FError; }
    uint32_t Reset() override
    {
        if (!FOut) return MMSYSERR_INVALHANDLE;
        // Controller 123 goes to each of the 16 channels; channel index 9 gives the bytes B9 7B
        // 00. One failed send does not stop the rest.
        for (uint8_t c = 0; c < 16; ++c) {
            const uint8_t off[3] = {static_cast<uint8_t>(0xB0 | c), 123, 0};  // all notes off
            Send(off, 3);
        }
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        // The status sits in the lowest byte: 0x00643C90 becomes 90 3C 64. ShortLength then cuts
        // the unused tail, so 0x000005C0 goes out as C0 05.
        const uint8_t m[3] = {static_cast<uint8_t>(Packed), static_cast<uint8_t>(Packed >> 8), static_cast<uint8_t>(Packed >> 16)};
        return Send(m, ShortLength(m[0]));
    }
    // An empty buffer counts as sent, even while the port is closed, because Send is not reached.
    uint32_t Long(const uint8_t *Data, size_t Size) override { return Size ? Send(Data, Size) : MMSYSERR_NOERROR; }

private:
    uint32_t Send(const uint8_t *m, size_t n)
    {
        if (!FOut) return MMSYSERR_INVALHANDLE;
        try {
            // Emptied first, so that any text found after sendMessage belongs to this message. A
            // failure can show either as that text or as an exception.
            FError.clear();
            FOut->sendMessage(m, n);
        } catch (const RtMidiError &e) {
            return MMSYSERR_ERROR;
        }
        return FError.empty() ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
    }
    RtMidi::Api FApi;
    std::string FName;
    // Declared before FOut and so destroyed after it, since the open port keeps this string's
    // address for KeepError.
    std::string FError;
    std::unique_ptr<RtMidiOut> FOut;
};

class TRtIn : public TMidiInDevice {
public:
    TRtIn(RtMidi::Api Api, std::string Name) : FApi(Api), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        try {
            auto in = std::make_unique<RtMidiIn>(FApi, kClientName);
            in->setErrorCallback(KeepError, &FError);
            in->ignoreTypes(false, false, false);  // everything arrives; the hub filters
            unsigned index = 0;
            if (!FindPort(*in, FName, index)) return MIDIERR_NODEVICE;
            // The sink must be in place before the callback and the port, because a message can
            // arrive as soon as the port opens.
            FSink = Sink;
            in->setCallback(&TRtIn::Received, this);
            in->openPort(index, "in");
            if (!in->isPortOpen()) return MIDIERR_NODEVICE;
            FIn = std::move(in);
            return MMSYSERR_NOERROR;
        } catch (const RtMidiError &e) {
            FError = e.getMessage();
            return MMSYSERR_ERROR;
        }
    }
    void Close() override
    {
        // The callback goes before the port, so that closing starts with no further deliveries
        // being asked for. A second Close finds FIn empty and does nothing.
        if (FIn) {
            FIn->cancelCallback();
            FIn->closePort();
        }
        FIn.reset();
    }

private:
    // Static because RtMidi takes a plain function pointer; `user` is the object that Open passed
    // to setCallback. The time stamp is not used.
    static void Received(double, std::vector<unsigned char> *message, void *user)
    {
        auto *self = static_cast<TRtIn *>(user);
        if (!message || message->empty()) return;
        if ((*message)[0] == 0xF0) {
            self->FSink->SysEx(message->data(), message->size());
            return;
        }
        uint32_t packed = 0;
        // Packs in the order TRtOut::Short unpacks: 90 3C 64 becomes 0x00643C90, and C0 05 becomes
        // 0x000005C0 with the missing byte left zero.
        for (size_t i = 0; i < message->size() && i < 3; ++i) packed |= static_cast<uint32_t>((*message)[i]) << (8 * i);
        self->FSink->ShortMessage(packed);
    }
    RtMidi::Api FApi;
    std::string FName;
    std::string FError;
    TMidiInputSink *FSink = nullptr;
    std::unique_ptr<RtMidiIn> FIn;
};
}  // namespace

// RtMidi reports a missing ALSA sequencer on stderr before it can be asked not to.
bool AlsaSequencerPresent()
{
    snd_seq_t *seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
    snd_seq_close(seq);
    return true;
}

bool JackServerRunning()
{
    jack_status_t status{};
    // JackNoStartServer makes the open fail when no server runs instead of launching one. The
    // probe client is closed again at once.
    jack_client_t *client = jack_client_open("Batuka probe", JackNoStartServer, &status);
    if (!client) return false;
    jack_client_close(client);
    return true;
}

void AddRtMidiDevices(int Api, std::vector<std::unique_ptr<TMidiInDevice>> &Inputs,
                      std::vector<std::unique_ptr<TMidiOutDevice>> &Outputs)
{
    // Must come before the first call into either library, the two presence checks included.
    QuietLibraries();
    const auto api = static_cast<RtMidi::Api>(Api);
    if (api == RtMidi::LINUX_ALSA && !AlsaSequencerPresent()) return;
    if (api == RtMidi::UNIX_JACK && !JackServerRunning()) return;
    std::string error;
    try {
        // This object only lists names. Each TRtIn makes a client of its own when it is opened, so
        // this one can go at the end of the block.
        RtMidiIn in(api, kClientName);
        in.setErrorCallback(KeepError, &error);
        const unsigned n = in.getPortCount();
        for (unsigned i = 0; i < n; ++i) Inputs.push_back(std::make_unique<TRtIn>(api, in.getPortName(i)));
    } catch (const RtMidiError &) {
        // No such system on this machine: no ports of it.
    }
    // Outputs have their own try block, so a failure while listing inputs does not cost the
    // outputs.
    try {
        RtMidiOut out(api, kClientName);
        out.setErrorCallback(KeepError, &error);
        const unsigned n = out.getPortCount();
        for (unsigned i = 0; i < n; ++i) Outputs.push_back(std::make_unique<TRtOut>(api, out.getPortName(i)));
    } catch (const RtMidiError &) {
    }
}

std::unique_ptr<TMidiService> CreateSystemMidiService()
{
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    // Added before any port, so the synthesizer is output 0 whatever the machine has connected.
    outs.push_back(CreateSynthDevice());
    AddRtMidiDevices(RtMidi::LINUX_ALSA, ins, outs);
    AddRtMidiDevices(RtMidi::UNIX_JACK, ins, outs);
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs));
}

}  // namespace lumo
