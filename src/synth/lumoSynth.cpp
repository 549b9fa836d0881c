// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoSynth.h"

#include "lumoFiles.h"
#include "lumoMidiService.h"

#include <fluidsynth.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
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

std::vector<uint8_t> ReadFileHead(const std::string &Path, size_t Size)
{
    std::vector<uint8_t> head(Size);
    FILE *f = std::fopen(Path.c_str(), "rb");
    if (!f) return {};
    head.resize(std::fread(head.data(), 1, Size, f));
    std::fclose(f);
    return head;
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


std::string SoundFontPath(const std::string &Configured) { return Configured.empty() ? kDefaultSoundFont : Configured; }

TSynthEngine::~TSynthEngine() { Destroy(); }

bool TSynthEngine::Create(const std::string &SoundFont, double SampleRate, std::string &Error, bool DriveAlone)
{
    return Prepare(SoundFont, SampleRate, Error, DriveAlone) && Load(Error);
}

bool TSynthEngine::Prepare(const std::string &SoundFont, double SampleRate, std::string &Error, bool DriveAlone)
{
    QuietFluid();
    Destroy();
    const std::string sf = SoundFontPath(SoundFont);
    if (!FileExists(sf)) {
        Error = "The SoundFont \"" + sf + "\" does not exist.";
        return false;
    }
    // What is no SoundFont at all is told at once, from its first bytes (RIFF ... sfbk).
    const std::vector<uint8_t> head = ReadFileHead(sf, 12);
    if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "sfbk", 4) != 0) {
        Error = "The SoundFont \"" + sf + "\" cannot be loaded: it is no SoundFont.";
        return false;
    }
    FSoundFont = sf;
    FSettings = new_fluid_settings();
    FRate = SampleRate;
    fluid_settings_setnum(FSettings, "synth.sample-rate", SampleRate);
    fluid_settings_setint(FSettings, "synth.midi-channels", 16);
    fluid_settings_setint(FSettings, "synth.cpu-cores", 1);
    // Live, only the samples of the presets selected are read. Offline, all of them: a sample
    // FluidSynth reads on demand plays slightly differently, and the render's bytes would change.
    fluid_settings_setint(FSettings, "synth.dynamic-sample-loading", DriveAlone ? 0 : 1);
    if (DriveAlone) fluid_settings_setint(FSettings, "synth.threadsafe-api", 0);
    fluid_settings_setint(FSettings, "audio.period-size", 256);
    fluid_settings_setint(FSettings, "audio.periods", 2);
    FSynth = new_fluid_synth(FSettings);
    if (!FSynth) {
        Error = "The synthesizer cannot be created.";
        Destroy();
        return false;
    }
    SetGain(kStartGain);
    return true;
}

bool TSynthEngine::Load(std::string &Error)
{
    if (!FSynth) return false;
    std::string log;
    gLogSink = &log;
    // No preset selected yet: the samples are read by SelectPresets.
    const bool ok = fluid_synth_sfload(FSynth, FSoundFont.c_str(), 0) != FLUID_FAILED;
    gLogSink = nullptr;
    if (!ok) Error = "The SoundFont \"" + FSoundFont + "\" cannot be loaded" + (log.empty() ? "." : ": " + log);
    return ok;
}

void TSynthEngine::SelectPresets(bool AllChannels)
{
    if (!FSynth) return;
    // As a SoundFont load with its presets reset would: bank 0 program 0 on the melodic
    // channels, the drum bank's program 0 on channel 10.
    if (AllChannels) {
        fluid_synth_program_reset(FSynth);
        return;
    }
    // The drum kit alone; a melodic channel gets its preset (and its samples) with a program
    // change, which the player sends at the top of every loop.
    const int id = fluid_synth_sfcount(FSynth) > 0 ? fluid_sfont_get_id(fluid_synth_get_sfont(FSynth, 0)) : -1;
    if (id >= 0) fluid_synth_program_select(FSynth, 9, id, 128, 0);
}

int64_t TSynthEngine::FrameOf(const TTimed &T) const
{
    if (T.ByFrame) return T.When;
    const double latency = std::chrono::duration<double>(kAudioLatency).count() * FRate;
    return static_cast<int64_t>(std::llround((static_cast<double>(T.When) - FOriginNs) * FRate / 1e9 + latency));
}

bool TSynthEngine::QueueAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept
{
    const TSynthCall call = SynthCallOf(Bytes, Size);
    if (call.Kind == TSynthCall::None) return true;  // clock and transport bytes
    const uint64_t tail = FRingTail.load(std::memory_order_relaxed);
    if (tail - FRingHead.load(std::memory_order_acquire) >= FRing.size()) return false;
    FRing[tail % FRing.size()] = {Due.time_since_epoch().count(), false, call};
    FRingTail.store(tail + 1, std::memory_order_release);
    return true;
}

