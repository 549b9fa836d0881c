// SPDX-License-Identifier: GPL-3.0-or-later
#include "ci_support.h"
#include "fOption2.h"
#include "jack_client.h"
#include "lumoMidiSystem.h"
#include "loopback_fixture.h"
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "qt_test_support.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

using namespace lumo;

namespace {
// The settings file lives in a temporary directory that goes away with the fixture, so a test
// starts with no file and sees nothing of what another test stored. Write puts a whole file in
// place before a dialog is built. Read and Value open the file anew on each call, so they show
// what a dialog has really put on disk.
struct Options : LoopbackFixture {
    QTemporaryDir dir;
    QString ini() { return dir.filePath("batuka.ini"); }
    void Write(const std::string &text) { WriteFileAtomic(ini().toStdString(), text); }
    std::string Read() { return TIniFile(ini().toStdString()).Text(); }
    // The default tells an absent key from one stored empty: the first gives "<missing>", the
    // second "". The dialog treats the two differently, so the tests must be able to see it.
    std::string Value(const char *key) { return TIniFile(ini().toStdString()).ReadString("Device", key, "<missing>"); }
};
}  // namespace

// With no settings file there is nothing to restore, so row 0 of both lists is ticked and opened.
// That choice is then stored like one made by hand.
TEST_F(Options, FirstStartOpensDeviceZeroOfEachListAndRemembersIt)
{
    Install(2, 3);
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    {
        // The inner block ends the dialog's life before the file is read. No save is called here,
        // so the settings and the closed devices checked below must come from the dialog going
        // away.
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.windowTitle(), "Option");
        EXPECT_EQ(dlg.PageControl1->currentWidget(), dlg.TabSheet2);
        EXPECT_EQ(dlg.PageControl1->tabText(0), "Input Devices");
        ASSERT_EQ(dlg.clbOutput->count(), 3);
        // Rows and device names both count from 0, so row 1 holds "Loopback Out 1", the second of
        // the three outputs.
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

TEST_F(Options, AnAbsentDeviceIsRememberedByItsNameOnly)
{
    Install(1, 2);
    // A bracketed number stands before each quoted name. [-] takes the place of the number for a
    // device that had none when the settings were saved.
    Write("[Device]\nOutput=[1]\nOutputNames=[1]\"Loopback Out 1\"[-]\"gone:playback\"\n");
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    {
        TfrmOption dlg(nullptr, &player, ini());
        // Two installed outputs and one remembered but absent device make three rows. The absent
        // one comes after the real ones, at row 2, so it does not shift their numbers.
        ASSERT_EQ(dlg.clbOutput->count(), 3);
        EXPECT_EQ(dlg.clbOutput->item(2)->text(), "gone:playback (not connected)");
        EXPECT_EQ(dlg.clbOutput->item(2)->checkState(), Qt::Checked);
        EXPECT_TRUE(hub.OutputOpened(1));
    }
    EXPECT_EQ(Value("Output"), "[1]");  // no number for the absent one
    EXPECT_EQ(Value("OutputNames"), "[1]\"Loopback Out 1\"[-]\"gone:playback\"");
}

TEST_F(Options, StoredChoicesOpenInOrderAndComeBackNormalised)
{
    Install(3, 11);
    // The file is written as a person might edit it: section and key in lower case, blanks around
    // the equals sign, numbers out of order and stray text after them. There is no OutputNames
    // key, so the numbers alone decide what opens.
    Write("; mine\n[Other]\nKeep=this\n\n[device]\ninput = [2][0] junk \nOutput=[10]\n");
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    Sent();
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_TRUE(hub.InputOpened(0));
        EXPECT_FALSE(hub.InputOpened(1));
        EXPECT_TRUE(hub.InputOpened(2));
        // [10] has to be read as ten, not as its first digit: a reader that stopped early would
        // open output 1, which the next check rules out. Eleven outputs are installed so that
        // number 10 exists.
        EXPECT_TRUE(hub.OutputOpened(10));
        EXPECT_FALSE(hub.OutputOpened(1));
    }
    // The list is written again in ascending order without the stray text, so "[2][0] junk"
    // becomes "[0][2]".
    EXPECT_EQ(Value("Input"), "[0][2]");
    EXPECT_EQ(Value("Output"), "[10]");
    // Saving changes the dialog's own keys only: a foreign section and a comment line must come
    // through it.
    EXPECT_NE(Read().find("[Other]\nKeep=this"), std::string::npos) << Read();
    EXPECT_NE(Read().find("; mine"), std::string::npos);
}

