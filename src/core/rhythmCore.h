// SPDX-License-Identifier: GPL-3.0-or-later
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

// A step's condition: when, counted in loops, the step may play at all.
enum class TConditionKind : uint8_t {
    Always,    ///< null in a file
    Ratio,     ///< "A:B": in loop n when ((n - 1) mod B) + 1 = A, 1 <= A <= B <= 8
    First,     ///< "first": loop 1 only
    NotFirst,  ///< "!first"
    Fill,      ///< "fill": while Fill is on
    NotFill,   ///< "!fill": while Fill is off (exports play with Fill off)
};
struct TStepCondition {
    TConditionKind Kind = TConditionKind::Always;
    uint8_t A = 0, B = 0;  ///< Ratio only
    bool operator==(const TStepCondition &) const = default;
};
// "1:4", "first", ...; empty for Always. ParseCondition takes exactly these texts.
std::string ConditionText(const TStepCondition &C);
bool ParseCondition(const std::string &Text, TStepCondition &C);
// Whether a step with condition C plays in loop Loop (counted from 1).
bool ConditionHolds(const TStepCondition &C, int64_t Loop, bool Fill);

constexpr uint8_t kDefaultProbability = 100;  ///< percent
constexpr uint8_t kDefaultRatchet = 1;        ///< notes in the step, 1..4
constexpr uint8_t kMaxRatchet = 4;
constexpr int kDefaultSwing = 50, kMinSwing = 50, kMaxSwing = 75;  ///< percent; 50 is straight
constexpr int kMaxHumanizeTime = 20;                               ///< ms
constexpr int kMaxHumanizeVelocity = 40;
constexpr uint32_t kDefaultSeed = 1;

template <typename T, size_t N> constexpr std::array<T, N> FilledArray(T Value)
{
    std::array<T, N> a{};
    a.fill(Value);
    return a;
}

// Per-step arrays are indexed by step j of the bar; only the first Beats x Steps count (those
// beyond are left as they are by the grid, and not written to files).
struct TRhythmRow {
    int32_t Key = -1;       ///< the MIDI note 0..127, -1 for none
    int32_t Loudness = 8;   ///< 1..8, sent as channel volume
    bool Mute = false;
    std::array<uint8_t, kMaxSteps> Velocity{};  ///< 0 = off, else the note-on velocity 1..127
    std::array<uint8_t, kMaxSteps> Probability = FilledArray<uint8_t, kMaxSteps>(kDefaultProbability);  ///< 0..100
    std::array<TStepCondition, kMaxSteps> Condition{};
    std::array<uint8_t, kMaxSteps> Ratchet = FilledArray<uint8_t, kMaxSteps>(kDefaultRatchet);  ///< 1..4
    // How many of its steps the row loops; 0 (or the bar or more) is the whole bar. Steps past it
    // are kept but do not play.
    uint8_t Length = 0;
    bool operator==(const TRhythmRow &) const = default;
};

struct TRhythmData {
    int Count = 8;   ///< rows in use, 1..8 (Rows holds at least as many)
    int Beats = 4;   ///< 1..8
    int Steps = 4;   ///< steps per beat, 1..8
    int32_t Speed = 120;  ///< beats per minute, > 0
    int Swing = kDefaultSwing;         ///< 50..75 percent
    int HumanizeTime = 0;              ///< 0..20 ms
    int HumanizeVelocity = 0;          ///< 0..40
    uint32_t Seed = kDefaultSeed;      ///< every random choice (probability, humanize) follows from it
    std::vector<TRhythmRow> Rows = std::vector<TRhythmRow>(8);
    std::string Name;  ///< a pattern's name in a bank, 0..40 characters; empty: shown by its number
    bool operator==(const TRhythmData &) const = default;
};

// Steps row Row loops: its Length, or the whole bar.
int RowLength(const TRhythmData &Data, int Row);

constexpr int kMinKey = 0, kMaxKey = 127;
// The row's MIDI note, or -1 when it has none (also for a key a damaged model might hold).
inline int RowKey(const TRhythmRow &Row) { return Row.Key >= kMinKey && Row.Key <= kMaxKey ? Row.Key : -1; }

// ---- The bank: patterns that share one kit, and a chain that plays them in order -----------------
//
// Each pattern is a whole TRhythmData; the kit (Count and every row's Key, Loudness and
// Mute), Speed and Seed are the same in all of them (ShareKit restores that). Pattern indices are
// 0-based here; files and the user count from 1.
constexpr int kMaxPatterns = 16;
constexpr int kMaxChainEntries = 64;
constexpr int kMaxChainRepeats = 99;
constexpr size_t kMaxPatternName = 40;  ///< characters (UTF-8 code points)

