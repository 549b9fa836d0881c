// The device options dialog: which MIDI inputs and outputs are open, remembered in the
// program's settings file.
#pragma once

#include <QDialog>
#include "lumoMidiService.h"
#include "midiControls.h"

#include <QPointer>

class QCheckBox;
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace lumo {

class TLumoMidiDevices;

class TfrmOption : public QDialog {
public:
    // SettingsPath: empty means the program's settings file.
    TfrmOption(QWidget *AOwner, TLumoMidiDevices *Devices, const QString &SettingsPath = QString());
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
    QCheckBox *cbJackTransport;  ///< "Follow JACK transport": [Sync] JackTransport
    QCheckBox *cbMidiClock;      ///< "Send MIDI clock": [Sync] MidiClock
    QCheckBox *cbMidiClockIn;    ///< "Follow MIDI clock": [Sync] MidiClockIn
    QCheckBox *cbMidiStartStopIn;  ///< "Follow Start/Stop only": [Sync] MidiStartStopIn
    QWidget *TabSheet3;           ///< the controls played from MIDI
    QTreeWidget *lvControls;      ///< an action and its pad or control per row
    QPushButton *btnLearn;        ///< the next pad or control pressed is the selected action's
    QPushButton *btnClearControl;
    QCheckBox *cbThru;            ///< "Pass incoming notes on": [Control] Thru
    QPushButton *BitBtn5;  ///< About
    QPushButton *BitBtn4;  ///< Close
    // The bindings of the MIDI-learned controls, as [Control] says; the window feeds it the input.
    const std::shared_ptr<TMidiControls> &Controls() const { return FControls; }
    void ShowControls();
    // Opens the About box; set by the program once it has one.
    static std::function<void(TfrmOption *Owner)> OpenAbout;

private:
    void FormCreate();
    void FormDestroy();
    void LoadDeviceSettings();
    void SaveDeviceSettings();
    void CloseDevices();
    void ItemChanged(QListWidget *List, QListWidgetItem *Item);
    void FollowDevices();  ///< ports that came or went, a few times a second
    void ShowDevices();    ///< items for every listed device, their states shown
    void BuildControlsPage();
    void LearnClick();
    void ClearControlClick();
    void hideEvent(QHideEvent *Event) override;

    TLumoMidiDevices *LumoMidiDevices1;
    QString FSettingsPath;
    bool FFilling = false;
    std::shared_ptr<TMidiControls> FControls = std::make_shared<TMidiControls>();
    uint64_t FShownControls = ~uint64_t(0);
};

// What the controls page calls an action and a binding, in the user's language.
QString ControlActionText(TControlAction Action);
QString ControlBindingText(const TControlBinding &Binding);

// The names value of the settings file: [index]"name" for each open device, a quote inside a
// name doubled. Parsing skips what it cannot read.
// The index a device not there now is named under ("[-]"): it has no number of its own.
constexpr int kAbsentDevice = -1;
std::string DeviceNamesValue(const std::vector<std::pair<int, std::string>> &Devices);
std::vector<std::pair<int, std::string>> ParseDeviceNames(const std::string &Value);

// The status bar's text for a device that cannot be used, in the user's language.
QString DeviceProblemText(const std::string &Device, const TMidiProblem &Problem);

// Places the dialog right above the main window, or at the top of the screen.
void PlaceAbove(QWidget *Dialog, QWidget *MainWindow);

}  // namespace lumo
