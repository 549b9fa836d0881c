// SPDX-License-Identifier: GPL-3.0-or-later
#include "fOption2.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "settingsKeys.h"
#include "uLanguage.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTreeWidget>
#include <QListWidget>
#include <QPushButton>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace lumo {

// Lets the user choose MIDI devices, note names, sync options and control bindings, and passes
// each change to the player straight away. The Show methods go the other way and copy the player's
// state into the widgets, with FFilling set where their signals would otherwise come back as user
// edits. While the dialog is visible, a timer compares revision numbers and refills what has
// changed. Settings are loaded on construction and saved on destruction, before the devices are
// closed. OpenAbout is a hook set from outside; while it is empty, the About button does nothing.
std::function<void(TfrmOption *)> TfrmOption::OpenAbout;

// Player must not be null and has to outlive the dialog: the initialisers already read its devices
// and controls, and the destructor still saves through it and closes its devices.
TfrmOption::TfrmOption(QWidget *AOwner, TRhythmPlayer *Player, const QString &SettingsPath)
    : QDialog(AOwner), FPlayer(Player), LumoMidiDevices1(&Player->Devices()),
      FSettingsPath(SettingsPath.isEmpty() ? SettingsFilePath() : SettingsPath), FControls(&Player->Controls())
{
    setObjectName(QStringLiteral("frmOption"));
    setWindowTitle(QStringLiteral("Option"));
    setModal(false);
    setFixedSize(340, 336);  // wide enough for three pages' tabs

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setDocumentMode(true);
    PageControl1->setFocusPolicy(Qt::NoFocus);
    PageControl1->setGeometry(8, 8, 324, 155);
    // page and list are references to the member pointers, so the call fills in TabSheet1 and
    // clbInput, or TabSheet2 and clbOutput. The slots below capture list by value and keep a copy
    // of the pointer, which stays good after this function returns.
    auto makePage = [&](QWidget *&page, QListWidget *&list, const char *pageName, const char *listName, const QString &caption) {
        page = new QWidget(PageControl1);
        page->setObjectName(QLatin1String(pageName));
        auto *lay = new QVBoxLayout(page);
        lay->setContentsMargins(0, 0, 0, 0);
        list = new QListWidget(page);
        list->setObjectName(QLatin1String(listName));
        lay->addWidget(list);
        PageControl1->addTab(page, caption);
        // Also fires for a click on the text alone, which sends the row's present mark to the
        // player again. Ticking the box arrives through itemChanged.
        connect(list, &QListWidget::itemClicked, this, [this, list] { Guarded([&] { clbInputClick(list); }); });
        connect(list, &QListWidget::itemChanged, this, [this, list](QListWidgetItem *item) { ItemChanged(list, item); });
    };
    makePage(TabSheet1, clbInput, "TabSheet1", "clbInput", QStringLiteral("Input Devices"));
    makePage(TabSheet2, clbOutput, "TabSheet2", "clbOutput", QStringLiteral("Output Devices"));
    {
        // Under the outputs: the note names of the one selected.
        auto *row = new QHBoxLayout;
        lblNoteNames = new QLabel(TabSheet2);
        lblNoteNames->setObjectName(QStringLiteral("lblNoteNames"));
        lblNoteNames->setMinimumWidth(1);  // a long name is cut, the buttons stay
        btnNoteNames = new QPushButton(QStringLiteral("Note names..."), TabSheet2);
        btnNoteNames->setObjectName(QStringLiteral("btnNoteNames"));
        btnNoteNames->setAutoDefault(false);
        btnGeneralMidi = new QPushButton(QStringLiteral("General MIDI"), TabSheet2);
        btnGeneralMidi->setObjectName(QStringLiteral("btnGeneralMidi"));
        btnGeneralMidi->setAutoDefault(false);
        row->addWidget(lblNoteNames, 1);
        row->addWidget(btnNoteNames);
        row->addWidget(btnGeneralMidi);
        // The cast holds because makePage gives each page a QVBoxLayout.
        static_cast<QVBoxLayout *>(TabSheet2->layout())->addLayout(row);
        connect(btnNoteNames, &QPushButton::clicked, this, [this] { Guarded([&] { NoteNamesClick(); }); });
        connect(btnGeneralMidi, &QPushButton::clicked, this, [this] { Guarded([&] { UseGeneralMidi(clbOutput->currentRow()); }); });
        connect(clbOutput, &QListWidget::currentRowChanged, this, [this] { ShowNoteNames(); });
    }
    // Returns an empty string when the dialog is cancelled, which NoteNamesClick takes as no
    // choice. Being a function object, it can be replaced by one that supplies a path without
    // showing anything.
    RunFileDialog = [](QFileDialog *d) { return d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty() ? d->selectedFiles().first() : QString(); };
    // Has to run before FormCreate, whose ShowOptions and ShowControls fill cbThru,
    // spPatternChannel and lvControls.
    BuildControlsPage();
    PageControl1->setCurrentWidget(TabSheet2);

    cbJackTransport = new QCheckBox(QStringLiteral("Follow JACK transport"), this);
    cbJackTransport->setObjectName(QStringLiteral("cbJackTransport"));
    cbJackTransport->setGeometry(12, 167, 320, 20);
    cbMidiClock = new QCheckBox(QStringLiteral("Send MIDI clock"), this);
    cbMidiClock->setObjectName(QStringLiteral("cbMidiClock"));
    cbMidiClock->setGeometry(12, 189, 320, 20);
    cbMidiClockIn = new QCheckBox(QStringLiteral("Follow MIDI clock"), this);
    cbMidiClockIn->setObjectName(QStringLiteral("cbMidiClockIn"));
    cbMidiClockIn->setGeometry(12, 211, 320, 20);
    // Belongs to the box above: for gear whose Start and Stop are worth following and whose
    // clock is not.
    cbMidiStartStopIn = new QCheckBox(QStringLiteral("Follow Start/Stop only"), this);
    cbMidiStartStopIn->setObjectName(QStringLiteral("cbMidiStartStopIn"));
    cbMidiStartStopIn->setGeometry(32, 233, 300, 20);
    // toggled fires only on a change. If the box above stays unticked after loading, nothing would
    // disable this one, so it starts disabled.
    cbMidiStartStopIn->setEnabled(false);
    connect(cbMidiClockIn, &QCheckBox::toggled, cbMidiStartStopIn, &QWidget::setEnabled);
    cbJackTimebase = new QCheckBox(QStringLiteral("Be the JACK timebase master"), this);
    cbJackTimebase->setObjectName(QStringLiteral("cbJackTimebase"));
    cbJackTimebase->setGeometry(12, 255, 320, 20);
    cbLink = new QCheckBox(QStringLiteral("Ableton Link"), this);
    cbLink->setObjectName(QStringLiteral("cbLink"));
    cbLink->setGeometry(12, 277, 320, 20);
    // Each box sets the player's options at once.
    for (QCheckBox *box : {cbJackTransport, cbMidiClock, cbMidiClockIn, cbMidiStartStopIn, cbJackTimebase, cbLink})
        connect(box, &QCheckBox::toggled, this, [this] { Guarded([&] { OptionsChanged(); }); });

    BitBtn5 = new QPushButton(QStringLiteral("About"), this);
    BitBtn5->setObjectName(QStringLiteral("BitBtn5"));
    BitBtn5->setGeometry(86, 301, 75, 25);
    BitBtn5->setFocusPolicy(Qt::NoFocus);
    BitBtn5->setAutoDefault(false);
    connect(BitBtn5, &QPushButton::clicked, this, [this] { Guarded([&] { if (OpenAbout) OpenAbout(this); }); });
    BitBtn4 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn4->setObjectName(QStringLiteral("BitBtn4"));
    BitBtn4->setGeometry(171, 301, 75, 25);
    BitBtn4->setFocusPolicy(Qt::NoFocus);
    BitBtn4->setAutoDefault(false);
    connect(BitBtn4, &QPushButton::clicked, this, &QDialog::close);

    // Runs once the widgets exist and are connected; the fills inside it rely on FFilling or a
    // signal blocker to stay quiet.
    Guarded([&] { FormCreate(); });
    // The player follows the ports; the dialog only looks, and only while it is shown.
    FFollow = new QTimer(this);
    // The timer is created stopped; showEvent starts it and hideEvent stops it.
    connect(FFollow, &QTimer::timeout, this, [this] { Guarded([&] { FollowDevices(); }); });
}