TEST_F(Options, ClicksOpenAndCloseAtOnceAndEmptyListsStayEmpty)
{
    Install(2, 3);
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    {
        TfrmOption dlg(nullptr, &player, ini());
        // Changing the check state in code raises the same item change as a click, so the device
        // must be open on the very next line, not only after the dialog closes.
        dlg.clbOutput->item(2)->setCheckState(Qt::Checked);  // as the user's click on the mark does
        EXPECT_TRUE(hub.OutputOpened(2));
        dlg.clbOutput->item(0)->setCheckState(Qt::Unchecked);
        EXPECT_FALSE(hub.OutputOpened(0));
        dlg.clbInput->item(0)->setCheckState(Qt::Unchecked);
        // A click on a name re-applies the mark: nothing changes.
        dlg.clbOutput->setCurrentRow(2);
        // The handler is told which list was clicked through its argument, so it is called with
        // the output list here in spite of its name.
        dlg.clbInputClick(dlg.clbOutput);
        EXPECT_TRUE(hub.OutputOpened(2));
    }
    // Only input 0 had been ticked, by the first-start rule. Unticking it leaves none, and the key
    // is stored present but empty, not left out.
    EXPECT_EQ(Value("Input"), "");
    EXPECT_EQ(Value("Output"), "[2]");
    // An empty value is not the missing-key default: nothing opens.
    TfrmOption again(nullptr, &player, ini());
    EXPECT_FALSE(hub.InputOpened(0));
    EXPECT_TRUE(hub.OutputOpened(2));
    EXPECT_FALSE(hub.OutputOpened(0));
}

TEST_F(Options, UnwritableSettingsAreReportedAndPlacementSitsAbove)
{
    Install(1, 1);
    TRhythmModel model;
    TRhythmPlayer player(model);
    // The list of errors outlives a single dialog, so it is emptied first and the count below
    // covers this dialog alone.
    ReportedErrors().clear();
    {
        // The directories in this path do not exist, so the save at the end of the block fails. It
        // must give one message in all, not one for each value that could not be stored.
        TfrmOption dlg(nullptr, &player, dir.filePath("missing/dir/batuka.ini"));
    }
    ASSERT_EQ(ReportedErrors().size(), 1);
    EXPECT_TRUE(ReportedErrors()[0].contains("batuka.ini"));

    QMainWindow main;
    main.setGeometry(300, 500, 400, 300);
    TfrmOption dlg(&main, &player, ini());
    // The dialog is shown before it is placed because Qt knows the size of a window's frame only
    // once the window has been shown, and the placement is checked on frame geometry.
    dlg.show();
    PlaceAbove(&dlg, &main);
    // The dialog's frame ends where the main window's frame begins. If there is too little room
    // above, the top is held at 0 so that the title bar stays on the screen.
    EXPECT_EQ(dlg.frameGeometry().top(), std::max(0, main.frameGeometry().top() - dlg.frameGeometry().height()));
    // At y = 100 the space above is smaller than the dialog is tall, so the difference would be
    // negative and the limit of 0 applies.
    main.move(300, 100);
    PlaceAbove(&dlg, &main);
    EXPECT_EQ(dlg.frameGeometry().top(), 0);
}

