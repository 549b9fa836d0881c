// The built-in synthesizer as output device 0: FluidSynth playing through the machine's audio
// output, so the program sounds on a machine without any MIDI hardware.
#include "lumoMidiSystem.h"

#include "lumoFiles.h"
#include "lumoSynth.h"
#include "lumoTimedRelay.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>

namespace lumo {

namespace {
// Timed sends go through FluidSynth's sequencer, which runs on the synthesizer's own sample
// clock: a message lands on its sample (to the millisecond), a fixed latency after its due time,
// so that the render thread has not passed that sample yet. The sequencer takes a lock that the
// audio thread holds while it renders, so the engine's sends reach it through a relay thread.
constexpr int kSynthLatencyMs = 8;  ///< a little more than one audio period of 256 frames

// The sequencer event for a call; false when there is none.
bool SetEvent(fluid_event_t *Event, const TSynthCall &c)
{
    const auto ch = c.Channel;
    const auto d1 = static_cast<short>(c.Data1);
    switch (c.Kind) {
    case TSynthCall::None: return false;
    case TSynthCall::NoteOn: fluid_event_noteon(Event, ch, d1, static_cast<short>(c.Data2)); break;
    case TSynthCall::NoteOff: fluid_event_noteoff(Event, ch, d1); break;
    case TSynthCall::KeyPressure: fluid_event_key_pressure(Event, ch, d1, c.Data2); break;
    case TSynthCall::Control: fluid_event_control_change(Event, ch, d1, c.Data2); break;
    case TSynthCall::Program: fluid_event_program_change(Event, ch, c.Data1); break;
    case TSynthCall::ChannelPressure: fluid_event_channel_pressure(Event, ch, c.Data1); break;
    case TSynthCall::PitchBend: fluid_event_pitch_bend(Event, ch, c.Data1); break;
    case TSynthCall::SystemReset: fluid_event_system_reset(Event); break;
    }
    return true;
}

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
        FEngine.SetGain(kMaxGain * (FVolume & 0xFFFF) / 65535.0);
        // The sequencer is there before the audio thread that runs it starts, and outlives it.
        FSequencer = new_fluid_sequencer2(0);
        FDest = fluid_sequencer_register_fluidsynth(FSequencer, FEngine.Synth());
        FEvent = new_fluid_event();
        fluid_event_set_source(FEvent, -1);
        fluid_event_set_dest(FEvent, FDest);
        if (!FEngine.StartAudio(cfg.AudioDriver, FError, cfg.JackName)) {
            Close();
            FProblem = {"The synthesizer finds no audio output (%1).", FError};
            return MMSYSERR_NODRIVER;
        }
        FRelay = std::make_unique<TTimedRelay>([this](const TTimedMessage &m) { Schedule(m); });
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        FRelay.reset();
        FEngine.StopAudio();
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
        if (FRelay) FRelay->Push(Due, Bytes, Size);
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
    // The relay's thread.
    void Schedule(const TTimedMessage &m)
    {
        if (!SetEvent(FEvent, SynthCallOf(m.Bytes, m.Size))) return;  // clock and transport bytes
        const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(m.Due - TMidiClock::now()).count();
        const long delay = std::max<long>(0, static_cast<long>(ahead) + kSynthLatencyMs);
        fluid_sequencer_send_at(FSequencer, FEvent, fluid_sequencer_get_tick(FSequencer) + static_cast<unsigned>(delay), 1);
    }

    const TSynthConfig FConfig;
    TSynthEngine FEngine;
    std::string FError;
    TMidiProblem FProblem;
    uint32_t FVolume = kStartVolume;
    fluid_sequencer_t *FSequencer = nullptr;
    fluid_event_t *FEvent = nullptr;  ///< the relay's thread only
    fluid_seq_id_t FDest = -1;
    std::unique_ptr<TTimedRelay> FRelay;  ///< while open
};
}  // namespace

std::unique_ptr<TMidiOutDevice> CreateSynthDevice(const TSynthConfig &Config) { return std::make_unique<TSynthOut>(Config); }

}  // namespace lumo
