#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoPianoRhythm.h"
#include "qt_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace lumo;

namespace {
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<TfrmRhythm> w;
    QString next;  // what the next file dialog answers
    explicit Window(const QString &lastName = "last.rhy") { Open(lastName); }
    void Open(const QString &lastName = "last.rhy")
    {
        w = std::make_unique<TfrmRhythm>(dir.filePath(lastName));
        w->RunFileDialog = [this](QFileDialog *) { return next; };
    }
    TLumoPianoRhythm &grid() { return *w->LumoPianoRhythm1; }
    QString path(const QString &n) { return dir.filePath(n); }
};

void SaveRhythm(const QString &path, int beats, int steps, int32_t speed)
{
    TRhythmData d;
    d.Beats = beats;
    d.Steps = steps;
    d.Speed = speed;
    d.Rows[0].Instrument = 1;
    d.Rows[0].Marks[0] = true;
    SaveRhythmFile(path.toStdString(), d);
}
}  // namespace

TEST(MainWindow, FirstStartShowsAnEmptyFourByFourGrid)
{
    Window win;
    TfrmRhythm &w = *win.w;
    EXPECT_EQ(w.windowTitle(), "Batuka Rhythm Generator");
    EXPECT_EQ(win.grid().Count(), 8);
    EXPECT_EQ(win.grid().Beats(), 4);
    EXPECT_EQ(win.grid().Steps(), 4);
    EXPECT_EQ(w.speditBeats->value(), 4);
    EXPECT_EQ(w.speditSteps->value(), 4);
    EXPECT_EQ(w.lblStep->text(), "1");
    EXPECT_EQ(w.lblSpeed->text(), "120");
    EXPECT_EQ(w.TrackBar1->value(), 120);
    EXPECT_TRUE(w.StatusText().isEmpty());
    EXPECT_EQ(w.width(), 182 + 23 * 16 + 4);
    EXPECT_EQ(w.minimumSize(), w.maximumSize());  // a fixed window

    QStringList captions;
    for (QAction *a : w.ToolBar1->actions()) captions << (a->isSeparator() ? "|" : a->text());
    EXPECT_EQ(captions.join(" "), "Start Pause Stop | Open New Save | Options Export | Close");
    EXPECT_FALSE(w.actStart->icon().isNull());
    EXPECT_FALSE(w.windowIcon().isNull());

    // Screenshot for the record, beside the test binary.
    w.show();
    w.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-main.png");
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
    EXPECT_EQ(w.width(), 182 + 23 * 6 + 4);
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

    win.next = win.path("b.rhy");
    w.actSave->trigger();
    EXPECT_EQ(w.StatusText(), win.path("b.rhy"));
    EXPECT_TRUE(FileExists(win.path("b.rhy").toStdString()));

    // A name typed for a file that does not exist: nothing changes.
    win.next = win.path("none.rhy");
    w.actOpen->trigger();
    EXPECT_EQ(w.StatusText(), win.path("b.rhy"));
    // Cancelled dialogs change nothing either.
    win.next.clear();
    w.actOpen->trigger();
    w.actSave->trigger();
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
    EXPECT_TRUE(win.grid().Playing());
    QTest::qWait(200);
    EXPECT_NE(w.lblStep->text(), "");
    w.actPause->trigger();
    EXPECT_EQ(state(), "1111110");
    EXPECT_FALSE(win.grid().Playing());
    w.actStart->trigger();
    w.actStop->trigger();
    EXPECT_EQ(state(), "1111101");
    EXPECT_TRUE(QTest::qWaitFor([&] { return win.grid().Engine().Position(win.grid().Engine().Now()).BarTicks == 0; }, 5000));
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
    EXPECT_EQ(win.grid().RhythmList().front().second->Event(), 0x99);  // left sorted

    // Closing while playing stops the clock and saves the grid as the last rhythm.
    w.actStart->trigger();
    w.actClose->trigger();
    EXPECT_FALSE(win.grid().Playing());
    win.w.reset();
    ASSERT_TRUE(FileExists(win.path("last.rhy").toStdString()));
    win.Open();
    EXPECT_EQ(win.grid().Beats(), 1);
    EXPECT_EQ(win.grid().ProgramBox(0)->currentIndex(), 1);
    EXPECT_TRUE(win.grid().StepBox(0, 3)->isChecked());
    EXPECT_EQ(win.w->StatusText(), win.path("last.rhy"));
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
