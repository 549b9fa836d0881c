// SPDX-License-Identifier: GPL-3.0-or-later
// The rhythm as the program holds it: a bank of patterns as plain data, the edits on it and the listeners told what each
// edit changed. Every reader (the grid, undo, files, exports, the player's snapshots for the engine)
// takes the data from here; the grid only paints it and sends edits. Pure C++.
//
// The edits come in groups: the kit (the rows every pattern plays on: their number, key,
// loudness and mute; the same in every pattern), the pattern (the current one's bar, groove and
// steps), the bank (which patterns there are, their names, the current one, the chain) and the
// whole rhythm (tempo, seed, replacing everything). Each keeps its values in range and returns whether anything changed; only
// a change is told to the listeners.
#pragma once

#include "rhythmCore.h"

#include <functional>
#include <utility>
#include <vector>

namespace lumo {

// What an edit changed, so that a view redraws only that.
enum class TRhythmPart : uint8_t {
    Step,    ///< one step of one row: Row, Step
    Row,     ///< a row's key, loudness or mute: Row
    Rows,    ///< the number of rows: every row is new, with its steps
    Bar,     ///< beats or steps per beat: every step is new
    Tempo,
    Groove,  ///< swing, humanize or the seed
    Pattern, ///< another pattern is current: the grid shows it anew
    Bank,    ///< patterns added, removed, copied, cleared or named (Row: the one, or -1 for several)
    Chain,
    All,     ///< anything (Replace)
};
struct TRhythmChange {
    TRhythmPart Part = TRhythmPart::All;
    int Row = -1, Step = -1;
    bool operator==(const TRhythmChange &) const = default;
};
using TOnRhythmChange = std::function<void(const TRhythmChange &)>;

// A ratio condition needs 1 <= A <= B <= 8, the others no numbers. False for a ratio out of range;
// else true, with the numbers of the others set to 0.
bool NormalizeCondition(TStepCondition &C);

class TRhythmModel {
public:
    TRhythmModel() = default;
    explicit TRhythmModel(const TRhythmData &Data);  ///< kept in range as Replace keeps it

    // The current pattern, with the kit: always Count rows; steps past Beats x Steps at their defaults.
    const TRhythmData &Data() const { return FBank.Pattern(); }
    const TRhythmBank &Bank() const { return FBank; }
    // Listeners, told in the order they came after the data has changed (each may edit again).
    // Listen returns what Unlisten takes; an unknown one is ignored.
    int Listen(TOnRhythmChange Listener);
    void Unlisten(int Id);

    // ---- The whole rhythm -------------------------------------------------------------------
    // Takes Data as loading a file takes it: row count, bar, tempo, groove, then the rows Data holds
    // (rows it lacks keep what they had, unless the row count changed). Told as All.
    // Takes Data's kit, tempo and seed for the bank and the rest for the current pattern.
    bool Replace(const TRhythmData &Data);
    // Every pattern, the current one and the chain, kept in range (the kit of pattern 1; a chain
    // entry naming a pattern that is not there left out). Told as All.
    bool ReplaceBank(const TRhythmBank &Bank);
    bool SetTempo(int32_t Value);   ///< beats per minute, at least 1
    bool SetSeed(uint32_t Value);   ///< told as Groove

    // ---- The kit ------------------------------------------------------------------------------
    int RowCount() const { return Data().Count; }
    bool SetRowCount(int Value);                   ///< 1..8; every row starts anew
    bool SetRowKey(int Row, int Key);              ///< MIDI note 0..127 or -1 for none; others change nothing
    bool SetRowLoudness(int Row, int Value);       ///< 1..8
    bool SetRowMute(int Row, bool Value);

    // ---- The bank -------------------------------------------------------------------------------
    int PatternCount() const { return static_cast<int>(FBank.Patterns.size()); }
    int Current() const { return FBank.Current; }
    bool SetCurrent(int Pattern);                       ///< told as Pattern
    // A new empty pattern at the end with the current one's bar; -1 when the bank is full.
    int AddPattern();
    // Pattern From's bar, groove and steps into pattern To (To = PatternCount() adds one); the
    // name stays To's. False when nothing changed or there is no room.
    bool CopyPattern(int From, int To);
    bool ClearPattern(int Pattern);                     ///< every step unmarked at its defaults; rows whole
    bool RenamePattern(int Pattern, const std::string &Name);  ///< cut to 40 characters
    // Never the last one. Chain entries of it go; those after it are renumbered.
    bool DeletePattern(int Pattern);
    // The chain, kept in range (entries naming no pattern go; repeats 1..99; at most 64 entries);
    // Has false, or no entries left, removes it.
    bool SetChain(bool Has, const TRhythmChain &Chain);

    // ---- The pattern ----------------------------------------------------------------------------
    int StepCount() const { return Data().Beats * Data().Steps; }  ///< steps in the bar
    bool SetBeats(int Value);                      ///< 1..8; the bar starts empty
    bool SetSteps(int Value);                      ///< steps per beat, 1..8; the bar starts empty
    bool SetSwing(int Value);                      ///< 50..75
    bool SetHumanizeTime(int Value);               ///< 0..20 ms
    bool SetHumanizeVelocity(int Value);           ///< 0..40
    // A step outside the rows or the bar changes nothing.
    bool SetStepVelocity(int Row, int Step, int Value);      ///< 0..127; 0 unmarks
    // The same in any pattern of the bank; told as Step when it is the current one, else as Bank.
    bool SetPatternStepVelocity(int Pattern, int Row, int Step, int Value);
    bool SetStepProbability(int Row, int Step, int Value);   ///< 0..100 percent
    bool SetStepCondition(int Row, int Step, TStepCondition Value);  ///< a ratio out of range: nothing
    bool SetStepRatchet(int Row, int Step, int Value);       ///< 1..4 notes
    bool ClearStep(int Row, int Step);             ///< unmarked, every setting at its default
    bool SetRowLength(int Row, int Value);         ///< 1..the bar's steps; the bar or more: the whole bar

private:
    bool HasRow(int Row) const { return Row >= 0 && Row < Data().Count; }
    bool HasPattern(int Pattern) const { return Pattern >= 0 && Pattern < PatternCount(); }
    TRhythmData &Cur() { return FBank.Patterns[static_cast<size_t>(FBank.Current)]; }
    // A kit edit: Field of every pattern's row Row.
    template <typename T> bool ChangeKit(int Row, T TRhythmRow::*Field, const T &Value)
    {
        if (!HasRow(Row) || Cur().Rows[static_cast<size_t>(Row)].*Field == Value) return false;
        for (TRhythmData &p : FBank.Patterns) p.Rows[static_cast<size_t>(Row)].*Field = Value;
        Tell({TRhythmPart::Row, Row});
        return true;
    }
    bool HasStep(int Row, int Step) const { return HasRow(Row) && Step >= 0 && Step < StepCount(); }
    void Tell(const TRhythmChange &What);
    template <typename T> bool Change(T &Field, const T &Value, const TRhythmChange &What)
    {
        if (Field == Value) return false;
        Field = Value;
        Tell(What);
        return true;
    }
    TRhythmBank FBank;
    std::vector<std::pair<int, TOnRhythmChange>> FListeners;
    int FNextListener = 0;
};

}  // namespace lumo
