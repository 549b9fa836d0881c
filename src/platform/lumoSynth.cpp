/*
 * Turns MIDI messages into sound with FluidSynth. TSynthEngine owns the settings, the synthesizer
 * and the audio driver; Create has to succeed before StartAudio, and without a synthesizer the
 * message calls do nothing. Sound leaves either through the audio driver or through Render, which
 * hands the samples to its caller. TSynthOut wraps one engine as a MIDI output device: Short and
 * Long act at once, while SendAt queues a message in a sequencer for its due time. The SoundFont
 * and driver choice is shared state behind a mutex, read when the device opens.
 */
#include "lumoSynth.h"

#include "lumoFiles.h"
#include "lumoMidiService.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace lumo {

const char *const kSynthName = "Batuka Synthesizer";
const char *const kDefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

namespace {
constexpr double kMaxGain = 1.0;          ///< synthesizer gain at volume 0xFFFF
// The low word alone sets the gain: 0xB333 is 45875, and 45875 / 65535 gives about 0.70.
constexpr uint32_t kStartVolume = 0xB333B333;  ///< 70 % on both sides

// Guards gConfig, which is copied in and out whole, so no caller holds a reference into it.
std::mutex gConfigMutex;
TSynthConfig gConfig;

// FluidSynth's messages go to the text of the last failure instead of stderr.
thread_local std::string *gLogSink = nullptr;
// FluidSynth numbers its levels from the most severe up, so "<= FLUID_WARN" keeps panics, errors
// and warnings. Each message replaces the one before, leaving the latest. The sink is
// thread-local: messages logged on a thread that has set none are dropped.
void KeepLog(int level, const char *message, void *)
{
    if (gLogSink && level <= FLUID_WARN && message) *gLogSink = message;
}

void QuietFluid()
{
    // The static's initializer runs once per process, even when several threads arrive together,
    // so the log functions are installed a single time.
    static const bool once = [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) fluid_set_log_function(level, KeepLog, nullptr);
        return true;
    }();
    (void)once;
}
}  // namespace

// A device that is already open keeps its SoundFont and driver; the new values count from its next
// Open.
void SetSynthConfig(const TSynthConfig &Config)
{
    std::lock_guard<std::mutex> lock(gConfigMutex);
    gConfig = Config;
}

TSynthConfig SynthConfig()
{
    std::lock_guard<std::mutex> lock(gConfigMutex);
    return gConfig;
}

TSynthEngine::~TSynthEngine() { Destroy(); }

// Builds settings first, then the synthesizer from them, then loads the SoundFont. Any earlier
// engine is torn down first, so a second call replaces it. On failure nothing stays allocated and
// Error holds the reason.
bool TSynthEngine::Create(const std::string &SoundFont, double SampleRate, std::string &Error)
{
    QuietFluid();
    Destroy();
    const std::string sf = SoundFont.empty() ? kDefaultSoundFont : SoundFont;
    if (!FileExists(sf)) {
        Error = "The SoundFont \"" + sf + "\" does not exist.";
        return false;
    }
    // Points the log at the caller's string just for the calls below. It must be cleared again
    // before returning, or a later message would be written through a dangling pointer.
    gLogSink = &Error;
    FSettings = new_fluid_settings();
    fluid_settings_setnum(FSettings, "synth.sample-rate", SampleRate);
    // Sixteen matches the four channel bits of a status byte, so every channel Short can extract
    // exists.
    fluid_settings_setint(FSettings, "synth.midi-channels", 16);
    fluid_settings_setint(FSettings, "synth.cpu-cores", 1);
    fluid_settings_setint(FSettings, "audio.period-size", 256);
    fluid_settings_setint(FSettings, "audio.periods", 2);
    FSynth = new_fluid_synth(FSettings);
    // The 1 makes FluidSynth reassign the channels' presets from the newly loaded font.
    const bool ok = FSynth && fluid_synth_sfload(FSynth, sf.c_str(), 1) != FLUID_FAILED;
    gLogSink = nullptr;
    if (!ok) {
        Error = "The SoundFont \"" + sf + "\" cannot be loaded" + (Error.empty() ? "." : ": " + Error);
        Destroy();
        return false;
    }
    SetGain(kMaxGain * (kStartVolume & 0xFFFF) / 65535.0);
    return true;
}