TEST_F(Options, FollowingTheJackTransportIsRememberedBesideTheDevices)
{
    Install(1, 1);
    TRhythmModel model;
    TRhythmPlayer player(model);
    // The transport setting has a section of its own, Sync, which Value cannot reach because it
    // reads from Device. The file is opened on each call, so the lambda can be used after both
    // dialogs.
    const auto sync = [&] { return TIniFile(ini().toStdString()).ReadString("Sync", "JackTransport", "<missing>"); };
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.cbJackTransport->text(), "Follow JACK transport");
        EXPECT_FALSE(dlg.cbJackTransport->isChecked());  // off unless the settings say so
        dlg.cbJackTransport->setChecked(true);
    }
    EXPECT_EQ(sync(), "1");
    EXPECT_EQ(Value("Output"), "[0]");
    // Section and key are in lower case and the value has blanks around it, yet it must count as
    // ticked. The empty Input key keeps the first-start rule from opening input 0.
    Write("[Device]\nInput=\nOutput=[0]\n[sync]\njacktransport = 1 \n");
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_TRUE(dlg.cbJackTransport->isChecked());
        dlg.cbJackTransport->setChecked(false);
    }
    EXPECT_EQ(sync(), "0");
    // Saving a changed transport box must not turn the empty input choice into a default one.
    EXPECT_EQ(Value("Input"), "");
}

// The channel whose Program Change picks the pattern: 10 unless the settings say otherwise,
// 0 (off) kept as off, and what the box shows is what is written.
TEST_F(Options, ThePatternChannelIsShownAndRemembered)
{
    Install(1, 1);
    TRhythmModel model;
    TRhythmPlayer player(model);
    const auto channel = [&] { return TIniFile(ini().toStdString()).ReadString("Control", "PatternChannel", "<missing>"); };
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.spPatternChannel->value(), 10);
        dlg.spPatternChannel->setValue(0);
        EXPECT_EQ(dlg.spPatternChannel->text(), "Off");
    }
    // The file holds the number 0, not the label "Off" that the box shows for it.
    EXPECT_EQ(channel(), "0");
    Write("[Device]\nOutput=[0]\n[Control]\nPatternChannel=3\n");
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.spPatternChannel->value(), 3);
        // The player has the stored channel while the dialog is still open, so it is handed over
        // when the dialog is built and not only when it closes.
        EXPECT_EQ(player.Controls().PatternChannel(), 3);
    }
    EXPECT_EQ(channel(), "3");
}

TEST_F(Options, FollowingMidiClockIsRememberedWithItsStartStopOnlyBox)
{
    Install(1, 1);
    TRhythmModel model;
    TRhythmPlayer player(model);
    const auto sync = [&](const char *key) { return TIniFile(ini().toStdString()).ReadString("Sync", key, "<missing>"); };
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.cbMidiClockIn->text(), "Follow MIDI clock");
        EXPECT_EQ(dlg.cbMidiStartStopIn->text(), "Follow Start/Stop only");
        EXPECT_FALSE(dlg.cbMidiClockIn->isChecked());
        // The second box only refines the first, so it cannot be used until clock following is
        // ticked. Lines below check that it becomes usable at once when the first box changes.
        EXPECT_FALSE(dlg.cbMidiStartStopIn->isEnabled());  // belongs to the box above
        dlg.cbMidiClockIn->setChecked(true);
        EXPECT_TRUE(dlg.cbMidiStartStopIn->isEnabled());
        dlg.cbMidiStartStopIn->setChecked(true);
    }
    EXPECT_EQ(sync("MidiClockIn"), "1");
    EXPECT_EQ(sync("MidiStartStopIn"), "1");
    // The two Sync keys differ in case on purpose, since both spellings must be found.
    Write("[Device]\nInput=\nOutput=[0]\n[sync]\nmidiclockin = 1 \nMidiStartStopIn=0\n");
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_TRUE(dlg.cbMidiClockIn->isChecked());
        // Here the first box was ticked by loading the file, not by a click, and the second must
        // be enabled all the same.
        EXPECT_TRUE(dlg.cbMidiStartStopIn->isEnabled());
        EXPECT_FALSE(dlg.cbMidiStartStopIn->isChecked());
        dlg.cbMidiClockIn->setChecked(false);
    }
    EXPECT_EQ(sync("MidiClockIn"), "0");
    EXPECT_EQ(sync("MidiStartStopIn"), "0");
}