TfrmOption::~TfrmOption()
{
    // An exception leaving a destructor would end the program, so a failed save is caught here.
    Guarded([&] { FormDestroy(); });
}

void TfrmOption::FormCreate()
{
    LoadDeviceSettings();
    TranslateComponent(this);
    ShowControls();
    AcquireResourceStrings();
}

void TfrmOption::FormDestroy()
{
    struct Release {
        ~Release() { ReleaseResourceStrings(); }  // also when the settings cannot be written
    } release;
    SaveDeviceSettings();
}

void TfrmOption::LoadDeviceSettings()
{
    // ShowDevices adds rows but does not remove any, so the lists are emptied before the settings
    // bring in another set of devices.
    clbInput->clear();
    clbOutput->clear();
    try {
        FPlayer->LoadSettings(FromQ(FSettingsPath));
    } catch (const std::exception &e) {
        ShowException(e);  // an unreadable settings file: the defaults, and the reason
    }
    // FNoteNameFiles holds the chosen path for each device, FNoteNameMaps the names from those
    // files that could be read. A device can be in the first and not in the second.
    FNoteNameFiles.clear();
    FNoteNameMaps.clear();
    try {
        const TIniFile ini(FromQ(FSettingsPath));
        FNoteNameFiles = ParseNoteNameFiles(ini.ReadString(kDeviceSection, kDeviceNoteNamesKey, ""));
    } catch (const std::exception &) {
        // Told above, with the rest of the settings.
    }
    // A file gone since is kept in the settings (its disk may come back) and names nothing now.
    for (const auto &[device, path] : FNoteNameFiles)
        if (TNoteNameRead read = ReadMidnamFile(path); read.Map) FNoteNameMaps[device] = std::move(*read.Map);
    ShowOptions();
    ShowDevices();
    ShowNoteNames();
}

