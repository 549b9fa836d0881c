// batuka-export RHYTHM.rhy OUTPUT.mid: writes the Standard MIDI File that the Export command
// writes for the rhythm (channel 10, the file's own speed).
#include "lumoStrings.h"
#include "rhythmCore.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s RHYTHM.rhy OUTPUT.mid\n", argc > 0 ? argv[0] : "batuka-export");
        return 2;
    }
    try {
        const lumo::TRhythmData data = lumo::LoadRhythmFile(argv[1]);
        lumo::TRhythmList list;
        lumo::BuildRhythmList(data, 10, true, list);
        lumo::ExportRhythmList(list, data.Beats, data.Speed, 10, lumo::LoadResourceString(lumo::SRhythmTrack), argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "batuka-export: %s\n", e.what());
        return 1;
    }
    return 0;
}