// ---- Real JACK ports: devices remembered by name, hot-plug ------------------------------------

namespace {
// These tests need a running JACK server, and SetUp looks for one with a short-lived client. A
// test calls System before it makes its player, so that the player works on real ports and not on
// the loopback devices.
struct OptionsJack : Options {
    void SetUp() override
    {
        Options::SetUp();
        // Without this, the JACK library may start a server by itself when the probe connects, and
        // the probe would no longer tell whether one was already running.
        setenv("JACK_NO_START_SERVER", "1", 1);
        // The probe is local to SetUp, so its ports are gone before the test body lists the
        // devices.
        TestClient probe("bt-opt-probe");
        if (!probe.Ok()) { SKIP_OR_FAIL_IN_CI("no JACK server"); }
    }
    void System(const TSynthConfig &Synth = {})
    {
        // Shared ports are released while the service in use is still the old one; only then is
        // the new service put in its place.
        FreeSharedMidiPorts();
        SetMidiService(CreateSystemMidiService(Synth));
    }
    // Lets the dialog follow the ports until Done holds (or 10 s: a loaded machine is slow).
    template <typename F> bool WaitUntil(F Done)
    {
        // qWait runs the event loop between two checks, which lets timers fire and the lists
        // change. A plain sleep would hold up the very thing being waited for. 1000 rounds of 10
        // ms make the 10 seconds, and Done is asked once more at the end.
        for (int i = 0; i < 1000 && !Done(); ++i) QTest::qWait(10);
        return Done();
    }
    // Only the start of the text is compared, because a row may carry an ending such as " (not
    // connected)". The result is the first matching row, or -1 if there is none.
    static int Find(QListWidget *l, const QString &prefix)
    {
        for (int i = 0; i < l->count(); ++i)
            if (l->item(i)->text().startsWith(prefix)) return i;
        return -1;
    }
};
}  // namespace

TEST_F(OptionsJack, AChosenPortIsFoundByNameWhenPortsComeBackInAnotherOrder)
{
    // Kept outside the block because the second half compares beta's old number with the new
    // order.
    int betaFirst = -1;
    {
        // Beta registers before alpha here, and the second half does it the other way round. That
        // swap is what makes a stored number point to the wrong port.
        auto beta = std::make_unique<TestClient>("bt-beta");
        auto alpha = std::make_unique<TestClient>("bt-alpha");
        System();
        TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
        TfrmOption dlg(nullptr, &player, ini());
        betaFirst = hub.FindMidiOut(beta->Port("capture"));
        // Row 0 of the outputs belongs to the built-in synthesizer, so a JACK port can only be at
        // 1 or above.
        ASSERT_GE(betaFirst, 1);
        dlg.clbOutput->item(betaFirst)->setCheckState(Qt::Checked);
        EXPECT_TRUE(hub.OutputOpened(betaFirst));
    }
    EXPECT_NE(Value("OutputNames").find("\"bt-beta:capture\""), std::string::npos) << Value("OutputNames");
    // Next start: alpha is listed where beta was.
    auto alpha = std::make_unique<TestClient>("bt-alpha");
    auto beta = std::make_unique<TestClient>("bt-beta");
    System();
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    // This is the premise of the test: alpha must now hold beta's old number. If it did not,
    // opening by number and opening by name would give the same result.
    ASSERT_EQ(hub.FindMidiOut(alpha->Port("capture")), betaFirst);
    TfrmOption dlg(nullptr, &player, ini());
    const int betaNow = hub.FindMidiOut(beta->Port("capture"));
    EXPECT_TRUE(hub.OutputOpened(betaNow));
    // The old number now means alpha, so an open device here would show that the number was
    // followed and not the name.
    EXPECT_FALSE(hub.OutputOpened(betaFirst));
    EXPECT_EQ(dlg.clbOutput->item(betaNow)->checkState(), Qt::Checked);
    // Status 0x99 is a Note On for MIDI channel 10, with key 36 and velocity 100. Its arrival at
    // beta shows that the open port is connected to the right client, not just marked open.
    hub.SendMidiShort(0x99, 36, 100);
    EXPECT_EQ(beta->WaitFor(1).size(), 1u);
}

