// SPDX-License-Identifier: GPL-3.0-or-later
// The rhythm grid: one row per instrument lane (mute, key box, loudness, step boxes) that
// shows the rhythm model and sends edits to it, its file and its export. Every edit made through
// the grid goes on the grid's undo stack. Playing is the player's (rhythmPlayer.h): the grid only
// lights the column that sounds.
// Step boxes: gridStepBox; the step menu and keys: gridStepMenu.cpp; undo: gridUndo.
#pragma once

#include "gridStepBox.h"
#include "noteNameMap.h"
#include "rhythmCore.h"
#include "rhythmModel.h"

#include <QObject>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QAction;
class QComboBox;
class QMenu;
class QSpinBox;
class QToolButton;
class QUndoStack;

namespace lumo {

using TOnValueChange = std::function<void(int32_t Value)>;
using TNotify = std::function<void(QObject *Sender)>;

class TLumoPianoRhythm : public QScrollArea {
public:
    explicit TLumoPianoRhythm(QWidget *AOwner);
    ~TLumoPianoRhythm() override;

    // The rhythm the grid shows and edits. The grid owns one; SetModel hands it another that it does
    // not own (null: its own again), which it then shows with an empty undo stack. The grid is the
    // model's listener until it lets go of it; an edit made on the model directly is shown and
    // played at once, and goes on the undo stack with the grid's next edit.
    TRhythmModel &Model() { return *FModel; }
    const TRhythmModel &Model() const { return *FModel; }
    void SetModel(TRhythmModel *Value);

    // Properties
    const QString &FileName() const { return FFileName; }
    void SetFileName(const QString &Value);
    // The format the rhythm's file is in: Save writes it back in the same one.
    TRhythmFormat FileFormat() const { return FFileFormat; }
    void SetFileFormat(TRhythmFormat Value) { FFileFormat = Value; }
    int Count() const { return Model().Data().Count; }
    void SetCount(int Value);
    int Beats() const { return Model().Data().Beats; }
    void SetBeats(int Value);
    int Steps() const { return Model().Data().Steps; }
    void SetSteps(int Value);
    int32_t Speed() const { return Model().Data().Speed; }
    void SetSpeed(int32_t Value);
    bool AutoWidth() const { return FAutoWidth; }
    void SetAutoWidth(bool Value);
    uint8_t Channel() const { return FChannel; }
    void SetChannel(int Value);
    // The groove of the whole rhythm; each setter keeps its value in range and records an edit.
    int Swing() const { return Model().Data().Swing; }
    void SetSwing(int Value);
    int HumanizeTime() const { return Model().Data().HumanizeTime; }
    void SetHumanizeTime(int Value);
    int HumanizeVelocity() const { return Model().Data().HumanizeVelocity; }
    void SetHumanizeVelocity(int Value);
    uint32_t Seed() const { return Model().Data().Seed; }
    void SetSeed(uint32_t Value);
    void NewSeed();  ///< a seed other than the current one, from the system's randomness
    // The owner is never made narrower than this (px), so its own controls fit beside a small bar.
    void SetMinOwnerWidth(int Value);
    // Lights the column of the step that sounds; -1 lights none. Display only: the window calls
    // it from the step notification, so playing never waits for it.
    void SetPlayingColumn(int Step);
    int PlayingColumn() const { return FPlayingColumn; }
    QWidget *PlayingColumnMark() const { return FColumnMark; }

    // Step and row edits, as the context menu and the keys make them. Within a Gesture (a number
    // being spun) the changes of one value make one edit.
    void SetStepVelocity(int Row, int Step, int Value, bool Gesture = false);  ///< 0 unmarks
    void SetStepProbability(int Row, int Step, int Value, bool Gesture = false);
    void SetStepCondition(int Row, int Step, const TStepCondition &Value);
    void SetStepRatchet(int Row, int Step, int Value);
    void ClearStep(int Row, int Step);  ///< unmarked, with every setting at its default
    bool RowMute(int Row) const;
    void SetRowMute(int Row, bool Value);

