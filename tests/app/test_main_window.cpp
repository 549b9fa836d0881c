// SPDX-License-Identifier: GPL-3.0-or-later
#include "ci_support.h"
#include "fOption2.h"
#include "fRhythm.h"
#include "patternStrip.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "displayLoss.h"
#include "lumoMidiTimed.h"
#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "lumoStrings.h"
#include "lumoPianoRhythm.h"
#include "last_rhythm_fixture.h"
#include "qt_test_support.h"
#include "mididev/jack_client.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUndoStack>
#include <QMimeData>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <jack/jack.h>
#include <jack/transport.h>

#include <QLabel>
#include <QListWidget>
#include <QStatusBar>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

using namespace lumo;

namespace {
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<TfrmRhythm> w;
    QString next;  // what the next file dialog answers
    explicit Window(const QString &lastName = "last.batuka") { Open(lastName); }
    void Open(const QString &lastName = "last.batuka")
    {
        w = std::make_unique<TfrmRhythm>(dir.filePath(lastName));
        w->RunFileDialog = [this](QFileDialog *) { return next; };
    }
    TLumoPianoRhythm &grid() { return *w->LumoPianoRhythm1; }
    QString path(const QString &n) { return dir.filePath(n); }
};

// The machine's devices, as the program installs them, for the tests that need them.
struct SystemDevices {
    explicit SystemDevices(const TSynthConfig &Synth = {})
    {
        FreeSharedMidiPorts();
        SetMidiService(CreateSystemMidiService(Synth));
    }
    ~SystemDevices()
    {
        FreeSharedMidiPorts();
        SetMidiService(nullptr);
    }
};

// Runs the event loop until Done, 5 s at most; whether it came.
template <class F> bool WaitWithEvents(F Done)
{
    for (int i = 0; i < 500 && !Done(); ++i) QTest::qWait(10);
    return Done();
}

void SaveRhythm(const QString &path, int beats, int steps, int32_t speed)
{
    TRhythmData d;
    d.Beats = beats;
    d.Steps = steps;
    d.Speed = speed;
    d.Rows[0].Key = 36;
    d.Rows[0].Velocity[0] = kNoteOnVelocity;
    SaveRhythmFile(path.toStdString(), d);
}
}  // namespace

// A first start (no last rhythm) shows the starter rhythm: a kit, a few patterns and a chain, so
// that Start sounds at once; New clears as ever.
TEST(MainWindow, FirstStartShowsTheStarterRhythm)
{
    TfrmRhythm::StartWithStarter = true;
    Window win;
    TfrmRhythm::StartWithStarter = false;
    TfrmRhythm &w = *win.w;
    EXPECT_EQ(w.windowTitle(), "Batuka Rhythm Generator");
    EXPECT_EQ(win.grid().Model().Bank(), StarterRhythm());
    EXPECT_EQ(win.grid().Count(), 8);
    EXPECT_EQ(win.grid().Beats(), 4);
    EXPECT_EQ(win.grid().Steps(), 4);
    EXPECT_EQ(w.speditBeats->value(), 4);
    EXPECT_EQ(w.speditSteps->value(), 4);
    EXPECT_EQ(w.lblStep->text(), "1");
    EXPECT_EQ(w.lblSpeed->text(), QString::number(StarterRhythm().Patterns[0].Speed));
    EXPECT_EQ(w.PatternStrip1->ButtonCount(), static_cast<int>(StarterRhythm().Patterns.size()));
    EXPECT_TRUE(w.PatternStrip1->ChainButton()->isEnabled());
    EXPECT_FALSE(w.actUndo->isEnabled()) << "the rhythm it starts with is where undo ends";
    EXPECT_TRUE(w.StatusText().isEmpty());
    EXPECT_EQ(w.width(), std::max({204 + 23 * 16 + 4, w.ToolBar1->sizeHint().width(), w.Panel5->minimumSizeHint().width()}));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // a fixed window

    QStringList captions;
    for (QAction *a : w.ToolBar1->actions()) captions << (a->isSeparator() ? "|" : a->text());
    EXPECT_EQ(captions.join(" "), "Start Pause Stop Record Click Tap | Open New Save | Undo Redo | Options Export | Close");
    EXPECT_FALSE(w.actStart->icon().isNull());
    EXPECT_FALSE(w.windowIcon().isNull());

    // Screenshot for the record, beside the test binary.
    w.show();
    w.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-main.png");

    SetConfirmer([](const QString &) { return true; });
    w.actNew->trigger();
    SetConfirmer({});
    EXPECT_EQ(win.grid().Model().PatternCount(), 1);
    for (int r = 0; r < win.grid().Count(); ++r)
        for (int j = 0; j < 16; ++j) EXPECT_EQ(win.grid().Model().Data().Rows[r].Velocity[j], 0);
}

// The key T taps the tempo wherever the focus is, but in a number being typed; the slider and the
// display follow, and the tap undoes as one step.
TEST(MainWindow, TappingTheTempo)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.show();
    QApplication::setActiveWindow(&w);
    w.LumoPianoRhythm1->setFocus();
    // The taps' moments are known to lie between the clock read before and after each key: the
    // tempo must be one that an interval in those bounds gives, whatever the machine's pace.
    using TClock = TTapTempo::TClock;
    const TClock::time_point before1 = TClock::now();
    QTest::keyClick(&w, Qt::Key_T);
    const TClock::time_point after1 = TClock::now();
    EXPECT_EQ(w.TrackBar1->value(), 120);  // one tap says nothing yet
    QTest::qWait(300);
    const TClock::time_point before2 = TClock::now();
    QTest::keyClick(&w, Qt::Key_T);
    const TClock::time_point after2 = TClock::now();
    const auto bpmOf = [&](TClock::duration d) {
        return std::clamp(static_cast<int>(std::lround(60.0 / std::chrono::duration<double>(d).count())),
                          w.TrackBar1->minimum(), w.TrackBar1->maximum());
    };
    const int tapped = w.TrackBar1->value();
    const bool fromTaps = tapped >= bpmOf(after2 - before1) && tapped <= bpmOf(before2 - after1);
    // A stalled machine may have put them further apart than a pause: then they start over.
    const bool startedOver = tapped == 120 && after2 - before1 > TTapTempo::kPause;
    EXPECT_TRUE(before2 - after1 <= TTapTempo::kPause ? fromTaps || startedOver : startedOver) << tapped;
    EXPECT_EQ(w.lblSpeed->text(), QString::number(w.TrackBar1->value()));
    EXPECT_EQ(w.LumoPianoRhythm1->Speed(), w.TrackBar1->value());
    w.actUndo->trigger();
    EXPECT_EQ(w.TrackBar1->value(), 120);
    // Typing into the beats box keeps the key.
    w.speditBeats->setFocus();
    const int before = w.TrackBar1->value();
    QTest::keyClick(w.speditBeats, Qt::Key_T);
    QTest::keyClick(w.speditBeats, Qt::Key_T);
    EXPECT_EQ(w.TrackBar1->value(), before);
}

