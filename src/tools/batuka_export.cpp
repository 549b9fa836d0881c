// SPDX-License-Identifier: GPL-3.0-or-later
// batuka-export [OPTIONS] RHYTHM OUTPUT: reads a rhythm of either format (told by its content) and
// writes what the output's name asks for: .wav renders audio through the built-in synthesizer's
// SoundFont, .batuka and .rhy convert, any other name gets the Standard MIDI File (channel 10, the
// file's own tempo, --loops bars). The same rhythm and seed give the same bytes every time.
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
void Usage(const char *Self)
{
    std::fprintf(stderr,
                 "usage: %s [--loops N] [--soundfont FILE] [--rate HZ] RHYTHM OUTPUT.mid|.wav|.batuka|.rhy\n"
                 "  --loops N         loops written to a .mid (default 1) or rendered to a .wav (default %d)\n"
                 "  --soundfont FILE  SoundFont for a .wav (default: the built-in synthesizer's)\n"
                 "  --rate HZ         sample rate of a .wav (default %d)\n",
                 Self, lumo::kDefaultRenderLoops, lumo::kDefaultRenderRate);
}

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
    const char *self = argc > 0 ? argv[0] : "batuka-export";
    lumo::TRenderOptions options;
    bool audioOptions = false, loopsGiven = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--loops" || a == "--rate" || a == "--soundfont") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "batuka-export: %s needs a value\n", a.c_str());
                return 2;
            }
            const char *v = argv[++i];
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
    if (loopsGiven && (out == TOut::Batuka || out == TOut::Rhy)) {
        std::fprintf(stderr, "batuka-export: --loops applies to a .mid or .wav output only\n");
        return 2;
    }
    try {
        const lumo::TRhythmData data = lumo::ReadRhythmFile(files[0]);
        switch (out) {
        case TOut::Wav: lumo::RenderRhythmToWav(data, 10, options, name); break;
        case TOut::Batuka: lumo::WriteRhythmFile(name, data, lumo::TRhythmFormat::Batuka); break;
        case TOut::Rhy: {
            const std::vector<std::string> losses = lumo::RhyLosses(data);
            if (!losses.empty()) {
                std::string list;
                for (const std::string &l : losses) list += (list.empty() ? "" : ", ") + l;
                std::fprintf(stderr, "batuka-export: a .rhy file cannot keep the rhythm's %s; %s keeps every mark without them\n",
                             list.c_str(), name.c_str());
            }
            lumo::WriteRhythmFile(name, data, lumo::TRhythmFormat::Rhy);
            break;
        }
        case TOut::Midi: {
            // The same bounds as a render of those loops, told before the file is built.
            lumo::TRenderOptions loops;
            loops.Loops = loopsGiven ? options.Loops : 1;
            lumo::CheckRenderSize(data, loops);
            lumo::ExportRhythm(data, 10, loops.Loops, lumo::LoadResourceString(lumo::SRhythmTrack), name);
            break;
        }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "batuka-export: %s\n", e.what());
        return 1;
    }
    return 0;
}