    // The names each row's box lists its notes by ("36: Bass Drum 1"), General MIDI at first. A
    // row keeps its key when the map changes; a key the map does not name is listed by its number.
    const TNoteNameMap &NoteNames() const { return FNoteNames; }
    void SetNoteNames(const TNoteNameMap &Value);

    void SetOnFileChanged(TNotify v) { FOnFileChanged = std::move(v); }
    void SetOnRhythmChange(TNotify v) { FOnRhythmChange = std::move(v); }
    void SetOnVolumeChange(TNotify v) { FOnVolumeChange = std::move(v); }
    void SetOnRhythmClick(TNotify v) { FOnRhythmClick = std::move(v); }
    void SetOnRhythmSpeed(TOnValueChange v) { FOnSpeedChange = std::move(v); }
    // Raised when swing, humanize or the seed changed (by an edit, a load, undo or redo).
    void SetOnGrooveChange(TNotify v) { FOnGrooveChange = std::move(v); }
    void SetOnRhythmBeats(TOnValueChange v) { FOnBeatsChange = std::move(v); }
    void SetOnRhythmSteps(TOnValueChange v) { FOnStepsChange = std::move(v); }

    // Operations
    void Reset();
    void SaveToFile();
    void LoadFromFile();
    void ExportToFile(const QString &AFileName);

    // A change of the model from outside the grid's own controls (a control played from MIDI), made
    // one edit named What.
    void Edit(const char *What, const std::function<void()> &Change);
    // The model's rhythm, and applying such data (one edit).
    TRhythmData RhythmData() const { return Model().Data(); }
    void ApplyRhythmData(const TRhythmData &Data);
    // A rhythm read from a file: the grid takes it with the file's name and format (one edit,
    // whose undo also gives back the file the grid had).
    void OpenRhythm(const TRhythmBank &Bank, const QString &AFileName, TRhythmFormat Format);
    void OpenRhythm(const TRhythmData &Data, const QString &AFileName, TRhythmFormat Format)
    {
        OpenRhythm(BankOf(Data), AFileName, Format);
    }
    // The bank's edits (the pattern strip's and the chain editor's), each one undo step.
    void SetCurrentPattern(int Pattern);  ///< not an edit: what is shown
    int AddPattern();                     ///< shown at once; -1 when the bank is full
    void CopyPattern(int From, int To);
    void ClearPattern(int Pattern);
    void RenamePattern(int Pattern, const QString &Name);
    void DeletePattern(int Pattern);
    void SetChain(bool Has, const TRhythmChain &Chain);
    void SetRowLength(int Row, int Length);  ///< 0: the whole bar
    // Raised when patterns, their names, the current one or the chain changed.
    void SetOnBankChange(TNotify v) { FOnBankChange = std::move(v); }

    // Undo and redo. Consecutive edits of one kind of value (a slider being dragged) make one
    // step until EndGesture; the stack starts empty after ForgetEdits.
    QUndoStack *UndoStack() const { return FUndo; }
    void EndGesture() { ++FGesture; }
    void ForgetEdits();