struct TChainEntry {
    int Pattern = 0;  ///< 0-based
    int Repeats = 1;  ///< 1..99 loops
    bool operator==(const TChainEntry &) const = default;
};
struct TRhythmChain {
    std::vector<TChainEntry> Entries;  ///< 1..64 while the bank has a chain
    bool Loop = true;                  ///< after the last entry, entry 1 again; else stop
    bool operator==(const TRhythmChain &) const = default;
};
struct TRhythmBank {
    std::vector<TRhythmData> Patterns = std::vector<TRhythmData>(1);  ///< 1..16
    int Current = 0;        ///< shown, and what Start plays
    bool HasChain = false;  ///< a file without a chain has none
    TRhythmChain Chain;
    const TRhythmData &Pattern() const { return Patterns[static_cast<size_t>(Current)]; }
    bool operator==(const TRhythmBank &) const = default;
};
// A bank of one pattern.
TRhythmBank BankOf(TRhythmData Data);
// Pattern From's kit, tempo and seed in every pattern.
void ShareKit(TRhythmBank &Bank, int From);
// Whether Data's kit, tempo and seed are Kit's.
bool SameKit(const TRhythmData &Data, const TRhythmData &Kit);
// UTF-8 Name cut to kMaxPatternName characters.
std::string PatternNameInRange(const std::string &Name);

// ---- The schedule: what loop n plays, and when --------------------------------------------------
//
// One function decides for playing, the MIDI export and the WAV render alike. Loops count from 1;
// exports play Fill off. A step (row r, step k) with velocity > 0, on a row with a key that is not
// muted, plays when its condition holds and GrooveDraw(Seed, n, r, k, 0) % 100 < its probability.
// Positions are in 1/24 tick from the bar's step 0, so ratchets of 1..4 notes land exactly: a step
// starts at k x d (d = 120 div Steps), every odd k late by round((Swing - 50) / 50 x d) ticks when
// Steps is even; a ratchet m plays m notes evenly from there to (k + 1) x d, each ending where the
// next begins. Humanize moves each note-on (and the volume sent with it) by ShiftUs, a draw within
// +-HumanizeTime ms, and its velocity by a draw within +-HumanizeVelocity (kept in 1..127); the
// note keeps its end, and a note-on moved to its end or beyond plays just before it (each consumer
// at its own resolution: a tick, a frame, a microsecond).
// A row that loops L steps, shorter than the bar's M, plays at step k of loop n its own step
// s mod L (s = (n - 1) x M + k, counted from the pattern's start) in its own cycle s div L + 1,
// which takes the loop's place in its condition and draws; the note sits at step k's place.
constexpr int64_t kScheduleUnitsPerTick = 24;
struct TScheduleEvent {
    int64_t Units = 0;     ///< position from the bar's step 0, in 1/24 tick
    int64_t EndUnits = 0;  ///< a note-on and its volume: where the note ends; else Units
    int32_t ShiftUs = 0;   ///< humanize, microseconds (note-ons and their volume only)
    uint8_t Status = 0, Data1 = 0, Data2 = 0;
};
// At most per step: the program change (step 0) and, per row, volume, note-on and note-off per note.
constexpr size_t kMaxStepEvents = 1 + static_cast<size_t>(kMaxRows) * 4 * 3;
constexpr size_t kMaxLoopEvents = 1 + static_cast<size_t>(kMaxRows) * kMaxSteps * 4 * 3;

// The random draws: a fixed function of the seed, the loop, the row, the step and what is drawn
// (0 the probability; 1 + 2i the time and 2 + 2i the velocity of a step's note i).
uint32_t GrooveDraw(uint32_t Seed, int64_t Loop, int Row, int Step, uint32_t What);
// Ticks an odd step of the bar is late by.
int32_t SwingDelay(int Swing, int Steps);
// Step Step's events of loop Loop in sending order (at step 0 the program change first; then per
// row and note: volume, note-on, note-off); Out holds kMaxStepEvents. Returns the count. Never
// allocates: the engine calls it on its own thread.
size_t BuildStepSchedule(const TRhythmData &Data, uint8_t Channel, int64_t Loop, bool Fill, int Step, TScheduleEvent *Out);
// The whole loop: the steps in order. Out holds kMaxLoopEvents.
size_t BuildLoopSchedule(const TRhythmData &Data, uint8_t Channel, int64_t Loop, bool Fill, TScheduleEvent *Out);
// An event's tick in a MIDI file at Speed (humanize converted and rounded, kept before the end).
int64_t ScheduleTick(const TScheduleEvent &E, int32_t Speed);