// Tries the drivers in order and keeps the first that opens; a named Driver is tried alone. Needs
// a successful Create, since the driver pulls its samples from FSynth. After a complete failure
// the text lists what was tried, as in "pulseaudio, alsa, jack", with FluidSynth's last message
// behind it.
bool TSynthEngine::StartAudio(const std::string &Driver, std::string &Error)
{
    if (!FSynth) return false;
    const std::vector<std::string> drivers = Driver.empty() ? std::vector<std::string>{"pulseaudio", "alsa", "jack"}
                                                            : std::vector<std::string>{Driver};
    std::string tried;
    gLogSink = &Error;
    for (const std::string &d : drivers) {
        fluid_settings_setstr(FSettings, "audio.driver", d.c_str());
        if (d == "jack") {
            // Connected to the system playback ports, or nothing would be heard.
            fluid_settings_setint(FSettings, "audio.jack.autoconnect", 1);
            fluid_settings_setstr(FSettings, "audio.jack.id", kSynthName);
        }
        if (d == "pulseaudio") fluid_settings_setstr(FSettings, "audio.pulseaudio.media-role", "music");
        FDriver = new_fluid_audio_driver(FSettings, FSynth);
        if (FDriver) break;
        tried += (tried.empty() ? "" : ", ") + d;
    }
    gLogSink = nullptr;
    if (!FDriver) {
        Error = "No audio output for the synthesizer (tried " + tried + ")" + (Error.empty() ? "." : ": " + Error);
        return false;
    }
    return true;
}

// Ends the audio output alone; the synthesizer and its settings stay until Destroy.
void TSynthEngine::StopAudio()
{
    if (FDriver) delete_fluid_audio_driver(FDriver);
    FDriver = nullptr;
}

// The order matters: the driver's thread reads from the synthesizer, and the synthesizer uses the
// settings, so each goes before what it depends on. The null pointers make a repeated call
// harmless.
void TSynthEngine::Destroy()
{
    if (FDriver) delete_fluid_audio_driver(FDriver);
    if (FSynth) delete_fluid_synth(FSynth);
    if (FSettings) delete_fluid_settings(FSettings);
    FDriver = nullptr;
    FSynth = nullptr;
    FSettings = nullptr;
}

// Packed holds the status in its lowest byte, then the two data bytes: 0x640A99 is note-on,
// channel 9 (counted from 0), key 10, velocity 100. Data bytes are masked to 7 bits.
void TSynthEngine::Short(uint32_t Packed)
{
    if (!FSynth) return;
    const uint8_t status = static_cast<uint8_t>(Packed), d1 = (Packed >> 8) & 0x7F, d2 = (Packed >> 16) & 0x7F;
    const int ch = status & 0x0F;
    switch (status & 0xF0) {
    case 0x80: fluid_synth_noteoff(FSynth, ch, d1); break;
    case 0x90: fluid_synth_noteon(FSynth, ch, d1, d2); break;  // velocity 0 ends the note
    case 0xA0: fluid_synth_key_pressure(FSynth, ch, d1, d2); break;
    case 0xB0: fluid_synth_cc(FSynth, ch, d1, d2); break;
    case 0xC0: fluid_synth_program_change(FSynth, ch, d1); break;
    case 0xD0: fluid_synth_channel_pressure(FSynth, ch, d1); break;
    // Two 7-bit halves make a 14-bit value, low half first: d1 = 0 and d2 = 64 give 8192, the
    // centre.
    case 0xE0: fluid_synth_pitch_bend(FSynth, ch, d1 | (d2 << 7)); break;
    default:
        if (status == 0xFF) fluid_synth_system_reset(FSynth);
        break;
    }
}

void TSynthEngine::SysEx(const uint8_t *Data, size_t Size)
{
    if (!FSynth || Size < 2 || Data[0] != 0xF0) return;
    // FluidSynth wants the message without its F0 and F7 frame. Six bytes F0 .. F7 leave a body of
    // 4; without the closing F7 five would remain.
    const size_t body = Data[Size - 1] == 0xF7 ? Size - 2 : Size - 1;
    fluid_synth_sysex(FSynth, reinterpret_cast<const char *>(Data + 1), static_cast<int>(body), nullptr, nullptr, nullptr, 0);
}

void TSynthEngine::NotesOff()
{
    if (FSynth) fluid_synth_all_notes_off(FSynth, -1);
}

void TSynthEngine::SetGain(double Gain)
{
    if (FSynth) fluid_synth_set_gain(FSynth, static_cast<float>(Gain));
}

double TSynthEngine::Gain() const { return FSynth ? fluid_synth_get_gain(FSynth) : 0.0; }

std::vector<float> TSynthEngine::Render(int Frames)
{
    std::vector<float> out(static_cast<size_t>(Frames) * 2, 0.0f);
    // Left and right share one buffer, starting at 0 and 1 with a stride of 2, which interleaves
    // them: 256 frames fill 512 floats. Without a synthesizer the result is silence.
    if (FSynth) fluid_synth_write_float(FSynth, Frames, out.data(), 0, 2, out.data(), 1, 2);
    return out;
}

