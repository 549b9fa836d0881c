#include "lumoSynth.h"

#include "lumoFiles.h"
#include "lumoMidiService.h"

#include <fluidsynth.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace lumo {

const char *const kSynthName = "Batuka Synthesizer";
const char *const kDefaultSoundFont = "/usr/share/sounds/sf2/default-GM.sf2";

namespace {
// FluidSynth's messages go to the text of the last failure instead of stderr.
thread_local std::string *gLogSink = nullptr;
void KeepLog(int level, const char *message, void *)
{
    if (gLogSink && level <= FLUID_WARN && message) *gLogSink = message;
}

// Whether the JACK server our synthesizer's audio client was made on still answers.
bool JackServerAnswers()
{
    jack_status_t status{};
    jack_client_t *probe = jack_client_open("batuka-probe", JackNoStartServer, &status);
    if (!probe) return false;
    jack_client_close(probe);
    return true;
}

void QuietFluid()
{
    static const bool once = [] {
        for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) fluid_set_log_function(level, KeepLog, nullptr);
        return true;
    }();
    (void)once;
}
}  // namespace


TSynthEngine::~TSynthEngine() { Destroy(); }

bool TSynthEngine::Create(const std::string &SoundFont, double SampleRate, std::string &Error)
{
    QuietFluid();
    Destroy();
    const std::string sf = SoundFont.empty() ? kDefaultSoundFont : SoundFont;
    if (!FileExists(sf)) {
        Error = "The SoundFont \"" + sf + "\" does not exist.";
        return false;
    }
    gLogSink = &Error;
    FSettings = new_fluid_settings();
    fluid_settings_setnum(FSettings, "synth.sample-rate", SampleRate);
    fluid_settings_setint(FSettings, "synth.midi-channels", 16);
    fluid_settings_setint(FSettings, "synth.cpu-cores", 1);
    fluid_settings_setint(FSettings, "audio.period-size", 256);
    fluid_settings_setint(FSettings, "audio.periods", 2);
    FSynth = new_fluid_synth(FSettings);
    const bool ok = FSynth && fluid_synth_sfload(FSynth, sf.c_str(), 1) != FLUID_FAILED;
    gLogSink = nullptr;
    if (!ok) {
        Error = "The SoundFont \"" + sf + "\" cannot be loaded" + (Error.empty() ? "." : ": " + Error);
        Destroy();
        return false;
    }
    SetGain(kStartGain);
    return true;
}

bool TSynthEngine::StartAudio(const std::string &Driver, std::string &Error, const std::string &JackName)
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
            fluid_settings_setstr(FSettings, "audio.jack.id", JackName.empty() ? kSynthName : JackName.c_str());
        }
        if (d == "pulseaudio") fluid_settings_setstr(FSettings, "audio.pulseaudio.media-role", "music");
        FDriver = new_fluid_audio_driver(FSettings, FSynth);
        FDriverOnJack = d == "jack";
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

void TSynthEngine::StopAudio()
{
    // Closing the JACK client of a server that was killed faults inside libjack: such a driver
    // is left to the process's end (its server calls it no more).
    if (FDriver && !(FDriverOnJack && !JackServerAnswers())) delete_fluid_audio_driver(FDriver);
    FDriver = nullptr;
}

void TSynthEngine::Destroy()
{
    StopAudio();
    if (FSynth) delete_fluid_synth(FSynth);
    if (FSettings) delete_fluid_settings(FSettings);
    FDriver = nullptr;
    FSynth = nullptr;
    FSettings = nullptr;
}

TSynthCall SynthCallOf(const uint8_t *Bytes, size_t Size)
{
    if (Size == 0) return {};
    const uint8_t status = Bytes[0];
    const int ch = status & 0x0F, d1 = Size > 1 ? Bytes[1] & 0x7F : 0, d2 = Size > 2 ? Bytes[2] & 0x7F : 0;
    switch (status & 0xF0) {
    case 0x80: return {TSynthCall::NoteOff, ch, d1, 0};
    case 0x90: return d2 == 0 ? TSynthCall{TSynthCall::NoteOff, ch, d1, 0} : TSynthCall{TSynthCall::NoteOn, ch, d1, d2};
    case 0xA0: return {TSynthCall::KeyPressure, ch, d1, d2};
    case 0xB0: return {TSynthCall::Control, ch, d1, d2};
    case 0xC0: return {TSynthCall::Program, ch, d1, 0};
    case 0xD0: return {TSynthCall::ChannelPressure, ch, d1, 0};
    case 0xE0: return {TSynthCall::PitchBend, ch, d1 | (d2 << 7), 0};
    default: return status == 0xFF ? TSynthCall{TSynthCall::SystemReset} : TSynthCall{};
    }
}

void TSynthEngine::Short(uint32_t Packed)
{
    const TShortBytes m = UnpackShort(Packed);
    Play(SynthCallOf(m.Bytes, m.Size));
}

void TSynthEngine::Play(const TSynthCall &c)
{
    if (!FSynth) return;
    switch (c.Kind) {
    case TSynthCall::None: break;
    case TSynthCall::NoteOn: fluid_synth_noteon(FSynth, c.Channel, c.Data1, c.Data2); break;
    case TSynthCall::NoteOff: fluid_synth_noteoff(FSynth, c.Channel, c.Data1); break;
    case TSynthCall::KeyPressure: fluid_synth_key_pressure(FSynth, c.Channel, c.Data1, c.Data2); break;
    case TSynthCall::Control: fluid_synth_cc(FSynth, c.Channel, c.Data1, c.Data2); break;
    case TSynthCall::Program: fluid_synth_program_change(FSynth, c.Channel, c.Data1); break;
    case TSynthCall::ChannelPressure: fluid_synth_channel_pressure(FSynth, c.Channel, c.Data1); break;
    case TSynthCall::PitchBend: fluid_synth_pitch_bend(FSynth, c.Channel, c.Data1); break;
    case TSynthCall::SystemReset: fluid_synth_system_reset(FSynth); break;
    }
}

void TSynthEngine::SysEx(const uint8_t *Data, size_t Size)
{
    if (!FSynth || Size < 2 || Data[0] != 0xF0) return;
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
    if (FSynth) fluid_synth_write_float(FSynth, Frames, out.data(), 0, 2, out.data(), 1, 2);
    return out;
}


}  // namespace lumo
