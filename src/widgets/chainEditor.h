// SPDX-License-Identifier: GPL-3.0-or-later
// The chain editor: a list of entries (a pattern and how many loops it plays), which can be added,
// removed and reordered, and whether the chain starts again after its last entry. It edits a
// copy; the window takes the result as one edit when the dialog is accepted.
#pragma once

#include "rhythmCore.h"

#include <QDialog>

class QCheckBox;
class QPushButton;
class QTableWidget;

namespace lumo {

class TChainEditor : public QDialog {
public:
    TChainEditor(QWidget *Parent, const TRhythmBank &Bank);
    // The chain as edited; none when the list is empty.
    bool HasChain() const;
    TRhythmChain Chain() const;

    // For tests.
    QTableWidget *Entries() const { return FTable; }
    QPushButton *AddButton() const { return FAdd; }
    QPushButton *RemoveButton() const { return FRemove; }
    QPushButton *UpButton() const { return FUp; }
    QPushButton *DownButton() const { return FDown; }
    QCheckBox *LoopBox() const { return FLoop; }
    void AddEntry(int Pattern, int Repeats);
    void MoveEntry(int From, int To);

private:
    void UpdateButtons();
    QStringList FPatternNames;
    QTableWidget *FTable;
    QPushButton *FAdd, *FRemove, *FUp, *FDown;
    QCheckBox *FLoop;
};

}  // namespace lumo