TEST_F(OptionsJack, PortsThatComeAndGoFollowInTheListsAndAnAbsentChoiceComesBack)
{
    // No bt-delta client is running yet, so neither its stored number 5 nor its name can be
    // matched to a port.
    Write("[Device]\nOutput=[0][5]\nOutputNames=[0]\"Batuka Synthesizer\"[5]\"bt-delta:capture\"\n");
    // The SoundFont path names no existing file, which leaves the synthesizer listed but
    // unavailable.
    System({"/nonexistent/none.sf2", ""});
    TRhythmModel model;
    TRhythmPlayer player(model);
    TLumoMidiDevices &hub = player.Devices();
    TfrmOption dlg(nullptr, &player, ini());
    dlg.show();  // its lists follow what the player finds while it is open
    // The timer fires only while events are processed, which happens in WaitUntil. It is declared
    // after the player its handler uses, so it is destroyed first.
    QTimer hotPlug;  // the owner's poll, as the window runs it
    QObject::connect(&hotPlug, &QTimer::timeout, [&] { player.Poll(); });
    hotPlug.start(50);
    // This row number is used to the end of the test. The remembered device must keep its row
    // while gamma appears and while delta itself comes and goes.
    const int delta = Find(dlg.clbOutput, "bt-delta:capture");
    ASSERT_GE(delta, 1);
    EXPECT_EQ(dlg.clbOutput->item(delta)->text(), "bt-delta:capture (not connected)");
    EXPECT_EQ(dlg.clbOutput->item(delta)->checkState(), Qt::Checked);
    EXPECT_EQ(dlg.clbOutput->item(0)->text(), "Batuka Synthesizer (not available)");  // no SoundFont

    // A port registered while running appears within a second.
    auto gamma = std::make_unique<TestClient>("bt-gamma");
    // A client's capture port is where it receives, so it is listed as an output here, and its
    // source port as an input.
    EXPECT_TRUE(WaitUntil([&] { return Find(dlg.clbOutput, "bt-gamma:capture") >= 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Find(dlg.clbInput, "bt-gamma:source") >= 0; }));
    // The remembered one comes: connected, and it plays.
    auto deltaClient = std::make_unique<TestClient>("bt-delta");
    EXPECT_TRUE(WaitUntil([&] { return dlg.clbOutput->item(delta)->text() == "bt-delta:capture"; }));
    // The row text alone would not prove that the port was opened, so the handle behind it is
    // checked too.
    EXPECT_NE(hub.MidiOutputList()[delta].Handle, nullptr);
    hub.SendMidiShort(0x99, 38, 100);
    EXPECT_EQ(deltaClient->WaitFor(1).size(), 1u);
    // It goes again: marked, still chosen, and remembered.
    deltaClient.reset();
    EXPECT_TRUE(WaitUntil([&] { return dlg.clbOutput->item(delta)->text() == "bt-delta:capture (not connected)"; }));
    dlg.close();
    // Kept by its name only: an older version would open whatever device has its number now.
    dlg.WriteDeviceSettings();
    // While delta was connected, its row number was its device number. Once it is absent, that
    // number must not be stored in Output, since another device may get it.
    EXPECT_EQ(Value("Output").find("[" + std::to_string(delta) + "]"), std::string::npos) << Value("Output");
    EXPECT_NE(Value("OutputNames").find("[-]\"bt-delta:capture\""), std::string::npos) << Value("OutputNames");
}

