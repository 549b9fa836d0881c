#include "lumoPianoRhythm.h"
#include "qt_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumo;

namespace {
struct Recorder {
    std::vector<std::string> log;
    void Attach(TLumoPianoRhythm &g)
    {
        g.SetOnRhythmChange([this](QObject *s) { log.push_back("change " + s->objectName().toStdString()); });
        g.SetOnVolumeChange([this](QObject *s) { log.push_back("volume " + s->objectName().toStdString()); });
        g.SetOnRhythmClick([this](QObject *s) { log.push_back("click " + s->objectName().toStdString()); });
        g.SetOnRhythmBeats([this](int v) { log.push_back("beats " + std::to_string(v)); });
        g.SetOnRhythmSteps([this](int v) { log.push_back("steps " + std::to_string(v)); });
        g.SetOnRhythmSpeed([this](int v) { log.push_back("speed " + std::to_string(v)); });
        g.SetOnFileChanged([this](QObject *) { log.push_back("file"); });
        g.SetOnRhythmTimer([this](int s) { log.push_back("step " + std::to_string(s)); });
        g.SetOnRhythmEvent([this](uint8_t e, uint8_t d1, uint8_t d2) {
            char b[16];
            std::snprintf(b, sizeof b, "%02X %02X %02X", e, d1, d2);
            log.push_back(b);
        });
    }
};

// One row of Bass Drum 1 on every step of a 1 x 4 bar.
void FourOnTheFloor(TLumoPianoRhythm &g)
{
    g.SetCount(1);
    g.SetBeats(1);
    g.SetSteps(4);
    g.ProgramBox(0)->setCurrentIndex(1);
    for (int j = 0; j < 4; ++j) g.StepBox(0, j)->setChecked(true);
}
}  // namespace

TEST(Grid, StartsWithItsOwnDefaultsAndSizesItsOwner)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    EXPECT_EQ(g.Count(), 6);
    EXPECT_EQ(g.Beats(), 2);
    EXPECT_EQ(g.Steps(), 4);
    EXPECT_EQ(g.Speed(), 120);
    EXPECT_EQ(g.Channel(), 10);
    EXPECT_TRUE(g.RhythmList().empty());
    EXPECT_EQ(owner.width(), 182 + 184 + 2 * 2);
    EXPECT_EQ(g.ProgramBox(0)->count(), 47);
    EXPECT_EQ(g.ProgramBox(0)->itemText(0), "35: Acoustic Bass Drum");
    EXPECT_EQ(g.ProgramBox(0)->itemData(46).toInt(), 81);
    EXPECT_EQ(g.ProgramBox(5)->currentIndex(), -1);
    EXPECT_EQ(g.VolumeEdit(5)->value(), 8);
    EXPECT_EQ(g.ProgramBox(1)->objectName(), "cbbProgram1");
    EXPECT_EQ(g.StepBox(1, 3)->objectName(), "cbIndex11");
    EXPECT_EQ(g.StepBox(1, 3)->geometry().topLeft(), QPoint(174 + 23 * 3, 35));
    EXPECT_TRUE(g.StepBox(0, 4)->autoFillBackground());  // first step of a beat
    EXPECT_FALSE(g.StepBox(0, 5)->autoFillBackground());
}

TEST(Grid, SettersNotifyOnceAndRebuildWhatDependsOnThem)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    Recorder r;
    r.Attach(g);
    g.ProgramBox(0)->setCurrentIndex(1);  // by the program: no notification
    QComboBox *box0 = g.ProgramBox(0);
    g.StepBox(0, 7)->setChecked(true);
    EXPECT_EQ(r.log, (std::vector<std::string>{"click cbIndex7"}));
    ASSERT_EQ(g.RhythmList().size(), 4u);
    EXPECT_EQ(g.RhythmList()[1].second->StartTime(), 210);

    r.log.clear();
    g.SetCount(6);  // equal: nothing at all
    g.SetSpeed(120);
    g.SetBeats(2);
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(g.ProgramBox(0), box0);

    g.SetSpeed(90);  // no rebuild
    EXPECT_EQ(g.RhythmList().size(), 4u);
    g.SetBeats(3);  // marks go, instruments stay
    EXPECT_EQ(r.log, (std::vector<std::string>{"speed 90", "beats 3"}));
    EXPECT_EQ(g.RhythmList().size(), 1u);
    EXPECT_EQ(g.ProgramBox(0)->currentIndex(), 1);
    EXPECT_EQ(owner.width(), 182 + 23 * 12 + 4);
    g.SetCount(2);  // every row setting goes
    EXPECT_EQ(g.ProgramBox(0)->currentIndex(), -1);

    g.SetChannel(0);
    EXPECT_EQ(g.Channel(), 1);
    g.SetChannel(17);
    EXPECT_EQ(g.Channel(), 16);
}

TEST(Grid, UserEditsNotifyAndRebuild)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    Recorder r;
    r.Attach(g);
    g.StepBox(1, 0)->setChecked(true);
    g.ProgramBox(1)->setCurrentIndex(3);
    EXPECT_EQ(g.RhythmList().size(), 1u);  // selecting by program does not rebuild
    // The user picks an item: notification and rebuild.
    emit g.ProgramBox(1)->activated(3);
    EXPECT_EQ(g.RhythmList().size(), 4u);
    g.VolumeEdit(1)->setValue(2);
    EXPECT_EQ(g.RhythmList()[1].second->Data2(), 31);
    QTest::mouseClick(g.StepBox(1, 1), Qt::LeftButton);
    EXPECT_TRUE(g.StepBox(1, 1)->isChecked());
    EXPECT_EQ(r.log, (std::vector<std::string>{"click cbIndex8", "change cbbProgram1", "volume seVolume1", "click cbIndex9"}));
    // Typed loudness outside 1..8 does not get in.
    g.VolumeEdit(1)->setValue(12);
    EXPECT_EQ(g.VolumeEdit(1)->value(), 8);
}