// Stores each pair as two neighbouring entries with the same number. For A with a and B with b,
// the sizes 0, 1, 2, 3 halved give (0, A), (0, a), (1, B), (1, b).
std::string NoteNameFilesValue(const std::vector<std::pair<std::string, std::string>> &Files)
{
    std::vector<std::pair<int, std::string>> entries;
    for (const auto &[device, path] : Files) {
        entries.emplace_back(static_cast<int>(entries.size() / 2), device);
        entries.emplace_back(static_cast<int>(entries.size() / 2), path);
    }
    return DeviceNamesValue(entries);
}

std::vector<std::pair<std::string, std::string>> ParseNoteNameFiles(const std::string &Value)
{
    const std::vector<std::pair<int, std::string>> entries = ParseDeviceNames(Value);
    std::vector<std::pair<std::string, std::string>> out;
    // Written as i + 1 < size, since size() - 1 would wrap round to a huge number for an empty
    // list.
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        // Numbers that differ mean a partner is lost, so one entry is skipped and the search goes
        // on. With (0, A), (1, B), (1, b), A is dropped and B with b is still found.
        if (entries[i].first != entries[i + 1].first) continue;  // half a pair
        if (!entries[i].second.empty() && !entries[i + 1].second.empty()) out.emplace_back(entries[i].second, entries[i + 1].second);
        // Together with the loop's own step this moves past both halves, also when the pair was
        // dropped for an empty text.
        ++i;
    }
    return out;
}

// The first opened output that has a readable map decides, in the order of the device list. An
// opened output without a map is passed over, and General MIDI stands in when none has one.
TNoteNameMap TfrmOption::NoteNames() const
{
    const TMidiDeviceList &devices = LumoMidiDevices1->MidiOutputList();
    for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
        if (!LumoMidiDevices1->OutputOpened(i)) continue;
        if (auto found = FNoteNameMaps.find(devices[i].Name); found != FNoteNameMaps.end()) return found->second;
    }
    return GeneralMidiNoteNames();
}

QString TfrmOption::NoteNameFile(const std::string &Device) const
{
    for (const auto &[device, path] : FNoteNameFiles)
        if (device == Device) return ToQ(path);
    return {};
}

