// SPDX-License-Identifier: GPL-3.0-or-later
// The device options dialog: which MIDI inputs and outputs are open, remembered in the
// program's settings file.
#pragma once

#include <QDialog>
#include "lumoMidiService.h"
#include "midiControls.h"
#include "noteNameMap.h"
#include "rhythmPlayer.h"

#include <QPointer>

class QCheckBox;
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QFileDialog;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTimer;
class QTreeWidget;

namespace lumo {

class TLumoMidiDevices;

class TfrmOption : public QDialog {
public:
    // The player's devices, options and controls, shown and set. Made, it reads the settings at
    // SettingsPath (empty: the program's settings file) into the player; gone, it writes them back
    // and closes the devices.
    TfrmOption(QWidget *AOwner, TRhythmPlayer *Player, const QString &SettingsPath = QString());
    ~TfrmOption() override;

    QString SettingsPath() const { return FSettingsPath; }
    void clbInputClick(QListWidget *Sender);
    // Writes the marked devices to the settings file and leaves them open: a session kept
    // before the program ends without closing its windows.
    void WriteDeviceSettings();

    QTabWidget *PageControl1;
    QWidget *TabSheet1;
    QListWidget *clbInput;
    QWidget *TabSheet2;
    QListWidget *clbOutput;
    QPushButton *btnNoteNames;    ///< "Note names...": a MIDNAM file for the selected output device
    QPushButton *btnGeneralMidi;  ///< its notes named by General MIDI again
    QLabel *lblNoteNames;         ///< the name of the selected output device's names
    QCheckBox *cbJackTransport;  ///< "Follow JACK transport": [Sync] JackTransport
    QCheckBox *cbJackTimebase;   ///< "Be the JACK timebase master": [Sync] JackTimebase
    QCheckBox *cbLink;           ///< "Ableton Link": [Sync] Link
    QCheckBox *cbMidiClock;      ///< "Send MIDI clock": [Sync] MidiClock
    QCheckBox *cbMidiClockIn;    ///< "Follow MIDI clock": [Sync] MidiClockIn
    QCheckBox *cbMidiStartStopIn;  ///< "Follow Start/Stop only": [Sync] MidiStartStopIn
    QWidget *TabSheet3;           ///< the controls played from MIDI
    QTreeWidget *lvControls;      ///< an action and its pad or control per row
    QPushButton *btnLearn;        ///< the next pad or control pressed is the selected action's
    QPushButton *btnClearControl;
    QSpinBox *spPatternChannel;   ///< Program Change on this channel picks the pattern; 0 off
    QCheckBox *cbThru;            ///< "Pass incoming notes on": [Control] Thru
    QPushButton *BitBtn5;  ///< About
    QPushButton *BitBtn4;  ///< Close
    void ShowControls();
    void ShowDevices();    ///< items for every listed device, their states shown
    void ShowOptions();    ///< the boxes as the player's options are
    // Opens the About box; set by the program once it has one.
    static std::function<void(TfrmOption *Owner)> OpenAbout;

    // Note names per output device, by its name ([Device] NoteNames). The names in effect are those
    // of the first chosen output device that has a file, else General MIDI.
    TNoteNameMap NoteNames() const;
    QString NoteNameFile(const std::string &Device) const;  ///< empty: General MIDI
    // Reads Path for output device Output: a file that cannot be read is refused with the reader's
    // reason, and nothing changes.
    void ChooseNoteNames(int Output, const QString &Path);
    void UseGeneralMidi(int Output);
    // Raised when the names in effect may have changed.
    void SetOnNoteNamesChange(std::function<void()> v) { FOnNoteNamesChange = std::move(v); }
    // Shows a file dialog and returns the chosen name, or empty. Tests replace it.
    std::function<QString(QFileDialog *Dialog)> RunFileDialog;

private:
    void FormCreate();
    void FormDestroy();
    void LoadDeviceSettings();
    void SaveDeviceSettings();
    void OptionsChanged();
    void ItemChanged(QListWidget *List, QListWidgetItem *Item);
    void FollowDevices();  ///< what the player found, a few times a second while shown
    void BuildControlsPage();
    void LearnClick();
    void ClearControlClick();
    void NoteNamesClick();
    void ShowNoteNames();  ///< the selected output device's names and what may be done with them
    void NoteNamesChanged();
    void showEvent(QShowEvent *Event) override;
    void hideEvent(QHideEvent *Event) override;

    TRhythmPlayer *FPlayer;
    TLumoMidiDevices *LumoMidiDevices1;
    QString FSettingsPath;
    bool FFilling = false;
    TMidiControls *FControls;
    uint64_t FShownControls = ~uint64_t(0);
    uint64_t FShownDevices = ~uint64_t(0);
    QTimer *FFollow = nullptr;
    std::vector<std::pair<std::string, std::string>> FNoteNameFiles;  ///< device name, MIDNAM file
    std::map<std::string, TNoteNameMap> FNoteNameMaps;                ///< of the files that could be read
    std::function<void()> FOnNoteNamesChange;
};

// The [Device] NoteNames value: device name and file per pair. Parsing skips what it cannot read.
std::string NoteNameFilesValue(const std::vector<std::pair<std::string, std::string>> &Files);
std::vector<std::pair<std::string, std::string>> ParseNoteNameFiles(const std::string &Value);

// What the controls page calls an action and a binding, in the user's language.
QString ControlActionText(TControlAction Action);
QString ControlBindingText(const TControlBinding &Binding);

// The status bar's text for a device that cannot be used, in the user's language.
QString DeviceProblemText(const std::string &Device, const TMidiProblem &Problem);

// Places the dialog right above the main window, or at the top of the screen.
void PlaceAbove(QWidget *Dialog, QWidget *MainWindow);

}  // namespace lumo