// Ctrl+R records: every note of a pass is one undo step together; Delete held while recording is
// the Erase control; Ctrl+M clicks. The pads' notes come through the player as its edits.
TEST(MainWindow, ARecordingPassIsOneUndoStepAndDeleteErases)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.show();
    QApplication::setActiveWindow(&w);
    w.LumoPianoRhythm1->setFocus();
    TRhythmPlayer &p = w.Player();
    const TRhythmData before = p.Model().Data();
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(p.Recording());
    EXPECT_TRUE(w.actRecord->isChecked());
    // What a pass of two notes does to the rhythm, as the player makes it.
    p.ChangeRhythm("Record", [&] { p.Model().SetStepVelocity(1, 3, 99); });
    p.ChangeRhythm("Record", [&] { p.Model().SetStepVelocity(2, 5, 77); });
    QTest::keyPress(w.LumoPianoRhythm1, Qt::Key_Delete);
    EXPECT_TRUE(p.Erasing());
    QTest::keyRelease(w.LumoPianoRhythm1, Qt::Key_Delete);
    EXPECT_FALSE(p.Erasing());
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(p.Recording());
    EXPECT_FALSE(w.actRecord->isChecked());
    p.Stop();
    const TRhythmData recorded = p.Model().Data();
    EXPECT_NE(recorded, before);
    w.actUndo->trigger();
    EXPECT_EQ(p.Model().Data(), before) << "one undo takes the whole pass back";
    w.actRedo->trigger();
    EXPECT_EQ(p.Model().Data(), recorded);
    QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier);
    EXPECT_TRUE(p.Metronome());
    EXPECT_TRUE(w.actMetronome->isChecked());
}

TEST(MainWindow, SpinEditsSliderAndDisplayFollowTheGrid)
{
    Window win;
    TfrmRhythm &w = *win.w;
    win.grid().StepBox(0, 1)->setChecked(true);
    w.speditSteps->setValue(3);
    EXPECT_EQ(win.grid().Steps(), 3);
    EXPECT_FALSE(win.grid().StepBox(0, 1)->isChecked());  // marks go with the bar size
    w.speditBeats->setValue(2);
    EXPECT_EQ(win.grid().Beats(), 2);
    EXPECT_EQ(w.width(), std::max({204 + 23 * 6 + 4, w.ToolBar1->sizeHint().width(), w.Panel5->minimumSizeHint().width()}));
    w.speditBeats->setValue(9);  // the range keeps typed values in 1..8
    EXPECT_EQ(win.grid().Beats(), 8);

    w.TrackBar1->setValue(200);
    EXPECT_EQ(win.grid().Speed(), 200);
    EXPECT_EQ(w.lblSpeed->text(), "200");
    win.grid().SetBeats(5);
    EXPECT_EQ(w.speditBeats->value(), 5);
    win.grid().SetSpeed(60);
    EXPECT_EQ(w.TrackBar1->value(), 60);
}

TEST(MainWindow, OutOfRangeTempoFromAFile)
{
    struct Case { int slider; int32_t file; int32_t speed; int shownSlider; const char *label; } cases[] = {
        {120, 300, 240, 240, "240"}, {120, 20, 30, 30, "30"}, {240, 300, 300, 240, "300"}, {30, 20, 20, 30, "20"},
    };
    for (const auto &c : cases) {
        Window win;
        win.w->TrackBar1->setValue(c.slider);
        SaveRhythm(win.path("t.rhy"), 4, 4, c.file);
        win.w->OpenRhythmFile(win.path("t.rhy"));
        EXPECT_EQ(win.grid().Speed(), c.speed) << c.file;
        EXPECT_EQ(win.w->TrackBar1->value(), c.shownSlider) << c.file;
        EXPECT_EQ(win.w->lblSpeed->text(), c.label) << c.file;
    }
}

TEST(MainWindow, StatusBarFollowsFilesAndClicks)
{
    Window win;
    TfrmRhythm &w = *win.w;
    SaveRhythm(win.path("a.rhy"), 2, 4, 100);
    win.next = win.path("a.rhy");
    w.actOpen->trigger();
    EXPECT_EQ(w.StatusText(), win.path("a.rhy"));
    EXPECT_EQ(w.speditBeats->value(), 2);
    EXPECT_EQ(w.lblSpeed->text(), "100");
    EXPECT_TRUE(w.actOpen->isEnabled());
    // Instruments and loudness leave the text; a step click empties it.
    emit win.grid().ProgramBox(1)->activated(2);
    win.grid().VolumeEdit(1)->setValue(3);
    EXPECT_FALSE(w.StatusText().isEmpty());
    win.grid().StepBox(1, 1)->setChecked(true);
    EXPECT_TRUE(w.StatusText().isEmpty());

    // Save writes the rhythm's own file in its own format, without asking.
    win.next = win.path("elsewhere.rhy");
    w.actSave->trigger();
    EXPECT_EQ(w.StatusText(), win.path("a.rhy"));
    EXPECT_EQ(QFileInfo(win.path("a.rhy")).size(), 32 + 128 * 8);
    EXPECT_FALSE(QFile::exists(win.next));
    win.next = win.path("b.rhy");
    w.actSaveAs->trigger();
    EXPECT_EQ(w.StatusText(), win.path("b.rhy"));
    EXPECT_TRUE(FileExists(win.path("b.rhy").toStdString()));

    // A name typed for a file that does not exist: nothing changes.
    win.next = win.path("none.rhy");
    w.actOpen->trigger();
    EXPECT_EQ(w.StatusText(), win.path("b.rhy"));
    // Cancelled dialogs change nothing either.
    win.next.clear();
    w.actOpen->trigger();
    w.actSaveAs->trigger();
    EXPECT_EQ(w.StatusText(), win.path("b.rhy"));
}

