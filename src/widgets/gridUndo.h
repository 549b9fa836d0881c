// SPDX-License-Identifier: GPL-3.0-or-later
// The grid's undo: each edit keeps the whole bank before and after it, and undo or redo hands one of
// them back to the grid, which puts it into the model.
#pragma once

#include "rhythmCore.h"

#include <QString>
#include <QUndoCommand>

namespace lumo {

class TLumoPianoRhythm;

// Kinds of edit that merge while one gesture lasts (a slider dragged, a number spun).
enum TMergeKind : int { kNoMerge = 0, kMergeSpeed = 1, kMergeSwing, kMergeHumanizeTime, kMergeHumanizeVelocity, kMergeVelocity, kMergeProbability };

// One edit: the rhythm before and after it. New and Open also change the file the rhythm belongs to.
class TGridEdit : public QUndoCommand {
public:
    TGridEdit(TLumoPianoRhythm *Grid, const char *What, TRhythmBank Before, TRhythmBank After, int MergeKind, int Gesture);
    void SetFiles(QString NameBefore, TRhythmFormat FormatBefore, QString NameAfter, TRhythmFormat FormatAfter);
    int id() const override { return FMergeKind == kNoMerge ? -1 : FMergeKind; }
    bool mergeWith(const QUndoCommand *Other) override;
    void undo() override;
    void redo() override;

private:
    void Set(const TRhythmBank &Bank, const QString &Name, TRhythmFormat Format);

    TLumoPianoRhythm *FGrid;
    TRhythmBank FBefore, FAfter;
    int FMergeKind, FGesture;
    bool FFresh = true;
    bool FFiles = false;
    QString FNameBefore, FNameAfter;
    TRhythmFormat FFormatBefore = TRhythmFormat::Batuka, FFormatAfter = TRhythmFormat::Batuka;
};

}  // namespace lumo
