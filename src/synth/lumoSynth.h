// The one FluidSynth engine of the program: its set-up, the SoundFont it finds, and MIDI bytes
// turned into synthesizer calls. The synthesizer device plays through it, and so does the
// offline render. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _fluid_hashtable_t fluid_settings_t;
typedef struct _fluid_synth_t fluid_synth_t;
typedef struct _fluid_audio_driver_t fluid_audio_driver_t;

namespace lumo {

extern const char *const kSynthName;        ///< "Batuka Synthesizer"
extern const char *const kDefaultSoundFont; ///< Debian's General MIDI SoundFont

// Gain at full device volume, the device's volume at start, and the gain that gives: what the
// synthesizer plays at until someone turns it, and what the offline render plays at.
constexpr double kMaxGain = 1.0;
constexpr uint32_t kStartVolume = 0xB333B333;  ///< 70 % on both sides
constexpr double kStartGain = kMaxGain * (kStartVolume & 0xFFFF) / 65535.0;

// What a MIDI message asks of the synthesizer: one FluidSynth call and its arguments. The engine
// makes the call at once, the synthesizer device schedules it as a sequencer event.
struct TSynthCall {
    enum TKind { None, NoteOn, NoteOff, KeyPressure, Control, Program, ChannelPressure, PitchBend, SystemReset };
    TKind Kind = None;
    int Channel = 0;
    int Data1 = 0;  ///< key, controller, program, pressure or bend (0..16383)
    int Data2 = 0;  ///< velocity, value or pressure
    bool operator==(const TSynthCall &) const = default;
};
// A note-on of velocity 0 ends the note; bytes that mean nothing to a synthesizer (clock,
// transport, a lone data byte) give None. Data bytes are taken to 7 bits.
TSynthCall SynthCallOf(const uint8_t *Bytes, size_t Size);

struct TSynthConfig {
    std::string SoundFont;    ///< empty: the default SoundFont
    std::string AudioDriver;  ///< empty: PulseAudio, then ALSA, then JACK
    std::string JackName = {};  ///< its client's name on JACK; empty: kSynthName
};

// The engine without audio output: tests and offline rendering drive it directly.
class TSynthEngine {
public:
    TSynthEngine() = default;
    ~TSynthEngine();
    TSynthEngine(const TSynthEngine &) = delete;
    TSynthEngine &operator=(const TSynthEngine &) = delete;

    // Creates the synthesizer and loads the SoundFont; false with Error set on failure.
    bool Create(const std::string &SoundFont, double SampleRate, std::string &Error);
    // Starts audio output through the first driver that works; false with Error set.
    bool StartAudio(const std::string &Driver, std::string &Error, const std::string &JackName = {});
    void Destroy();
    void StopAudio();  ///< the audio output only: the synthesizer still takes events
    bool Ready() const { return FSynth != nullptr; }

    void Short(uint32_t Packed);
    void Play(const TSynthCall &Call);
    void SysEx(const uint8_t *Data, size_t Size);
    void NotesOff();
    void SetGain(double Gain);
    double Gain() const;
    // Renders Frames stereo frames, interleaved left/right.
    std::vector<float> Render(int Frames);
    fluid_synth_t *Synth() const { return FSynth; }

private:
    fluid_settings_t *FSettings = nullptr;
    fluid_synth_t *FSynth = nullptr;
    fluid_audio_driver_t *FDriver = nullptr;
    bool FDriverOnJack = false;
};

}  // namespace lumo