namespace {
// Timed sends go through FluidSynth's sequencer, which runs on the synthesizer's own sample
// clock: a message lands on its sample (to the millisecond), a fixed latency after its due time,
// so that the render thread has not passed that sample yet.
constexpr int kSynthLatencyMs = 8;  ///< a little more than one audio period of 256 frames

class TSynthOut : public TMidiOutDevice {
public:
    ~TSynthOut() override { Close(); }
    std::string Name() const override { return kSynthName; }
    bool HasVolume() const override { return true; }
    uint32_t Open() override
    {
        const TSynthConfig cfg = SynthConfig();
        FError.clear();
        FProblem = {};
        if (!FEngine.Create(cfg.SoundFont, 48000, FError)) {
            const std::string sf = cfg.SoundFont.empty() ? kDefaultSoundFont : cfg.SoundFont;
            // Create reports only success or failure, so the file is looked up again to choose
            // between the two problems.
            FProblem = FileExists(sf) ? TMidiProblem{"The SoundFont %1 cannot be loaded.", sf} : TMidiProblem{"The SoundFont %1 does not exist.", sf};
            return MMSYSERR_NODRIVER;
        }
        if (!FEngine.StartAudio(cfg.AudioDriver, FError)) {
            FEngine.Destroy();
            FProblem = {"The synthesizer finds no audio output (%1).", FError};
            return MMSYSERR_NODRIVER;
        }
        // Create has set the start gain; this puts back the volume last chosen, including one set
        // while the device was closed.
        FEngine.SetGain(kMaxGain * (FVolume & 0xFFFF) / 65535.0);
        // The 0 turns off the sequencer's own system timer, so its time advances with the samples
        // the synthesizer renders.
        FSequencer = new_fluid_sequencer2(0);
        FDest = fluid_sequencer_register_fluidsynth(FSequencer, FEngine.Synth());
        FEvent = new_fluid_event();
        fluid_event_set_source(FEvent, -1);
        fluid_event_set_dest(FEvent, FDest);
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        // The sequencer goes before the engine because it is registered with the engine's
        // synthesizer.
        if (FSequencer) delete_fluid_sequencer(FSequencer);  // pending events go with it
        if (FEvent) delete_fluid_event(FEvent);
        FSequencer = nullptr;
        FEvent = nullptr;
        FEngine.Destroy();
    }
    TMidiProblem LastProblem() const override { return FProblem; }
    void Leave() noexcept override { FEngine.StopAudio(); }
    uint32_t Reset() override
    {
        FEngine.NotesOff();
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        FEngine.Short(Packed);
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        FEngine.SysEx(Data, Size);
        return MMSYSERR_NOERROR;
    }
    // Fills the one reused FEvent and queues it; the sequencer keeps its own copy, so the next
    // call may overwrite it. Missing data bytes count as 0.
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if (!FSequencer || Size == 0) return;
        const uint8_t s = Bytes[0], ch = s & 0x0F;
        const int d1 = Size > 1 ? Bytes[1] & 0x7F : 0, d2 = Size > 2 ? Bytes[2] & 0x7F : 0;
        switch (s & 0xF0) {
        case 0x80: fluid_event_noteoff(FEvent, ch, static_cast<short>(d1)); break;
        case 0x90:
            if (d2 == 0) fluid_event_noteoff(FEvent, ch, static_cast<short>(d1));
            else fluid_event_noteon(FEvent, ch, static_cast<short>(d1), static_cast<short>(d2));
            break;
        case 0xA0: fluid_event_key_pressure(FEvent, ch, static_cast<short>(d1), d2); break;
        case 0xB0: fluid_event_control_change(FEvent, ch, static_cast<short>(d1), d2); break;
        case 0xC0: fluid_event_program_change(FEvent, ch, d1); break;
        case 0xD0: fluid_event_channel_pressure(FEvent, ch, d1); break;
        case 0xE0: fluid_event_pitch_bend(FEvent, ch, d1 | (d2 << 7)); break;
        default: return;  // clock and transport bytes mean nothing to a synthesizer
        }
        const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(Due - TMidiClock::now()).count();
        // A message due in 20 ms is queued 28 ms ahead, one 3 ms late still 5 ms ahead, and one 10
        // ms late at once. The constant shift keeps the spacing between notes.
        const long delay = std::max<long>(0, static_cast<long>(ahead) + kSynthLatencyMs);
        // The final 1 marks the time as absolute, hence the current tick is added. A tick is one
        // millisecond at the sequencer's default scale.
        fluid_sequencer_send_at(FSequencer, FEvent, fluid_sequencer_get_tick(FSequencer) + static_cast<unsigned>(delay), 1);
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        v = FVolume;
        return MMSYSERR_NOERROR;
    }
    uint32_t SetVolume(uint32_t v) override
    {
        // Stored whole so that GetVolume returns both sides, though the gain follows the low word
        // alone.
        FVolume = v;
        FEngine.SetGain(kMaxGain * (v & 0xFFFF) / 65535.0);
        return MMSYSERR_NOERROR;
    }

private:
    TSynthEngine FEngine;
    std::string FError;
    TMidiProblem FProblem;
    uint32_t FVolume = kStartVolume;
    fluid_sequencer_t *FSequencer = nullptr;
    fluid_event_t *FEvent = nullptr;  ///< engine thread only
    fluid_seq_id_t FDest = -1;
};
}  // namespace

std::unique_ptr<TMidiOutDevice> CreateSynthDevice() { return std::make_unique<TSynthOut>(); }

}  // namespace lumo
