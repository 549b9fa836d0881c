// The rhythm without a window: its data, the percussion keys, the rhythm event list and its
// sort, the rhythm file record codec and the export to a MIDI file.
// The grid control delegates to these; the command-line tools use them directly. Pure C++.
#pragma once

#include "lumoMidiCommon.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

using TBeatWidth = uint8_t;  ///< 1..8

constexpr int kMinSpeed = 30, kMaxSpeed = 240;  ///< the tempo's range, beats per minute
constexpr int kMaxRows = 8;
constexpr int kMaxSteps = 64;            ///< 8 beats x 8 steps
constexpr int kTicksPerBeat = 120;       ///< the rhythm's time unit is 1/120 beat
constexpr uint8_t kNoteOnVelocity = 80;
constexpr uint8_t kNoteOffVelocity = 64;
constexpr uint8_t kVolumeController = 7;  ///< channel volume

struct LumoInstrument {
    const char *sName;
    uint8_t iData;  ///< General MIDI percussion key
};
constexpr int kPercussionKeyCount = 47;
extern const std::array<LumoInstrument, kPercussionKeyCount> PercussionKeys;

// Ticks of one step: 120 div Steps.
inline int32_t StepLength(int Steps) { return kTicksPerBeat / Steps; }
// Channel volume sent for a loudness 1..8.
inline uint8_t LoudnessToVolume(int Loudness) { return static_cast<uint8_t>(Loudness * 16 - 1); }

struct TRhythmRow {
    int32_t Instrument = -1;  ///< index into PercussionKeys, -1 for none
    int32_t Loudness = 8;     ///< 1..8
    std::array<bool, kMaxSteps> Marks{};  ///< step j of the bar
};

struct TRhythmData {
    int Count = 8;
    int Beats = 4;
    int Steps = 4;
    int32_t Speed = 120;
    std::vector<TRhythmRow> Rows = std::vector<TRhythmRow>(8);
};

// The rhythm event list: each event keyed by its start time as 8 upper-case hex digits.
using TRhythmEntry = std::pair<std::string, std::unique_ptr<TLumoMidiEvent>>;
using TRhythmList = std::vector<TRhythmEntry>;

std::string StartTimeKey(int32_t StartTime);
// Events of the rows in playing order; sorted by key for export when Sorted.
void BuildRhythmList(const TRhythmData &Data, uint8_t Channel, bool Sorted, TRhythmList &List);
void SortRhythmList(TRhythmList &List);

// Rhythm files: a 32-byte header and one 128-byte record per row, little-endian.
constexpr size_t kRhythmHeaderSize = 32;
constexpr size_t kRhythmRowSize = 128;
constexpr size_t kMaxRhythmFileSize = kRhythmHeaderSize + kRhythmRowSize * static_cast<size_t>(kMaxRows);  ///< 1,056 bytes

class ERhythmFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<uint8_t> EncodeRhythmFile(const TRhythmData &Data);
// Checks the whole file before anything is taken; throws ERhythmFileError naming FileName.
TRhythmData DecodeRhythmFile(const std::vector<uint8_t> &Bytes, const std::string &FileName);
[[noreturn]] void RefuseRhythmFile(const std::string &FileName, const std::string &Why);
// Reads and decodes: a file larger than the largest rhythm, or that is not a regular file, is
// refused before more than its header is read. Throws ERhythmFileError or EFileError.
TRhythmData LoadRhythmFile(const std::string &FileName);
void SaveRhythmFile(const std::string &FileName, const TRhythmData &Data);

// The Standard MIDI File of one bar, from a list sorted by BuildRhythmList.
std::vector<uint8_t> EncodeRhythmExport(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                                        const std::string &TrackName, const std::string &FileName);
void ExportRhythmList(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                      const std::string &TrackName, const std::string &FileName);

}  // namespace lumo