TEST(MainWindow, DamagedFileIsReportedAndChangesNothing)
{
    Window win;
    TfrmRhythm &w = *win.w;
    win.grid().ProgramBox(0)->setCurrentIndex(4);
    QFile bad(win.path("bad.rhy"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(QByteArray::fromHex("524859003230000000000000000000000900000004000000040000007800000000"));
    bad.close();
    ReportedErrors().clear();
    win.next = bad.fileName();
    w.actOpen->trigger();
    ASSERT_EQ(ReportedErrors().size(), 1);
    EXPECT_TRUE(ReportedErrors()[0].contains("bad.rhy")) << ReportedErrors()[0].toStdString();
    EXPECT_TRUE(ReportedErrors()[0].contains("row count 9")) << ReportedErrors()[0].toStdString();
    EXPECT_EQ(win.grid().ProgramBox(0)->currentIndex(), 4);
    EXPECT_EQ(win.grid().Count(), 8);
    EXPECT_TRUE(w.actOpen->isEnabled());
    EXPECT_TRUE(w.StatusText().isEmpty());
}

TEST(MainWindow, NewAsksFirst)
{
    Window win;
    TfrmRhythm &w = *win.w;
    win.grid().ProgramBox(0)->setCurrentIndex(4);
    win.grid().StepBox(0, 0)->setChecked(true);
    QString asked;
    bool answer = false;
    SetConfirmer([&](const QString &text) { asked = text; return answer; });
    w.actNew->trigger();
    EXPECT_EQ(asked, "Are you want create a new rhythm?");
    EXPECT_EQ(win.grid().ProgramBox(0)->currentIndex(), 4);  // Cancel: nothing
    answer = true;
    w.actNew->trigger();
    EXPECT_EQ(win.grid().ProgramBox(0)->currentIndex(), -1);
    EXPECT_FALSE(win.grid().StepBox(0, 0)->isChecked());
    EXPECT_TRUE(w.actNew->isEnabled());
    SetConfirmer({});
}

TEST(MainWindow, TransportEnablesAndDisablesCommands)
{
    Window win;
    TfrmRhythm &w = *win.w;
    auto state = [&] {
        std::string s;
        for (QAction *a : {w.actNew, w.actOpen, w.actSave, w.actExport, w.actStart, w.actStop, w.actPause}) s += a->isEnabled() ? '1' : '0';
        return s;
    };
    EXPECT_EQ(state(), "1111111");
    w.actStart->trigger();
    EXPECT_EQ(state(), "0000011");
    EXPECT_TRUE(win.w->Player().Playing());
    // The step display follows the steps played: the second step shows 2.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.lblStep->text() == "2"; }, 5000)) << w.lblStep->text().toStdString();
    w.actPause->trigger();
    EXPECT_EQ(state(), "1111110");
    EXPECT_FALSE(win.w->Player().Playing());
    w.actStart->trigger();
    w.actStop->trigger();
    EXPECT_EQ(state(), "1111101");
    EXPECT_TRUE(QTest::qWaitFor([&] { return win.w->Player().Engine().Position(win.w->Player().Engine().Now()).BarTicks == 0; }, 5000));
}

TEST(MainWindow, DroppedFilesOpenOnlyARhythmFirst)
{
    Window win;
    TfrmRhythm &w = *win.w;
    SaveRhythm(win.path("UP.RHY"), 3, 2, 120);
    SaveRhythm(win.path("two.rhy"), 5, 2, 120);
    w.DropFiles({win.path("song.mid"), win.path("two.rhy")});
    EXPECT_EQ(win.grid().Beats(), 4);
    w.DropFiles({win.path("UP.RHY"), win.path("two.rhy"), win.path("two.rhy")});
    EXPECT_EQ(win.grid().Beats(), 3);
    EXPECT_EQ(w.StatusText(), win.path("UP.RHY"));

    // Through a real drop event too.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(win.path("two.rhy"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    EXPECT_EQ(win.grid().Beats(), 5);

    // A native rhythm too, told by its content.
    TRhythmData native;
    native.Beats = 6;
    native.Swing = 60;
    WriteRhythmFile(win.path("Groove.BATUKA").toStdString(), native, TRhythmFormat::Batuka);
    w.DropFiles({win.path("Groove.BATUKA")});
    EXPECT_EQ(win.grid().Beats(), 6);
    EXPECT_EQ(w.sliderSwing->value(), 60);
}

TEST(MainWindow, ExportWritesTheBarAndLastRhythmComesBack)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.speditBeats->setValue(1);
    win.grid().ProgramBox(0)->setCurrentIndex(1);
    for (int j = 0; j < 4; ++j) win.grid().StepBox(0, j)->setChecked(true);
    win.next = win.path("out.mid");
    w.actExport->trigger();
    const auto bytes = ReadWholeFile(win.path("out.mid").toStdString());
    EXPECT_EQ(bytes.size(), 117u);
    EXPECT_EQ(win.grid().RhythmList(true).front().second->Event(), 0x99);  // sorted as exported

    // Closing while playing stops the clock and saves the grid as the last rhythm.
    w.actStart->trigger();
    w.actClose->trigger();
    EXPECT_FALSE(win.w->Player().Playing());
    win.w.reset();
    ASSERT_TRUE(FileExists(win.path("last.batuka").toStdString()));
    win.Open();
    EXPECT_EQ(win.grid().Beats(), 1);
    EXPECT_EQ(win.grid().ProgramBox(0)->currentIndex(), 1);
    EXPECT_TRUE(win.grid().StepBox(0, 3)->isChecked());
    EXPECT_EQ(win.w->StatusText(), win.path("last.batuka"));
}

// The bank in the window: the keys choose patterns (shown at once while stopped), every pattern
// and the chain come back at the next start, and Export asks for the pattern or the chain.
TEST(MainWindow, PatternsAreChosenByKeyKeptAcrossARestartAndExportedByChoice)
{
    Window win;
    TfrmRhythm &w = *win.w;
    win.grid().StepBox(0, 0)->setChecked(true);
    win.grid().ProgramBox(0)->setCurrentIndex(1);
    w.PatternStrip1->AddButton()->click();
    ASSERT_EQ(win.grid().Model().PatternCount(), 2);
    EXPECT_EQ(win.grid().Model().Current(), 1) << "a new pattern is shown";
    w.speditBeats->setValue(3);
    win.grid().StepBox(0, 1)->setChecked(true);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    w.speditBeats->setFocus();  // Ctrl keeps the keys from a number being typed
    QTest::keyClick(w.speditBeats, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(win.grid().Model().Current(), 0);
    EXPECT_EQ(w.speditBeats->value(), 4);
    EXPECT_TRUE(win.grid().StepBox(0, 0)->isChecked());
    QTest::keyClick(w.speditBeats, Qt::Key_9, Qt::ControlModifier);  // no such pattern
    EXPECT_EQ(win.grid().Model().Current(), 0);
    QTest::keyClick(w.speditBeats, Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(win.grid().Model().Current(), 1);
    win.grid().SetChain(true, {{{0, 2}, {1, 1}}, true});

    QStringList asked;
    SetAsker([&](const QString &, const QStringList &buttons) {
        asked = buttons;
        return 1;  // the chain
    });
    win.next = win.path("chain.mid");
    w.actExport->trigger();
    SetAsker({});
    EXPECT_EQ(asked.mid(0, 2), (QStringList{"This Pattern", "The Chain"}));
    const TRhythmBank bank = win.grid().Model().Bank();
    EXPECT_EQ(ReadWholeFile(FromQ(win.path("chain.mid"))),
              EncodeBarsExport(bank, ChainBars(bank, 1), 10, LoadResourceString(SRhythmTrack), FromQ(win.path("chain.mid"))));

    w.actClose->trigger();
    win.w.reset();
    win.Open();
    EXPECT_EQ(win.grid().Model().Bank(), bank);
    EXPECT_EQ(win.w->PatternStrip1->ButtonCount(), 2);
}

TEST(MainWindow, ExportOffersWaveAudioAndRendersIt)
{
    Window win;
    TfrmRhythm &w = *win.w;
    win.grid().ProgramBox(0)->setCurrentIndex(7);
    win.grid().StepBox(0, 0)->setChecked(true);
    QStringList filters;
    QString suffix;
    w.RunFileDialog = [&](QFileDialog *d) {
        filters = d->nameFilters();
        emit d->filterSelected(filters.value(1));  // the user picks the audio type
        suffix = d->defaultSuffix();
        return win.path("out.wav");
    };
    w.actExport->trigger();
    EXPECT_EQ(filters, QStringList({"Sonavo Midi File (*.mid)", "Wave Audio File (*.wav)", "All File (*)"}));
    EXPECT_EQ(suffix, "wav");
    const auto bytes = ReadWholeFile(win.path("out.wav").toStdString());
    ASSERT_GT(bytes.size(), 44u + 4 * 48000);  // two bars of 2 s, 16-bit stereo, and the release
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
    EXPECT_TRUE(w.actExport->isEnabled());

    // The next export offers the MIDI type again by default.
    w.RunFileDialog = [&](QFileDialog *d) {
        suffix = d->defaultSuffix();
        return win.path("out.mid");
    };
    w.actExport->trigger();
    EXPECT_EQ(suffix, "mid");
    EXPECT_TRUE(FileExists(win.path("out.mid").toStdString()));
}

TEST(MainWindow, UnwritableLastRhythmIsReportedAtExit)
{
    QTemporaryDir dir;
    ReportedErrors().clear();
    {
        TfrmRhythm w(dir.filePath("no/such/dir/last.rhy"));
    }
    ASSERT_EQ(ReportedErrors().size(), 1);
    EXPECT_TRUE(ReportedErrors()[0].contains("last.rhy"));
}

TEST(MainWindow, PlayingColumnIsLitAndMoves)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.speditSteps->setValue(8);
    w.TrackBar1->setValue(240);  // 31 ms a step
    w.show();
    QWidget *mark = win.grid().PlayingColumnMark();
    EXPECT_FALSE(mark->isVisible());
    w.actStart->trigger();
    ASSERT_TRUE(WaitWithEvents([&] { return win.grid().PlayingColumn() >= 0; }));
    int first = win.grid().PlayingColumn();
    EXPECT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->x(), 193 + 23 * first);
    ASSERT_TRUE(WaitWithEvents([&] { return win.grid().PlayingColumn() != first; }));
    const int next = win.grid().PlayingColumn();
    w.actPause->trigger();
    EXPECT_EQ(mark->x(), 193 + 23 * next);
    EXPECT_EQ(w.lblStep->text(), QString::number(next + 1));  // it follows the step display
    // Lit on screen: between two rows, inside the column, the mark's colour shows.
    const QImage shot = mark->parentWidget()->grab().toImage();
    w.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-playing.png");
    EXPECT_EQ(shot.pixelColor(mark->x() + 2, 8 + 25 * 1 - 1).rgb(), mark->palette().color(QPalette::Window).rgb());
    EXPECT_NE(mark->palette().color(QPalette::Window).rgb(), w.palette().color(QPalette::Window).rgb());
    w.actStart->trigger();
    w.actStop->trigger();
    EXPECT_EQ(win.grid().PlayingColumn(), -1);
    QTest::qWait(200);  // steps still on their way from the engine change nothing
    EXPECT_EQ(win.grid().PlayingColumn(), -1);
    EXPECT_FALSE(mark->isVisible());
}

TEST(MainWindow, KeysWorkWhereverTheFocusIsButInAnEditedNumber)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QCheckBox *box = win.grid().StepBox(0, 0);
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_TRUE(win.w->Player().Playing());
    EXPECT_FALSE(box->isChecked());  // the key starts playing instead of ticking the box
    QTest::keyClick(box, Qt::Key_Space);
    EXPECT_FALSE(win.w->Player().Playing());
    EXPECT_TRUE(w.actStart->isEnabled());

    // Typing in a spin edit keeps the key for the number.
    w.speditBeats->setFocus();
    QTest::keyClick(w.speditBeats, Qt::Key_Space);
    EXPECT_FALSE(win.w->Player().Playing());

    int dialogs = 0;
    w.RunFileDialog = [&](QFileDialog *) { ++dialogs; return QString(); };
    QTest::keyClick(box, Qt::Key_O, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(dialogs, 3);
    EXPECT_EQ(w.actOpen->toolTip(), "Open (Ctrl+O)");
    EXPECT_EQ(w.actStart->toolTip(), "Start (Space)");
    EXPECT_EQ(w.actNew->toolTip(), "New (Ctrl+N)");
    EXPECT_EQ(w.actClose->toolTip(), QString("Close (%1)").arg(QKeySequence(QKeySequence::Close).toString(QKeySequence::NativeText)));
    QTest::keyClick(box, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(w.isVisible());
}

TEST(MainWindow, SmallBarKeepsEveryCommandVisible)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.speditBeats->setValue(1);
    w.speditSteps->setValue(1);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (QAction *a : w.ToolBar1->actions()) {
        if (!a->isSeparator()) {
            EXPECT_TRUE(w.ToolBar1->widgetForAction(a)->isVisible()) << a->text().toStdString();
        }
    }
    auto *more = w.ToolBar1->findChild<QToolButton *>("qt_toolbar_ext_button");
    EXPECT_TRUE(!more || !more->isVisible());
    EXPECT_GE(w.width(), w.ToolBar1->sizeHint().width());
    EXPECT_EQ(win.grid().StepBox(0, 0)->mapTo(&w, QPoint(0, 0)).x(), 196);  // the grid at the left
    w.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-small-bar.png");
}

TEST(MainWindow, NamedFileOpensInsteadOfTheLastRhythm)
{
    QTemporaryDir dir;
    SaveRhythm(dir.filePath("last.rhy"), 2, 4, 120);
    SaveRhythm(dir.filePath("named.rhy"), 3, 4, 120);
    QFile bad(dir.filePath("bad.rhy"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("RHY");
    bad.close();
    struct Case { const char *named; int beats; int errors; } cases[] = {
        {"named.rhy", 3, 0}, {"missing.rhy", 2, 1}, {"bad.rhy", 2, 1},
    };
    for (const auto &c : cases) {
        SaveRhythm(dir.filePath("last.rhy"), 2, 4, 120);  // each exit saves over it
        ReportedErrors().clear();
        TfrmRhythm w(dir.filePath("last.rhy"), nullptr, dir.filePath(c.named));
        EXPECT_EQ(w.LumoPianoRhythm1->Beats(), c.beats) << c.named;
        EXPECT_EQ(ReportedErrors().size(), c.errors) << c.named;
        if (c.errors) {
            EXPECT_TRUE(ReportedErrors()[0].contains(c.named)) << ReportedErrors()[0].toStdString();
        }
        EXPECT_EQ(w.StatusText(), dir.filePath(c.errors ? "last.rhy" : c.named));
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("bad.rhy")));  // the user's own file is left alone
}

TEST(MainWindow, DamagedLastRhythmIsKeptAside)
{
    QTemporaryDir dir;
    const QString last = dir.filePath("last.rhy");
    for (const QString &kept : {last + ".damaged", last + ".damaged.2"}) {
        QFile bad(last);
        ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
        bad.write("RHY\0 damaged", 12);
        bad.close();
        ReportedErrors().clear();
        {
            TfrmRhythm w(last);
            ASSERT_EQ(ReportedErrors().size(), 1);
            EXPECT_TRUE(ReportedErrors()[0].contains("last.rhy")) << ReportedErrors()[0].toStdString();
            EXPECT_TRUE(ReportedErrors()[0].contains("kept as " + kept)) << ReportedErrors()[0].toStdString();
            EXPECT_FALSE(QFile::exists(last));
            w.close();
        }
        QFile aside(kept);
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), QByteArray("RHY\0 damaged", 12));
        EXPECT_EQ(ReadRhythmFile(last.toStdString()).Count, 8);  // the exit save wrote a new one beside it
    }
}