// The rhythm event list: each event keyed by its start time as 8 upper-case hex digits.
using TRhythmEntry = std::pair<std::string, std::unique_ptr<TLumoMidiEvent>>;
using TRhythmList = std::vector<TRhythmEntry>;

std::string StartTimeKey(int32_t StartTime);
// Events of loop 1 in playing order (from the schedule, at the rhythm's speed); sorted by key for
// export when Sorted.
void BuildRhythmList(const TRhythmData &Data, uint8_t Channel, bool Sorted, TRhythmList &List);
// Loops 1..Loops, one bar of Beats x 120 ticks after another, sorted by key for export.
void BuildExportList(const TRhythmData &Data, uint8_t Channel, int Loops, TRhythmList &SortedList);
void SortRhythmList(TRhythmList &List);

// Rhythm files: a 32-byte header and one 128-byte record per row, little-endian.
constexpr size_t kRhythmHeaderSize = 32;
constexpr size_t kRhythmRowSize = 128;
constexpr size_t kMaxRhythmFileSize = kRhythmHeaderSize + kRhythmRowSize * static_cast<size_t>(kMaxRows);  ///< 1,056 bytes

class ERhythmFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A .rhy names its instrument by index into PercussionKeys; any other key is written as none.
int32_t RhyInstrument(int Key);
bool IsPercussionKey(int Key);
std::vector<uint8_t> EncodeRhythmFile(const TRhythmData &Data);
// Checks the whole file before anything is taken; throws ERhythmFileError naming FileName.
TRhythmData DecodeRhythmFile(const std::vector<uint8_t> &Bytes, const std::string &FileName);
[[noreturn]] void RefuseRhythmFile(const std::string &FileName, const std::string &Why);
// Reads the header and the rows it announces, and decodes them; bytes after the rows are left
// unread. What is not a regular file is refused unread. Throws ERhythmFileError or EFileError.
TRhythmData LoadRhythmFile(const std::string &FileName);
void SaveRhythmFile(const std::string &FileName, const TRhythmData &Data);

// ---- Both formats: the .rhy record and the native .batuka JSON ---------------------------------
//
// For the window, in short:
//   TRhythmFormat f;
//   TRhythmData d = ReadRhythmFile(Name, &f);  // by content; throws ERhythmFileError (the text
//                                               // names the field and the rule) or EFileError;
//                                               // nothing is returned half-read
//   WriteRhythmFile(Name, d, f);                // Save keeps the file's own format
//   RhyLosses(d)      what a .rhy would drop, as texts in the user's language ("accents",
//                     "swing", ...); empty when a .rhy keeps everything. Ask before saving a .rhy.
//   HasOnlyDefaults(d) true when nothing beyond marks at velocity 80 is used (RhyLosses empty);
//                     such a rhythm exports exactly the bytes a .rhy of it always exported.
//   RhythmFormatForName(Name)  .rhy for a name ending in .rhy, else the native format (Save As).
// Reading a .rhy gives velocity kNoteOnVelocity on every marked step and every other default.
enum class TRhythmFormat { Rhy, Batuka };
constexpr const char *kBatukaExtension = ".batuka";
constexpr const char *kRhyExtension = ".rhy";
constexpr uint8_t kGhostVelocity = 40;   ///< suggested quick levels; normal is kNoteOnVelocity
constexpr uint8_t kAccentVelocity = 120;
constexpr int kBatukaVersion = 2;  ///< written; 1 and 2 are read
constexpr size_t kMaxBatukaFileSize = 1 << 20;  ///< larger is refused before it is read

// A JSON object (first byte that is not blank, after a UTF-8 byte-order mark, is '{') is native.
TRhythmFormat RhythmFormatOf(const std::vector<uint8_t> &Bytes);
TRhythmFormat RhythmFormatForName(const std::string &FileName);
// The native file: stable field order, one row per line; the same rhythm gives the same bytes.
std::string EncodeBatukaFile(const TRhythmData &Data);
TRhythmData DecodeBatukaFile(const std::vector<uint8_t> &Bytes, const std::string &FileName);
TRhythmData DecodeRhythmBytes(const std::vector<uint8_t> &Bytes, const std::string &FileName,
                              TRhythmFormat *Found = nullptr);