    // Access for the window, the language walk and tests.
    // The rhythm's event list, built from the model when asked; sorted for export when Sorted.
    TRhythmList RhythmList(bool Sorted = false) const;
    QComboBox *ProgramBox(int Row) const { return ComboBoxList[Row].second; }
    QSpinBox *VolumeEdit(int Row) const { return SpinEditList[Row].second; }
    QToolButton *MuteButton(int Row) const { return MuteButtons[Row]; }
    TStepBox *StepBox(int Row, int Step) const { return CheckBoxList[Row * FBoxStride + Step].second; }
    // The step the keys act on: the one with the focus, else the one under the mouse; or null.
    TStepBox *KeyStep() const;
    // The context menu of a step, built for it; the caller owns it.
    QMenu *StepMenu(TStepBox *Box);
    // The step actions, whose keys act on KeyStep(): Ghost, Normal, Accent, Louder, Softer,
    // Probability, Condition, Ratchet, Mute, Clear.
    const std::vector<QAction *> &StepActions() const { return FStepActions; }
    // Hands the engine's notifications to the callbacks; runs when the engine signals.

private:
    friend class TStepBox;
    friend class TGridEdit;
    void CreateRowControls();
    void CreateStepBoxes();
    void CreateStepActions();
    void ApplyAutoWidth();
    void PlaceColumnMark();
    void Rebuild();
    // Shows what the model says changed: only that is laid out or painted again.
    void ModelChanged(const TRhythmChange &What);
    void ShowAll();
    void ShowShape();
    void ShowRow(int Row);
    void ShowKey(int Row);
    void ShowStep(int Row, int Step);
    void ShowTempo();
    void ShowGroove();
    void Applied(const TRhythmBank &Bank, const QString &FileName, TRhythmFormat Format);
    void Record(const char *What, int MergeKind = 0);
    void BankEdit(const char *What, const std::function<void()> &Change);
    void ShowStepMenu(TStepBox *Box, const QPoint &At);
    void StepEntered(TStepBox *Box, bool Inside);
    void ActOnKeyStep(const std::function<void(TStepBox *)> &Edit);
    void RaiseGroove();

    void DoProgramChange(QComboBox *Box);
    void DoVolumeChange(QSpinBox *Edit);
    void DoStepClick(TStepBox *Box, bool On);

    QWidget *FOwner;
    QWidget *FContent;
    QWidget *FColumnMark;
    int FPlayingColumn = -1;
    int FMinOwnerWidth = 0;
    bool FAutoWidth = true;
    QString FFileName;
    TRhythmFormat FFileFormat = TRhythmFormat::Batuka;
    std::unique_ptr<TRhythmModel> FOwnModel;
    TRhythmModel *FModel;
    // What the controls show and the engine was told, to know what a change of the model changes.
    int32_t FSpeed;
    int FCount;
    int FBeats;
    int FSteps;
    int FBoxStride = 0;  ///< step boxes per row as laid out
    struct TGroove {
        int Swing, HumanizeTime, HumanizeVelocity;
        uint32_t Seed;
        bool operator==(const TGroove &) const = default;
    } FGroove;
    int FTellingBar = 0;  ///< the bar's new shape is being told; setters called back are its echo
    uint8_t FChannel = 10;
    TNoteNameMap FNoteNames = GeneralMidiNoteNames();
    std::vector<std::pair<QString, QComboBox *>> ComboBoxList;
    std::vector<std::pair<QString, TStepBox *>> CheckBoxList;
    std::vector<std::pair<QString, QSpinBox *>> SpinEditList;
    std::vector<QToolButton *> MuteButtons;
    std::vector<QAction *> FStepActions;
    TStepBox *FHovered = nullptr;
    TStepBox *FMenuStep = nullptr;  ///< the step whose context menu is open
    TNotify FOnFileChanged, FOnRhythmChange, FOnVolumeChange, FOnRhythmClick, FOnGrooveChange, FOnBankChange;
    TOnValueChange FOnSpeedChange, FOnBeatsChange, FOnStepsChange;
    int FListener = -1;            ///< our place among the model's listeners
    bool FHoldRebuild = false;     ///< one snapshot after a whole load instead of one per part
    // Undo: the state every edit starts from, and what an edit is compared against.
    QUndoStack *FUndo;
    TRhythmBank FCommitted;
    QString FCommittedName;
    TRhythmFormat FCommittedFormat = TRhythmFormat::Batuka;
    int FApplying = 0;             ///< undo, redo or a load is setting the controls
    int FGesture = 0;
};

}  // namespace lumo