TEST(MainWindow, DamagedLastRhythmBehindALinkIsKeptAsideAndTheLinkStays)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("synced.rhy"), last = dir.filePath("last.rhy");
    QFile bad(target);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("RHY\0 damaged", 12);
    bad.close();
    ASSERT_TRUE(QFile::link(target, last));
    ReportedErrors().clear();
    {
        TfrmRhythm w(last);
        ASSERT_EQ(ReportedErrors().size(), 1);
        EXPECT_TRUE(ReportedErrors()[0].contains("kept as " + target + ".damaged")) << ReportedErrors()[0].toStdString();
        w.close();
    }
    EXPECT_TRUE(QFileInfo(last).isSymLink());
    EXPECT_EQ(ReadRhythmFile(target.toStdString()).Count, 8);  // the exit save wrote through the link
    EXPECT_EQ(QFileInfo(target + ".damaged").size(), 12);
}

TEST(MainWindow, FailedExitSaveIsAskedAboutWhileTheWindowStands)
{
    // Answers: 0 Save As, 1 End Without Saving. Dialog: the name the Save dialog gives.
    struct Case { std::vector<int> answers; std::vector<QString> dialog; const char *savedAs; int asked; } cases[] = {
        {{1}, {}, nullptr, 1},
        {{0}, {"elsewhere.rhy"}, "elsewhere.rhy", 1},
        {{0, 0}, {"", "second.rhy"}, "second.rhy", 2},         // a cancelled dialog asks again
        {{0, 1}, {"no/dir/x.rhy"}, nullptr, 2},                // so does a second failure
        {{-1, 1}, {}, nullptr, 2},                             // the box closed without an answer
    };
    for (const auto &c : cases) {
        Window win("no/such/dir/last.rhy");
        TfrmRhythm &w = *win.w;
        w.speditBeats->setValue(3);
        w.show();
        size_t asked = 0, dialogs = 0;
        QString firstText;
        SetAsker([&](const QString &text, const QStringList &buttons) {
            EXPECT_TRUE(w.isVisible());
            EXPECT_EQ(buttons, QStringList({"Save As...", "End Without Saving"}));
            if (asked == 0) firstText = text;
            return asked < c.answers.size() ? c.answers[asked++] : 1;
        });
        w.RunFileDialog = [&](QFileDialog *) { return dialogs < c.dialog.size() && !c.dialog[dialogs].isEmpty() ? win.path(c.dialog[dialogs++]) : (++dialogs, QString()); };
        ReportedErrors().clear();
        w.actClose->trigger();
        SetAsker({});
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(asked, size_t(c.asked));
        EXPECT_TRUE(firstText.contains("last.rhy")) << firstText.toStdString();
        EXPECT_TRUE(firstText.contains("Save it under another name")) << firstText.toStdString();
        if (c.savedAs) {
            EXPECT_EQ(LoadRhythmFile(win.path(c.savedAs).toStdString()).Beats, 3);
        }
        win.w.reset();
        EXPECT_TRUE(ReportedErrors().isEmpty());  // nothing more after the window has gone
    }
}

