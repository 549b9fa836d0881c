// SPDX-License-Identifier: GPL-3.0-or-later
// The one FluidSynth engine of the program: its set-up, the SoundFont it finds, and MIDI bytes
// turned into synthesizer calls. The synthesizer device plays through it, and so does the
// offline render. Pure C++.
#pragma once

#include "lumoMidiTimed.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

typedef struct _fluid_hashtable_t fluid_settings_t;
typedef struct _fluid_synth_t fluid_synth_t;
typedef struct _fluid_audio_driver_t fluid_audio_driver_t;

namespace lumo {

extern const char *const kSynthName;        ///< "Batuka Synthesizer"
extern const char *const kDefaultSoundFont; ///< Debian's General MIDI SoundFont

// The SoundFont a configured path stands for: the path itself, or kDefaultSoundFont when empty.
// The device and the offline render both ask here.
std::string SoundFontPath(const std::string &Configured);

// Gain at full device volume, the device's volume at start, and the gain that gives: what the
// synthesizer plays at until someone turns it, and what the offline render plays at.
constexpr double kMaxGain = 1.0;
constexpr uint32_t kStartVolume = 0xB333B333;  ///< 70 % on both sides
constexpr double kStartGain = kMaxGain * (kStartVolume & 0xFFFF) / 65535.0;

// What a MIDI message asks of the synthesizer: one FluidSynth call and its arguments. The engine
// makes the call at once, the synthesizer device at the message's sample of its audio.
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
    std::function<void()> BeforeSamples = {};  ///< tests: runs on the loading thread before the samples are read
};

// What the synthesizer device tells beyond a MIDI output: whether its samples are there.
class TSynthStatus {
public:
    virtual ~TSynthStatus() = default;
    virtual bool Ready() const = 0;  ///< open, and playing what it is sent
    virtual bool WaitReady(std::chrono::milliseconds Timeout) = 0;
};

// The engine without audio output: tests and offline rendering drive it directly.
//
// Loading. A SoundFont's samples are read only for the presets the channels select (FluidSynth's
// dynamic sample loading): a 148 MB General MIDI SoundFont costs the drum kit and the one
// melodic preset each channel starts with, not the whole file. Create reads the SoundFont's
// structure; SelectPresets then selects the channels' presets (the drum kit on channel 10 alone,
// for the device), which reads their samples.
//
// Timed messages. QueueAt (one thread at a time, lock-free, no allocation) hands a message to
// the audio thread, which plays it at the sample of its due time: Process renders each audio
// block in pieces split at the messages' samples. The sample of a due time comes from the audio
// clock (the frames rendered, and when each block was asked for, smoothed) plus kAudioLatency, so
// that a message due now is still ahead of the block that plays it. FluidSynth starts voices at
// the start of its 64-frame blocks, so a note sounds from the first such block boundary at or
// after its sample.
class TSynthEngine {
public:
    static constexpr std::chrono::microseconds kAudioLatency{12000};  ///< a little over 2 periods of 256
    static constexpr size_t kTimedRoom = 4096;                       ///< timed messages waiting, at most

    TSynthEngine() = default;
    ~TSynthEngine();
    TSynthEngine(const TSynthEngine &) = delete;
    TSynthEngine &operator=(const TSynthEngine &) = delete;

    // Creates the synthesizer and reads the SoundFont's structure; false with Error set on
    // failure. Without SelectPresets no channel sounds. DriveAlone: the offline render, where one
    // thread alone calls it (FluidSynth keeps no locks) and every sample is read at once, so
    // that a render sounds the same whatever presets it selects.
    bool Create(const std::string &SoundFont, double SampleRate, std::string &Error, bool DriveAlone = false);
    // Create in two: Prepare tells a missing file or one that is no SoundFont at once and makes
    // the synthesizer; Load reads the SoundFont's structure (for a big one, most of a second).
    bool Prepare(const std::string &SoundFont, double SampleRate, std::string &Error, bool DriveAlone = false);
    bool Load(std::string &Error);
    // Selects each channel's first preset, or with AllChannels false the drum kit on channel 10
    // alone: reads their samples.
    void SelectPresets(bool AllChannels = true);
    // Starts audio output through the first driver that works; false with Error set. The audio
    // thread plays silence and lets timed messages go until SetPlaying(true).
    bool StartAudio(const std::string &Driver, std::string &Error, const std::string &JackName = {});
    void SetPlaying(bool On) { FPlaying.store(On, std::memory_order_release); }
    void Destroy();
    void StopAudio();  ///< the audio output only: the synthesizer still takes events
    bool Ready() const { return FSynth != nullptr; }

    // Timed messages, from one thread at a time (the engine's). False when there is no room.
    bool QueueAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept;
    // Offline: a call at a given frame of Process's output.
    bool QueueAtFrame(int64_t Frame, const TSynthCall &Call) noexcept;
    // The audio thread (or an offline driver): Frames stereo frames into Left and Right, each
    // queued call played at its frame. Never allocates.
    void Process(int Frames, float *Left, float *Right) noexcept;
    int64_t FramesDone() const { return FFrame; }
    // The clock Process reads to place due times; tests inject one.
    void SetTimeSource(std::function<TMidiTime()> Now) { FNow = std::move(Now); }

    void Short(uint32_t Packed);
    void Play(const TSynthCall &Call);
    void SysEx(const uint8_t *Data, size_t Size);
    void NotesOff();
    void SetGain(double Gain);
    double Gain() const;
    // Renders Frames stereo frames, interleaved left/right.
    std::vector<float> Render(int Frames);
    // Renders Frames stereo frames into Interleaved (left, right, ...).
    void Write(int Frames, float *Interleaved);
    int ActiveVoices() const;
    fluid_synth_t *Synth() const { return FSynth; }

private:
    struct TTimed {
        int64_t When = 0;  ///< a frame (ByFrame), else a due time in steady-clock nanoseconds
        bool ByFrame = false;
        TSynthCall Call;
    };
    static int AudioCallback(void *Data, int Len, int Nfx, float *Fx[], int Nout, float *Out[]);
    int64_t FrameOf(const TTimed &T) const;
    void TakeQueued();

    fluid_settings_t *FSettings = nullptr;
    fluid_synth_t *FSynth = nullptr;
    fluid_audio_driver_t *FDriver = nullptr;
    bool FDriverOnJack = false;
    std::string FSoundFont;
    double FRate = 48000;
    std::atomic<bool> FPlaying{true};
    std::atomic<bool> FOnClock{false};  ///< an audio driver calls Process: due times are placed
    std::function<TMidiTime()> FNow;

    // Sender to audio thread: a ring of one writer and one reader.
    std::array<TTimed, kTimedRoom> FRing{};
    std::atomic<uint64_t> FRingHead{0}, FRingTail{0};
    // Audio thread only: messages taken from the ring, waiting for their samples.
    std::array<TTimed, kTimedRoom> FWaiting{};
    size_t FWaitingCount = 0;
    int64_t FFrame = 0;         ///< frames rendered so far
    double FOriginNs = 0;       ///< the steady-clock time of frame 0, smoothed
    bool FHaveOrigin = false;
};

}  // namespace lumo
