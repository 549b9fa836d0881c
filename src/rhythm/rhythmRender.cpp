/*
 * Renders a rhythm offline through FluidSynth into 16-bit stereo samples and packs them as a WAV
 * file. The rhythm is first flattened into a list of MIDI events stamped with absolute frames; the
 * renderer then alternates between synthesizing up to an event's frame and handing that event
 * over, so the list must be in frame order. After the bars it goes on rendering until the sound
 * has died away, and cuts the silence at the end. Event times and the end of the bars come from
 * the same tick-to-frame conversion and clamped speed, so they agree. Failures are thrown as
 * ERenderError.
 */
#include "rhythmRender.h"

#include "lumoFiles.h"
#include "lumoStrings.h"
#include "lumoSynth.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <strings.h>

namespace lumo {

namespace {
// Frames rendered between two looks at whether the release is over; at 48000 Hz that is about 21
// ms.
constexpr int kTailChunk = 1024;

// Frame of an absolute tick position: ticks x 60 / (Speed x 120) seconds, rounded to the nearest
// frame in integer arithmetic so no error builds up over loops.
int64_t TickFrame(int64_t Tick, int32_t Speed, int SampleRate)
{
    // The 60 / 120 is reduced to a 2 in the divisor. At Speed 120 and 44100 Hz, tick 1 is 44100 /
    // 240 = 183.75, and adding half the divisor before dividing gives frame 184. This rounding
    // holds for ticks from 0 up.
    const int64_t num = Tick * SampleRate, den = 2 * static_cast<int64_t>(Speed);
    return (num + den / 2) / den;
}

int32_t RenderSpeed(const TRhythmData &Data) { return std::clamp(Data.Speed, kMinSpeed, kMaxSpeed); }
int64_t BarTicks(const TRhythmData &Data) { return static_cast<int64_t>(Data.Beats) * Data.Steps * StepLength(Data.Steps); }

struct FluidDeleter {
    void operator()(fluid_settings_t *s) const { delete_fluid_settings(s); }
    void operator()(fluid_synth_t *s) const { delete_fluid_synth(s); }
};

int16_t ToPcm(float x)
{
    // Full scale 1.0 gives 32767 and -1.0 gives -32767. Louder peaks are clamped before the cast,
    // since converting an out-of-range float to an integer is undefined.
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
            // A placeholder without an argument vanishes from the text: %3 with two arguments adds
            // nothing. Only one digit is read, so %10 is argument 1 followed by a 0.
            if (n < Args.size()) out += *(Args.begin() + n);
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void PutLE(std::vector<uint8_t> &Out, uint32_t Value, int Bytes)
{
    // Low byte first whatever the host's byte order: 36 in 4 bytes is 24 00 00 00 in hex.
    for (int i = 0; i < Bytes; ++i) Out.push_back(static_cast<uint8_t>(Value >> (8 * i)));
}
}  // namespace

std::vector<TRenderEvent> RenderSchedule(const TRhythmData &Data, uint8_t Channel, int SampleRate, int Loops)
{
    TRhythmList list;
    BuildRhythmList(Data, Channel, false, list);  // playing order
    const int32_t speed = RenderSpeed(Data), d = StepLength(Data.Steps);
    const int steps = Data.Beats * Data.Steps;
    const int64_t bar = BarTicks(Data);
    std::vector<TRenderEvent> out;
    // Picks the events whose start time is exactly At within the bar and stamps them with the
    // absolute Tick. Scanning the list from its start keeps its playing order among events of one
    // frame.
    auto raise = [&](int32_t At, int64_t Tick) {
        const int64_t frame = TickFrame(Tick, speed, SampleRate);
        for (const auto &[key, e] : list)
            if (e->StartTime() == At) out.push_back({frame, e->Event(), e->Data1(), e->Data2()});
    };
    for (int l = 0; l < Loops; ++l) {
        // The note-offs of the last step close the previous loop at the wrap.
        if (l > 0) raise(static_cast<int32_t>(bar), l * bar);
        for (int k = 0; k < steps; ++k) raise(k * d, l * bar + static_cast<int64_t>(k) * d);
    }
    // The last loop has no successor to raise its closing events at the wrap, so they are raised
    // here. With 2 loops, the events at the bar's end come out at ticks bar and 2 * bar, once per
    // loop.
    raise(static_cast<int32_t>(bar), Loops * bar);
    return out;
}

int64_t RenderBarsEnd(const TRhythmData &Data, int SampleRate, int Loops)
{
    return TickFrame(Loops * BarTicks(Data), RenderSpeed(Data), SampleRate);
}

TRenderedAudio RenderRhythm(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options)
{
    if (Options.SampleRate < kMinRenderRate || Options.SampleRate > kMaxRenderRate)
        throw ERenderError(Message(SRenderRateRange, {std::to_string(Options.SampleRate), std::to_string(kMinRenderRate),
                                                      std::to_string(kMaxRenderRate)}));
    if (Options.Loops < 1 || Options.Loops > kMaxRenderLoops)
        throw ERenderError(Message(SRenderLoopsRange, {std::to_string(Options.Loops), std::to_string(kMaxRenderLoops)}));
    const std::string sf = Options.SoundFont.empty() ? kDefaultSoundFont : Options.SoundFont;
    if (!FileExists(sf)) throw ERenderError(Message(SSoundFontMissing, {sf}));

    // Declared before the synthesizer so that it is destroyed after it: FluidSynth needs the
    // settings to outlive the synth made from them. Both are freed too when a throw leaves the
    // function.
    std::unique_ptr<fluid_settings_t, FluidDeleter> settings(new_fluid_settings());
    if (!settings) throw ERenderError(Message(SSynthNotCreated));
    fluid_settings_setnum(settings.get(), "synth.sample-rate", Options.SampleRate);
    fluid_settings_setint(settings.get(), "synth.midi-channels", 16);
    fluid_settings_setint(settings.get(), "synth.cpu-cores", 1);
    fluid_settings_setint(settings.get(), "synth.threadsafe-api", 0);  // this thread alone drives it
    std::unique_ptr<fluid_synth_t, FluidDeleter> synth(new_fluid_synth(settings.get()));
    if (!synth) throw ERenderError(Message(SSynthNotCreated));
    if (fluid_synth_sfload(synth.get(), sf.c_str(), 1) == FLUID_FAILED)
        throw ERenderError(Message(SSoundFontUnusable, {sf}));
    // As loud as the built-in synthesizer plays.
    fluid_synth_set_gain(synth.get(), static_cast<float>(kStartGain));

    TRenderedAudio audio;
    audio.SampleRate = Options.SampleRate;
    std::vector<float> block;
    int64_t cursor = 0;
    // Renders up to frame To; returns whether everything rendered was silent at 16 bits.
    auto renderTo = [&](int64_t To) {
        bool silent = true;
        // The cursor only moves forward. A target already reached renders nothing and counts as
        // silent, which is how several events on one frame follow each other without audio between
        // them.
        while (cursor < To) {
            const int n = static_cast<int>(std::min<int64_t>(To - cursor, 4096));
            block.assign(static_cast<size_t>(n) * 2, 0.0f);
            fluid_synth_write_float(synth.get(), n, block.data(), 0, 2, block.data(), 1, 2);
            for (float x : block) {
                const int16_t s = ToPcm(x);
                silent = silent && s == 0;
                audio.Samples.push_back(s);
            }
            cursor += n;
        }
        return silent;
    };

    const std::vector<TRenderEvent> events = RenderSchedule(Data, Channel, Options.SampleRate, Options.Loops);
    // Room for the bars and one second of release, as left and right samples; a longer release
    // just makes the vector grow.
    audio.Samples.reserve(static_cast<size_t>(RenderBarsEnd(Data, Options.SampleRate, Options.Loops) + Options.SampleRate) * 2);
    fluid_synth_t *s = synth.get();
    for (const TRenderEvent &e : events) {
        // Everything before the event's frame is rendered first, so the synthesizer takes it at
        // that frame (its voices start on its next 64-frame block).
        renderTo(e.Frame);
        const int ch = e.Status & 0x0F;
        switch (e.Status & 0xF0) {
        case 0x80: fluid_synth_noteoff(s, ch, e.Data1); break;
        case 0x90: fluid_synth_noteon(s, ch, e.Data1, e.Data2); break;
        case 0xB0: fluid_synth_cc(s, ch, e.Data1, e.Data2); break;
        case 0xC0: fluid_synth_program_change(s, ch, e.Data1); break;
        default: break;
        }
    }
    renderTo(RenderBarsEnd(Data, Options.SampleRate, Options.Loops));
    const int64_t barsEnd = cursor;
    // The release: until no voice sounds and the reverb has died away below the last bit.
    const int64_t tailLimit = barsEnd + static_cast<int64_t>(kMaxReleaseSeconds * Options.SampleRate);
    while (cursor < tailLimit) {
        const bool silent = renderTo(std::min(cursor + kTailChunk, tailLimit));
        // Both tests are needed: reverb can still sound with no voice active, and a voice can be
        // active while its output rounds to zero.
        if (silent && fluid_synth_get_active_voice_count(s) == 0) break;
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
    // The RIFF size field has 32 bits and holds the data plus 36 bytes: 4 for WAVE, 24 for the fmt
    // chunk and 8 for the data chunk's header.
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
    PutLE(out, static_cast<uint32_t>(SampleRate * Channels * 2), 4);  // bytes per second
    PutLE(out, static_cast<uint32_t>(Channels * 2), 2);               // bytes per frame
    PutLE(out, 16, 2);
    tag("data");
    PutLE(out, static_cast<uint32_t>(dataBytes), 4);
    // The cast keeps the two's complement bits, so -1 is written as FF FF. Two bytes per sample
    // make the data length even, so the chunk needs no pad byte.
    for (int16_t s : Samples) PutLE(out, static_cast<uint16_t>(s), 2);
    return out;
}

void RenderRhythmToWav(const TRhythmData &Data, uint8_t Channel, const TRenderOptions &Options, const std::string &FileName)
{
    const TRenderedAudio audio = RenderRhythm(Data, Channel, Options);
    // Rendering and encoding are finished before the file is touched, so an ERenderError from
    // either leaves an existing file as it was.
    WriteFileAtomic(FileName, EncodeWav(audio.Samples, 2, audio.SampleRate));
}

bool IsWavFileName(const std::string &FileName)
{
    // The length test comes first, or a shorter name would be read from before its start. Case is
    // ignored, so "Beat.WAV" passes, and so does a bare ".wav".
    return FileName.size() >= 4 && ::strcasecmp(FileName.c_str() + FileName.size() - 4, ".wav") == 0;
}

}  // namespace lumo