// Told to end by the system (SIGTERM, logout), the program cannot wait for an answer: a failed
// save goes to a rescue copy, and the next start says where. Also when Close's question is open.
TEST(MainWindow, EndingOnRequestNeverAsksAndRescuesTheRhythm)
{
    QTemporaryDir data;
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    for (bool questionOpen : {false, true}) {
        Window win;
        QDir(win.dir.path()).mkdir("last.batuka");  // a folder where the file should be
        TfrmRhythm &w = *win.w;
        w.speditBeats->setValue(7);
        w.show();
        int asked = 0;
        SetAsker([&](const QString &, const QStringList &) {
            ++asked;
            if (questionOpen && asked == 1) w.EndOnRequest();  // the signal arrives meanwhile
            return -1;                                          // as a box closed by it answers
        });
        ReportedErrors().clear();
        if (questionOpen) w.actClose->trigger();
        else w.EndOnRequest();
        SetAsker({});
        SetEndRequested(false);  // the next window starts as a new process would
        EXPECT_FALSE(w.isVisible());
        EXPECT_EQ(asked, questionOpen ? 1 : 0);
        const QStringList rescued = QDir(data.path() + "/batuka").entryList({"batuka-rescued-*.batuka"});
        ASSERT_EQ(rescued.size(), 1) << questionOpen;
        EXPECT_EQ(ReadRhythmFile(FromQ(data.path() + "/batuka/" + rescued[0])).Beats, 7);
        win.w.reset();

        // The next start tells where it went, once.
        Window next;
        EXPECT_TRUE(next.w->StatusText().contains(rescued[0])) << next.w->StatusText().toStdString();
        Window after;
        EXPECT_FALSE(after.w->StatusText().contains(rescued[0]));
        QFile::remove(data.path() + "/batuka/" + rescued[0]);
    }
    qputenv("XDG_DATA_HOME", oldData);
    if (oldData.isEmpty()) qunsetenv("XDG_DATA_HOME");
}

TEST(MainWindow, SessionIsKeptWithoutEndingAnything)
{
    Window win;
    win.w->speditBeats->setValue(5);
    std::vector<int> saves;
    ArmDisplayLossSave([&] { win.w->SaveSession(); saves.push_back(1); });
    RunDisplayLossSave();
    RunDisplayLossSave();  // once only
    EXPECT_EQ(saves.size(), 1u);
    EXPECT_EQ(ReadRhythmFile(win.path("last.batuka").toStdString()).Beats, 5);
    EXPECT_TRUE(win.w->StatusText().isEmpty());  // the rhythm's own name is untouched
    ArmDisplayLossSave([&] { saves.push_back(2); });
    DisarmDisplayLossSave();
    RunDisplayLossSave();
    EXPECT_EQ(saves.size(), 1u);
}

// Saving to a .rhy keeps the marks; what a .rhy cannot keep is asked about first, with the
// choice to save natively beside it instead. Nothing is asked when nothing would be lost.
TEST(MainWindow, SavingToRhyAsksWhatItCannotKeep)
{
    // Answers: 0 save natively, 1 save the .rhy without it, 2 cancel.
    struct Case { bool accent; int answer; const char *written; const char *status; int asked; } cases[] = {
        {true, 2, nullptr, "", 1},
        {true, 1, "t.rhy", "t.rhy", 1},
        {true, 0, "t.batuka", "t.batuka", 1},
        {false, -1, "t.rhy", "t.rhy", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        Window win;
        TfrmRhythm &w = *win.w;
        win.grid().ProgramBox(0)->setCurrentIndex(1);
        win.grid().StepBox(0, 0)->setChecked(true);
        if (c.accent) win.grid().SetStepVelocity(0, 2, 120);
        int asked = 0;
        QString text;
        SetAsker([&](const QString &t, const QStringList &buttons) {
            ++asked;
            text = t;
            EXPECT_EQ(buttons, QStringList({"Save as Batuka Rhythm", "Save as .rhy Without It", "Cancel"}));
            EXPECT_FALSE(QFile::exists(win.path("t.rhy")));  // asked before anything is written
            return c.answer;
        });
        win.next = win.path("t.rhy");
        w.actSaveAs->trigger();
        SetAsker({});
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            EXPECT_TRUE(text.contains("accents")) << text.toStdString();
            EXPECT_TRUE(text.contains(win.path("t.batuka"))) << text.toStdString();
        }
        EXPECT_EQ(w.StatusText(), c.status[0] ? win.path(c.status) : QString());
        EXPECT_EQ(QFile::exists(win.path("t.rhy")), c.written && std::string(c.written) == "t.rhy");
        EXPECT_EQ(QFile::exists(win.path("t.batuka")), c.written && std::string(c.written) == "t.batuka");
        if (!c.written) continue;
        TRhythmFormat format{};
        const TRhythmData back = ReadRhythmFile(win.path(c.written).toStdString(), &format);
        EXPECT_EQ(format, RhythmFormatForName(c.written));
        EXPECT_EQ(back.Rows[0].Velocity[0], 80);
        EXPECT_EQ(back.Rows[0].Velocity[2], !c.accent ? 0 : format == TRhythmFormat::Rhy ? 80 : 120);  // the mark stays
        EXPECT_EQ(w.LumoPianoRhythm1->FileFormat(), format);  // Save goes on in it
    }
}

// Saving natively instead of to the .rhy asks before it replaces a file of that name there;
// cancelled, both files stay as they were.
TEST(MainWindow, SavingNativelyBesideARhyAsksBeforeReplacing)
{
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        Window win;
        TfrmRhythm &w = *win.w;
        win.grid().ProgramBox(0)->setCurrentIndex(1);
        win.grid().StepBox(0, 0)->setChecked(true);
        win.grid().SetStepVelocity(0, 2, 120);  // an accent: a .rhy cannot keep it
        const QString native = win.path("t.batuka");
        SaveRhythm(native, 3, 4, 100);
        const auto before = ReadWholeFile(native.toStdString());
        QString asked;
        SetAsker([&](const QString &, const QStringList &) { return 0; });  // save natively
        SetConfirmer([&](const QString &t) {
            asked = t;
            EXPECT_EQ(ReadWholeFile(native.toStdString()), before);  // asked before anything is written
            return replace;
        });
        win.next = win.path("t.rhy");
        w.actSaveAs->trigger();
        SetAsker({});
        SetConfirmer({});
        EXPECT_EQ(asked, native + " already exists. Replace it?");
        EXPECT_FALSE(QFile::exists(win.path("t.rhy")));
        if (replace) {
            EXPECT_EQ(ReadRhythmFile(native.toStdString()).Rows[0].Velocity[2], 120);
            EXPECT_EQ(w.StatusText(), native);
        } else {
            EXPECT_EQ(ReadWholeFile(native.toStdString()), before);
            EXPECT_EQ(w.StatusText(), QString());
        }
    }
}

