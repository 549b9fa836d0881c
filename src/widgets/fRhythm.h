// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: tool bar, bar-size spin edits, step, loop and speed display, tempo slider,
// the groove controls (swing, humanize, seed, Fill), the rhythm grid and the status bar. It wires
// controls to the grid and to the MIDI device hub.
#pragma once

#include "lumoApp.h"
#include "rhythmCore.h"

#include "midiControls.h"
#include "tapTempo.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QStatusBar;
class QToolBar;

namespace lumo {

class TLumoPianoRhythm;
class TLumoMidiDevices;
class TfrmOption;
class TRhythmModel;
class TRhythmPlayer;
class TRecoveryKeeper;
class TRemoteControl;
class TOscListener;
class TPatternStrip;

class TfrmRhythm : public QMainWindow {
public:
    // LastRhythmPath: the last-rhythm file; empty means the program's own. StartFile: a rhythm
    // to open instead of the last one (the command line's), or empty.
    // Player: what plays the rhythm; null: the window makes one of its own (with its model).
    explicit TfrmRhythm(const QString &LastRhythmPath = QString(), QWidget *parent = nullptr,
                        const QString &StartFile = QString(), TRhythmPlayer *Player = nullptr);
    ~TfrmRhythm() override;

    // Whether a start without a last rhythm shows the starter rhythm (a kit, patterns and a chain
    // that play at once) or the empty grid; the window tests start from the empty grid.
    static inline bool StartWithStarter = true;

    // Commands
    void actStartExecute();
    void actPauseExecute();
    void actStopExecute();
    void actOpenExecute();
    void actSaveExecute();    ///< to the rhythm's own file in its own format; without one, as Save As
    void actSaveAsExecute();  ///< asks for a name; the native format first
    void actUndoExecute();
    void actRedoExecute();
    void actExportExecute();
    void actCloseExecute();
    // The system asks the program to end (SIGTERM, logout): as Close, but a failed save asks
    // nothing, since nobody may be there to answer; the rhythm goes to a rescue copy.
    void EndOnRequest();
    void actNewExecute();
    void actOptionsExecute();
    void actTapExecute();

    void OpenRhythmFile(const QString &FileName);
    // Writes the rhythm in Format; a .rhy that would drop something is asked about first (the
    // rhythm may go to a native file beside it instead). False when the user cancelled.
    bool SaveRhythmAs(const QString &FileName, TRhythmFormat Format);
    void DropFiles(const QStringList &Files);  ///< what a drop of these local files does
    QString LastRhythmPath() const { return FLastRhythmPath; }
    QString StatusText() const;  ///< whole, however much the status bar shows
    void SetStatusText(const QString &Text);
    // Writes the grid to the last-rhythm file and leaves everything else as it is: the session
    // kept when the session manager asks, or when the display is lost.
    void SaveSession() const;

    // Shows a file dialog and returns the chosen name, or empty. Tests replace it.
    std::function<QString(QFileDialog *Dialog)> RunFileDialog;
    TRecoveryKeeper &Recovery() const { return *FRecovery; }
    // The OSC port from the command line, over the settings' [Remote] OscPort; -1: the settings'.
    static inline int OscPortOverride = -1;
    int OscPort() const;  ///< where remote control listens, 0 when it does not

    // Controls, named as on the form.
    QToolBar *ToolBar1;
    QFrame *Panel1;
    QLabel *Label1;
    QSpinBox *speditBeats;
    QLabel *Label2;
    QSpinBox *speditSteps;
    QFrame *Panel3;
    QFrame *Panel4;
    QLabel *StaticText2;
    QLabel *lblStep;
    QLabel *StaticText4;
    QLabel *lblSpeed;
    QLabel *StaticTextLoop;
    QLabel *lblLoop;  ///< the loop being played, counted from 1; shown while playing
    QSlider *TrackBar1;
    QFrame *Panel5;   ///< the groove of the whole rhythm
    QSlider *sliderSwing;
    QLabel *lblSwing;
    QSpinBox *speditHumanizeTime;
    QSpinBox *speditHumanizeVelocity;
    QLineEdit *editSeed;
    QPushButton *btnNewSeed;
    QPushButton *btnFill;  ///< Fill kept on; the key F holds it on while pressed
    QFrame *Panel2;
    TLumoPianoRhythm *LumoPianoRhythm1;
    TPatternStrip *PatternStrip1;  ///< the bank's patterns above the grid
    std::vector<QAction *> actPatterns;  ///< Ctrl+1..Ctrl+9: those patterns
    QStatusBar *StatusBar1;
    QLabel *StatusLabel;
    TActionList *ActionList1;
    QAction *actStart, *actPause, *actStop, *actOpen, *actSave, *actExport, *actClose, *actNew, *actOptions;
    QAction *actSaveAs, *actUndo, *actRedo;
    QAction *actTap;  ///< T: the tempo from the taps
    QAction *actRecord;     ///< Ctrl+R: notes from the pads go into the pattern (checkable)
    QAction *actMetronome;  ///< Ctrl+M: a click on every beat (checkable)
    QAction *actStartStop;  ///< Space: starts when stopped or paused, stops when playing
    QFileDialog *OpenDialog1;
    QFileDialog *SaveDialog1;
    TLumoMidiDevices *LumoMidiDevices1 = nullptr;
    QPointer<TfrmOption> frmOption;

