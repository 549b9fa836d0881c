// The rhythm grid: one row per instrument lane (instrument box, loudness, step boxes), the
// rhythm event list built from them, the step clock that plays it, its file and its export.
#pragma once

#include "lumoTimer.h"
#include "rhythmCore.h"

#include <QEvent>
#include <QObject>
#include <QScrollArea>
#include <QString>

#include <functional>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace lumo {

constexpr int WM_RHYTHMTIMER = 1151;  ///< the timer's message to the grid's hidden window
const QEvent::Type kRhythmTimerEvent = static_cast<QEvent::Type>(QEvent::User + WM_RHYTHMTIMER);

using TOnTimerEvent = std::function<void(int32_t Step)>;
using TOnMidiEvent = std::function<void(uint8_t Event, uint8_t Data1, uint8_t Data2)>;
using TOnValueChange = std::function<void(int32_t Value)>;
using TNotify = std::function<void(QObject *Sender)>;

class TLumoPianoRhythm;

// The grid's hidden message window: receives the posted timer messages on the UI thread.
class TRhythmWindow : public QObject {
public:
    explicit TRhythmWindow(TLumoPianoRhythm *Grid) : FGrid(Grid) {}
    bool event(QEvent *e) override;

private:
    TLumoPianoRhythm *FGrid;
};

// Timer message carrying the run it belongs to, so that messages of a stopped run are dropped.
class TRhythmTimerEvent : public QEvent {
public:
    explicit TRhythmTimerEvent(uint32_t Run) : QEvent(kRhythmTimerEvent), FRun(Run) {}
    uint32_t Run() const { return FRun; }

private:
    uint32_t FRun;
};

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

    void SetOnFileChanged(TNotify v) { FOnFileChanged = std::move(v); }
    void SetOnRhythmChange(TNotify v) { FOnRhythmChange = std::move(v); }
    void SetOnVolumeChange(TNotify v) { FOnVolumeChange = std::move(v); }
    void SetOnRhythmClick(TNotify v) { FOnRhythmClick = std::move(v); }
    void SetOnRhythmTimer(TOnTimerEvent v) { FOnRhythmTimer = std::move(v); }
    void SetOnRhythmSpeed(TOnValueChange v) { FOnSpeedChange = std::move(v); }
    void SetOnRhythmEvent(TOnMidiEvent v) { FOnRhythmEvent = std::move(v); }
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
    bool Playing() const { return FTimer.Running(); }
    TStepClock &Clock() { return FClock; }
    void UpdateClock(uint32_t Elapsed);   ///< one timer message with this elapsed time
    void MidiTimerTick(uint32_t Run);     ///< a posted timer message

private:
    friend class TRhythmWindow;
    void CreateRowControls();
    void CreateStepBoxes();
    void ApplyAutoWidth();
    void PlayStep(int32_t Step);
    void RaiseEventsAt(int32_t Time, bool NoteOffsOnly = false);
    void StartMidiTimer();
    void StopMidiTimer();
    void RhythmTimerCallback();  // timer thread
    void Rebuild();

    void DoProgramChange(QComboBox *Box);
    void DoVolumeChange(QSpinBox *Edit);
    void DoStepClick(QCheckBox *Box);

    QWidget *FOwner;
    QWidget *FContent;
    bool FAutoWidth = true;
    QString FFileName;
    TStepClock FClock;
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
    TOnMidiEvent FOnRhythmEvent;
    TRhythmList FRhythmList;
    int FPriority = 0;
    TRhythmWindow *RhythmHandle;
    TPeriodicTimer FTimer;
    uint32_t MIDITimerID = 0;      ///< the running timer's run number; 0 when none runs
    uint32_t FRunCounter = 0;
    uint32_t TimerPeriod = 10;     ///< ms
    bool FWrapPending = false;     ///< the bar's closing note-offs are due before the next step 0
    bool FHoldRebuild = false;     ///< one rebuild after a whole load instead of one per box
};

}  // namespace lumo