// An older version's last rhythm (a .rhy beside the native one's place) is read once in its
// place; from then on the native file is the last rhythm, and the old one is left as it was.
TEST(MainWindow, LastRhythmMovesToTheNativeFormat)
{
    QTemporaryDir dir;
    const QString native = dir.filePath("batuka.batuka"), old = dir.filePath("batuka.rhy");
    SaveRhythm(old, 3, 4, 100);
    const auto oldBytes = ReadWholeFile(old.toStdString());
    {
        TfrmRhythm w(native);
        EXPECT_EQ(w.LumoPianoRhythm1->Beats(), 3);
        EXPECT_EQ(w.StatusText(), native);
        EXPECT_FALSE(w.LumoPianoRhythm1->UndoStack()->canUndo());
        w.LumoPianoRhythm1->SetSwing(60);
    }
    TRhythmFormat format{};
    EXPECT_EQ(ReadRhythmFile(native.toStdString(), &format).Swing, 60);
    EXPECT_EQ(format, TRhythmFormat::Batuka);
    EXPECT_EQ(ReadWholeFile(old.toStdString()), oldBytes);
    SaveRhythm(old, 5, 4, 100);  // an older version ran meanwhile: its file is no longer read
    TfrmRhythm again(native);
    EXPECT_EQ(again.LumoPianoRhythm1->Beats(), 3);
    EXPECT_EQ(again.LumoPianoRhythm1->Swing(), 60);
    // Save on the last rhythm asks for a name: that file is the program's own.
    int dialogs = 0;
    again.RunFileDialog = [&](QFileDialog *d) {
        ++dialogs;
        EXPECT_EQ(d->nameFilters().first(), "Batuka Rhythm (*.batuka)");
        return QString();
    };
    again.actSave->trigger();
    EXPECT_EQ(dialogs, 1);
}

// F holds Fill on while it is down; Shift+F or the button keeps it on; a number being typed
// keeps the key.
TEST(MainWindow, FillKeyHoldsAndTheButtonKeeps)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QWidget *grid = win.grid().StepBox(0, 0);
    grid->setFocus();
    auto fill = [&] { return win.w->Player().Fill() && win.w->Player().Engine().Fill(); };
    QTest::keyPress(grid, Qt::Key_F);
    EXPECT_TRUE(fill());
    QTest::keyPress(grid, Qt::Key_F, Qt::NoModifier, -1);
    QTest::keyRelease(grid, Qt::Key_F);
    EXPECT_FALSE(fill());
    QTest::keyClick(grid, Qt::Key_F, Qt::ShiftModifier);
    EXPECT_TRUE(fill());
    EXPECT_TRUE(w.btnFill->isChecked());
    QTest::keyClick(grid, Qt::Key_F);
    EXPECT_TRUE(fill());  // kept on
    QTest::mouseClick(w.btnFill, Qt::LeftButton);
    EXPECT_FALSE(fill());
    w.editSeed->setFocus();
    QTest::keyPress(w.editSeed, Qt::Key_F);
    EXPECT_FALSE(fill());
    QTest::keyRelease(w.editSeed, Qt::Key_F);
    // Not an edit: nothing to undo.
    EXPECT_FALSE(w.actUndo->isEnabled());
}

// Undo and redo from the keys and the tool bar; a slider dragged is one step; New is undone.
TEST(MainWindow, UndoAndRedoFromKeysAndToolBar)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_FALSE(w.actUndo->isEnabled());
    EXPECT_EQ(w.actUndo->toolTip(), "Undo (Ctrl+Z)");
    QCheckBox *box = win.grid().StepBox(0, 0);
    box->setFocus();
    QTest::mouseClick(box, Qt::LeftButton);
    for (int v = 51; v <= 66; ++v) w.sliderSwing->setValue(v);
    emit w.sliderSwing->sliderReleased();
    for (int v = 67; v <= 70; ++v) w.sliderSwing->setValue(v);
    emit w.sliderSwing->sliderReleased();
    w.actUndo->trigger();  // the second drag only
    EXPECT_EQ(w.sliderSwing->value(), 66);
    w.speditBeats->setValue(2);
    EXPECT_EQ(w.lblSwing->text(), "66 %");
    box = win.grid().StepBox(0, 0);
    QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier);  // the bar size
    EXPECT_EQ(w.speditBeats->value(), 4);
    EXPECT_TRUE(win.grid().StepBox(0, 0)->isChecked());  // its marks come back with it
    w.actUndo->trigger();  // the whole drag
    EXPECT_EQ(w.sliderSwing->value(), 50);
    EXPECT_EQ(w.lblSwing->text(), "50 %");
    QTest::keyClick(win.grid().StepBox(0, 0), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(w.sliderSwing->value(), 66);
    QTest::keyClick(win.grid().StepBox(0, 0), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.speditBeats->value(), 2);
    SetConfirmer([](const QString &) { return true; });
    w.actNew->trigger();
    SetConfirmer({});
    EXPECT_EQ(win.grid().Swing(), 50);
    w.actUndo->trigger();
    EXPECT_EQ(win.grid().Swing(), 66);
    EXPECT_EQ(w.editSeed->text(), "1");
    w.editSeed->setText("4294967296");  // too large: back to the seed
    emit w.editSeed->editingFinished();
    EXPECT_EQ(w.editSeed->text(), "1");
    QTest::mouseClick(w.btnNewSeed, Qt::LeftButton);
    EXPECT_NE(w.editSeed->text(), "1");
    w.actUndo->trigger();
    EXPECT_EQ(w.editSeed->text(), "1");
    EXPECT_TRUE(w.ToolBar1->widgetForAction(w.actUndo)->isVisible());
    w.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-groove.png");
}

// The loop number is shown beside the step while playing, counting from 1 after Stop.
TEST(MainWindow, LoopIsShownWhilePlaying)
{
    Window win;
    TfrmRhythm &w = *win.w;
    w.speditBeats->setValue(1);
    w.speditSteps->setValue(2);
    w.TrackBar1->setValue(240);  // a loop every 250 ms
    EXPECT_FALSE(w.lblLoop->isVisibleTo(&w));
    w.actStart->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.lblLoop->isVisibleTo(&w) && w.lblLoop->text() == "2"; }, 5000)) << w.lblLoop->text().toStdString();
    w.actStop->trigger();
    EXPECT_FALSE(w.lblLoop->isVisibleTo(&w));
    w.actStart->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.lblLoop->isVisibleTo(&w) && w.lblLoop->text() == "1"; }, 5000)) << w.lblLoop->text().toStdString();
    w.actStop->trigger();
}

TEST(MainWindow, NewTextsHaveGermanEntries)
{
    const TIniFile de(FromQ(QCoreApplication::applicationDirPath() + "/de_DE.lng"));
    for (uint32_t id = 65410; id <= 65599; ++id) {
        const std::string text = StringTableText(id);
        if (!text.empty()) {
            EXPECT_NE(de.ReadString("Translator", text, "\x01"), "\x01") << text;
        }
    }
}

