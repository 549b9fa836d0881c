// batuka-export [OPTIONS] RHYTHM.rhy OUTPUT: writes the rhythm as the Export command does. An
// output ending in .wav is rendered to audio through the built-in synthesizer's SoundFont; any
// other name gets the Standard MIDI File (channel 10, the file's own speed).
#include "lumoStrings.h"
#include "rhythmCore.h"
#include "rhythmRender.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {
void Usage(const char *Self)
{
    std::fprintf(stderr,
                 "usage: %s [--loops N] [--soundfont FILE] [--rate HZ] RHYTHM.rhy OUTPUT.mid|OUTPUT.wav\n"
                 "  --loops N         bars rendered to a .wav (default %d)\n"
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
    bool audioOptions = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--loops" || a == "--rate" || a == "--soundfont") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "batuka-export: %s needs a value\n", a.c_str());
                return 2;
            }
            const char *v = argv[++i];
            audioOptions = true;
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
    const bool wav = lumo::IsWavFileName(files[1]);
    if (audioOptions && !wav) {
        std::fprintf(stderr, "batuka-export: --loops, --soundfont and --rate apply to a .wav output only\n");
        return 2;
    }
    try {
        const lumo::TRhythmData data = lumo::LoadRhythmFile(files[0]);
        if (wav) {
            lumo::RenderRhythmToWav(data, 10, options, files[1]);
        } else {
            lumo::TRhythmList list;
            lumo::BuildRhythmList(data, 10, true, list);
            lumo::ExportRhythmList(list, data.Beats, data.Speed, 10, lumo::LoadResourceString(lumo::SRhythmTrack), files[1]);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "batuka-export: %s\n", e.what());
        return 1;
    }
    return 0;
}
