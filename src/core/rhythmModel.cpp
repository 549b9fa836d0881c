// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmModel.h"

#include <algorithm>

namespace lumo {

namespace {

// The steps of a new bar: every one unmarked, at its defaults.
void ClearSteps(TRhythmRow &Row)
{
    // The key, loudness, mute and Length are left alone. Callers that start a new bar set Length
    // to 0 themselves, because a shortened row may no longer fit the bar.
    const TRhythmRow fresh;
    Row.Velocity = fresh.Velocity;
    Row.Probability = fresh.Probability;
    Row.Condition = fresh.Condition;
    Row.Ratchet = fresh.Ratchet;
}
}  // namespace

bool NormalizeCondition(TStepCondition &C)
{
    // Out of range, C stays as it came and the caller decides: SetStepCondition refuses the edit,
    // Replace puts in a default condition. 2 of 4 passes; 5 of 4 and 0 of 4 fail.
    if (C.Kind == TConditionKind::Ratio) return C.A >= 1 && C.A <= C.B && C.B <= 8;
    // Zeroed so that two conditions of the same kind compare equal whatever numbers they came
    // with; otherwise leftovers would count as a change.
    C.A = C.B = 0;
    return true;
}

TRhythmModel::TRhythmModel(const TRhythmData &Data) { Replace(Data); }

int TRhythmModel::Listen(TOnRhythmChange Listener)
{
    // The id is stored before the increment and returned with it, so both are the same number.
    // Removing a listener does not free its id for the next one.
    FListeners.emplace_back(FNextListener, std::move(Listener));
    return FNextListener++;
}

void TRhythmModel::Unlisten(int Id)
{
    std::erase_if(FListeners, [Id](const auto &l) { return l.first == Id; });
}

void TRhythmModel::Tell(const TRhythmChange &What)
{
    // A copy: a listener may come or go meanwhile.
    const auto listeners = FListeners;
    // With the copy, a listener removed during this round is still called in it, and one added
    // waits for the next change. If a listener edits the model, that edit's own round runs to its
    // end first, so later listeners hear the inner change before this one. An empty function is
    // skipped, since calling it would throw.
    for (const auto &l : listeners)
        if (l.second) l.second(What);
}

// ---- the whole rhythm ----------------------------------------------------------------------------

bool TRhythmModel::Replace(const TRhythmData &Data)
{
    // Works on a copy of the current pattern, so that values Data does not supply carry over and
    // the bank stays untouched until the result is known to differ.
    TRhythmData d = Cur();
    const int count = std::clamp(Data.Count, 1, kMaxRows);
    if (count != d.Count || static_cast<int>(d.Rows.size()) != count) {
        d.Count = count;
        d.Rows.assign(count, TRhythmRow{});
    }
    const int beats = std::clamp(Data.Beats, 1, 8), steps = std::clamp(Data.Steps, 1, 8);
    // A different split clears the steps even when the total is equal: 3 x 4 and 4 x 3 both give
    // 12 steps, yet a step falls in another place of the beat.
    if (beats != d.Beats || steps != d.Steps) {
        d.Beats = beats;
        d.Steps = steps;
        for (TRhythmRow &row : d.Rows) ClearSteps(row);
    }
    d.Speed = std::max<int32_t>(Data.Speed, 1);
    d.Swing = std::clamp(Data.Swing, kMinSwing, kMaxSwing);
    d.HumanizeTime = std::clamp(Data.HumanizeTime, 0, kMaxHumanizeTime);
    d.HumanizeVelocity = std::clamp(Data.HumanizeVelocity, 0, kMaxHumanizeVelocity);
    d.Seed = Data.Seed;
    // At most 8 x 8 = 64. Steps of Data from n on are not read, so leftovers there cannot break
    // the rule that steps past the bar hold defaults.
    const int n = beats * steps;
    for (int r = 0; r < count && r < static_cast<int>(Data.Rows.size()); ++r) {
        const TRhythmRow &from = Data.Rows[r];
        TRhythmRow &row = d.Rows[r];
        row.Key = RowKey(from);
        row.Loudness = std::clamp(from.Loudness, 1, 8);
        row.Mute = from.Mute;
        for (int j = 0; j < n; ++j) {
            row.Velocity[j] = std::min<uint8_t>(from.Velocity[j], 127);
            row.Probability[j] = std::min<uint8_t>(from.Probability[j], 100);
            TStepCondition c = from.Condition[j];
            // A bad ratio costs the step its condition but does not make the whole load fail.
            row.Condition[j] = NormalizeCondition(c) ? c : TStepCondition{};
            row.Ratchet[j] = std::clamp<uint8_t>(from.Ratchet[j], 1, kMaxRatchet);
        }
    }
    d.Name = PatternNameInRange(Data.Name);
    // Length is settled for all rows, after the bar is known. 0 stands for the whole bar: with n =
    // 16, a length of 12 stays 12, while 16 or 20 becomes 0. A row that Data lacks gets 0 as well.
    for (int r = 0; r < count; ++r) {
        const int l = r < static_cast<int>(Data.Rows.size()) ? Data.Rows[static_cast<size_t>(r)].Length : 0;
        d.Rows[static_cast<size_t>(r)].Length = static_cast<uint8_t>(l >= n ? 0 : l);
    }
    // The new pattern and the shared kit are put together in a second copy. Comparing whole banks
    // then also catches a difference that ShareKit makes in the other patterns.
    TRhythmBank bank = FBank;
    bank.Patterns[static_cast<size_t>(bank.Current)] = std::move(d);
    ShareKit(bank, bank.Current);
    if (bank == FBank) return false;
    FBank = std::move(bank);
    Tell({TRhythmPart::All});
    return true;
}

bool TRhythmModel::ReplaceBank(const TRhythmBank &Bank)
{
    // Refused here because Patterns[0] is read next, and because the clamp of Current further down
    // needs a count of at least 1.
    if (Bank.Patterns.empty()) return false;
    // Each pattern kept in range as Replace keeps it, on pattern 1's kit.
    TRhythmModel one(Bank.Patterns[0]);
    TRhythmBank bank;
    bank.Patterns.clear();
    const size_t count = std::min<size_t>(Bank.Patterns.size(), kMaxPatterns);
    for (size_t i = 0; i < count; ++i) {
        // The kit, tempo and seed of pattern 1 are written over the pattern's own before Replace
        // sees it. With an equal Count, Replace does not recreate the rows, and the kit comes out
        // the same for each pattern.
        TRhythmData p = Bank.Patterns[i];
        TRhythmData kit = one.Data();
        p.Count = kit.Count;
        p.Speed = kit.Speed;
        p.Seed = kit.Seed;
        for (int r = 0; r < kit.Count && r < static_cast<int>(p.Rows.size()); ++r) {
            p.Rows[static_cast<size_t>(r)].Key = kit.Rows[static_cast<size_t>(r)].Key;
            p.Rows[static_cast<size_t>(r)].Loudness = kit.Rows[static_cast<size_t>(r)].Loudness;
            p.Rows[static_cast<size_t>(r)].Mute = kit.Rows[static_cast<size_t>(r)].Mute;
        }
        // Pattern 1 already went through the constructor, so its result is taken as it is.
        if (i != 0) one.Replace(p);
        bank.Patterns.push_back(one.Data());
    }
    // A current pattern beyond the end becomes the last one: 5 in a bank of 3 patterns gives 2.
    bank.Current = std::clamp(Bank.Current, 0, static_cast<int>(count) - 1);
    // SetChain checks entries against the patterns of its own model. This scratch model has as
    // many patterns as the new bank, so entries are judged by the new count and not by the bank
    // being replaced.
    TRhythmModel chain;
    chain.FBank.Patterns.resize(count);
    chain.SetChain(Bank.HasChain, Bank.Chain);
    bank.HasChain = chain.FBank.HasChain;
    bank.Chain = chain.FBank.Chain;
    if (bank == FBank) return false;
    FBank = std::move(bank);
    Tell({TRhythmPart::All});
    return true;
}

bool TRhythmModel::SetTempo(int32_t Value)
{
    Value = std::max<int32_t>(Value, 1);
    // The current pattern's tempo speaks for the bank, since all patterns are written together;
    // the same holds for the seed.
    if (Value == Data().Speed) return false;
    for (TRhythmData &p : FBank.Patterns) p.Speed = Value;
    Tell({TRhythmPart::Tempo});
    return true;
}

bool TRhythmModel::SetSeed(uint32_t Value)
{
    if (Value == Data().Seed) return false;
    for (TRhythmData &p : FBank.Patterns) p.Seed = Value;
    Tell({TRhythmPart::Groove});
    return true;
}

// ---- the bank ------------------------------------------------------------------------------------

bool TRhythmModel::SetCurrent(int Pattern)
{
    if (!HasPattern(Pattern) || Pattern == FBank.Current) return false;
    FBank.Current = Pattern;
    Tell({TRhythmPart::Pattern});
    return true;
}

int TRhythmModel::AddPattern()
{
    if (PatternCount() >= kMaxPatterns) return -1;
    // Starting from a copy of the current pattern brings the kit, tempo, seed and bar along; name,
    // groove, steps and row lengths are then reset. The current pattern does not move.
    TRhythmData fresh = Data();
    fresh.Name.clear();
    fresh.Swing = kDefaultSwing;
    fresh.HumanizeTime = fresh.HumanizeVelocity = 0;
    for (TRhythmRow &row : fresh.Rows) {
        ClearSteps(row);
        row.Length = 0;
    }
    FBank.Patterns.push_back(std::move(fresh));
    Tell({TRhythmPart::Bank, PatternCount() - 1});
    return PatternCount() - 1;
}

bool TRhythmModel::CopyPattern(int From, int To)
{
    // To may be one past the end, which appends: with 3 patterns, 3 adds one and 4 is refused.
    if (!HasPattern(From) || To < 0 || To > PatternCount() || To >= kMaxPatterns) return false;
    TRhythmData copy = FBank.Patterns[static_cast<size_t>(From)];
    if (To == PatternCount()) {
        copy.Name.clear();
        FBank.Patterns.push_back(std::move(copy));
    } else {
        // The target's name goes into the copy before the comparison, so patterns that differ in
        // name alone count as equal, and copying a pattern onto itself returns false.
        copy.Name = FBank.Patterns[static_cast<size_t>(To)].Name;
        if (copy == FBank.Patterns[static_cast<size_t>(To)]) return false;
        FBank.Patterns[static_cast<size_t>(To)] = std::move(copy);
    }
    Tell({TRhythmPart::Bank, To});
    if (To == FBank.Current) Tell({TRhythmPart::Pattern});
    return true;
}

bool TRhythmModel::ClearPattern(int Pattern)
{
    if (!HasPattern(Pattern)) return false;
    // Cleared on a copy to find out whether anything was set. Name, bar and groove remain.
    TRhythmData p = FBank.Patterns[static_cast<size_t>(Pattern)];
    for (TRhythmRow &row : p.Rows) {
        ClearSteps(row);
        row.Length = 0;
    }
    if (p == FBank.Patterns[static_cast<size_t>(Pattern)]) return false;
    FBank.Patterns[static_cast<size_t>(Pattern)] = std::move(p);
    Tell({TRhythmPart::Bank, Pattern});
    if (Pattern == FBank.Current) Tell({TRhythmPart::Pattern});
    return true;
}

bool TRhythmModel::RenamePattern(int Pattern, const std::string &Name)
{
    // HasPattern must come first, as it guards the index. The name is brought in range before the
    // comparison, so one that ends up the same after that is no change.
    return HasPattern(Pattern) && Change(FBank.Patterns[static_cast<size_t>(Pattern)].Name, PatternNameInRange(Name), {TRhythmPart::Bank, Pattern});
}

bool TRhythmModel::DeletePattern(int Pattern)
{
    if (!HasPattern(Pattern) || PatternCount() == 1) return false;
    FBank.Patterns.erase(FBank.Patterns.begin() + Pattern);
    // Taken before Current is adjusted. The index alone would not tell: deleting the current
    // pattern 1 of 3 leaves Current at 1, but another pattern has moved into that place.
    const bool shown = Pattern == FBank.Current;
    // PatternCount() is already the reduced one. Deleting 1 while 2 is current gives 1, still the
    // same pattern; deleting the last of 4 while it is current gives 2, the new last.
    if (FBank.Current > Pattern || FBank.Current == PatternCount()) --FBank.Current;
    std::vector<TChainEntry> entries;
    for (TChainEntry e : FBank.Chain.Entries) {
        // Deleting pattern 1 turns a chain of 0, 2, 1 into 0, 1: the entry for 1 goes and the 2
        // follows its pattern down.
        if (e.Pattern == Pattern) continue;
        if (e.Pattern > Pattern) --e.Pattern;
        entries.push_back(e);
    }
    FBank.Chain.Entries = std::move(entries);
    if (FBank.Chain.Entries.empty()) FBank.HasChain = false;
    Tell({TRhythmPart::Bank, -1});
    Tell({TRhythmPart::Chain});
    if (shown) Tell({TRhythmPart::Pattern});
    return true;
}

bool TRhythmModel::SetChain(bool Has, const TRhythmChain &Chain)
{
    TRhythmChain c;
    c.Loop = Chain.Loop;
    if (Has)
        for (TChainEntry e : Chain.Entries) {
            // Tested before the limit, so entries without a pattern use up no room in the chain.
            if (!HasPattern(e.Pattern)) continue;
            if (c.Entries.size() == kMaxChainEntries) break;
            e.Repeats = std::clamp(e.Repeats, 1, kMaxChainRepeats);
            c.Entries.push_back(e);
        }
    const bool has = !c.Entries.empty();
    // Without entries the Loop setting is dropped too, so there is one form of "no chain" and
    // removing it twice is no change.
    if (!has) c = TRhythmChain{};
    if (has == FBank.HasChain && c == FBank.Chain) return false;
    FBank.HasChain = has;
    FBank.Chain = std::move(c);
    Tell({TRhythmPart::Chain});
    return true;
}

// ---- the kit -------------------------------------------------------------------------------------

bool TRhythmModel::SetRowCount(int Value)
{
    Value = std::clamp(Value, 1, kMaxRows);
    if (Value == Data().Count) return false;
    for (TRhythmData &p : FBank.Patterns) {
        p.Count = Value;
        // Keys, loudness and mutes go along with the steps, in all patterns, which keeps their row
        // counts equal.
        p.Rows.assign(Value, TRhythmRow{});
    }
    Tell({TRhythmPart::Rows});
    return true;
}

bool TRhythmModel::SetRowKey(int Row, int Key)
{
    // A bad key is refused, not clamped, since clamping would pick a different note.
    if (Key != -1 && (Key < kMinKey || Key > kMaxKey)) return false;
    return ChangeKit(Row, &TRhythmRow::Key, static_cast<int32_t>(Key));
}

// ChangeKit compares with the current pattern and writes to all of them, which relies on the kit
// being equal throughout the bank.
bool TRhythmModel::SetRowLoudness(int Row, int Value) { return ChangeKit(Row, &TRhythmRow::Loudness, std::clamp(Value, 1, 8)); }

bool TRhythmModel::SetRowMute(int Row, bool Value) { return ChangeKit(Row, &TRhythmRow::Mute, Value); }

// ---- the pattern ---------------------------------------------------------------------------------

bool TRhythmModel::SetBeats(int Value)
{
    Value = std::clamp(Value, 1, 8);
    if (Value == Data().Beats) return false;
    Cur().Beats = Value;
    // Other patterns keep their own bar. Lengths go as well: a row of 12 in a bar of 4 x 4 would
    // be longer than the 8 steps left at 2 beats.
    for (TRhythmRow &row : Cur().Rows) {
        ClearSteps(row);
        row.Length = 0;
    }
    Tell({TRhythmPart::Bar});
    return true;
}

bool TRhythmModel::SetSteps(int Value)
{
    Value = std::clamp(Value, 1, 8);
    if (Value == Data().Steps) return false;
    Cur().Steps = Value;
    for (TRhythmRow &row : Cur().Rows) {
        ClearSteps(row);
        row.Length = 0;
    }
    Tell({TRhythmPart::Bar});
    return true;
}

// Clamped before the comparison, so asking for more when the swing is already at its maximum
// changes and tells nothing.
bool TRhythmModel::SetSwing(int Value) { return Change(Cur().Swing, std::clamp(Value, kMinSwing, kMaxSwing), {TRhythmPart::Groove}); }

bool TRhythmModel::SetHumanizeTime(int Value)
{
    return Change(Cur().HumanizeTime, std::clamp(Value, 0, kMaxHumanizeTime), {TRhythmPart::Groove});
}

bool TRhythmModel::SetHumanizeVelocity(int Value)
{
    return Change(Cur().HumanizeVelocity, std::clamp(Value, 0, kMaxHumanizeVelocity), {TRhythmPart::Groove});
}

bool TRhythmModel::SetStepVelocity(int Row, int Step, int Value)
{
    // The value is clamped before the cast to a byte: 300 becomes 127, where a bare cast would
    // wrap to 44. Change needs the cast because it takes one type for both field and value.
    return HasStep(Row, Step) &&
           Change(Cur().Rows[Row].Velocity[Step], static_cast<uint8_t>(std::clamp(Value, 0, 127)), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetPatternStepVelocity(int Pattern, int Row, int Step, int Value)
{
    if (Pattern == Current()) return SetStepVelocity(Row, Step, Value);
    if (!HasPattern(Pattern) || !HasRow(Row)) return false;
    TRhythmData &p = FBank.Patterns[static_cast<size_t>(Pattern)];
    // HasStep measures the current pattern's bar, so the step is checked against this pattern's
    // own: at 3 x 4, step 11 is in and 12 is out, whatever the current bar.
    if (Step < 0 || Step >= p.Beats * p.Steps) return false;
    return Change(p.Rows[static_cast<size_t>(Row)].Velocity[static_cast<size_t>(Step)], static_cast<uint8_t>(std::clamp(Value, 0, 127)),
                  {TRhythmPart::Bank, Pattern});
}

bool TRhythmModel::SetStepProbability(int Row, int Step, int Value)
{
    return HasStep(Row, Step) &&
           Change(Cur().Rows[Row].Probability[Step], static_cast<uint8_t>(std::clamp(Value, 0, 100)), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetStepCondition(int Row, int Step, TStepCondition Value)
{
    // The order matters: NormalizeCondition alters Value, and Change then compares and stores the
    // altered one.
    return HasStep(Row, Step) && NormalizeCondition(Value) && Change(Cur().Rows[Row].Condition[Step], Value, {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetStepRatchet(int Row, int Step, int Value)
{
    return HasStep(Row, Step) &&
           Change(Cur().Rows[Row].Ratchet[Step], static_cast<uint8_t>(std::clamp(Value, 1, int(kMaxRatchet))), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::ClearStep(int Row, int Step)
{
    if (!HasStep(Row, Step)) return false;
    TRhythmRow &row = Cur().Rows[Row];
    // The four settings are checked together so that one message covers them all.
    const bool changed = row.Velocity[Step] != 0 || row.Probability[Step] != kDefaultProbability || row.Condition[Step] != TStepCondition{} ||
                         row.Ratchet[Step] != kDefaultRatchet;
    if (!changed) return false;
    row.Velocity[Step] = 0;
    row.Probability[Step] = kDefaultProbability;
    row.Condition[Step] = {};
    row.Ratchet[Step] = kDefaultRatchet;
    // Told after the last use of row: a listener may add or delete patterns, which can leave the
    // reference dangling.
    Tell({TRhythmPart::Step, Row, Step});
    return true;
}

bool TRhythmModel::SetRowLength(int Row, int Value)
{
    if (!HasRow(Row)) return false;
    // The same form as in Replace: in a bar of 16, both 0 and 16 are stored as 0, and 12 as 12.
    // What is stored stays below the step count, at most 63, and so fits a byte.
    const int l = Value <= 0 || Value >= StepCount() ? 0 : Value;
    return Change(Cur().Rows[static_cast<size_t>(Row)].Length, static_cast<uint8_t>(l), {TRhythmPart::Row, Row});
}

}  // namespace lumo