namespace {
// Where the engine's messages go in the transport test: note-ons counted.
class NoteCounter : public TTimedMidiSink {
public:
    void SendAt(TMidiTime, const uint8_t *Bytes, size_t Size) noexcept override
    {
        if (Size == 3 && (Bytes[0] & 0xF0) == 0x90 && Bytes[2] > 0) FNotes.fetch_add(1);
    }
    int Notes() const { return FNotes.load(); }

private:
    std::atomic<int> FNotes{0};
};

// Waits, handling the window's events, until Done holds (at most 5 s).
std::atomic<double> gMasterBpm{100};
void MasterTimebase(jack_transport_state_t, jack_nframes_t, jack_position_t *pos, int, void *)
{
    const double bpm = gMasterBpm.load(), beats = static_cast<double>(pos->frame) / pos->frame_rate * bpm / 60.0;
    pos->valid = JackPositionBBT;
    pos->beats_per_bar = 4;
    pos->beat_type = 4;
    pos->ticks_per_beat = 1920;
    pos->beats_per_minute = bpm;
    pos->bar = static_cast<int32_t>(beats / 4) + 1;
    pos->beat = static_cast<int32_t>(beats - 4 * (pos->bar - 1)) + 1;
    pos->tick = static_cast<int32_t>((beats - static_cast<int64_t>(beats)) * 1920);
}
}  // namespace

// Through the private JACK server: a test client starts and stops the transport, and the notes
// start and stop with it; Batuka's own Start and Stop still work in between.
TEST(MainWindow, FollowingTheJackTransportStartsAndStopsTheNotes)
{
    jack_status_t st{};
    jack_client_t *control = jack_client_open("transport-control", JackNoStartServer, &st);
    if (!control) { SKIP_OR_FAIL_IN_CI("no JACK server"); }
    jack_activate(control);
    // A standing transport; a locate only where it moves it, so none is pending at the start.
    jack_transport_stop(control);
    jack_position_t pos{};
    for (int i = 0; i < 500 && jack_transport_query(control, &pos) != JackTransportStopped; ++i) QTest::qWait(10);
    if (pos.frame != 0) jack_transport_locate(control, 0);
    for (int i = 0; i < 500 && (jack_transport_query(control, &pos), pos.frame != 0); ++i) QTest::qWait(10);
    NoteCounter notes;
    {
        SystemDevices devices;
        Window win;
        TfrmRhythm &w = *win.w;
        w.Player().SetOutput(&notes);
        win.grid().ProgramBox(0)->setCurrentIndex(7);
        for (int j = 0; j < 16; ++j) win.grid().StepBox(0, j)->setChecked(true);
        w.SetFollowJackTransport(true);
        ASSERT_TRUE(w.FollowingJackTransport());
        QTest::qWait(100);
        EXPECT_EQ(notes.Notes(), 0);  // the transport stands

        jack_transport_start(control);
        EXPECT_TRUE(WaitWithEvents([&] { return notes.Notes() >= 3 && !w.actStart->isEnabled(); }));
        EXPECT_TRUE(w.actPause->isEnabled());

        jack_transport_stop(control);
        EXPECT_TRUE(WaitWithEvents([&] { return w.actStart->isEnabled(); }));
        EXPECT_FALSE(w.actPause->isEnabled());  // paused, as the Pause command leaves it
        const int stopped = notes.Notes();
        QTest::qWait(300);
        EXPECT_EQ(notes.Notes(), stopped);

        // Batuka's own commands while the transport stands.
        w.actStart->trigger();
        EXPECT_TRUE(WaitWithEvents([&] { return notes.Notes() >= stopped + 2; }));
        w.actStop->trigger();
        QTest::qWait(50);
        const int own = notes.Notes();
        QTest::qWait(300);
        EXPECT_EQ(notes.Notes(), own);

        // A transport master's tempo is played and shown, and not written back: the rhythm keeps
        // its own tempo, and following makes no edit.
        gMasterBpm = 100;
        const int edits = w.LumoPianoRhythm1->UndoStack()->count();
        ASSERT_EQ(jack_set_timebase_callback(control, 0, MasterTimebase, nullptr), 0);
        jack_transport_start(control);
        EXPECT_TRUE(WaitWithEvents([&] { return notes.Notes() >= own + 2 && w.TrackBar1->value() == 100; }));
        EXPECT_EQ(w.lblSpeed->text(), "100");
        EXPECT_EQ(w.LumoPianoRhythm1->Speed(), 120);
        EXPECT_EQ(w.LumoPianoRhythm1->RhythmData().Speed, 120);
        EXPECT_EQ(w.LumoPianoRhythm1->UndoStack()->count(), edits);
        jack_transport_stop(control);
        EXPECT_TRUE(WaitWithEvents([&] { return w.actStart->isEnabled(); }));

        // Not following: the transport is left alone.
        w.SetFollowJackTransport(false);
        const int before = notes.Notes();
        jack_transport_start(control);
        QTest::qWait(300);
        EXPECT_EQ(notes.Notes(), before);
        jack_transport_stop(control);
        w.Player().SetOutput(nullptr);
    }
    jack_release_timebase(control);
    jack_client_close(control);
}

TEST(MainWindow, OptionsBoxTurnsFollowingOnAndOff)
{
    Window win;
    TfrmRhythm &w = *win.w;
    WriteFileAtomic(win.path("batuka.ini").toStdString(), "[Device]\nInput=\nOutput=\n[Sync]\nJackTransport=1\n");
    auto *dlg = new TfrmOption(&w, &w.Player(), win.path("batuka.ini"));
    w.AttachOptions(dlg);
    EXPECT_TRUE(w.FollowingJackTransport());
    dlg->cbJackTransport->setChecked(false);
    EXPECT_FALSE(w.FollowingJackTransport());
    dlg->cbJackTransport->setChecked(true);
    EXPECT_TRUE(w.FollowingJackTransport());
}

// The grid names its notes by the MIDNAM file of the chosen output device, from the start and as
// the options change.
TEST(MainWindow, TheGridTakesTheNoteNamesOfTheChosenOutput)
{
    SystemDevices devices({"/nonexistent/none.sf2", ""});  // output 0, the synthesizer, chosen whether it sounds or not
    Window win;
    TfrmRhythm &w = *win.w;
    ASSERT_FALSE(w.LumoMidiDevices1->MidiOutputList().empty());
    const std::string device = w.LumoMidiDevices1->MidiOutputList()[0].Name, pads = win.path("pads.midnam").toStdString();
    WriteFileAtomic(pads, R"(<MIDINameDocument><NoteNameList Name="Pads"><Note Number="1" Name="One"/></NoteNameList></MIDINameDocument>)");
    WriteFileAtomic(win.path("batuka.ini").toStdString(),
                    "[Device]\nInput=\nOutput=[0]\nNoteNames=" + NoteNameFilesValue({{device, pads}}) + "\n");
    auto *dlg = new TfrmOption(&w, &w.Player(), win.path("batuka.ini"));
    w.AttachOptions(dlg);
    EXPECT_EQ(w.LumoPianoRhythm1->NoteNames().Name, "Pads");
    dlg->UseGeneralMidi(0);
    EXPECT_EQ(w.LumoPianoRhythm1->NoteNames(), GeneralMidiNoteNames());
}

TEST(MainWindow, OptionsBoxTurnsMidiClockFollowingOnAndOff)
{
    Window win;
    TfrmRhythm &w = *win.w;
    WriteFileAtomic(win.path("batuka.ini").toStdString(), "[Device]\nInput=\nOutput=\n[Sync]\nMidiClockIn=1\n");
    auto *dlg = new TfrmOption(&w, &w.Player(), win.path("batuka.ini"));
    w.AttachOptions(dlg);
    EXPECT_TRUE(w.FollowingMidiClock());
    dlg->cbMidiClockIn->setChecked(false);
    EXPECT_FALSE(w.FollowingMidiClock());
    dlg->cbMidiClockIn->setChecked(true);
    EXPECT_TRUE(w.FollowingMidiClock());
}

