/*
 * A small dialog lets the user tick MIDI input and output devices, opens or closes each device as
 * its mark changes, and keeps the choice in a settings file. Construction builds the widgets,
 * fills both lists from the device object, then reads the file and opens the devices it names;
 * destruction closes the ticked devices and writes the file. A row's index is the device's index
 * throughout, so the lists must keep the device object's order. FFilling separates marks set by
 * the code from marks set by the user.
 */
#include "fOption2.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "settingsKeys.h"
#include "uLanguage.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace lumo {

// Shared by all instances; while it is empty, the About button does nothing.
std::function<void(TfrmOption *)> TfrmOption::OpenAbout;

namespace {
// The brackets keep a substring search exact: "[1]" is not found in "[12]", while a bare 1 would
// be.
QString DeviceMark(int i) { return QStringLiteral("[%1]").arg(i); }
}  // namespace

// Devices is kept as a plain pointer and used again in the destructor, so it must outlive the
// dialog. An empty SettingsPath selects SettingsFilePath().
TfrmOption::TfrmOption(QWidget *AOwner, TLumoMidiDevices *Devices, const QString &SettingsPath)
    : QDialog(AOwner), LumoMidiDevices1(Devices),
      FSettingsPath(SettingsPath.isEmpty() ? SettingsFilePath() : SettingsPath)
{
    setObjectName(QStringLiteral("frmOption"));
    setWindowTitle(QStringLiteral("Option"));
    setModal(false);
    setFixedSize(292, 204);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->setDocumentMode(true);
    PageControl1->setFocusPolicy(Qt::NoFocus);
    PageControl1->setGeometry(8, 8, 276, 133);
    // Page and list are returned through the reference parameters. The handlers capture the list
    // pointer by value, since those references end with this call. The object names matter beyond
    // styling: clbInputClick tells the lists apart by them.
    auto makePage = [&](QWidget *&page, QListWidget *&list, const char *pageName, const char *listName, const QString &caption) {
        page = new QWidget(PageControl1);
        page->setObjectName(QLatin1String(pageName));
        auto *lay = new QVBoxLayout(page);
        lay->setContentsMargins(0, 0, 0, 0);
        list = new QListWidget(page);
        list->setObjectName(QLatin1String(listName));
        lay->addWidget(list);
        PageControl1->addTab(page, caption);
        // A click on a row applies its present mark even when that did not change, so the same
        // open or close call can be repeated.
        connect(list, &QListWidget::itemClicked, this, [this, list] { Guarded([&] { clbInputClick(list); }); });
        connect(list, &QListWidget::itemChanged, this, [this, list](QListWidgetItem *item) { ItemChanged(list, item); });
    };
    makePage(TabSheet1, clbInput, "TabSheet1", "clbInput", QStringLiteral("Input Devices"));
    makePage(TabSheet2, clbOutput, "TabSheet2", "clbOutput", QStringLiteral("Output Devices"));
    // QTabWidget makes the first tab added current, so the output page has to be selected
    // explicitly.
    PageControl1->setCurrentWidget(TabSheet2);

    cbJackTransport = new QCheckBox(QStringLiteral("Follow JACK transport"), this);
    cbJackTransport->setObjectName(QStringLiteral("cbJackTransport"));
    cbJackTransport->setGeometry(12, 145, 272, 20);

    BitBtn5 = new QPushButton(QStringLiteral("About"), this);
    BitBtn5->setObjectName(QStringLiteral("BitBtn5"));
    BitBtn5->setGeometry(62, 169, 75, 25);
    BitBtn5->setFocusPolicy(Qt::NoFocus);
    // Push buttons in a QDialog are auto-default, so without this Enter could press one.
    BitBtn5->setAutoDefault(false);
    connect(BitBtn5, &QPushButton::clicked, this, [this] { Guarded([&] { if (OpenAbout) OpenAbout(this); }); });
    BitBtn4 = new QPushButton(QStringLiteral("Close"), this);
    BitBtn4->setObjectName(QStringLiteral("BitBtn4"));
    BitBtn4->setGeometry(147, 169, 75, 25);
    BitBtn4->setFocusPolicy(Qt::NoFocus);
    BitBtn4->setAutoDefault(false);
    connect(BitBtn4, &QPushButton::clicked, this, &QDialog::close);

    // This comes last because loading fills both lists and sets the check box, which must exist by
    // then.
    Guarded([&] { FormCreate(); });
}

// The body runs before QWidget deletes the child widgets, so the lists can still be read for
// saving.
TfrmOption::~TfrmOption()
{
    Guarded([&] { FormDestroy(); });
}

