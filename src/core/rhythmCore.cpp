// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmCore.h"

#include "lumoFiles.h"
#include "lumoMidiFile.h"
#include "lumoStrings.h"

#include <cmath>
#include <cstring>
#include <strings.h>

namespace lumo {

// Turns a step grid into timed MIDI events and converts rhythms to and from .rhy records and MIDI
// exports. BuildStepSchedule decides what each step plays. The loop and bar builders collect its
// events, ScheduleTick rounds them to whole ticks, and BuildExport turns a list sorted by time
// into delta times, so sorting must come first. Random choices come from GrooveDraw, which keeps
// no state, so the same data gives the same result however often it is built. A .rhy record stores
// an index into the table below, so reordering its entries would change the instruments of
// existing files.
const std::array<LumoInstrument, kPercussionKeyCount> PercussionKeys = {{
    {"Acoustic Bass Drum", 35}, {"Bass Drum 1", 36},     {"Side Stick", 37},      {"Acoustic Snare", 38},
    {"Hand Clap", 39},          {"Electric Snare", 40},  {"Low Floor Tom", 41},   {"Closed Hi-Hat", 42},
    {"High Floor Tom", 43},     {"Pedal Hi-Hat", 44},    {"Low Tom", 45},         {"Open Hi-Hat", 46},
    {"Low-Mid Tom", 47},        {"Hi-Mid Tom", 48},      {"Crash Cymbal 1", 49},  {"High Tom", 50},
    {"Ride Cymbal 1", 51},      {"Chinese Cymbal", 52},  {"Ride Bell", 53},       {"Tambourine", 54},
    {"Splash Cymbal", 55},      {"Cowbell", 56},         {"Crash Cymbal 2", 57},  {"Vibraslap", 58},
    {"Ride Cymbal 2", 59},      {"Hi Bongo", 60},        {"Low Bongo", 61},       {"Mute Hi Conga", 62},
    {"Open Hi Conga", 63},      {"Low Conga", 64},       {"High Timbale", 65},    {"Low Timbale", 66},
    {"High Agogo", 67},         {"Low Agogo", 68},       {"Cabasa", 69},          {"Maracas", 70},
    {"Short Whistle", 71},      {"Long Whistle", 72},    {"Short Guiro", 73},     {"Long Guiro", 74},
    {"Claves", 75},             {"Hi Wood Block", 76},   {"Low Wood Block", 77},  {"Mute Cuica", 78},
    {"Open Cuica", 79},         {"Mute Triangle", 80},   {"Open Triangle", 81},
}};

// Scans the table for the key and returns its position, so key 35 gives 0 and key 81 gives 46. The
// -1 for any other key is what EncodeRhythmFile writes, and DecodeRhythmFile reads it back as a
// row without an instrument.
int32_t RhyInstrument(int Key)
{
    for (size_t i = 0; i < PercussionKeys.size(); ++i)
        if (PercussionKeys[i].iData == Key) return static_cast<int32_t>(i);
    return -1;
}

bool IsPercussionKey(int Key) { return RhyInstrument(Key) >= 0; }

// The fixed width of eight digits makes text order equal to time order for times from 0 up: 480
// becomes "000001E0". A negative time would start with F and sort last, which is why the list
// builders hold times at 0 or more.
std::string StartTimeKey(int32_t StartTime) { return Format("%.8X", static_cast<unsigned>(StartTime)); }

namespace {
void Append(TRhythmList &List, uint8_t Event, uint8_t Data1, uint8_t Data2, int32_t StartTime)
{
    auto e = std::make_unique<TLumoMidiEvent>();
    e->SetEvent(Event);
    e->SetData1(Data1);
    e->SetData2(Data2);
    e->SetStartTime(StartTime);
    List.emplace_back(StartTimeKey(StartTime), std::move(e));
}

int CompareKeys(const std::string &a, const std::string &b) { return ::strcasecmp(a.c_str(), b.c_str()); }

// The list's own quicksort; equal keys come out in the order it leaves them, which the exported
// bytes depend on.
void QuickSort(TRhythmList &List, int L, int R)
{
    // Declared outside the loop because its closing condition still reads I.
    int I;
    do {
        I = L;
        int J = R;
        // The pivot is held as an index, not as a copy of its key, so it has to be followed when a
        // swap moves it.
        int P = (L + R) >> 1;
        // Both scans stop at keys equal to the pivot, so equal entries are swapped too. Changing
        // either comparison would change the order of events that share a tick.
        do {
            while (CompareKeys(List[I].first, List[P].first) < 0) ++I;
            while (CompareKeys(List[J].first, List[P].first) > 0) --J;
            if (I <= J) {
                // If the pivot was one of the two swapped entries, P moves along with it in the
                // lines below. Otherwise the next scans would compare against a different key.
                if (I != J) std::swap(List[I], List[J]);
                if (P == I) P = J;
                else if (P == J) P = I;
                ++I;
                --J;
            }
        } while (I <= J);
        // Only the left part recurses; the right part is handled by the outer loop with L moved up
        // to I.
        if (L < J) QuickSort(List, L, J);
        L = I;
    } while (I < R);
}

// Reads the low byte first. The top byte is widened to unsigned before its shift, so a value of
// 0x80 or more does not pass through the sign bit of an int.
uint32_t GetU32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void PutU32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

void SortRhythmList(TRhythmList &List)
{
    // An empty list would give R = -1 and a pivot index of -1, so lists with fewer than two
    // entries return untouched.
    if (List.size() >= 2) QuickSort(List, 0, static_cast<int>(List.size()) - 1);
}

namespace {
// The SplitMix64 step: add a constant, then alternate shifts and multiplications so that nearby
// inputs give unrelated outputs. Changing a constant would change what every stored seed plays.
uint64_t Mix64(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A draw spread evenly over -Range..Range.
int32_t Spread(uint32_t Draw, int32_t Range) { return static_cast<int32_t>(Draw % (2 * static_cast<uint32_t>(Range) + 1)) - Range; }
}  // namespace

uint32_t GrooveDraw(uint32_t Seed, int64_t Loop, int Row, int Step, uint32_t What)
{
    // Each input is mixed in before the next one is added, so the order of these lines is part of
    // the result.
    uint64_t h = Mix64(Seed);
    h = Mix64(h ^ static_cast<uint64_t>(Loop));
    // What takes the low 32 bits, Step bits 32 to 39 and Row bits 40 to 47, so the three cannot
    // overlap and two different draws of one loop do not share an input.
    h = Mix64(h ^ (static_cast<uint64_t>(Row & 0xFF) << 40 | static_cast<uint64_t>(Step & 0xFF) << 32 | What));
    return static_cast<uint32_t>(h >> 32);
}

int32_t SwingDelay(int Swing, int Steps)
{
    // With an odd number of steps per beat, some odd steps of the bar are themselves beats (step 3
    // when Steps is 3), and swing would delay those. Otherwise, for example, Swing 66 with 4 steps
    // gives (16 x 30 x 2 + 50) / 100 = 10 ticks.
    if (Steps % 2 != 0 || Swing <= kMinSwing) return 0;
    // round((Swing - 50) / 50 x d), halves up
    return ((Swing - kMinSwing) * StepLength(Steps) * 2 + 50) / 100;
}

int RowLength(const TRhythmData &Data, int Row)
{
    const int bar = Data.Beats * Data.Steps;
    // A row that does not exist counts as a whole-bar row instead of being an error.
    if (Row < 0 || Row >= static_cast<int>(Data.Rows.size())) return bar;
    const int l = Data.Rows[static_cast<size_t>(Row)].Length;
    // With Beats and Steps of at least 1 the result is never 0, which BuildStepSchedule needs
    // because it divides by it.
    return l == 0 || l >= bar ? bar : l;
}

TRhythmBank BankOf(TRhythmData Data)
{
    TRhythmBank b;
    // A new bank already holds one pattern, so slot 0 exists and can be assigned directly.
    b.Patterns[0] = std::move(Data);
    return b;
}

bool SameKit(const TRhythmData &Data, const TRhythmData &Kit)
{
    // The counts are compared first so that one loop bound serves both row lists. Swing, humanize,
    // grid size and step data may differ, since they belong to each pattern and not to the kit.
    if (Data.Count != Kit.Count || Data.Speed != Kit.Speed || Data.Seed != Kit.Seed) return false;
    for (int r = 0; r < Kit.Count; ++r) {
        const TRhythmRow &a = Data.Rows[static_cast<size_t>(r)], &b = Kit.Rows[static_cast<size_t>(r)];
        if (a.Key != b.Key || a.Loudness != b.Loudness || a.Mute != b.Mute) return false;
    }
    return true;
}

void ShareKit(TRhythmBank &Bank, int From)
{
    // A copy, so the source stays fixed while the loop writes to every pattern, From included.
    const TRhythmData kit = Bank.Patterns[static_cast<size_t>(From)];
    for (TRhythmData &p : Bank.Patterns) {
        if (p.Count != kit.Count || p.Rows.size() < kit.Rows.size()) {
            // A new row count: rows start anew in every pattern.
            p.Count = kit.Count;
            // This also drops the pattern's step velocities, conditions and ratchets. Pattern From
            // never comes here, because it is compared with its own copy.
            p.Rows.assign(kit.Rows.size(), TRhythmRow{});
        }
        p.Speed = kit.Speed;
        p.Seed = kit.Seed;
        for (int r = 0; r < kit.Count; ++r) {
            TRhythmRow &row = p.Rows[static_cast<size_t>(r)];
            const TRhythmRow &k = kit.Rows[static_cast<size_t>(r)];
            // Just these three fields are shared; the steps, their settings and the row's Length
            // stay the pattern's own.
            row.Key = k.Key;
            row.Loudness = k.Loudness;
            row.Mute = k.Mute;
        }
    }
}

std::string PatternNameInRange(const std::string &Name)
{
    size_t chars = 0, i = 0;
    while (i < Name.size()) {
        // Tested while i stands on the first byte of a character, so the cut never splits a
        // multi-byte one. A name of exactly the maximum length leaves the loop and is returned
        // whole.
        if (chars == kMaxPatternName) return Name.substr(0, i);
        const auto c = static_cast<unsigned char>(Name[i]);
        // The lead byte tells how many bytes the character takes. If the last character is
        // incomplete, i passes the end, the loop stops and the name is returned as it is.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++chars;
    }
    return Name;
}

// Step Step of loop Loop is pattern step s = (Loop - 1) x M + Step; row r of length L plays its own
// step s mod L in its own cycle s div L + 1 (a whole-bar row: Step in Loop), at Step's place.
size_t BuildStepSchedule(const TRhythmData &Data, uint8_t Channel, int64_t Loop, bool Fill, int Step, TScheduleEvent *Out)
{
    size_t n = 0;
    // Channels count from 1 here and from 0 in a status byte; the mask keeps the value within the
    // low four bits.
    const uint8_t ch = static_cast<uint8_t>((Channel - 1) & 0x0F);
    const int64_t u = kScheduleUnitsPerTick;
    const int32_t d = StepLength(Data.Steps);
    const int bar = Data.Beats * Data.Steps;
    if (Step < 0 || Step >= bar || Step >= kMaxSteps) return 0;
    // Sent even when no row plays, so a loop's schedule is never empty and a silent bar still has
    // an event for the export to place.
    if (Step == 0) Out[n++] = {0, 0, 0, static_cast<uint8_t>(0xC0 + ch), 0, 0};
    const int32_t delay = Step % 2 == 1 ? SwingDelay(Data.Swing, Data.Steps) : 0;
    // Only the start is delayed. With 4 steps and Swing 66, step 1 runs from (30 + 10) x 24 = 960
    // to 60 x 24 = 1440 units, so the following step still begins on time.
    const int64_t begin = (static_cast<int64_t>(Step) * d + delay) * u, end = static_cast<int64_t>(Step + 1) * d * u;
    // A loop number below 1 is treated as 1. In a bar of 16, step 3 of loop 2 gives s = 19; a row
    // of length 6 then plays its step 1 in cycle 4.
    const int64_t s = (std::max<int64_t>(Loop, 1) - 1) * bar + Step;
    // The smallest of the three limits keeps the loop within Rows and the output within the room
    // that kMaxStepEvents allows.
    const int rows = std::min<int>(std::min(Data.Count, kMaxRows), static_cast<int>(Data.Rows.size()));
    for (int r = 0; r < rows; ++r) {
        const TRhythmRow &row = Data.Rows[r];
        const int key = RowKey(row);
        if (key < 0 || row.Mute) continue;
        const int length = RowLength(Data, r);
        const int k = static_cast<int>(s % length);
        const int64_t cycle = s / length + 1;
        const uint8_t velocity = row.Velocity[k] & 0x7F;
        if (velocity == 0) continue;
        // The row's own cycle is passed, not Loop, so a short row meets a ratio condition by its
        // own repeats.
        if (!ConditionHolds(row.Condition[k], cycle, Fill)) continue;
        // The remainder lies in 0..99, so probability 30 plays on 0..29 and probability 0 never
        // plays. At 100 the draw is skipped.
        if (row.Probability[k] < 100 && GrooveDraw(Data.Seed, cycle, r, k, 0) % 100 >= row.Probability[k]) continue;
        const auto note = static_cast<uint8_t>(key);
        // Loudness 1 gives 15 and 8 gives 127. Without the clamp, 0 would give -1, which becomes
        // 255 in a byte and is not a valid MIDI data value.
        const uint8_t volume = LoudnessToVolume(std::clamp(row.Loudness, 1, 8));
        // The upper limit also bounds the output: at most four notes of three events for each row
        // in a step.
        const int m = std::clamp<int>(row.Ratchet[k], 1, kMaxRatchet);
        const int32_t time = std::clamp(Data.HumanizeTime, 0, kMaxHumanizeTime) * 1000;
        const int32_t spread = std::clamp(Data.HumanizeVelocity, 0, kMaxHumanizeVelocity);
        for (int i = 0; i < m; ++i) {
            // The end of note i and the start of note i + 1 come from the same expression, so
            // there is neither gap nor overlap. A step of 30 ticks is 720 units, and three notes
            // begin at 0, 240 and 480.
            const int64_t on = begin + (end - begin) * i / m, off = begin + (end - begin) * (i + 1) / m;
            // Time and velocity have separate draw numbers, so switching one kind of humanize on
            // or off leaves the other's values unchanged.
            const uint32_t what = 1 + 2 * static_cast<uint32_t>(i);
            const int32_t shift = time ? Spread(GrooveDraw(Data.Seed, cycle, r, k, what), time) : 0;
            int v = velocity;
            // The lower limit is 1 because a MIDI note-on with velocity 0 means note-off.
            if (spread) v = std::clamp(v + Spread(GrooveDraw(Data.Seed, cycle, r, k, what + 1), spread), 1, 127);
            // The volume carries the same start, end and shift as its note, so both land on the
            // same tick, and it is written first.
            Out[n++] = {on, off, shift, static_cast<uint8_t>(0xB0 + ch), kVolumeController, volume};
            Out[n++] = {on, off, shift, static_cast<uint8_t>(0x90 + ch), note, static_cast<uint8_t>(v)};
            // The end is never shifted, and EndUnits equals Units because a note-off has no later
            // end to respect.
            Out[n++] = {off, off, 0, static_cast<uint8_t>(0x80 + ch), note, kNoteOffVelocity};
        }
    }
    return n;
}

size_t BuildLoopSchedule(const TRhythmData &Data, uint8_t Channel, int64_t Loop, bool Fill, TScheduleEvent *Out)
{
    size_t n = 0;
    // Capped at the size of the per-step arrays, which also keeps the total within kMaxLoopEvents.
    const int steps = std::min(Data.Beats * Data.Steps, kMaxSteps);
    // Each step writes directly behind the events of the one before it.
    for (int k = 0; k < steps; ++k) n += BuildStepSchedule(Data, Channel, Loop, Fill, k, Out + n);
    return n;
}

int64_t ScheduleTick(const TScheduleEvent &E, int32_t Speed)
{
    const int64_t u = kScheduleUnitsPerTick;
    // Adding half a tick rounds to the nearest: 250 units give 262 / 24 = 10.
    const int64_t tick = (E.Units + u / 2) / u;
    if (E.ShiftUs == 0) return tick;
    // Microseconds to ticks: x Speed x 120 / 60e6, rounded to the nearest (halves away from zero).
    const int64_t num = static_cast<int64_t>(E.ShiftUs) * Speed, den = 500000;
    // Integer division cuts toward zero, so negative shifts are rounded as positive ones and
    // negated; early and late notes are then treated alike.
    const int64_t shift = num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
    // A shifted note-on stays at least one tick before its note-off: with the end at tick 10, a
    // result of 12 becomes 9. There is no lower limit here, so the result can be negative and
    // callers have to handle that.
    return std::min(tick + shift, (E.EndUnits + u / 2) / u - 1);
}

void BuildRhythmList(const TRhythmData &Data, uint8_t Channel, bool Sorted, TRhythmList &List)
{
    List.clear();
    // Sized for the largest possible loop, because the schedule functions write through a bare
    // pointer and do not check for room.
    std::vector<TScheduleEvent> events(kMaxLoopEvents);
    const size_t n = BuildLoopSchedule(Data, Channel, 1, false, events.data());
    for (size_t i = 0; i < n; ++i) {
        const TScheduleEvent &e = events[i];
        // Humanize can move a note on step 0 to before the bar; it is held at tick 0 because a
        // negative time would get a key that sorts last.
        Append(List, e.Status, e.Data1, e.Data2, static_cast<int32_t>(std::max<int64_t>(0, ScheduleTick(e, Data.Speed))));
    }
    if (Sorted) SortRhythmList(List);
}

std::vector<TBarPlay> PatternBars(const TRhythmBank &Bank, int Pattern, int Loops)
{
    if (Pattern < 0 || Pattern >= static_cast<int>(Bank.Patterns.size()))
        throw std::runtime_error(Format("The pattern %d is outside 1..%zu.", Pattern + 1, Bank.Patterns.size()));
    if (Loops < 1 || Loops > kMaxExportLoops)
        throw std::runtime_error(Format("The number of loops %d is outside 1..%d.", Loops, kMaxExportLoops));
    std::vector<TBarPlay> bars;
    bars.reserve(static_cast<size_t>(Loops));
    // Loop numbers rise from 1, so conditions and random draws progress from bar to bar as they do
    // in playing.
    for (int l = 1; l <= Loops; ++l) bars.push_back({Pattern, l});
    return bars;
}

std::vector<TBarPlay> ChainBars(const TRhythmBank &Bank, int Times)
{
    if (!Bank.HasChain || Bank.Chain.Entries.empty()) throw std::runtime_error(LoadResourceString(SChainMissing));
    // Summed in 64 bits, so the product with Times below cannot overflow before it is compared
    // with the limit.
    int64_t once = 0;
    for (const TChainEntry &e : Bank.Chain.Entries) once += e.Repeats;
    if (Times < 1 || once * Times > kMaxExportLoops)
        throw std::runtime_error(Format("The number of times %d is outside 1..%lld: the chain plays %lld bars, at most %d may be exported.",
                                        Times, static_cast<long long>(std::max<int64_t>(1, kMaxExportLoops / once)),
                                        static_cast<long long>(once), kMaxExportLoops));
    std::vector<TBarPlay> bars;
    bars.reserve(static_cast<size_t>(once * Times));
    for (int t = 0; t < Times; ++t)
        for (const TChainEntry &e : Bank.Chain.Entries) {
            if (e.Pattern < 0 || e.Pattern >= static_cast<int>(Bank.Patterns.size()))
                throw std::runtime_error(Format("The chain names pattern %d, which the rhythm does not hold.", e.Pattern + 1));
            // The loop number starts again at 1 for each entry, so a step with the "first"
            // condition plays again each time the chain reaches its pattern.
            for (int l = 1; l <= e.Repeats; ++l) bars.push_back({e.Pattern, l});
        }
    return bars;
}

int64_t BarsTicks(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars)
{
    int64_t t = 0;
    // Pattern indices are used unchecked, here and in BuildBarsList, so the bars must fit this
    // bank, as those from PatternBars and ChainBars do.
    for (const TBarPlay &b : Bars) t += static_cast<int64_t>(Bank.Patterns[static_cast<size_t>(b.Pattern)].Beats) * kTicksPerBeat;
    return t;
}

void BuildBarsList(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, TRhythmList &SortedList)
{
    SortedList.clear();
    std::vector<TScheduleEvent> events(kMaxLoopEvents);
    // The tick at which the current bar begins; it grows by each pattern's own size, so bars of 4
    // and 3 beats put the third bar at 480 + 360 = 840.
    int64_t start = 0;
    for (const TBarPlay &b : Bars) {
        const TRhythmData &p = Bank.Patterns[static_cast<size_t>(b.Pattern)];
        const size_t n = BuildLoopSchedule(p, Channel, b.Loop, false, events.data());
        for (size_t i = 0; i < n; ++i) {
            const TScheduleEvent &e = events[i];
            // The limit applies after start is added, so a note humanized early in a later bar may
            // fall before its bar line; only times before the whole piece are held at 0.
            const int64_t t = std::max<int64_t>(0, start + ScheduleTick(e, p.Speed));
            Append(SortedList, e.Status, e.Data1, e.Data2, static_cast<int32_t>(t));
        }
        start += static_cast<int64_t>(p.Beats) * kTicksPerBeat;
    }
    // Sorted once after all bars, because humanize can place a note of one bar among the last
    // events of the bar before.
    SortRhythmList(SortedList);
}

void BuildExportList(const TRhythmData &Data, uint8_t Channel, int Loops, TRhythmList &SortedList)
{
    const TRhythmBank bank = BankOf(Data);
    std::vector<TBarPlay> bars;
    // Unlike PatternBars, this does not check the range; Loops below 1 gives an empty list.
    for (int l = 1; l <= Loops; ++l) bars.push_back({0, l});
    BuildBarsList(bank, bars, Channel, SortedList);
}

std::vector<uint8_t> EncodeRhythmFile(const TRhythmData &Data)
{
    // Filled with zeros first, so header bytes 8 to 15 and the marks beyond the last step have a
    // fixed value.
    std::vector<uint8_t> out(kRhythmHeaderSize + kRhythmRowSize * Data.Count, 0);
    std::memcpy(out.data(), "RHY\0" "2.0\0", 8);
    PutU32(&out[16], static_cast<uint32_t>(Data.Count));
    PutU32(&out[20], static_cast<uint32_t>(Data.Beats));
    PutU32(&out[24], static_cast<uint32_t>(Data.Steps));
    PutU32(&out[28], static_cast<uint32_t>(Data.Speed));
    for (int r = 0; r < Data.Count; ++r) {
        uint8_t *rec = &out[kRhythmHeaderSize + kRhythmRowSize * r];
        // A record has eight 4-byte instrument slots, then eight loudness slots, then 64 step
        // marks. Row r fills only slot r of its own record; the other slots keep these fill bytes.
        // Row 2, for example, writes at bytes 8 and 40.
        std::memset(rec, 0xFF, 32);
        std::memset(rec + 32, 0x08, 32);
        const TRhythmRow &row = Data.Rows[r];
        PutU32(rec + 4 * r, static_cast<uint32_t>(RhyInstrument(RowKey(row))));
        PutU32(rec + 32 + 4 * r, static_cast<uint32_t>(row.Loudness));
        // Only on or off is kept: a velocity of 120 is written as 1 and reads back as
        // kNoteOnVelocity, 80.
        for (int j = 0; j < Data.Beats * Data.Steps; ++j) rec[64 + j] = row.Velocity[j] != 0 ? 1 : 0;
    }
    return out;
}

void RefuseRhythmFile(const std::string &FileName, const std::string &Why)
{
    throw ERhythmFileError("\"" + FileName + "\" is not a usable rhythm file: " + Why + ".");
}

TRhythmData DecodeRhythmFile(const std::vector<uint8_t> &Bytes, const std::string &FileName)
{
    auto refuse = [&](const std::string &why) { RefuseRhythmFile(FileName, why); };
    // Must come before the header fields are read, as they reach up to byte 31. The checks rely on
    // refuse throwing, so nothing after a failed one runs.
    if (Bytes.size() < kRhythmHeaderSize)
        refuse(Format("it holds %zu bytes, fewer than the %zu of a header", Bytes.size(), kRhythmHeaderSize));
    const uint32_t count = GetU32(&Bytes[16]), beats = GetU32(&Bytes[20]), steps = GetU32(&Bytes[24]);
    const int32_t speed = static_cast<int32_t>(GetU32(&Bytes[28]));
    // The fields are compared as unsigned numbers, so a stored negative value appears as a huge
    // one and is refused as well.
    if (count < 1 || count > 8) refuse(Format("its row count %u is outside 1..8", count));
    if (beats < 1 || beats > 8) refuse(Format("its beat count %u is outside 1..8", beats));
    if (steps < 1 || steps > 8) refuse(Format("its steps per beat %u are outside 1..8", steps));
    if (speed <= 0) refuse(Format("its speed %d is not a positive tempo", speed));
    // Computed after the row count has been checked, so it is at most 1,056 bytes.
    const size_t need = kRhythmHeaderSize + kRhythmRowSize * count;
    if (Bytes.size() < need) refuse(Format("it holds %zu bytes, but %u rows need %zu", Bytes.size(), count, need));

    TRhythmData d;
    d.Count = static_cast<int>(count);
    d.Beats = static_cast<int>(beats);
    d.Steps = static_cast<int>(steps);
    d.Speed = speed;
    d.Rows.assign(count, TRhythmRow{});
    for (uint32_t r = 0; r < count; ++r) {
        const uint8_t *rec = &Bytes[kRhythmHeaderSize + kRhythmRowSize * r];
        TRhythmRow &row = d.Rows[r];
        const int32_t inst = static_cast<int32_t>(GetU32(rec + 4 * r));
        // An index outside the table gives a row without a key, and the rest of the file is still
        // used.
        row.Key = (inst >= 0 && inst < kPercussionKeyCount) ? PercussionKeys[static_cast<size_t>(inst)].iData : -1;
        const int32_t loud = static_cast<int32_t>(GetU32(rec + 32 + 4 * r));
        // A loudness out of range is brought into 1..8 and does not refuse the file.
        row.Loudness = std::clamp(loud, 1, 8);
        // Beats and steps of at most 8 each keep j below 64, inside both the record and the
        // Velocity array.
        for (uint32_t j = 0; j < beats * steps; ++j) row.Velocity[j] = rec[64 + j] != 0 ? kNoteOnVelocity : 0;
    }
    return d;
}

TRhythmData LoadRhythmFile(const std::string &FileName)
{
    // The header says how many rows follow; only those are read. Whatever comes after them (a
    // trailer, padding) is left unread, however large the file.
    TReadOnlyFile file(FileName);
    std::vector<uint8_t> bytes;
    file.ReadInto(bytes, kRhythmHeaderSize);
    if (bytes.size() == kRhythmHeaderSize) {
        const uint32_t count = GetU32(&bytes[16]);
        // With an implausible count no rows are requested; DecodeRhythmFile then refuses the file
        // and names the reason, as it does for a short header.
        if (count >= 1 && count <= static_cast<uint32_t>(kMaxRows)) file.ReadInto(bytes, kRhythmRowSize * count);
    }
    return DecodeRhythmFile(bytes, FileName);
}

void SaveRhythmFile(const std::string &FileName, const TRhythmData &Data) { WriteFileAtomic(FileName, EncodeRhythmFile(Data)); }

namespace {
std::unique_ptr<TLumoMidiFile> BuildExport(const TRhythmList &SortedList, int64_t EndTicks, int32_t Speed, uint8_t Channel,
                                           const std::string &TrackName, const std::string &FileName)
{
    auto f = std::make_unique<TLumoMidiFile>();
    f->ResetFile();
    f->SetFileName(FileName);
    f->CreateTrack(TrackName, Channel - 1, Speed, "4/4", "0/0");
    f->CreateHeader(kTicksPerBeat, true);
    TMyMidiTrack *track = f->GetTrack(0);
    const size_t n = SortedList.size();
    for (size_t i = 0; i < n; ++i) {
        auto copy = std::make_unique<TLumoMidiEvent>();
        // Works on a copy, since the delta time is written into the event and the caller's list is
        // const.
        copy->Assign(*SortedList[i].second);
        // Deltas are differences between neighbouring start times, so the list must be in
        // ascending order: 0, 30, 30 gives 0, 30, 0.
        const int32_t prev = i == 0 ? 0 : SortedList[i - 1].second->StartTime();
        // For the last entry this value is replaced below. With EndTicks 480 and the previous
        // event at 420 it gets 60, so the track lasts exactly its whole bars.
        copy->SetDeltaTime(copy->StartTime() - prev);
        // The last event closes the bar, whatever its own time.
        if (i == n - 1) copy->SetDeltaTime(static_cast<int32_t>(EndTicks - prev));
        track->PutEvent(std::move(copy));
    }
    track->PutEndEvent();
    return f;
}
}  // namespace

std::vector<uint8_t> EncodeRhythmExport(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                                        const std::string &TrackName, const std::string &FileName)
{
    // The end is set at one bar, so the list has to hold a single loop.
    return BuildExport(SortedList, static_cast<int64_t>(Beats) * kTicksPerBeat, Speed, Channel, TrackName, FileName)->Encode();
}

void ExportRhythmList(const TRhythmList &SortedList, int Beats, int32_t Speed, uint8_t Channel,
                      const std::string &TrackName, const std::string &FileName)
{
    BuildExport(SortedList, static_cast<int64_t>(Beats) * kTicksPerBeat, Speed, Channel, TrackName, FileName)->WriteFile();
}

namespace {
// The sorted list with a time signature at each bar start where the bar size differs from the
// one in effect; nothing when every bar has one size.
TRhythmList WithMeters(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, TRhythmList SortedList)
{
    // Every bar is compared with the first one; if none differs, the list goes back unchanged.
    bool changes = false;
    for (const TBarPlay &b : Bars)
        changes = changes || Bank.Patterns[static_cast<size_t>(b.Pattern)].Beats != Bank.Patterns[static_cast<size_t>(Bars[0].Pattern)].Beats;
    if (!changes) return SortedList;
    std::vector<std::pair<int32_t, int>> meters;  // tick, beats
    int inEffect = 4;  // the header's 4/4
    int64_t start = 0;
    for (const TBarPlay &b : Bars) {
        const int beats = Bank.Patterns[static_cast<size_t>(b.Pattern)].Beats;
        // Noted only where the size changes. Bars of 4, 3, 3 and 4 beats give 3/4 at tick 480 and
        // 4/4 at tick 1200, and nothing at tick 0.
        if (beats != inEffect) meters.emplace_back(static_cast<int32_t>(start), beats);
        inEffect = beats;
        start += static_cast<int64_t>(beats) * kTicksPerBeat;
    }
    TRhythmList out;
    out.reserve(SortedList.size() + meters.size());
    size_t m = 0;
    // Adds the signature at index m and moves on to the next; both loops below depend on that step
    // to end.
    auto putMeter = [&] {
        auto e = std::make_unique<TLumoMidiEvent>();
        // In a MIDI file, 0xFF marks a meta event and 0x58 is the time signature type.
        e->SetEvent(0xFF);
        e->SetData1(0x58);
        e->SetLetter(MeterToData(std::to_string(meters[m].second) + "/4"));
        e->SetStartTime(meters[m].first);
        out.emplace_back(StartTimeKey(meters[m].first), std::move(e));
        ++m;
    };
    // Merges two lists already in time order, so no second sort disturbs events sharing a tick. A
    // signature goes before the events of its own tick.
    for (TRhythmEntry &entry : SortedList) {
        while (m < meters.size() && meters[m].first <= entry.second->StartTime()) putMeter();
        out.push_back(std::move(entry));
    }
    while (m < meters.size()) putMeter();
    return out;
}

std::unique_ptr<TLumoMidiFile> BuildBarsExport(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                                               const std::string &TrackName, const std::string &FileName)
{
    // Checked first because the code below reads Bars[0] without looking.
    if (Bars.empty() || Bars.size() > static_cast<size_t>(kMaxExportLoops))
        throw std::runtime_error(Format("The number of bars %zu is outside 1..%d.", Bars.size(), kMaxExportLoops));
    TRhythmList list;
    BuildBarsList(Bank, Bars, Channel, list);
    // The file gets one tempo, that of the first bar's pattern, which suits the whole bank as long
    // as its patterns share one Speed.
    return BuildExport(WithMeters(Bank, Bars, std::move(list)), BarsTicks(Bank, Bars),
                       Bank.Patterns[static_cast<size_t>(Bars[0].Pattern)].Speed, Channel, TrackName, FileName);
}
}  // namespace

std::vector<uint8_t> EncodeBarsExport(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel,
                                      const std::string &TrackName, const std::string &FileName)
{
    return BuildBarsExport(Bank, Bars, Channel, TrackName, FileName)->Encode();
}

void ExportBars(const TRhythmBank &Bank, const std::vector<TBarPlay> &Bars, uint8_t Channel, const std::string &TrackName,
                const std::string &FileName)
{
    BuildBarsExport(Bank, Bars, Channel, TrackName, FileName)->WriteFile();
}

std::vector<uint8_t> EncodeRhythmExport(const TRhythmData &Data, uint8_t Channel, int Loops, const std::string &TrackName,
                                        const std::string &FileName)
{
    const TRhythmBank bank = BankOf(Data);
    // PatternBars refuses a loop count out of range before any event is built.
    return EncodeBarsExport(bank, PatternBars(bank, 0, Loops), Channel, TrackName, FileName);
}

void ExportRhythm(const TRhythmData &Data, uint8_t Channel, int Loops, const std::string &TrackName, const std::string &FileName)
{
    const TRhythmBank bank = BankOf(Data);
    ExportBars(bank, PatternBars(bank, 0, Loops), Channel, TrackName, FileName);
}

}  // namespace lumo