// A pad of a controller on a JACK port, learned in the options dialog: it starts and stops the
// playing, its notes stay here, other notes go on to the outputs, and the binding is kept.
TEST(MainWindow, APadLearnedInTheOptionsStartsAndStopsAndOnlyOtherNotesGoOn)
{
    TestClient pads("bt-pads-" + std::to_string(::getpid()));
    if (!pads.Ok()) { SKIP_OR_FAIL_IN_CI("no JACK server"); }
    SystemDevices devices;
    Window win;
    TfrmRhythm &w = *win.w;
    const QString ini = win.path("batuka.ini");
    WriteFileAtomic(ini.toStdString(), "[Device]\nInput=\nOutput=\n[Control]\nTempoUp=cc:1:20\n");
    auto *dlg = new TfrmOption(&w, &w.Player(), ini);
    w.AttachOptions(dlg);
    dlg->show();  // as the Options command shows it: its lists follow while it is open
    std::string own;
    for (const auto &b : MidiService().Backends())
        if (!b->ClientName().empty()) own = b->ClientName();
    ASSERT_EQ(jack_connect(pads.Client(), pads.Port("source").c_str(), (own + ":in").c_str()), 0);
    const int out = w.LumoMidiDevices1->FindMidiOut(pads.Port("capture"));
    ASSERT_GE(out, 0);
    dlg->clbOutput->item(out)->setCheckState(Qt::Checked);
    ASSERT_TRUE(w.LumoMidiDevices1->OutputOpened(out));
    QTreeWidgetItem *startStop = dlg->lvControls->topLevelItem(0);
    EXPECT_EQ(startStop->text(0), "Start/Stop");
    EXPECT_EQ(dlg->lvControls->topLevelItem(4)->text(1), "Control 20, channel 1");  // from the settings

    dlg->lvControls->setCurrentItem(startStop);
    dlg->btnLearn->click();
    EXPECT_EQ(startStop->text(1), "press a pad or move a control");
    pads.Queue({0x99, 36, 100});
    pads.Queue({0x89, 36, 0});
    EXPECT_TRUE(WaitWithEvents([&] { return startStop->text(1) == "Note 36, channel 10"; }));
    EXPECT_FALSE(dlg->btnLearn->isChecked());
    EXPECT_TRUE(w.actStart->isEnabled());  // learning it played nothing
    dlg->PageControl1->setCurrentWidget(dlg->TabSheet3);
    dlg->grab().save(QCoreApplication::applicationDirPath() + "/screenshot-controls.png");

    dlg->cbThru->setChecked(true);
    pads.Queue({0x99, 36, 100});
    EXPECT_TRUE(WaitWithEvents([&] { return !w.actStart->isEnabled(); }));
    pads.Queue({0x99, 38, 90});
    pads.Queue({0xB0, 20, 127});
    const int bpm = w.TrackBar1->value();
    EXPECT_TRUE(WaitWithEvents([&] { return pads.Received().size() >= 2 && w.TrackBar1->value() == bpm + 1; }));
    pads.Queue({0x99, 36, 100});
    EXPECT_TRUE(WaitWithEvents([&] { return w.actStart->isEnabled(); }));
    QTest::qWait(100);
    // Starting sends the rows' programs; of the notes only the unbound one came through.
    std::vector<std::vector<uint8_t>> notes;
    for (const auto &m : pads.Received())
        if ((m[0] & 0xE0) == 0x80) notes.push_back(m);
    EXPECT_EQ(notes, (std::vector<std::vector<uint8_t>>{{0x99, 38, 90}}));

    delete dlg;
    const TIniFile saved(ini.toStdString());
    EXPECT_EQ(saved.ReadString("Control", "StartStop", ""), "note:10:36");
    EXPECT_EQ(saved.ReadString("Control", "TempoUp", ""), "cc:1:20");
    EXPECT_EQ(saved.ReadString("Control", "Thru", ""), "1");
}

TEST(MainWindow, ALongStatusTextIsCutToTheWindowAndWholeOnHover)
{
    Window win;
    win.w->show();
    auto *label = win.w->StatusBar1->findChild<QLabel *>();
    ASSERT_NE(label, nullptr);
    const int width = win.w->width();
    const QString longText = QString("MIDI device \"Batuka Synthesizer\": ") + QString("the reason goes on and on ").repeated(20);
    win.w->SetStatusText(longText);
    EXPECT_EQ(win.w->StatusText(), longText);
    EXPECT_EQ(win.w->width(), width);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width());
    EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), longText);
    win.w->SetStatusText("short");
    EXPECT_EQ(label->text(), "short");
    EXPECT_TRUE(label->toolTip().isEmpty());
}

TEST(MainWindow, ADeviceThatCannotOpenIsNamedInTheStatusBar)
{
    SystemDevices devices({"/nonexistent/none.sf2", ""});
    Window win;
    {
        TfrmOption options(win.w.get(), &win.w->Player(), win.path("batuka.ini"));  // opens output 0
        const QString whole = "MIDI device \"Batuka Synthesizer\": The SoundFont /nonexistent/none.sf2 does not exist.";
        EXPECT_EQ(win.w->StatusText(), whole);
        // The whole sentence can be read where the device is chosen, too.
        EXPECT_EQ(options.clbOutput->item(0)->toolTip(), whole);
    }
}

// With an OSC port set, the window listens there on 127.0.0.1: a script starts it, and an edit it
// sends is one undo step like any other; a save may only write a rhythm's name. Without one it
// does not listen at all.
TEST(MainWindow, RemoteControlOverOscWhenAPortIsSet)
{
    {
        Window off;
        EXPECT_EQ(off.w->OscPort(), 0);
    }
    const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    TfrmRhythm::OscPortOverride = port;
    Window win;
    TfrmRhythm::OscPortOverride = -1;
    TfrmRhythm &w = *win.w;
    ASSERT_EQ(w.OscPort(), port);
    QUndoStack *undo = w.LumoPianoRhythm1->UndoStack();
    const int before = undo->count();
    const int was = w.LumoPianoRhythm1->Model().Bank().Patterns[0].Rows[0].Velocity[1];
    ASSERT_NE(was, 111);
    lo_address to = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    lo_send(to, "/batuka/step", "iiii", 1, 1, 2, 111);
    lo_send(to, "/batuka/start", "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.Player().Playing(); }, 5000));
    EXPECT_EQ(w.LumoPianoRhythm1->Model().Bank().Patterns[0].Rows[0].Velocity[1], 111);
    EXPECT_EQ(undo->count(), before + 1);
    lo_send(to, "/batuka/save", "s", win.dir.filePath("notes.txt").toUtf8().constData());
    lo_send(to, "/batuka/save", "s", win.dir.filePath("copy.batuka").toUtf8().constData());
    lo_send(to, "/batuka/stop", "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.Player().Playing(); }, 5000));
    EXPECT_TRUE(QFileInfo::exists(win.dir.filePath("copy.batuka")));
    EXPECT_FALSE(QFileInfo::exists(win.dir.filePath("notes.txt")));
    lo_address_free(to);
    EXPECT_EQ(ReadRhythmBank(FromQ(win.dir.filePath("copy.batuka"))).Patterns[0].Rows[0].Velocity[1], 111);
    w.actUndo->trigger();
    EXPECT_EQ(w.LumoPianoRhythm1->Model().Bank().Patterns[0].Rows[0].Velocity[1], was);
}