std::vector<uint8_t> EncodeRhythmBytes(const TRhythmData &Data, TRhythmFormat As);
TRhythmData ReadRhythmFile(const std::string &FileName, TRhythmFormat *Found = nullptr);
void WriteRhythmFile(const std::string &FileName, const TRhythmData &Data, TRhythmFormat As);

std::vector<std::string> RhyLosses(const TRhythmData &Data);
bool HasOnlyDefaults(const TRhythmData &Data);

// ---- The bank in files ---------------------------------------------------------------------------
//
// Version 2 holds the bank (kit, patterns, current, chain); version 1 reads as a bank of one
// pattern, a .rhy too. A row's length reads as 0 when it is the whole bar. The TRhythmData
// functions above are these for a bank of one (writing) and its current pattern (reading).
TRhythmBank DecodeBatukaBank(const std::vector<uint8_t> &Bytes, const std::string &FileName);
std::string EncodeBatukaFile(const TRhythmBank &Bank);
TRhythmBank DecodeRhythmBank(const std::vector<uint8_t> &Bytes, const std::string &FileName, TRhythmFormat *Found = nullptr);
// As Rhy: the current pattern's marks.
std::vector<uint8_t> EncodeRhythmBytes(const TRhythmBank &Bank, TRhythmFormat As);
TRhythmBank ReadRhythmBank(const std::string &FileName, TRhythmFormat *Found = nullptr);
void WriteRhythmBank(const std::string &FileName, const TRhythmBank &Bank, TRhythmFormat As);
// What a .rhy of pattern Pattern (0-based) cannot keep: that pattern's losses, then the other
// patterns, the chain and its row lengths.
std::vector<std::string> RhyLosses(const TRhythmBank &Bank, int Pattern);
bool HasOnlyDefaults(const TRhythmBank &Bank);

// A rhythm to start from: a kit of eight drums, a few named patterns and a looping chain.
TRhythmBank StarterRhythm();

// The Standard MIDI File of one bar, from a list sorted by BuildRhythmList.
std::vector<uint8_t> EncodeRhythmExport(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                                        const std::string &TrackName, const std::string &FileName);
void ExportRhythmList(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                      const std::string &TrackName, const std::string &FileName);
// The Standard MIDI File of loops 1..Loops (1..kMaxExportLoops); a rhythm with only the defaults
// gives, for one loop, the bytes of the export above.
constexpr int kMaxExportLoops = 10000;
std::vector<uint8_t> EncodeRhythmExport(const TRhythmData &Data, uint8_t Channel, int Loops, const std::string &TrackName,
                                        const std::string &FileName);
void ExportRhythm(const TRhythmData &Data, uint8_t Channel, int Loops, const std::string &TrackName,
                  const std::string &FileName);

// ---- Exports of a pattern or of the chain: a play list of bars ----------------------------------
//
// Each bar is one loop of a pattern, Beats x 120 ticks of that pattern, one after the other; Loop
// counts from 1 at the pattern's start (each chain entry starts it anew).
struct TBarPlay {
    int Pattern = 0;  ///< 0-based
    int64_t Loop = 1;
    bool operator==(const TBarPlay &) const = default;
};
// Loops bars of pattern Pattern (1..kMaxExportLoops, refused otherwise).
std::vector<TBarPlay> PatternBars(const TRhythmBank &Bank, int Pattern, int Loops);
// The chain Times times over, each entry's pattern for its repeats; refused (std::runtime_error,
// in the user's language) when the bank has no chain, and beyond kMaxExportLoops bars.
std::vector<TBarPlay> ChainBars(const TRhythmBank &Bank, int Times);
int64_t BarsTicks(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars);
// The bars' events, sorted by key for export.
void BuildBarsList(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, TRhythmList &SortedList);
// The Standard MIDI File of the bars. Bars of one size keep the header's 4/4 alone (the bytes a
// pattern always exported); when the size changes, a time signature (Beats/4) is put wherever it
// differs from the one in effect, from the first bar on.
std::vector<uint8_t> EncodeBarsExport(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                                      const std::string &TrackName, const std::string &FileName);
void ExportBars(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, const std::string &TrackName,
                const std::string &FileName);

}  // namespace lumo