// A MIDNAM file per output device: chosen for the selected one, a damaged file refused with the
// reader's reason and nothing changed, the first chosen device's names in effect, and remembered
// by the device's name.
TEST_F(Options, NoteNamesPerOutputDeviceAreChosenRefusedAndRemembered)
{
    Install(1, 3);
    const std::string pads = dir.filePath("pads.midnam").toStdString(), kit = dir.filePath("kit.midnam").toStdString(),
                      broken = dir.filePath("broken.midnam").toStdString();
    // The lists in the two good files have different names, so the name alone shows which file is
    // in effect.
    WriteFileAtomic(pads, R"(<MIDINameDocument><NoteNameList Name="Pads"><Note Number="1" Name="One"/></NoteNameList></MIDINameDocument>)");
    WriteFileAtomic(kit, R"(<MIDINameDocument><NoteNameList Name="Kit"><Note Number="2" Name="Two"/></NoteNameList></MIDINameDocument>)");
    // This file is well-formed XML but holds no note list, so it must be refused for its content.
    WriteFileAtomic(broken, R"(<MIDINameDocument><Model>X</Model></MIDINameDocument>)");
    // Outputs 0 and 2 are ticked and 1 is not. Ticking 1 later puts it ahead of 2, which tests the
    // order of precedence.
    Write("[Device]\nOutput=[0][2]\n");
    TRhythmModel model;
    TRhythmPlayer player(model);
    int told = 0;
    {
        TfrmOption dlg(nullptr, &player, ini());
        dlg.SetOnNoteNamesChange([&] { ++told; });
        EXPECT_EQ(dlg.NoteNames(), GeneralMidiNoteNames());
        EXPECT_FALSE(dlg.btnGeneralMidi->isEnabled());
        // The note name buttons work on the selected row, whatever rows are ticked.
        dlg.clbOutput->setCurrentRow(2);
        QStringList filters;
        std::string chosen = pads;
        // The replacement returns a path without opening a window that would wait for a user. It
        // holds chosen by reference, so assigning to that variable later changes what the next
        // click picks.
        dlg.RunFileDialog = [&](QFileDialog *d) { filters = d->nameFilters(); return QString::fromStdString(chosen); };
        dlg.btnNoteNames->click();
        EXPECT_TRUE(filters.contains("MIDNAM Files (*.midnam)")) << filters.join("|").toStdString();
        // Output 0 is ticked as well but has no file, so it is passed over and the names come from
        // output 2.
        EXPECT_EQ(dlg.NoteNames().Name, "Pads");
        EXPECT_EQ(dlg.lblNoteNames->text(), "Pads");
        EXPECT_EQ(dlg.lblNoteNames->toolTip().toStdString(), "Note names: Pads\n" + pads);
        EXPECT_TRUE(dlg.btnGeneralMidi->isEnabled());
        EXPECT_EQ(told, 1);

        ReportedErrors().clear();
        chosen = broken;
        dlg.btnNoteNames->click();
        ASSERT_EQ(ReportedErrors().size(), 1);
        EXPECT_EQ(ReportedErrors()[0].toStdString(),
                  "No note names were taken from " + broken + ". The MIDNAM file is not usable: it holds no NoteNameList.");
        EXPECT_EQ(dlg.NoteNames().Name, "Pads");
        EXPECT_EQ(dlg.NoteNameFile("Loopback Out 2").toStdString(), pads);
        // A refused file changes nothing, so the listener is not told and the count stays at 1.
        EXPECT_EQ(told, 1);

        // Names of a device that is not chosen are kept for it, and count once it is chosen.
        dlg.ChooseNoteNames(1, QString::fromStdString(kit));
        EXPECT_EQ(dlg.NoteNames().Name, "Pads");
        dlg.clbOutput->item(1)->setCheckState(Qt::Checked);
        // Outputs 1 and 2 are now both ticked and both have a file; the lower row wins, so Kit
        // replaces Pads.
        EXPECT_EQ(dlg.NoteNames().Name, "Kit");
        // The count was 1. Giving output 1 its file and then ticking it add two calls between
        // them.
        EXPECT_EQ(told, 3);
    }
    // The bracketed numbers count pairs, not devices: "Loopback Out 2" has 0 here. The same number
    // stands before a device name and its file and so ties the two together.
    EXPECT_EQ(Value("NoteNames"), "[0]\"Loopback Out 2\"[0]\"" + pads + "\"[1]\"Loopback Out 1\"[1]\"" + kit + "\"");
    {
        TfrmOption dlg(nullptr, &player, ini());
        EXPECT_EQ(dlg.NoteNames().Name, "Kit");
        dlg.clbOutput->setCurrentRow(1);
        // This takes the file away from the selected output 1 only. Output 2 still has its own, so
        // the names fall back to Pads and not to General MIDI.
        dlg.btnGeneralMidi->click();
        EXPECT_EQ(dlg.NoteNames().Name, "Pads");
        EXPECT_EQ(dlg.NoteNameFile("Loopback Out 1"), "");
    }
    EXPECT_EQ(Value("NoteNames"), "[0]\"Loopback Out 2\"[0]\"" + pads + "\"");
}

