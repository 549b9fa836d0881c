// SPDX-License-Identifier: GPL-3.0-or-later
// batuka-export [OPTIONS] RHYTHM OUTPUT: reads a rhythm of either format (told by its content) and
// writes what the output's name asks for: .wav renders audio through the built-in synthesizer's
// SoundFont, .batuka and .rhy convert, any other name gets the Standard MIDI File (channel 10, the
// file's own tempo). A pattern (--pattern, default the current one) plays --loops bars; --chain
// plays the chain --loops times. The same rhythm and seed give the same bytes every time.
#include "lumoStrings.h"
#include "rhythmCore.h"
#include "rhythmRender.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <exception>
#include <string>
#include <vector>

namespace {
// Works in three stages: one pass over the arguments, a set of checks that the options fit the
// kind of output, then reading and writing inside one try block. The checks come before the input
// is opened, so a refused command line touches no file. Bad usage ends with 2, an exception while
// reading or writing with 1, success with 0. The chain's bars are worked out once and serve both
// the audio and the MIDI output.
void Usage(const char *Self)
{
    std::fprintf(stderr,
                 "usage: %s [--pattern P | --chain] [--loops N] [--soundfont FILE] [--rate HZ] RHYTHM OUTPUT.mid|.wav|.batuka|.rhy\n"
                 "  --pattern P       the pattern written, counted from 1 (default the rhythm's current one);\n"
                 "                    a .rhy keeps its marks\n"
                 "  --chain           writes the chain: each entry's pattern for its repeats\n"
                 "  --loops N         loops of the pattern written to a .mid (default 1) or rendered to a .wav\n"
                 "                    (default %d); with --chain, times the chain is written (default 1)\n"
                 "  --soundfont FILE  SoundFont for a .wav (default: the built-in synthesizer's)\n"
                 "  --rate HZ         sample rate of a .wav (default %d)\n",
                 Self, lumo::kDefaultRenderLoops, lumo::kDefaultRenderRate);
}

// Takes a decimal number only when the whole text is one: "12x" stops before the end, "" moves the
// end pointer nowhere, and a value too big for long sets errno. The bounds of int are checked
// apart, because long can be wider. Value is left as it was on failure.
bool ParseInt(const char *Text, int &Value)
{
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(Text, &end, 10);
    if (errno != 0 || end == Text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    Value = static_cast<int>(v);
    return true;
}
}  // namespace

int main(int argc, char **argv)
{
    // argc may be 0, and then argv[0] is a null pointer.
    const char *self = argc > 0 ? argv[0] : "batuka-export";
    lumo::TRenderOptions options;
    bool audioOptions = false, loopsGiven = false, chain = false;
    int pattern = 0;  // 1-based; 0 is the rhythm's current one
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--chain") {
            chain = true;
        } else if (a == "--pattern") {
            // 0 is refused here because it is the mark for "no pattern given"; typed by the user
            // it would silently mean the current pattern.
            if (i + 1 >= argc || !ParseInt(argv[i + 1], pattern) || pattern < 1) {
                std::fprintf(stderr, "batuka-export: --pattern needs a pattern number from 1\n");
                return 2;
            }
            // The number was read at i + 1 without moving i, so it is stepped over here, else it
            // would be taken for a file name.
            ++i;
        } else if (a == "--loops" || a == "--rate" || a == "--soundfont") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "batuka-export: %s needs a value\n", a.c_str());
                return 2;
            }
            const char *v = argv[++i];
            // Notes that the option was given, whatever its value: the checks below and the
            // default number of loops depend on that, not on the number.
            if (a == "--loops") loopsGiven = true;
            else audioOptions = true;
            if (a == "--soundfont") {
                options.SoundFont = v;
            } else if (!ParseInt(v, a == "--loops" ? options.Loops : options.SampleRate)) {
                std::fprintf(stderr, "batuka-export: %s needs a whole number, not \"%s\"\n", a.c_str(), v);
                return 2;
            }
        } else if (a == "-h" || a == "--help") {
            Usage(self);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            std::fprintf(stderr, "batuka-export: unknown option %s\n", a.c_str());
            Usage(self);
            return 2;
        } else {
            if (a == "--") {
                // After "--" the rest are file names even when they begin with a dash. The inner
                // loop uses up i, so the outer one has nothing left to do.
                for (++i; i < argc; ++i) files.emplace_back(argv[i]);
                break;
            }
            files.push_back(a);
        }
    }
    if (files.size() != 2) {
        Usage(self);
        return 2;
    }
    enum class TOut { Midi, Wav, Batuka, Rhy } out = TOut::Midi;
    const std::string &name = files[1];
    // Ignores case, so "BEAT.RHY" matches ".rhy". The length is tested first, since a name shorter
    // than the extension would put the start of the comparison before the name.
    auto endsWith = [&](const char *Ext) {
        const size_t n = std::strlen(Ext);
        return name.size() >= n && ::strcasecmp(name.c_str() + name.size() - n, Ext) == 0;
    };
    if (lumo::IsWavFileName(name)) out = TOut::Wav;
    else if (endsWith(lumo::kBatukaExtension)) out = TOut::Batuka;
    else if (endsWith(lumo::kRhyExtension)) out = TOut::Rhy;
    if (audioOptions && out != TOut::Wav) {
        std::fprintf(stderr, "batuka-export: --soundfont and --rate apply to a .wav output only\n");
        return 2;
    }
    // When both options were given, the message names --chain.
    if ((loopsGiven || chain) && (out == TOut::Batuka || out == TOut::Rhy)) {
        std::fprintf(stderr, "batuka-export: %s applies to a .mid or .wav output only\n", chain ? "--chain" : "--loops");
        return 2;
    }
    if (chain && pattern != 0) {
        std::fprintf(stderr, "batuka-export: --pattern and --chain exclude each other\n");
        return 2;
    }
    // A .rhy takes a single pattern, so there the option has a meaning.
    if (pattern != 0 && out == TOut::Batuka) {
        std::fprintf(stderr, "batuka-export: --pattern applies to a .mid, .wav or .rhy output only (a .batuka keeps them all)\n");
        return 2;
    }
    try {
        const lumo::TRhythmBank bank = lumo::ReadRhythmBank(files[0]);
        // A pattern of 0 passes, since it is replaced just below.
        if (pattern > static_cast<int>(bank.Patterns.size()))
            throw std::runtime_error(lumo::Format("the rhythm holds %zu patterns, not a pattern %d", bank.Patterns.size(), pattern));
        // From the user's count to an index: --pattern 3 gives 2. bank.Current is an index
        // already.
        const int p = pattern != 0 ? pattern - 1 : bank.Current;
        const lumo::TRhythmData &data = bank.Patterns[static_cast<size_t>(p)];
        // The chain's bars, refused up front when there is no chain.
        const std::vector<lumo::TBarPlay> chainBars = chain ? lumo::ChainBars(bank, loopsGiven ? options.Loops : 1)
                                                            : std::vector<lumo::TBarPlay>{};
        switch (out) {
        case TOut::Wav:
            // The chain's bars already hold its loops; the single pattern takes its loops from the
            // options, where the render default stands unless --loops was given.
            if (chain) lumo::RenderBarsToWav(bank, chainBars, 10, options, name);
            else lumo::RenderRhythmToWav(data, 10, options, name);
            break;
        case TOut::Batuka: lumo::WriteRhythmBank(name, bank, lumo::TRhythmFormat::Batuka); break;
        case TOut::Rhy: {
            // Marks that cannot be kept are a warning, not a failure: the file is still written
            // and the exit code stays 0.
            const std::vector<std::string> losses = lumo::RhyLosses(bank, p);
            if (!losses.empty()) {
                std::string list;
                for (const std::string &l : losses) list += (list.empty() ? "" : ", ") + l;
                const std::string marks = bank.Patterns.size() > 1 ? lumo::Format("pattern %d's marks", p + 1) : "every mark";
                std::fprintf(stderr, "batuka-export: a .rhy file cannot keep the rhythm's %s; %s keeps %s without them\n",
                             list.c_str(), name.c_str(), marks.c_str());
            }
            lumo::WriteRhythmFile(name, data, lumo::TRhythmFormat::Rhy);
            break;
        }
        case TOut::Midi: {
            // The same bounds as a render of those loops, told before the file is built.
            std::vector<lumo::TBarPlay> bars = chainBars;
            if (chain) {
                lumo::CheckRenderSize(bank, bars);
            } else {
                // A fresh set of options, because the program's own carries the render's default
                // loops when --loops is absent, while a .mid defaults to one.
                lumo::TRenderOptions loops;
                loops.Loops = loopsGiven ? options.Loops : 1;
                lumo::CheckRenderSize(data, loops);
                // Turns the single pattern into the same list of bars as a chain, so one export
                // call serves both.
                bars = lumo::PatternBars(bank, p, loops.Loops);
            }
            lumo::ExportBars(bank, bars, 10, lumo::LoadResourceString(lumo::SRhythmTrack), name);
            break;
        }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "batuka-export: %s\n", e.what());
        return 1;
    }
    return 0;
}
