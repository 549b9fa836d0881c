// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmModel.h"

#include <algorithm>

namespace lumo {

namespace {
int InstrumentInRange(int Value) { return Value >= 0 && Value < kPercussionKeyCount ? Value : -1; }

// The steps of a new bar: every one unmarked, at its defaults.
void ClearSteps(TRhythmRow &Row)
{
    const TRhythmRow fresh;
    Row.Velocity = fresh.Velocity;
    Row.Probability = fresh.Probability;
    Row.Condition = fresh.Condition;
    Row.Ratchet = fresh.Ratchet;
}
}  // namespace

bool NormalizeCondition(TStepCondition &C)
{
    if (C.Kind == TConditionKind::Ratio) return C.A >= 1 && C.A <= C.B && C.B <= 8;
    C.A = C.B = 0;
    return true;
}

TRhythmModel::TRhythmModel(const TRhythmData &Data) { Replace(Data); }

int TRhythmModel::Listen(TOnRhythmChange Listener)
{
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
    for (const auto &l : listeners)
        if (l.second) l.second(What);
}

// ---- the whole rhythm ----------------------------------------------------------------------------

bool TRhythmModel::Replace(const TRhythmData &Data)
{
    TRhythmData d = FData;
    const int count = std::clamp(Data.Count, 1, kMaxRows);
    if (count != d.Count || static_cast<int>(d.Rows.size()) != count) {
        d.Count = count;
        d.Rows.assign(count, TRhythmRow{});
    }
    const int beats = std::clamp(Data.Beats, 1, 8), steps = std::clamp(Data.Steps, 1, 8);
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
    const int n = beats * steps;
    for (int r = 0; r < count && r < static_cast<int>(Data.Rows.size()); ++r) {
        const TRhythmRow &from = Data.Rows[r];
        TRhythmRow &row = d.Rows[r];
        row.Instrument = InstrumentInRange(from.Instrument);
        row.Loudness = std::clamp(from.Loudness, 1, 8);
        row.Mute = from.Mute;
        for (int j = 0; j < n; ++j) {
            row.Velocity[j] = std::min<uint8_t>(from.Velocity[j], 127);
            row.Probability[j] = std::min<uint8_t>(from.Probability[j], 100);
            TStepCondition c = from.Condition[j];
            row.Condition[j] = NormalizeCondition(c) ? c : TStepCondition{};
            row.Ratchet[j] = std::clamp<uint8_t>(from.Ratchet[j], 1, kMaxRatchet);
        }
    }
    if (d == FData) return false;
    FData = std::move(d);
    Tell({TRhythmPart::All});
    return true;
}

bool TRhythmModel::SetTempo(int32_t Value) { return Change(FData.Speed, std::max<int32_t>(Value, 1), {TRhythmPart::Tempo}); }

bool TRhythmModel::SetSeed(uint32_t Value) { return Change(FData.Seed, Value, {TRhythmPart::Groove}); }

// ---- the kit -------------------------------------------------------------------------------------

bool TRhythmModel::SetRowCount(int Value)
{
    Value = std::clamp(Value, 1, kMaxRows);
    if (Value == FData.Count) return false;
    FData.Count = Value;
    FData.Rows.assign(Value, TRhythmRow{});
    Tell({TRhythmPart::Rows});
    return true;
}

bool TRhythmModel::SetRowInstrument(int Row, int Value)
{
    return HasRow(Row) && Change(FData.Rows[Row].Instrument, InstrumentInRange(Value), {TRhythmPart::Row, Row});
}

bool TRhythmModel::SetRowLoudness(int Row, int Value)
{
    return HasRow(Row) && Change(FData.Rows[Row].Loudness, std::clamp(Value, 1, 8), {TRhythmPart::Row, Row});
}

bool TRhythmModel::SetRowMute(int Row, bool Value) { return HasRow(Row) && Change(FData.Rows[Row].Mute, Value, {TRhythmPart::Row, Row}); }

// ---- the pattern ---------------------------------------------------------------------------------

bool TRhythmModel::SetBeats(int Value)
{
    Value = std::clamp(Value, 1, 8);
    if (Value == FData.Beats) return false;
    FData.Beats = Value;
    for (TRhythmRow &row : FData.Rows) ClearSteps(row);
    Tell({TRhythmPart::Bar});
    return true;
}

bool TRhythmModel::SetSteps(int Value)
{
    Value = std::clamp(Value, 1, 8);
    if (Value == FData.Steps) return false;
    FData.Steps = Value;
    for (TRhythmRow &row : FData.Rows) ClearSteps(row);
    Tell({TRhythmPart::Bar});
    return true;
}

bool TRhythmModel::SetSwing(int Value) { return Change(FData.Swing, std::clamp(Value, kMinSwing, kMaxSwing), {TRhythmPart::Groove}); }

bool TRhythmModel::SetHumanizeTime(int Value)
{
    return Change(FData.HumanizeTime, std::clamp(Value, 0, kMaxHumanizeTime), {TRhythmPart::Groove});
}

bool TRhythmModel::SetHumanizeVelocity(int Value)
{
    return Change(FData.HumanizeVelocity, std::clamp(Value, 0, kMaxHumanizeVelocity), {TRhythmPart::Groove});
}

bool TRhythmModel::SetStepVelocity(int Row, int Step, int Value)
{
    return HasStep(Row, Step) &&
           Change(FData.Rows[Row].Velocity[Step], static_cast<uint8_t>(std::clamp(Value, 0, 127)), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetStepProbability(int Row, int Step, int Value)
{
    return HasStep(Row, Step) &&
           Change(FData.Rows[Row].Probability[Step], static_cast<uint8_t>(std::clamp(Value, 0, 100)), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetStepCondition(int Row, int Step, TStepCondition Value)
{
    return HasStep(Row, Step) && NormalizeCondition(Value) && Change(FData.Rows[Row].Condition[Step], Value, {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::SetStepRatchet(int Row, int Step, int Value)
{
    return HasStep(Row, Step) &&
           Change(FData.Rows[Row].Ratchet[Step], static_cast<uint8_t>(std::clamp(Value, 1, int(kMaxRatchet))), {TRhythmPart::Step, Row, Step});
}

bool TRhythmModel::ClearStep(int Row, int Step)
{
    if (!HasStep(Row, Step)) return false;
    TRhythmRow &row = FData.Rows[Row];
    const bool changed = row.Velocity[Step] != 0 || row.Probability[Step] != kDefaultProbability || row.Condition[Step] != TStepCondition{} ||
                         row.Ratchet[Step] != kDefaultRatchet;
    if (!changed) return false;
    row.Velocity[Step] = 0;
    row.Probability[Step] = kDefaultProbability;
    row.Condition[Step] = {};
    row.Ratchet[Step] = kDefaultRatchet;
    Tell({TRhythmPart::Step, Row, Step});
    return true;
}

}  // namespace lumo