    // What plays the rhythm, follows and listens: the window only shows it and sends commands.
    TRhythmPlayer &Player() const { return *FPlayer; }
    // The options dialog's changes mark a session edited from now on.
    void AttachOptions(TfrmOption *Options);
    // The grid names its notes as the options say: by the first chosen output device's MIDNAM file.
    void ApplyNoteNames();
    // The SoundFont an audio export renders with (empty: the default one), as the built-in
    // synthesizer plays.
    void SetSoundFont(const std::string &Path) { FSoundFont = Path; }
    // Following the JACK transport: it starts, pauses and sets the tempo of the playing.
    void SetFollowJackTransport(bool On);
    bool FollowingJackTransport() const;
    // Following MIDI clock at our own input and the open inputs, as the options dialog says.
    bool FollowingMidiClock() const;

    // Under a session manager the rhythm and the settings are the session's (SetSessionFolder):
    // Save saves the session, Open and Save As import into it and export from it, New only
    // clears, closing hides the window, and the program ends when told to, without saving and
    // without a question. Joined once, after the window was made.
    struct TSessionLink {
        std::function<void(bool Dirty)> OnDirty;  ///< unsaved edits came or went
        std::function<void(bool Shown)> OnShown;  ///< the window was shown or hidden
        bool CanHide = true;                      ///< the manager can show the window again
    };
    void JoinSession(TSessionLink Link);
    bool InSession() const { return FSession != nullptr; }
    // Writes the session's rhythm and settings and marks them saved; throws what a write raises.
    void SaveSessionFiles();
    void SetWindowShown(bool Shown);  ///< with the options dialog and any other window of ours
    static bool SessionShowsWindow();  ///< as the session's settings say, from its last save

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    void changeEvent(QEvent *Event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void BuildForm();
    void FormCreate();
    void FormDestroy();
    void speditStepsChange();
    void TrackBar1Change();
    void ShowStatusText();
    void OpenLastRhythm();
    void ShowShortcutsInHints();
    void FitCommands();
    bool SaveAtExit();
    bool SaveRescueCopy();
    void TellWhereRescued();
    void OfferRecovery();
    // Runs a command with its action disabled, and reports what it raises.
    void RunCommand(QAction *Action, const std::function<void()> &Body);
    void SetActions(bool New, bool Open, bool Save, bool Export, bool Start, bool Stop, bool Pause);
    void BuildGroovePanel(QWidget *Parent);
    void ShowGroove();
    // Choosing a pattern: queued while playing (the playing one again cancels), shown at once
    // while stopped.
    void ChoosePattern(int Pattern);
    void ShowPatternState();
    void RenamePattern(int Pattern);
    void EditChain();
    void UpdateFill();
    bool IsLastRhythmName(const QString &Name) const;

    QString FLastRhythmPath;
    QString FStartFile;
    bool FExitSaveDone = false;  ///< the exit save happened (or the user chose to go without it)
    bool FClosing = false;
    bool FEndRequested = false;
    bool FFillHeld = false;  ///< the key F is down
    bool FRecordPass = false;  ///< recording: the notes gather into one undo step
    void ShowTempo(int Bpm);  ///< on the slider and the display, without an edit
    void PlayingChanged(bool Playing);
    std::unique_ptr<TRhythmModel> FOwnModel;
    std::unique_ptr<TRhythmPlayer> FOwnPlayer;
    TRhythmPlayer *FPlayer = nullptr;
    std::string FSoundFont;
    QString FStatusText;  ///< whole; the label shows what fits
    TRecoveryKeeper *FRecovery = nullptr;
    void StartRemote();
    std::unique_ptr<TRemoteControl> FRemote;
    std::unique_ptr<TOscListener> FOsc;
    bool FKeepRecovery = false;  ///< the exit kept the rhythm nowhere else
    TTapTempo FTapTempo;
    void UpdateDirty();
    void SettingsEdited();
    std::unique_ptr<TSessionLink> FSession;
    bool FSettingsDirty = false;  ///< the options changed since the session was saved
    bool FDirty = false;          ///< as last told
};

}  // namespace lumo