void TfrmOption::NoteNamesClick()
{
    const int output = clbOutput->currentRow();
    // The row is -1 when no output is selected, which must not reach the index below.
    if (output < 0) return;
    QFileDialog dialog(this, TranslateText(QStringLiteral("Note names")));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({TranslateText(QStringLiteral("MIDNAM Files (*.midnam)")), TranslateText(QStringLiteral("All Files (*)"))});
    const QString now = NoteNameFile(LumoMidiDevices1->MidiOutputList()[static_cast<size_t>(output)].Name);
    if (!now.isEmpty()) dialog.selectFile(now);
    const QString path = RunFileDialog(&dialog);
    // ChooseNoteNames takes the row as a device index, as ShowDevices keeps row i for device i.
    if (!path.isEmpty()) ChooseNoteNames(output, path);
}

void TfrmOption::ChooseNoteNames(int Output, const QString &Path)
{
    const TMidiDeviceList &devices = LumoMidiDevices1->MidiOutputList();
    // The index is tested here as well, so a caller need not have checked it against the present
    // list.
    if (Output < 0 || Output >= static_cast<int>(devices.size()) || Path.isEmpty()) return;
    TNoteNameRead read = ReadMidnamFile(FromQ(Path));
    // Returns before anything is changed: a file that cannot be read leaves the device's earlier
    // choice in force.
    if (!read.Map) {
        ShowErrorText(TranslateText(QStringLiteral("No note names were taken from %1.")).arg(Path) + QLatin1Char(' ') +
                      TranslateText(ToQ(read.Error)));
        return;
    }
    const std::string &device = devices[static_cast<size_t>(Output)].Name;
    const std::string path = FromQ(Path);
    // A device has at most one entry. A new choice replaces the path in place; otherwise the pair
    // is added at the end.
    auto at = std::find_if(FNoteNameFiles.begin(), FNoteNameFiles.end(), [&](const auto &f) { return f.first == device; });
    if (at == FNoteNameFiles.end()) FNoteNameFiles.emplace_back(device, path);
    else at->second = path;
    // Updated together with the path, or NoteNames would go on giving the names of the old file.
    FNoteNameMaps[device] = std::move(*read.Map);
    NoteNamesChanged();
}

void TfrmOption::UseGeneralMidi(int Output)
{
    const TMidiDeviceList &devices = LumoMidiDevices1->MidiOutputList();
    if (Output < 0 || Output >= static_cast<int>(devices.size())) return;
    const std::string &device = devices[static_cast<size_t>(Output)].Name;
    const auto gone = std::remove_if(FNoteNameFiles.begin(), FNoteNameFiles.end(), [&](const auto &f) { return f.first == device; });
    // No file was chosen for this device, so it already uses General MIDI and nobody needs to be
    // told.
    if (gone == FNoteNameFiles.end()) return;
    FNoteNameFiles.erase(gone, FNoteNameFiles.end());
    // Erasing a name that is not there does nothing, which covers a file that could not be read.
    // device refers into the device list, not into FNoteNameFiles, so the erase above leaves it
    // valid.
    FNoteNameMaps.erase(device);
    NoteNamesChanged();
}

// Called after both collections are updated, since the listeners may ask for NoteNames at once.
// Either callback may be unset.
void TfrmOption::NoteNamesChanged()
{
    ShowNoteNames();
    if (FPlayer->OnSettingsEdited) FPlayer->OnSettingsEdited();
    if (FOnNoteNamesChange) FOnNoteNamesChange();
}

