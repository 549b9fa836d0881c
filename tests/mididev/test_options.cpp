/*
 * Drives the option dialog against loopback MIDI ports and an ini file in a temporary directory,
 * checking that the marks, the opened ports and the stored text agree. Building the dialog opens
 * what the file names, and changing a mark opens or closes the port at once. The tests ask the hub
 * while the dialog lives and read the file after its scope ends, since closing the dialog also
 * closes its ports. The hub is declared first so that it outlives the dialogs using it.
 */
#include "fOption2.h"
#include "loopback_fixture.h"
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "qt_test_support.h"

#include <QCheckBox>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

using namespace lumo;

namespace {
struct Options : LoopbackFixture {
    QTemporaryDir dir;
    QString ini() { return dir.filePath("batuka.ini"); }
    void Write(const std::string &text) { WriteFileAtomic(ini().toStdString(), text); }
    std::string Read() { return TIniFile(ini().toStdString()).Text(); }
    // The fallback tells an absent key from one stored empty, which means that no device was
    // chosen.
    std::string Value(const char *key) { return TIniFile(ini().toStdString()).ReadString("Device", key, "<missing>"); }
};
}  // namespace

TEST_F(Options, FirstStartOpensDeviceZeroOfEachListAndRemembersIt)
{
    // No ini file exists yet, so this is the missing-key case: index 0 is opened in both lists.
    Install(2, 3);
    TLumoMidiDevices hub;
    {
        TfrmOption dlg(nullptr, &hub, ini());
        EXPECT_EQ(dlg.windowTitle(), "Option");
        EXPECT_EQ(dlg.PageControl1->currentWidget(), dlg.TabSheet2);
        EXPECT_EQ(dlg.PageControl1->tabText(0), "Input Devices");
        ASSERT_EQ(dlg.clbOutput->count(), 3);
        EXPECT_EQ(dlg.clbOutput->item(1)->text(), "Loopback Out 1");
        EXPECT_EQ(dlg.clbInput->item(0)->checkState(), Qt::Checked);
        EXPECT_EQ(dlg.clbOutput->item(0)->checkState(), Qt::Checked);
        EXPECT_TRUE(hub.InputOpened(0));
        EXPECT_TRUE(hub.OutputOpened(0));
        EXPECT_FALSE(hub.OutputOpened(1));
    }
    EXPECT_FALSE(hub.OutputOpened(0));  // closed at the end
    EXPECT_EQ(Value("Input"), "[0]");
    EXPECT_EQ(Value("Output"), "[0]");
}

TEST_F(Options, StoredChoicesOpenInOrderAndComeBackNormalised)
{
    // Eleven outputs make index 10 valid, so "[10]" has to be read as ten and not as 1 followed by
    // 0.
    Install(3, 11);
    Write("; mine\n[Other]\nKeep=this\n\n[device]\ninput = [2][0] junk \nOutput=[10]\n");
    TLumoMidiDevices hub;
    Sent();
    {
        TfrmOption dlg(nullptr, &hub, ini());
        EXPECT_TRUE(hub.InputOpened(0));
        EXPECT_FALSE(hub.InputOpened(1));
        EXPECT_TRUE(hub.InputOpened(2));
        EXPECT_TRUE(hub.OutputOpened(10));
        EXPECT_FALSE(hub.OutputOpened(1));
    }
    EXPECT_EQ(Value("Input"), "[0][2]");
    EXPECT_EQ(Value("Output"), "[10]");
    // Only the device values are rewritten; a foreign section and a comment line survive the save.
    EXPECT_NE(Read().find("[Other]\nKeep=this"), std::string::npos) << Read();
    EXPECT_NE(Read().find("; mine"), std::string::npos);
}

TEST_F(Options, ClicksOpenAndCloseAtOnceAndEmptyListsStayEmpty)
{
    Install(2, 3);
    TLumoMidiDevices hub;
    {
        TfrmOption dlg(nullptr, &hub, ini());
        dlg.clbOutput->item(2)->setCheckState(Qt::Checked);  // as the user's click on the mark does
        EXPECT_TRUE(hub.OutputOpened(2));
        dlg.clbOutput->item(0)->setCheckState(Qt::Unchecked);
        EXPECT_FALSE(hub.OutputOpened(0));
        dlg.clbInput->item(0)->setCheckState(Qt::Unchecked);
        // A click on a name re-applies the mark: nothing changes.
        dlg.clbOutput->setCurrentRow(2);
        // The handler is told which list was clicked by its argument, so the output list goes
        // through it too.
        dlg.clbInputClick(dlg.clbOutput);
        EXPECT_TRUE(hub.OutputOpened(2));
    }
    EXPECT_EQ(Value("Input"), "");
    EXPECT_EQ(Value("Output"), "[2]");
    // An empty value is not the missing-key default: nothing opens.
    TfrmOption again(nullptr, &hub, ini());
    EXPECT_FALSE(hub.InputOpened(0));
    EXPECT_TRUE(hub.OutputOpened(2));
    EXPECT_FALSE(hub.OutputOpened(0));
}

TEST_F(Options, UnwritableSettingsAreReportedAndPlacementSitsAbove)
{
    Install(1, 1);
    TLumoMidiDevices hub;
    // The error list is shared between tests; clearing it makes the count below this dialog's own.
    ReportedErrors().clear();
    {
        TfrmOption dlg(nullptr, &hub, dir.filePath("missing/dir/batuka.ini"));
    }
    ASSERT_EQ(ReportedErrors().size(), 1);
    EXPECT_TRUE(ReportedErrors()[0].contains("batuka.ini"));

    QMainWindow main;
    main.setGeometry(300, 500, 400, 300);
    TfrmOption dlg(&main, &hub, ini());
    dlg.show();
    PlaceAbove(&dlg, &main);
    EXPECT_EQ(dlg.frameGeometry().top(), std::max(0, main.frameGeometry().top() - dlg.frameGeometry().height()));
    // With the window's top near 100 the dialog no longer fits above it, so its top stops at 0: a
    // height of 250 would otherwise give -150.
    main.move(300, 100);
    PlaceAbove(&dlg, &main);
    EXPECT_EQ(dlg.frameGeometry().top(), 0);
}

TEST_F(Options, FollowingTheJackTransportIsRememberedBesideTheDevices)
{
    Install(1, 1);
    TLumoMidiDevices hub;
    const auto sync = [&] { return TIniFile(ini().toStdString()).ReadString("Sync", "JackTransport", "<missing>"); };
    {
        TfrmOption dlg(nullptr, &hub, ini());
        EXPECT_EQ(dlg.cbJackTransport->text(), "Follow JACK transport");
        EXPECT_FALSE(dlg.cbJackTransport->isChecked());  // off unless the settings say so
        dlg.cbJackTransport->setChecked(true);
    }
    EXPECT_EQ(sync(), "1");
    EXPECT_EQ(Value("Output"), "[0]");
    // Section and key in lower case and spaces around the value must still read as on.
    Write("[Device]\nInput=\nOutput=[0]\n[sync]\njacktransport = 1 \n");
    {
        TfrmOption dlg(nullptr, &hub, ini());
        EXPECT_TRUE(dlg.cbJackTransport->isChecked());
        dlg.cbJackTransport->setChecked(false);
    }
    // Switching off stores "0" and does not remove the key, which would read "<missing>".
    EXPECT_EQ(sync(), "0");
    EXPECT_EQ(Value("Input"), "");
}
