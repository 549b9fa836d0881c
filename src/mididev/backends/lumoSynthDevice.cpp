// The built-in synthesizer as output device 0: FluidSynth playing through the machine's audio
// output, so the program sounds on a machine without any MIDI hardware.
#include "lumoMidiSystem.h"

#include "lumoFiles.h"
#include "lumoSynth.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>

namespace lumo {

namespace {
// Timed sends go through FluidSynth's sequencer, which runs on the synthesizer's own sample
// clock: a message lands on its sample (to the millisecond), a fixed latency after its due time,
// so that the render thread has not passed that sample yet.
constexpr int kSynthLatencyMs = 8;  ///< a little more than one audio period of 256 frames

class TSynthOut : public TMidiOutDevice {
public:
    explicit TSynthOut(TSynthConfig Config) : FConfig(std::move(Config)) {}
    ~TSynthOut() override { Close(); }
    std::string Name() const override { return kSynthName; }
    bool HasVolume() const override { return true; }
    uint32_t Open() override
    {
        const TSynthConfig &cfg = FConfig;
        FError.clear();
        FProblem = {};
        if (!FEngine.Create(cfg.SoundFont, 48000, FError)) {
            const std::string sf = cfg.SoundFont.empty() ? kDefaultSoundFont : cfg.SoundFont;
            FProblem = FileExists(sf) ? TMidiProblem{"The SoundFont %1 cannot be loaded.", sf} : TMidiProblem{"The SoundFont %1 does not exist.", sf};
            return MMSYSERR_NODRIVER;
        }
        if (!FEngine.StartAudio(cfg.AudioDriver, FError, cfg.JackName)) {
            FEngine.Destroy();
            FProblem = {"The synthesizer finds no audio output (%1).", FError};
            return MMSYSERR_NODRIVER;
        }
        FEngine.SetGain(kMaxGain * (FVolume & 0xFFFF) / 65535.0);
        FSequencer = new_fluid_sequencer2(0);
        FDest = fluid_sequencer_register_fluidsynth(FSequencer, FEngine.Synth());
        FEvent = new_fluid_event();
        fluid_event_set_source(FEvent, -1);
        fluid_event_set_dest(FEvent, FDest);
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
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
        const long delay = std::max<long>(0, static_cast<long>(ahead) + kSynthLatencyMs);
        fluid_sequencer_send_at(FSequencer, FEvent, fluid_sequencer_get_tick(FSequencer) + static_cast<unsigned>(delay), 1);
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        v = FVolume;
        return MMSYSERR_NOERROR;
    }
    uint32_t SetVolume(uint32_t v) override
    {
        FVolume = v;
        FEngine.SetGain(kMaxGain * (v & 0xFFFF) / 65535.0);
        return MMSYSERR_NOERROR;
    }

private:
    const TSynthConfig FConfig;
    TSynthEngine FEngine;
    std::string FError;
    TMidiProblem FProblem;
    uint32_t FVolume = kStartVolume;
    fluid_sequencer_t *FSequencer = nullptr;
    fluid_event_t *FEvent = nullptr;  ///< engine thread only
    fluid_seq_id_t FDest = -1;
};
}  // namespace

std::unique_ptr<TMidiOutDevice> CreateSynthDevice(const TSynthConfig &Config) { return std::make_unique<TSynthOut>(Config); }

}  // namespace lumo