void TfrmOption::ShowNoteNames()
{
    const int output = clbOutput->currentRow();
    const TMidiDeviceList &devices = LumoMidiDevices1->MidiOutputList();
    const bool selected = output >= 0 && output < static_cast<int>(devices.size());
    const std::string device = selected ? devices[static_cast<size_t>(output)].Name : std::string();
    const QString path = selected ? NoteNameFile(device) : QString();
    // General MIDI stands unless the device has a map, whose name is shown, or has just a path,
    // which means its file could not be read. The path shows up in the tooltip either way.
    QString names = QStringLiteral("General MIDI");
    if (auto found = FNoteNameMaps.find(device); found != FNoteNameMaps.end()) names = ToQ(found->second.Name);
    else if (!path.isEmpty()) names = QFileInfo(path).fileName() + QLatin1Char(' ') + TranslateText(QStringLiteral("(cannot be read)"));
    // Beside the buttons there is room for a short name only; the tooltip has it whole, and the file.
    const QString whole = TranslateText(QStringLiteral("Note names: %1")).arg(names) + (path.isEmpty() ? QString() : QLatin1Char('\n') + path);
    lblNoteNames->setText(selected ? lblNoteNames->fontMetrics().elidedText(names, Qt::ElideRight, 120) : QString());
    lblNoteNames->setToolTip(selected ? whole : QString());
    btnNoteNames->setEnabled(selected);
    // Enabled when there is a chosen file to drop, including one that cannot be read.
    btnGeneralMidi->setEnabled(!path.isEmpty());
}

void TfrmOption::ShowOptions()
{
    // Without the flag, the first box to change would run OptionsChanged, which reads all the
    // boxes while the later ones still show old values, and the player would get that mixture.
    FFilling = true;
    const TPlayerOptions &o = FPlayer->Options();
    cbJackTransport->setChecked(o.FollowJackTransport);
    cbMidiClock->setChecked(o.SendMidiClock);
    cbMidiClockIn->setChecked(o.FollowMidiClock);
    cbMidiStartStopIn->setChecked(o.StartStopOnly);
    cbJackTimebase->setChecked(o.JackTimebaseMaster);
    cbLink->setChecked(o.Link);
    cbThru->setChecked(o.Thru);
    FFilling = false;
}

void TfrmOption::OptionsChanged()
{
    if (FFilling) return;
    // Starts from a fresh TPlayerOptions and takes everything from the boxes. An option added to
    // the struct needs a line here, or any tick would put it back to its default.
    TPlayerOptions o;
    o.FollowJackTransport = cbJackTransport->isChecked();
    o.SendMidiClock = cbMidiClock->isChecked();
    o.FollowMidiClock = cbMidiClockIn->isChecked();
    // Read even while the box is disabled: its tick is kept when the clock box above is turned off
    // and counts again when that comes back on.
    o.StartStopOnly = cbMidiStartStopIn->isChecked();
    o.JackTimebaseMaster = cbJackTimebase->isChecked();
    o.Link = cbLink->isChecked();
    o.Thru = cbThru->isChecked();
    FPlayer->SetOptions(o);
}

void TfrmOption::ShowDevices()
{
    FFilling = true;
    // Noted before the rows are filled, so a change that comes during the fill still differs at
    // the next timer tick.
    FShownDevices = FPlayer->DevicesRevision();
    auto show = [&](QListWidget *list, const TMidiDeviceList &devices, bool in) {
        for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
            // Rows are added as needed and then reused, which keeps the selection and scroll
            // position. Row i stands for device i, and the click handlers depend on that.
            if (i == list->count()) {
                auto *item = new QListWidgetItem(list);
                item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
                // Qt draws a check box only for an item that has a check state, so one is set even
                // though it may be replaced just below.
                item->setCheckState(Qt::Unchecked);
            }
            QListWidgetItem *item = list->item(i);
            const TMidiDeviceEntry &d = devices[i];
            const bool chosen = in ? LumoMidiDevices1->InputOpened(i) : LumoMidiDevices1->OutputOpened(i);
            const Qt::CheckState mark = chosen ? Qt::Checked : Qt::Unchecked;
            // Like the text and tooltip below, set only when different, so rows that have not
            // changed cause no signals.
            if (item->checkState() != mark) item->setCheckState(mark);
            QString text = ToQ(d.Name);
            // An absent device is marked as not connected whether chosen or not. One that is
            // present and chosen but has no handle is marked as not available.
            if (!d.Present) text += QLatin1Char(' ') + TranslateText(QStringLiteral("(not connected)"));
            else if (chosen && !d.Handle) text += QLatin1Char(' ') + TranslateText(QStringLiteral("(not available)"));
            if (item->text() != text) item->setText(text);
            // Why a chosen device cannot be used, whole: the status bar may only have room for
            // its beginning.
            QString why;
            if (chosen && !d.Handle && d.Present) {
                const TMidiProblem problem = in ? MidiService().Input(static_cast<size_t>(i)).LastProblem()
                                                : MidiService().Output(static_cast<size_t>(i)).LastProblem();
                if (!problem.Reason.empty()) why = DeviceProblemText(d.Name, problem);
            }
            if (item->toolTip() != why) item->setToolTip(why);
            // Normal colour is for devices that are present and either not chosen or open; absent
            // and unavailable ones are greyed.
            item->setForeground(d.Present && !(chosen && !d.Handle) ? list->palette().text() : list->palette().placeholderText());
        }
    };
    show(clbInput, LumoMidiDevices1->MidiInputList(), true);
    show(clbOutput, LumoMidiDevices1->MidiOutputList(), false);
    FFilling = false;
}