TEST(Grid, ResetClearsRowsButKeepsTheBar)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    g.VolumeEdit(0)->setValue(3);
    g.SetFileName("/tmp/x.rhy");
    Recorder r;
    r.Attach(g);
    g.Reset();
    EXPECT_EQ(g.ProgramBox(0)->currentIndex(), -1);
    EXPECT_EQ(g.VolumeEdit(0)->value(), 8);
    EXPECT_FALSE(g.StepBox(0, 2)->isChecked());
    EXPECT_TRUE(g.FileName().isEmpty());
    EXPECT_EQ(g.Beats(), 1);
    EXPECT_EQ(r.log.size(), 5u);  // four clicks and one loudness; no file notification
    EXPECT_EQ(g.RhythmList().size(), 1u);
}

TEST(Grid, ClockPlaysStepsAndClosesTheBarOnWrap)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    g.VolumeEdit(0)->setValue(8);
    Recorder r;
    r.Attach(g);
    g.Clock().FStartTime = 0;
    g.BuildRhythmList(false);
    for (uint32_t e : {1u, 126u, 251u, 376u, 501u}) g.UpdateClock(e);
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         "step 0", "C9 00 00", "B9 07 7F", "99 24 50",
                         "step 1", "89 24 40", "B9 07 7F", "99 24 50",
                         "step 2", "89 24 40", "B9 07 7F", "99 24 50",
                         "step 3", "89 24 40", "B9 07 7F", "99 24 50",
                         "step 0", "89 24 40", "C9 00 00", "B9 07 7F", "99 24 50"}));
}

TEST(Grid, PauseResumeStopAndShrinkingTheBar)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    Recorder r;
    r.Attach(g);
    g.BuildRhythmList(false);
    auto steps = [&] {
        std::vector<std::string> s;
        for (auto &l : r.log)
            if (l.rfind("step", 0) == 0) s.push_back(l);
        r.log.clear();
        return s;
    };
    g.UpdateClock(1);
    g.UpdateClock(126);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0", "step 1"}));
    // Pause keeps the position; resuming goes on with step 2 after the rest of step 1.
    g.Stop(true);
    g.Clock().FMidiEventTime = 0;
    g.UpdateClock(100);
    EXPECT_EQ(steps(), (std::vector<std::string>{}));
    g.UpdateClock(126);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 2"}));
    // Stop: back to step 0, and the notes of the last step end.
    g.Stop(false);
    EXPECT_EQ(r.log, (std::vector<std::string>{"89 24 40"}));
    r.log.clear();
    g.Clock().FMidiEventTime = 0;
    g.UpdateClock(1);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0"}));
    g.UpdateClock(126);
    g.UpdateClock(251);
    // Steps lowered while step 3 is next: it plays with its old number, then the bar wraps.
    g.SetSteps(2);
    r.log.clear();
    g.UpdateClock(376);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 3"}));
    g.UpdateClock(625);  // the new step length is 60 ticks: due past 150 ticks
    EXPECT_EQ(steps(), (std::vector<std::string>{}));
    g.UpdateClock(626);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0"}));
}

TEST(Grid, RealTimerPlaysAndNothingPlaysAfterStop)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    g.SetSpeed(240);
    int steps = 0;
    g.SetOnRhythmTimer([&](int) { ++steps; });
    g.Start();
    EXPECT_TRUE(g.Playing());
    QTest::qWait(300);
    EXPECT_GE(steps, 4);
    // Messages already queued when the timer stops are dropped.
    QCoreApplication::postEvent(g.findChild<QObject *>(), new TRhythmTimerEvent(1));
    g.Stop(true);
    const int at = steps;
    QTest::qWait(100);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(steps, at);
    EXPECT_FALSE(g.Playing());
}

TEST(Grid, LoadingAppliesAFileAndADamagedOneChangesNothing)
{
    QTemporaryDir dir;
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    g.VolumeEdit(0)->setValue(5);
    g.SetSpeed(300);
    g.SetFileName(dir.filePath("a.rhy"));
    g.SaveToFile();

    TLumoPianoRhythm h(&owner);
    Recorder r;
    r.Attach(h);
    h.SetFileName(dir.filePath("a.rhy"));
    r.log.clear();
    h.LoadFromFile();
    EXPECT_EQ(h.Count(), 1);
    EXPECT_EQ(h.Beats(), 1);
    EXPECT_EQ(h.Speed(), 300);
    EXPECT_EQ(h.ProgramBox(0)->currentIndex(), 1);
    EXPECT_EQ(h.VolumeEdit(0)->value(), 5);
    EXPECT_TRUE(h.StepBox(0, 3)->isChecked());
    EXPECT_EQ(lumo::EncodeRhythmFile(h.RhythmData()), lumo::EncodeRhythmFile(g.RhythmData()));
    EXPECT_EQ(r.log.front(), "beats 1");
    EXPECT_EQ(h.RhythmList().size(), 13u);

    // A missing file: nothing. A damaged one: an error and the grid as it was.
    h.SetFileName(dir.filePath("missing.rhy"));
    h.LoadFromFile();
    QFile bad(dir.filePath("bad.rhy"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(QByteArray(40, '\x01'));
    bad.close();
    h.SetFileName(bad.fileName());
    EXPECT_THROW(h.LoadFromFile(), lumo::ERhythmFileError);
    EXPECT_EQ(lumo::EncodeRhythmFile(h.RhythmData()), lumo::EncodeRhythmFile(g.RhythmData()));
}
