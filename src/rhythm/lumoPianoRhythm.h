// The rhythm grid: one row per instrument lane (instrument box, loudness, step boxes), the
// rhythm event list built from them, the step clock that plays it, its file and its export.
#pragma once

#include "rhythmCore.h"
#include "rhythmEngine.h"

#include <QObject>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QSocketNotifier;
class QSpinBox;

namespace lumo {

using TOnTimerEvent = std::function<void(int32_t Step)>;
using TOnValueChange = std::function<void(int32_t Value)>;
using TOnPlayingChange = std::function<void(bool Playing)>;
using TNotify = std::function<void(QObject *Sender)>;

class TLumoPianoRhythm : public QScrollArea {
public:
    explicit TLumoPianoRhythm(QWidget *AOwner);
    ~TLumoPianoRhythm() override;

    // Properties
    const QString &FileName() const { return FFileName; }
    void SetFileName(const QString &Value);
    int Count() const { return FCount; }
    void SetCount(int Value);
    int Beats() const { return FBeats; }
    void SetBeats(int Value);
    int Steps() const { return FSteps; }
    void SetSteps(int Value);
    int32_t Speed() const { return FSpeed; }
    void SetSpeed(int32_t Value);
    bool AutoWidth() const { return FAutoWidth; }
    void SetAutoWidth(bool Value);
    uint8_t Channel() const { return FChannel; }
    void SetChannel(int Value);
    // The owner is never made narrower than this (px), so its own controls fit beside a small bar.
    void SetMinOwnerWidth(int Value);
    // Lights the column of the step that sounds; -1 lights none. Display only: the window calls
    // it from the step notification, so playing never waits for it.
    void SetPlayingColumn(int Step);
    int PlayingColumn() const { return FPlayingColumn; }
    QWidget *PlayingColumnMark() const { return FColumnMark; }

    void SetOnFileChanged(TNotify v) { FOnFileChanged = std::move(v); }
    void SetOnRhythmChange(TNotify v) { FOnRhythmChange = std::move(v); }
    void SetOnVolumeChange(TNotify v) { FOnVolumeChange = std::move(v); }
    void SetOnRhythmClick(TNotify v) { FOnRhythmClick = std::move(v); }
    void SetOnRhythmTimer(TOnTimerEvent v) { FOnRhythmTimer = std::move(v); }
    void SetOnRhythmSpeed(TOnValueChange v) { FOnSpeedChange = std::move(v); }
    // Raised on this thread when playing starts or ends, also when the engine ended it itself.
    void SetOnPlayingChange(TOnPlayingChange v) { FOnPlayingChange = std::move(v); }
    // Where the engine sends the rhythm, from its own thread; null for nowhere. Set it to null
    // before the sink goes away.
    void SetOutput(TTimedMidiSink *Sink) { FEngine.SetSink(Sink); }
    void SetOnRhythmBeats(TOnValueChange v) { FOnBeatsChange = std::move(v); }
    void SetOnRhythmSteps(TOnValueChange v) { FOnStepsChange = std::move(v); }

    // Operations
    void Reset();
    void Start();
    void Stop(bool Pause);
    void SaveToFile();
    void LoadFromFile();
    void ExportToFile(const QString &AFileName);
    void BuildRhythmList(bool Sorted);

    // The grid's state as plain data, and applying such data as a file load does.
    TRhythmData RhythmData() const;
    void ApplyRhythmData(const TRhythmData &Data);

    // Access for the window, the language walk and tests.
    const TRhythmList &RhythmList() const { return FRhythmList; }
    QComboBox *ProgramBox(int Row) const { return ComboBoxList[Row].second; }
    QSpinBox *VolumeEdit(int Row) const { return SpinEditList[Row].second; }
    QCheckBox *StepBox(int Row, int Step) const { return CheckBoxList[Row * FBeats * FSteps + Step].second; }
    bool Playing() const { return FPlaying; }
    TRhythmEngine &Engine() { return FEngine; }
    // Hands the engine's notifications to the callbacks; runs when the engine signals.
    void ProcessEngineNotes();

private:
    void CreateRowControls();
    void CreateStepBoxes();
    void ApplyAutoWidth();
    void PlaceColumnMark();
    void Rebuild();

    void DoProgramChange(QComboBox *Box);
    void DoVolumeChange(QSpinBox *Edit);
    void DoStepClick(QCheckBox *Box);

    QWidget *FOwner;
    QWidget *FContent;
    QWidget *FColumnMark;
    int FPlayingColumn = -1;
    int FMinOwnerWidth = 0;
    bool FAutoWidth = true;
    QString FFileName;
    int32_t FSpeed = 120;
    int FCount = 6;
    int FBeats = 2;
    int FSteps = 4;
    uint8_t FChannel = 10;
    std::vector<std::pair<QString, QComboBox *>> ComboBoxList;
    std::vector<std::pair<QString, QCheckBox *>> CheckBoxList;
    std::vector<std::pair<QString, QSpinBox *>> SpinEditList;
    TNotify FOnFileChanged, FOnRhythmChange, FOnVolumeChange, FOnRhythmClick;
    TOnTimerEvent FOnRhythmTimer;
    TOnValueChange FOnSpeedChange, FOnBeatsChange, FOnStepsChange;
    TOnPlayingChange FOnPlayingChange;
    TRhythmList FRhythmList;
    TRhythmEngine FEngine;
    QSocketNotifier *FEngineNotifier;
    bool FPlaying = false;
    int FOwnCommands = 0;          ///< transport commands whose notifications are still to come
    bool FHoldRebuild = false;     ///< one rebuild after a whole load instead of one per box
};

}  // namespace lumo