void TfrmOption::FollowDevices()
{
    // Comparing two revision numbers is cheap enough for every tick; the lists are refilled only
    // after a change.
    if (FPlayer->DevicesRevision() != FShownDevices) ShowDevices();
    if (FControls->Revision() != FShownControls) ShowControls();
}

void TfrmOption::BuildControlsPage()
{
    TabSheet3 = new QWidget(PageControl1);
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    auto *lay = new QVBoxLayout(TabSheet3);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    lvControls = new QTreeWidget(TabSheet3);
    lvControls->setObjectName(QStringLiteral("lvControls"));
    lvControls->setColumnCount(2);
    lvControls->setHeaderHidden(true);
    lvControls->setRootIsDecorated(false);
    lvControls->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    lvControls->header()->setStretchLastSection(true);
    lvControls->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // One row for each action in the order of their values, so a row index can be cast to
    // TControlAction and back.
    for (int a = 0; a < kControlActionCount; ++a) new QTreeWidgetItem(lvControls);
    lvControls->setCurrentItem(lvControls->topLevelItem(0));
    lay->addWidget(lvControls);
    auto *row = new QHBoxLayout;
    btnLearn = new QPushButton(QStringLiteral("Learn"), TabSheet3);
    btnLearn->setObjectName(QStringLiteral("btnLearn"));
    btnLearn->setCheckable(true);
    btnLearn->setAutoDefault(false);
    btnClearControl = new QPushButton(QStringLiteral("Clear"), TabSheet3);
    btnClearControl->setObjectName(QStringLiteral("btnClearControl"));
    btnClearControl->setAutoDefault(false);
    cbThru = new QCheckBox(QStringLiteral("Pass incoming notes on"), TabSheet3);
    cbThru->setObjectName(QStringLiteral("cbThru"));
    row->addWidget(btnLearn);
    row->addWidget(btnClearControl);
    row->addStretch(1);
    lay->addLayout(row);
    lay->addWidget(cbThru);
    auto *channelRow = new QHBoxLayout;
    auto *channelLabel = new QLabel(QStringLiteral("Program Change picks the pattern on channel:"), TabSheet3);
    channelLabel->setObjectName(QStringLiteral("lblPatternChannel"));
    spPatternChannel = new QSpinBox(TabSheet3);
    spPatternChannel->setObjectName(QStringLiteral("spPatternChannel"));
    spPatternChannel->setRange(0, 16);
    // The special text replaces the lowest value, so 0 reads as Off and 1 to 16 are channels. A
    // binding's channel counts from 0 instead; see ControlBindingText.
    spPatternChannel->setSpecialValueText(QStringLiteral("Off"));
    // Set before the connection below, so the starting value is not sent back to FControls.
    spPatternChannel->setValue(FControls->PatternChannel());
    channelRow->addWidget(channelLabel);
    channelRow->addWidget(spPatternChannel);
    channelRow->addStretch(1);
    lay->addLayout(channelRow);
    PageControl1->addTab(TabSheet3, QStringLiteral("Controls"));
    // Taken at once; written with the other settings when the dialog goes.
    connect(spPatternChannel, &QSpinBox::valueChanged, this, [this](int v) { FControls->SetPatternChannel(v); });
    connect(btnLearn, &QPushButton::clicked, this, [this] { Guarded([&] { LearnClick(); }); });
    connect(btnClearControl, &QPushButton::clicked, this, [this] { Guarded([&] { ClearControlClick(); }); });
    // Learning belongs to the row it was started on. Selecting another row stops it, so a pad is
    // not bound to a row that is no longer selected.
    connect(lvControls, &QTreeWidget::currentItemChanged, this, [this] { FControls->StopLearning(); });
    // cbThru is connected here because it is not among the boxes joined in the constructor's loop,
    // though OptionsChanged reads it with them.
    connect(cbThru, &QCheckBox::toggled, this, [this] { Guarded([&] { OptionsChanged(); }); });
}

