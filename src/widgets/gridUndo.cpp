// SPDX-License-Identifier: GPL-3.0-or-later
#include "gridUndo.h"

#include "lumoApp.h"
#include "lumoPianoRhythm.h"

namespace lumo {

// Each edit holds the bank before and after a change the grid has already made. Undo and redo hand
// one of the two back through Set, and edits of one gesture can fold into one.
TGridEdit::TGridEdit(TLumoPianoRhythm *Grid, const char *What, TRhythmBank Before, TRhythmBank After, int MergeKind, int Gesture)
    : QUndoCommand(QString::fromLatin1(What)), FGrid(Grid), FBefore(std::move(Before)), FAfter(std::move(After)),
      FMergeKind(MergeKind), FGesture(Gesture)
{
}

void TGridEdit::SetFiles(QString NameBefore, TRhythmFormat FormatBefore, QString NameAfter, TRhythmFormat FormatAfter)
{
    FFiles = true;
    FNameBefore = std::move(NameBefore);
    FNameAfter = std::move(NameAfter);
    FFormatBefore = FormatBefore;
    FFormatAfter = FormatAfter;
}

bool TGridEdit::mergeWith(const QUndoCommand *Other)
{
    const auto *o = static_cast<const TGridEdit *>(Other);
    // QUndoStack offers only edits with an equal id, so the kind already matches here; a new
    // gesture number starts a new step.
    if (o->FGesture != FGesture || FFiles || o->FFiles) return false;
    FAfter = o->FAfter;
    // Swing dragged from 0 to 20 and back leaves nothing to undo, so the stack drops the edit.
    setObsolete(FAfter == FBefore);
    return true;
}

void TGridEdit::undo() { Set(FBefore, FNameBefore, FFormatBefore); }

void TGridEdit::redo()
{
    if (FFresh) {
        FFresh = false;  // pushed after the model already holds it
        return;
    }
    Set(FAfter, FNameAfter, FFormatAfter);
}

void TGridEdit::Set(const TRhythmBank &Data, const QString &Name, TRhythmFormat Format)
{
    Guarded([&] { FGrid->Applied(Data, FFiles ? Name : FGrid->FileName(), FFiles ? Format : FGrid->FileFormat()); });
}

}  // namespace lumo
