// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmRender.h"

#include "lumoFiles.h"
#include "lumoStrings.h"
#include "lumoSynth.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <strings.h>

namespace lumo {

namespace {
// Turns bars of rhythm patterns into 16-bit stereo sound and WAV bytes. A single repeated pattern
// is first rewritten as a bank and a list of bars, so both kinds of request end in RenderBars.
// There the limits are checked before a synthesizer is created, the bars become one event list
// sorted by frame, and sound is rendered up to each event's frame before that event is played. The
// release follows the last bar. Positions are summed in schedule units and converted to frames
// late, so the patterns in one list must share one Speed.
constexpr int kTailChunk = 1024;

// Frame of an absolute position in 1/24 tick: units x 60 / (Speed x 120 x 24) seconds, rounded to
// the nearest frame in integer arithmetic so no error builds up over loops.
int64_t UnitFrame(int64_t Units, int32_t Speed, int SampleRate)
{
    // The 128-bit product cannot overflow. One beat is 2880 units, so at Speed 120 and 48000 Hz
    // this gives 2880 x 48000 / 5760 = 24000 frames. Adding half the divisor rounds to nearest for
    // nonnegative Units only.
    const __int128 num = static_cast<__int128>(Units) * SampleRate, den = 48 * static_cast<__int128>(Speed);
    return static_cast<int64_t>((num + den / 2) / den);
}
int64_t TickFrame(int64_t Tick, int32_t Speed, int SampleRate) { return UnitFrame(Tick * kScheduleUnitsPerTick, Speed, SampleRate); }

// The floor of 1 keeps a zero or negative Speed out of the divisors in UnitFrame and the size
// checks.
int32_t RenderSpeed(const TRhythmData &Data) { return std::max<int32_t>(Data.Speed, 1); }
int64_t BarTicks(const TRhythmData &Data) { return static_cast<int64_t>(Data.Beats) * kTicksPerBeat; }
// The index is not checked: callers must pass bars whose Pattern exists in the bank.
const TRhythmData &BarPattern(const TRhythmBank &Bank, const TBarPlay &Bar) { return Bank.Patterns[static_cast<size_t>(Bar.Pattern)]; }

// Loop numbers start at 1, and a Loops below 1 yields an empty list.
std::vector<TBarPlay> LoopBars(int Loops)
{
    std::vector<TBarPlay> bars;
    for (int l = 1; l <= Loops; ++l) bars.push_back({0, l});
    return bars;
}


// Scaling maps 1.0 to 32767 and -1.0 to -32767; louder input is clamped, since it would not fit
// the cast. Anything under half a step becomes 0, which is what the release loop counts as
// silence.
int16_t ToPcm(float x)
{
    const float v = std::nearbyint(x * 32767.0f);
    return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// A message in the user's language: %1, %2, ... of the (possibly translated) text take the
// arguments in order; a translation cannot make it read beyond them.
std::string Message(uint32_t Id, std::initializer_list<std::string> Args = {})
{
    const std::string text = LoadResourceString(Id);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const size_t n = static_cast<size_t>(text[i + 1] - '1');
            // A number without an argument is dropped from the text, while "%0" or a lone percent
            // sign stays as written. One digit is read, so "%12" is argument 1 followed by "2".
            if (n < Args.size()) out += *(Args.begin() + n);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Low byte first: 44100 (0xAC44) in two bytes gives 44 AC. Bytes must not exceed 4, as a shift by
// 32 is undefined.
void PutLE(std::vector<uint8_t> &Out, uint32_t Value, int Bytes)
{
    for (int i = 0; i < Bytes; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}
}  // namespace

std::vector<TRenderEvent> RenderSchedule(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                                         int SampleRate)
{
    // BuildLoopSchedule receives just the pointer, so this size has to cover the most events one
    // loop can produce. The buffer is reused for each bar.
    std::vector<TScheduleEvent> loop(kMaxLoopEvents);
    std::vector<TRenderEvent> out;
    int64_t start = 0;  // the bar's start, in 1/24 tick
    for (const TBarPlay &b : Bars) {
        const TRhythmData &p = BarPattern(Bank, b);
        const int32_t speed = RenderSpeed(p);
        const size_t n = BuildLoopSchedule(p, Channel, b.Loop, false, loop.data());
        for (size_t i = 0; i < n; ++i) {
            const TScheduleEvent &e = loop[i];
            // The whole distance from the first bar is converted at once, so the rounding of one
            // bar does not carry into the next.
            int64_t frame = UnitFrame(start + e.Units, speed, SampleRate);
            if (e.ShiftUs != 0) {
                const int64_t shift = static_cast<int64_t>(std::llround(e.ShiftUs * 1e-6 * SampleRate));
                // A shift of 2000 us at 48000 Hz moves the event 96 frames. It is held at least
                // one frame before the frame of EndUnits, then at 0 or later, because a negative
                // shift on an early event could precede the start.
                frame = std::max<int64_t>(0, std::min(frame + shift, UnitFrame(start + e.EndUnits, speed, SampleRate) - 1));
            }
            out.push_back({frame, e.Status, e.Data1, e.Data2});
        }
        start += BarTicks(p) * kScheduleUnitsPerTick;
    }
    // Sending order: by frame, and as scheduled within a frame (a step's note-offs before the
    // next step's notes, loop after loop).
    std::stable_sort(out.begin(), out.end(), [](const TRenderEvent &a, const TRenderEvent &b) { return a.Frame < b.Frame; });
    return out;
}

std::vector<TRenderEvent> RenderSchedule(const TRhythmData &Data, uint8_t Channel, int SampleRate, int Loops)
{
    return RenderSchedule(BankOf(Data), LoopBars(Loops), Channel, SampleRate);
}

int64_t RenderBarsEnd(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, int SampleRate)
{
    int64_t ticks = 0;
    for (const TBarPlay &b : Bars) ticks += BarTicks(BarPattern(Bank, b));
    // The first bar's tempo stands for the whole list, and an empty list returns 0 before Bars[0]
    // is read. Two 4-beat bars at Speed 120 and 48000 Hz end at frame 192000.
    return Bars.empty() ? 0 : TickFrame(ticks, RenderSpeed(BarPattern(Bank, Bars[0])), SampleRate);
}

int64_t RenderBarsEnd(const TRhythmData &Data, int SampleRate, int Loops)
{
    return TickFrame(Loops * BarTicks(Data), RenderSpeed(Data), SampleRate);
}

void CheckRenderSize(const TRhythmData &Data, const TRenderOptions &Options)
{
    // From the rhythm alone, before anything is taken: the bars at the file's tempo and the
    // longest release, and how many messages the bars can hold at most.
    const double barSeconds = static_cast<double>(BarTicks(Data)) * 60.0 / (RenderSpeed(Data) * double(kTicksPerBeat));
    const double limit = kMaxRenderMinutes * 60.0;
    if (Options.Loops < 1) {
        // The largest loop count that would pass, for the message: with 2-second bars, (1200 - 10)
        // / 2 = 595. It is at least 1 even when one bar exceeds the limit.
        const long long most = std::max<long long>(1, static_cast<long long>((limit - kMaxReleaseSeconds) / barSeconds));
        throw ERenderError(Message(SRenderLoopsRange, {std::to_string(Options.Loops), std::to_string(most)}));
    }
    const double seconds = Options.Loops * barSeconds + kMaxReleaseSeconds;
    if (seconds > limit)
        throw ERenderError(Message(SRenderTooLong, {std::to_string(static_cast<long long>(std::ceil(seconds / 60))),
                                                    std::to_string(kMaxRenderMinutes)}));
    // Probability and conditions are ignored, so this counts every marked step as played. Sixteen
    // marked steps without ratchets give 1 + 16 x 3 = 49 per loop. A Ratchet of 0 counts as 1, and
    // the row and step bounds keep the reads inside the arrays.
    int64_t perLoop = 1;
    for (int r = 0; r < std::min<int>(Data.Count, static_cast<int>(Data.Rows.size())); ++r)
        for (int k = 0; k < Data.Beats * Data.Steps && k < kMaxSteps; ++k)
            if (Data.Rows[r].Velocity[k] != 0) perLoop += 3 * std::clamp<int>(Data.Rows[r].Ratchet[k], 1, kMaxRatchet);
    if (perLoop * Options.Loops > kMaxRenderEvents)
        throw ERenderError(Message(SRenderTooManyEvents, {std::to_string(perLoop * Options.Loops), std::to_string(kMaxRenderEvents)}));
}

void CheckRenderSize(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars)
{
    // Starting from the full release makes the limit cover bars and tail together. Repeated bars
    // are added each time they occur.
    double seconds = kMaxReleaseSeconds;
    int64_t messages = 1;
    for (const TBarPlay &b : Bars) {
        const TRhythmData &p = BarPattern(Bank, b);
        seconds += static_cast<double>(BarTicks(p)) * 60.0 / (RenderSpeed(p) * double(kTicksPerBeat));
        for (int r = 0; r < std::min<int>(p.Count, static_cast<int>(p.Rows.size())); ++r)
            for (int k = 0; k < p.Beats * p.Steps && k < kMaxSteps; ++k)
                if (p.Rows[r].Velocity[k] != 0) messages += 3 * std::clamp<int>(p.Rows[r].Ratchet[k], 1, kMaxRatchet);
    }
    if (seconds > kMaxRenderMinutes * 60.0)
        throw ERenderError(Message(SRenderTooLong, {std::to_string(static_cast<long long>(std::ceil(seconds / 60))),
                                                    std::to_string(kMaxRenderMinutes)}));
    if (messages > kMaxRenderEvents)
        throw ERenderError(Message(SRenderTooManyEvents, {std::to_string(messages), std::to_string(kMaxRenderEvents)}));
}

namespace {
void CheckRenderRate(const TRenderOptions &Options)
{
    if (Options.SampleRate < kMinRenderRate || Options.SampleRate > kMaxRenderRate)
        throw ERenderError(Message(SRenderRateRange, {std::to_string(Options.SampleRate), std::to_string(kMinRenderRate),
                                                      std::to_string(kMaxRenderRate)}));
}
}  // namespace

TRenderedAudio RenderRhythm(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options)
{
    CheckRenderRate(Options);
    // This has to come before LoopBars: a Loops below 1 would otherwise become an empty list,
    // which RenderBars accepts, and a huge one would allocate its list before being refused.
    CheckRenderSize(Data, Options);
    return RenderBars(BankOf(Data), LoopBars(Options.Loops), Channel, Options);
}

TRenderedAudio RenderBars(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, const TRenderOptions &Options)
{
    CheckRenderRate(Options);
    CheckRenderSize(Bank, Bars);
    // The built-in synthesizer's engine, set up as it is, at the render's rate and as loud as it
    // starts; this thread alone drives it.
    const std::string sf = SoundFontPath(Options.SoundFont);
    // Tested separately so that a missing file and one that cannot be loaded give different
    // messages.
    if (!FileExists(sf)) throw ERenderError(Message(SSoundFontMissing, {sf}));
    TSynthEngine synth;
    std::string error;
    if (!synth.Create(sf, Options.SampleRate, error, true)) throw ERenderError(Message(SSoundFontUnusable, {sf}));
    synth.SelectPresets();

    TRenderedAudio audio;
    audio.SampleRate = Options.SampleRate;
    std::vector<float> block;
    int64_t cursor = 0;
    // Renders up to frame To; returns whether everything rendered was silent at 16 bits.
    auto renderTo = [&](int64_t To) {
        // When the cursor is already at To, nothing is rendered and the result is true. Events
        // sharing a frame therefore go to the synthesizer with no sound between them.
        bool silent = true;
        while (cursor < To) {
            // Blocks of at most 4096 frames keep the float buffer small however long the gap is.
            const int n = static_cast<int>(std::min<int64_t>(To - cursor, 4096));
            block.assign(static_cast<size_t>(n) * 2, 0.0f);
            synth.Write(n, block.data());
            for (float x : block) {
                const int16_t s = ToPcm(x);
                silent = silent && s == 0;
                audio.Samples.push_back(s);
            }
            cursor += n;
        }
        return silent;
    };

    const std::vector<TRenderEvent> events = RenderSchedule(Bank, Bars, Channel, Options.SampleRate);
    const int64_t end = RenderBarsEnd(Bank, Bars, Options.SampleRate);
    // Room for the bars plus one second of release, at two samples per frame; a longer release
    // just grows the vector.
    audio.Samples.reserve(static_cast<size_t>(end + Options.SampleRate) * 2);
    for (const TRenderEvent &e : events) {
        // Everything before the event's frame is rendered first, so the synthesizer takes it at
        // that frame (its voices start on its next 64-frame block).
        renderTo(e.Frame);
        const uint8_t bytes[3] = {e.Status, e.Data1, e.Data2};
        synth.Play(SynthCallOf(bytes, 3));
    }
    renderTo(end);
    // Taken from the cursor, not from end, so an event placed beyond end would still count as part
    // of the bars.
    const int64_t barsEnd = cursor;
    // The release: until no voice sounds and the reverb has died away below the last bit.
    const int64_t tailLimit = barsEnd + static_cast<int64_t>(kMaxReleaseSeconds * Options.SampleRate);
    while (cursor < tailLimit) {
        const bool silent = renderTo(std::min(cursor + kTailChunk, tailLimit));
        // Both tests are needed: a sounding voice can be momentarily silent, and reverb can ring
        // on after the last voice has ended.
        if (silent && synth.ActiveVoices() == 0) break;
    }
    // Trailing silence goes, but never into the bars.
    int64_t frames = audio.Frames();
    while (frames > barsEnd && audio.Samples[2 * frames - 1] == 0 && audio.Samples[2 * frames - 2] == 0) --frames;
    audio.Samples.resize(static_cast<size_t>(frames) * 2);
    return audio;
}

std::vector<uint8_t> EncodeWav(const std::vector<int16_t> &Samples, int Channels, int SampleRate)
{
    const uint64_t dataBytes = Samples.size() * 2;
    // RIFF sizes are 32-bit, and the first one counts 36 header bytes besides the samples: 4 for
    // WAVE, 24 for the format chunk and 8 for the data chunk's header.
    if (dataBytes > 0xFFFFFFFFull - 36) throw ERenderError(Message(SWaveTooLong));
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    auto tag = [&](const char *t) { out.insert(out.end(), t, t + 4); };
    tag("RIFF");
    PutLE(out, static_cast<uint32_t>(36 + dataBytes), 4);
    tag("WAVE");
    tag("fmt ");
    PutLE(out, 16, 4);
    PutLE(out, 1, 2);  // PCM
    PutLE(out, static_cast<uint32_t>(Channels), 2);
    PutLE(out, static_cast<uint32_t>(SampleRate), 4);
    // For 48000 Hz stereo this is 48000 x 2 x 2 = 192000.
    PutLE(out, static_cast<uint32_t>(SampleRate * Channels * 2), 4);  // bytes per second
    PutLE(out, static_cast<uint32_t>(Channels * 2), 2);               // bytes per frame
    PutLE(out, 16, 2);
    tag("data");
    PutLE(out, static_cast<uint32_t>(dataBytes), 4);
    for (int16_t s : Samples) PutLE(out, static_cast<uint16_t>(s), 2);
    return out;
}

void RenderRhythmToWav(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options, const std::string &FileName)
{
    const TRenderedAudio audio = RenderRhythm(Data, Channel, Options);
    // Rendering and encoding finish before the file is touched, so an ERenderError leaves an
    // existing FileName as it was. The 2 matches the left/right pairs RenderBars produces.
    WriteFileAtomic(FileName, EncodeWav(audio.Samples, 2, audio.SampleRate));
}

void RenderBarsToWav(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, const TRenderOptions &Options,
                     const std::string &FileName)
{
    const TRenderedAudio audio = RenderBars(Bank, Bars, Channel, Options);
    WriteFileAtomic(FileName, EncodeWav(audio.Samples, 2, audio.SampleRate));
}

bool IsWavFileName(const std::string &FileName)
{
    // The length test comes first, since a shorter name would move the pointer before the string.
    // A bare ".wav" passes.
    return FileName.size() >= 4 && ::strcasecmp(FileName.c_str() + FileName.size() - 4, ".wav") == 0;
}

}  // namespace lumo
