// SPDX-License-Identifier: GPL-3.0-or-later
// Rendering a rhythm to audio: the bar played a number of times through FluidSynth offline (no
// audio driver), faster than real time, into a 16-bit stereo WAV file. Pure C++.
#pragma once

#include "rhythmCore.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo {

constexpr int kDefaultRenderRate = 48000;
constexpr int kDefaultRenderLoops = 2;
constexpr int kMinRenderRate = 8000;    ///< FluidSynth's own range
constexpr int kMaxRenderRate = 96000;
constexpr int kMaxRenderMinutes = 20;       ///< bars and release; longer renders are refused
constexpr int64_t kMaxRenderEvents = 4000000;  ///< MIDI messages in the bars
constexpr double kMaxReleaseSeconds = 10;  ///< the tail after the last bar is cut here at the latest

struct TRenderOptions {
    std::string SoundFont;  ///< empty: the built-in synthesizer's SoundFont
    int SampleRate = kDefaultRenderRate;
    int Loops = kDefaultRenderLoops;
};

class ERenderError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One MIDI event of the render at its frame (sample position), in sending order.
struct TRenderEvent {
    int64_t Frame;
    uint8_t Status, Data1, Data2;
};

// The events of loops 1..Loops as the player sends them, from the same schedule (Fill off): each
// at its exact frame at the rhythm's own tempo (rounded to the nearest frame, humanize added),
// the note-offs of the bar's last step at the wrap, and those of the last loop at the end of the
// last bar.
std::vector<TRenderEvent> RenderSchedule(const TRhythmData &Data, uint8_t Channel, int SampleRate, int Loops);
// Frame at which the last bar ends.
int64_t RenderBarsEnd(const TRhythmData &Data, int SampleRate, int Loops);

struct TRenderedAudio {
    int SampleRate = 0;
    std::vector<int16_t> Samples;  ///< interleaved left/right
    int64_t Frames() const { return static_cast<int64_t>(Samples.size() / 2); }
};

// Refuses (ERenderError) a render that would last longer than kMaxRenderMinutes or hold more than
// kMaxRenderEvents messages, from the rhythm and the options alone.
void CheckRenderSize(const TRhythmData &Data, const TRenderOptions &Options);
// Renders the schedule, then the sounds' natural release until the output is silent (at most
// kMaxReleaseSeconds). Throws ERenderError for bad options or a SoundFont that cannot be loaded.
TRenderedAudio RenderRhythm(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options);

// The same for a play list of bars (PatternBars, ChainBars); Options.Loops is not used. Each bar
// lasts its pattern's Beats x 120 ticks at the bank's tempo.
std::vector<TRenderEvent> RenderSchedule(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                                         int SampleRate);
int64_t RenderBarsEnd(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, int SampleRate);
void CheckRenderSize(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars);
TRenderedAudio RenderBars(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                          const TRenderOptions &Options);
void RenderBarsToWav(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                     const TRenderOptions &Options, const std::string &FileName);

// A canonical 44-byte-header PCM WAV file of 16-bit interleaved samples.
std::vector<uint8_t> EncodeWav(const std::vector<int16_t> &Samples, int Channels, int SampleRate);
// Renders and writes FileName through a temporary file and a rename.
void RenderRhythmToWav(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options,
                       const std::string &FileName);

// True when FileName ends in ".wav", in any letter case: the export then renders audio.
bool IsWavFileName(const std::string &FileName);

}  // namespace lumo