void TfrmOption::FormCreate()
{
    LoadDeviceSettings();
    TranslateComponent(this);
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
    // Adding checkable rows and setting their marks can emit itemChanged, which ItemChanged would
    // otherwise take for the user's doing.
    FFilling = true;
    clbInput->clear();
    clbOutput->clear();
    for (const auto &d : LumoMidiDevices1->MidiInputList()) {
        auto *item = new QListWidgetItem(ToQ(d.Name), clbInput);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    for (const auto &d : LumoMidiDevices1->MidiOutputList()) {
        auto *item = new QListWidgetItem(ToQ(d.Name), clbOutput);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    FFilling = false;

    // These defaults select the first device of each list.
    std::string input = "[0]", output = "[0]";
    try {
        const TIniFile ini(FromQ(FSettingsPath));
        input = TrimBlanks(ini.ReadString(kDeviceSection, kDeviceInputKey, "[0]"));
        output = TrimBlanks(ini.ReadString(kDeviceSection, kDeviceOutputKey, "[0]"));
        cbJackTransport->setChecked(TrimBlanks(ini.ReadString(kSyncSection, kJackTransportKey, "0")) == "1");
    } catch (const std::exception &e) {
        ShowException(e);  // an unreadable settings file: the defaults, and the reason
    }
    // The marks are restored under the flag because the loops open the devices themselves;
    // otherwise ItemChanged would open each one as well.
    FFilling = true;
    // With "[0][2]" and three rows, rows 0 and 2 are ticked and opened. A mark beyond the last
    // row, such as "[5]", matches nothing and is passed over.
    for (int i = 0; i < clbInput->count(); ++i)
        if (input.find(FromQ(DeviceMark(i))) != std::string::npos) {
            clbInput->item(i)->setCheckState(Qt::Checked);
            LumoMidiDevices1->OpenMidiIn(i);
        }
    for (int i = 0; i < clbOutput->count(); ++i)
        if (output.find(FromQ(DeviceMark(i))) != std::string::npos) {
            clbOutput->item(i)->setCheckState(Qt::Checked);
            LumoMidiDevices1->OpenMidiOut(i);
        }
    FFilling = false;
}

// Closing leaves the marks ticked, so WriteDeviceSettings can still record which devices were in
// use.
void TfrmOption::SaveDeviceSettings()
{
    for (int i = 0; i < clbInput->count(); ++i)
        if (clbInput->item(i)->checkState() == Qt::Checked) LumoMidiDevices1->CloseMidiIn(i);
    for (int i = 0; i < clbOutput->count(); ++i)
        if (clbOutput->item(i)->checkState() == Qt::Checked) LumoMidiDevices1->CloseMidiOut(i);
    WriteDeviceSettings();
}

// The marks are joined in row order, so ticked rows 0 and 2 give "[0][2]", the form
// LoadDeviceSettings searches.
void TfrmOption::WriteDeviceSettings()
{
    std::string input, output;
    for (int i = 0; i < clbInput->count(); ++i)
        if (clbInput->item(i)->checkState() == Qt::Checked) input += FromQ(DeviceMark(i));
    for (int i = 0; i < clbOutput->count(); ++i)
        if (clbOutput->item(i)->checkState() == Qt::Checked) output += FromQ(DeviceMark(i));
    TIniFile ini(FromQ(FSettingsPath));
    ini.WriteString(kDeviceSection, kDeviceInputKey, input);
    ini.WriteString(kDeviceSection, kDeviceOutputKey, output);
    ini.WriteString(kSyncSection, kJackTransportKey, cbJackTransport->isChecked() ? "1" : "0");
    ini.UpdateFile();
}

// A mark can change on a row that is not current, and clbInputClick acts on the current row, so
// Item is made current first.
void TfrmOption::ItemChanged(QListWidget *List, QListWidgetItem *Item)
{
    if (FFilling) return;
    // A mark changed by the user: the device under it follows at once.
    List->setCurrentItem(Item);
    Guarded([&] { clbInputClick(List); });
}

// Brings the device of the current row in line with its mark, which already holds the new state
// here. A current row of -1 means none is selected, and nothing happens.
void TfrmOption::clbInputClick(QListWidget *Sender)
{
    if (Sender->objectName() == QLatin1String("clbInput") && clbInput->currentRow() != -1) {
        const int i = clbInput->currentRow();
        if (clbInput->item(i)->checkState() == Qt::Checked) LumoMidiDevices1->OpenMidiIn(i);
        else LumoMidiDevices1->CloseMidiIn(i);
    }
    if (Sender->objectName() == QLatin1String("clbOutput") && clbOutput->currentRow() != -1) {
        const int i = clbOutput->currentRow();
        if (clbOutput->item(i)->checkState() == Qt::Checked) LumoMidiDevices1->OpenMidiOut(i);
        else LumoMidiDevices1->CloseMidiOut(i);
    }
}

// Keeps the horizontal position and sets the dialog's bottom edge at the window's top, frames
// included. A window at 300 and a dialog 240 high give 60; a window at 100 would give -140, so 0
// is used and the two overlap.
void PlaceAbove(QWidget *Dialog, QWidget *MainWindow)
{
    const int top = MainWindow->frameGeometry().top() - Dialog->frameGeometry().height();
    Dialog->move(Dialog->frameGeometry().left(), top < 0 ? 0 : top);
}

}  // namespace lumo