void TfrmOption::LearnClick()
{
    const int a = lvControls->indexOfTopLevelItem(lvControls->currentItem());
    // A second press of Learn cancels, and with no current row there is nothing to learn for.
    if (a < 0 || FControls->Learning()) FControls->StopLearning();
    else FControls->Learn(static_cast<TControlAction>(a));
    // The checkable button has already flipped itself on the click; this sets it back to whether
    // learning is really on.
    ShowControls();
}

void TfrmOption::ClearControlClick()
{
    const int a = lvControls->indexOfTopLevelItem(lvControls->currentItem());
    // An empty binding takes the place of the old one.
    if (a >= 0) FControls->Bind(static_cast<TControlAction>(a), {});
    ShowControls();
}

void TfrmOption::ShowControls()
{
    FShownControls = FControls->Revision();
    if (spPatternChannel->value() != FControls->PatternChannel()) {
        // The spin box's slot does not look at FFilling, so its signal is blocked here to keep the
        // value from being written back.
        const QSignalBlocker quiet(spPatternChannel);
        spPatternChannel->setValue(FControls->PatternChannel());
    }
    const auto learning = FControls->Learning();
    for (int a = 0; a < kControlActionCount; ++a) {
        const auto action = static_cast<TControlAction>(a);
        QTreeWidgetItem *item = lvControls->topLevelItem(a);
        item->setText(0, ControlActionText(action));
        // learning is optional: when it is empty it equals no action, and each row shows its
        // binding.
        item->setText(1, learning == action ? TranslateText(QStringLiteral("press a pad or move a control"))
                                            : ControlBindingText(FControls->Binding(action)));
    }
    // setChecked emits toggled, not clicked, so LearnClick is not started from here.
    btnLearn->setChecked(learning.has_value());
}

void TfrmOption::showEvent(QShowEvent *Event)
{
    // The timer does not run while the dialog is hidden, so everything it follows is brought up to
    // date first. After that it looks four times a second.
    ShowDevices();
    ShowNoteNames();
    ShowControls();
    FFollow->start(250);
    QDialog::showEvent(Event);
}

void TfrmOption::hideEvent(QHideEvent *Event)
{
    FFollow->stop();
    if (FOnNoteNamesChange) FOnNoteNamesChange();  // devices may have come and gone meanwhile
    FControls->StopLearning();  // a pad hit after the dialog went is played, not learned
    QDialog::hideEvent(Event);
}

QString ControlActionText(TControlAction Action)
{
    switch (Action) {
    case TControlAction::StartStop: return TranslateText(QStringLiteral("Start/Stop"));
    case TControlAction::Pause: return TranslateText(QStringLiteral("Pause"));
    case TControlAction::Tap: return TranslateText(QStringLiteral("Tap"));
    case TControlAction::Fill: return TranslateText(QStringLiteral("Fill"));
    case TControlAction::TempoUp: return TranslateText(QStringLiteral("Tempo up"));
    case TControlAction::TempoDown: return TranslateText(QStringLiteral("Tempo down"));
    case TControlAction::NextPattern: return TranslateText(QStringLiteral("Next pattern"));
    case TControlAction::PreviousPattern: return TranslateText(QStringLiteral("Previous pattern"));
    case TControlAction::ChainOnOff: return TranslateText(QStringLiteral("Chain on/off"));
    case TControlAction::Record: return TranslateText(QStringLiteral("Record"));
    case TControlAction::Erase: return TranslateText(QStringLiteral("Erase (hold)"));
    // Actions without a case are taken for mute rows. A new kind of action needs its own case, or
    // it would be shown as a mute row with a wrong number.
    default: break;
    }
    // Counts from MuteRow1, so that action gives 1 and the one two places after it gives 3. This
    // needs the mute actions to follow each other in the enum.
    const int row = static_cast<int>(Action) - static_cast<int>(TControlAction::MuteRow1) + 1;
    return TranslateText(QStringLiteral("Mute row %1")).arg(row);
}