TEST(NoteNameFiles, WrittenAndReadBack)
{
    // The second device name contains quotes and a "[1]" followed by a quote, which looks like the
    // start of a new entry. Reading must not split the name there.
    const std::vector<std::pair<std::string, std::string>> files = {{"TR-8", "/home/me/tr8.midnam"}, {"a \"quoted\" [1]\"port", "/x/\"b\".midnam"}};
    const std::string v = NoteNameFilesValue(files);
    // A quote inside a text is written twice, so "b" within the path becomes ""b"". Brackets need
    // no such treatment, because they have a meaning only outside the quotes.
    EXPECT_EQ(v, "[0]\"TR-8\"[0]\"/home/me/tr8.midnam\"[1]\"a \"\"quoted\"\" [1]\"\"port\"[1]\"/x/\"\"b\"\".midnam\"");
    EXPECT_EQ(ParseNoteNameFiles(v), files);
    // Half a pair, or a pair with an empty half, is skipped; what follows it is read.
    EXPECT_EQ(ParseNoteNameFiles("[0]\"alone\"[1]\"A\"[1]\"/a.midnam\"[2]\"\"[2]\"/b.midnam\"[3]\"C\"[3]\"/c.midnam\""),
              (std::vector<std::pair<std::string, std::string>>{{"A", "/a.midnam"}, {"C", "/c.midnam"}}));
    EXPECT_TRUE(ParseNoteNameFiles("").empty());
}

TEST(DeviceNames, WrittenAndReadBack)
{
    // The list covers a two-digit number, a name that looks like the format itself, and
    // kAbsentDevice, which is written as [-] and must be read back as the same constant.
    const std::vector<std::pair<int, std::string>> names = {{0, "Batuka Synthesizer"}, {12, "a \"quoted\" [1]\"port"}, {kAbsentDevice, "gone:in"}};
    const std::string v = DeviceNamesValue(names);
    EXPECT_EQ(v, "[0]\"Batuka Synthesizer\"[12]\"a \"\"quoted\"\" [1]\"\"port\"[-]\"gone:in\"");
    EXPECT_EQ(ParseDeviceNames(v), names);
    // What cannot be read is skipped.
    EXPECT_EQ(ParseDeviceNames("junk[x]\"a\"[3]\"b\"[4]\"unclosed"), (std::vector<std::pair<int, std::string>>{{3, "b"}}));
    EXPECT_TRUE(ParseDeviceNames("").empty());
}