bool TSynthEngine::QueueAtFrame(int64_t Frame, const TSynthCall &Call) noexcept
{
    const uint64_t tail = FRingTail.load(std::memory_order_relaxed);
    if (tail - FRingHead.load(std::memory_order_acquire) >= FRing.size()) return false;
    FRing[tail % FRing.size()] = {Frame, true, Call};
    FRingTail.store(tail + 1, std::memory_order_release);
    return true;
}

void TSynthEngine::TakeQueued()
{
    uint64_t head = FRingHead.load(std::memory_order_relaxed);
    const uint64_t tail = FRingTail.load(std::memory_order_acquire);
    for (; head != tail && FWaitingCount < FWaiting.size(); ++head) FWaiting[FWaitingCount++] = FRing[head % FRing.size()];
    FRingHead.store(head, std::memory_order_release);
}

void TSynthEngine::Process(int Frames, float *Left, float *Right) noexcept
{
    if (FNow || FOnClock.load(std::memory_order_relaxed)) {
        // Frame 0's time, as this block tells it: blocks are asked for a little irregularly, and
        // the audio clock runs at its own rate, so the estimate follows slowly.
        const double now = static_cast<double>((FNow ? FNow() : TMidiClock::now()).time_since_epoch().count());
        const double origin = now - static_cast<double>(FFrame) * 1e9 / FRate;
        if (!FHaveOrigin || std::fabs(origin - FOriginNs) > 50e6) FOriginNs = origin, FHaveOrigin = true;  // a start, or a gap
        else FOriginNs += (origin - FOriginNs) * 0.01;
    }
    TakeQueued();
    if (!FPlaying.load(std::memory_order_acquire) || !FSynth) {
        // Loading: nothing sounds yet, and what was sent meanwhile is let go.
        FWaitingCount = 0;
        std::fill(Left, Left + Frames, 0.0f);
        std::fill(Right, Right + Frames, 0.0f);
        FFrame += Frames;
        return;
    }
    const int64_t end = FFrame + Frames;
    while (FFrame < end) {
        // The earliest waiting call, and with it all of that frame in the order sent.
        int64_t next = end;
        for (size_t i = 0; i < FWaitingCount; ++i) next = std::min(next, std::max(FrameOf(FWaiting[i]), FFrame));
        if (next > FFrame) {
            const int n = static_cast<int>(next - FFrame);
            const int at = static_cast<int>(FFrame - (end - Frames));
            fluid_synth_write_float(FSynth, n, Left, at, 1, Right, at, 1);
            FFrame = next;
            continue;
        }
        size_t kept = 0;
        for (size_t i = 0; i < FWaitingCount; ++i) {
            if (FrameOf(FWaiting[i]) <= FFrame) Play(FWaiting[i].Call);
            else FWaiting[kept++] = FWaiting[i];
        }
        FWaitingCount = kept;
    }
}

int TSynthEngine::AudioCallback(void *Data, int Len, int, float *[], int Nout, float *Out[])
{
    auto *self = static_cast<TSynthEngine *>(Data);
    if (Nout < 2) return FLUID_OK;  // every driver gives a stereo pair
    self->Process(Len, Out[0], Out[1]);
    return FLUID_OK;
}

int TSynthEngine::ActiveVoices() const { return FSynth ? fluid_synth_get_active_voice_count(FSynth) : 0; }

void TSynthEngine::Write(int Frames, float *Interleaved)
{
    if (FSynth) fluid_synth_write_float(FSynth, Frames, Interleaved, 0, 2, Interleaved, 1, 2);
}

bool TSynthEngine::StartAudio(const std::string &Driver, std::string &Error, const std::string &JackName)
{
    if (!FSynth) return false;
    const std::vector<std::string> drivers = Driver.empty() ? std::vector<std::string>{"pulseaudio", "alsa", "jack"}
                                                            : std::vector<std::string>{Driver};
    std::string tried;
    FOnClock.store(true, std::memory_order_relaxed);
    gLogSink = &Error;
    for (const std::string &d : drivers) {
        fluid_settings_setstr(FSettings, "audio.driver", d.c_str());
        if (d == "jack") {
            // Connected to the system playback ports, or nothing would be heard.
            fluid_settings_setint(FSettings, "audio.jack.autoconnect", 1);
            fluid_settings_setstr(FSettings, "audio.jack.id", JackName.empty() ? kSynthName : JackName.c_str());
        }
        if (d == "pulseaudio") fluid_settings_setstr(FSettings, "audio.pulseaudio.media-role", "music");
        FDriver = new_fluid_audio_driver2(FSettings, &TSynthEngine::AudioCallback, this);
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
    // No audio thread now: the next start begins afresh.
    FOnClock.store(false, std::memory_order_relaxed);
    FRingHead.store(FRingTail.load(std::memory_order_relaxed), std::memory_order_relaxed);
    FWaitingCount = 0;
    FFrame = 0;
    FHaveOrigin = false;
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