QString ControlBindingText(const TControlBinding &Binding)
{
    switch (Binding.Kind) {
    case TControlBinding::TKind::Note:
        // Channels are stored from 0 and shown from 1: a stored 9 reads as channel 10. The note
        // number is shown as stored.
        return TranslateText(QStringLiteral("Note %1, channel %2")).arg(Binding.Number).arg(Binding.Channel + 1);
    case TControlBinding::TKind::Control:
        return TranslateText(QStringLiteral("Control %1, channel %2")).arg(Binding.Number).arg(Binding.Channel + 1);
    default: return {};
    }
}

void TfrmOption::SaveDeviceSettings()
{
    // Written before any device goes down: closing one can fail in ways the settings must outlive.
    // A session keeps only what its manager's save wrote.
    try {
        if (SessionFolder().isEmpty()) WriteDeviceSettings();
    } catch (...) {
        // A failed write must not leave the devices open. They are closed first, then the error
        // goes on to the Guarded call in the destructor.
        FPlayer->CloseDevices();
        throw;
    }
    FPlayer->CloseDevices();
}

void TfrmOption::WriteDeviceSettings()
{
    // The player writes its part first and the file is opened after that, so ini starts from what
    // the player left when the note name key is added.
    FPlayer->WriteSettings(FromQ(FSettingsPath));
    TIniFile ini(FromQ(FSettingsPath));
    ini.WriteString(kDeviceSection, kDeviceNoteNamesKey, NoteNameFilesValue(FNoteNameFiles));
    ini.UpdateFile();
}

QString DeviceProblemText(const std::string &Device, const TMidiProblem &Problem)
{
    QString reason = TranslateText(ToQ(Problem.Reason));
    // The reason is translated while it still holds its marker, then filled: "Cannot open: %1"
    // with "busy" gives "Cannot open: busy". Calling arg on a text without a marker would only
    // make Qt print a warning.
    if (reason.contains(QLatin1String("%1"))) reason = reason.arg(ToQ(Problem.Detail));
    return TranslateText(QStringLiteral("MIDI device \"%1\": %2")).arg(ToQ(Device), reason);
}

void TfrmOption::ItemChanged(QListWidget *List, QListWidgetItem *Item)
{
    // Changes of text, tooltip or colour raise itemChanged too, so ShowDevices would end up here
    // for its own edits.
    if (FFilling) return;
    // A mark changed by the user: the device under it follows at once.
    List->setCurrentItem(Item);
    // clbInputClick works on the current row, which is why the changed item was made current
    // first.
    Guarded([&] { clbInputClick(List); });
}

void TfrmOption::clbInputClick(QListWidget *Sender)
{
    // The object name tells the two lists apart, so it has to match the name given in makePage. A
    // row of -1 means there is no device to act on.
    if (Sender->objectName() == QLatin1String("clbInput") && clbInput->currentRow() != -1) {
        const int i = clbInput->currentRow();
        FPlayer->ChooseInput(i, clbInput->item(i)->checkState() == Qt::Checked);
    }
    if (Sender->objectName() == QLatin1String("clbOutput") && clbOutput->currentRow() != -1) {
        const int i = clbOutput->currentRow();
        FPlayer->ChooseOutput(i, clbOutput->item(i)->checkState() == Qt::Checked);
        if (FOnNoteNamesChange) FOnNoteNamesChange();  // the first chosen device with names may be another
    }
    // Reads the state back from the devices, so the marks and texts show what the choice led to.
    ShowDevices();
}

void PlaceAbove(QWidget *Dialog, QWidget *MainWindow)
{
    // Frame heights include the title bars. With the main window's top at 500 and a dialog 360
    // high the result is 140; with the top at 200 it would be -160, so 0 is used to keep the title
    // bar on the screen. The horizontal position stays as it is.
    const int top = MainWindow->frameGeometry().top() - Dialog->frameGeometry().height();
    Dialog->move(Dialog->frameGeometry().left(), top < 0 ? 0 : top);
}

}  // namespace lumo
