#include "engine_fixtures.h"
#include "lumoPianoRhythm.h"
#include "qt_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumo;
using namespace lumo::test;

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
    }
};

// The grid's engine without its thread, on test time, sending into a recording sink.
struct ManualClock {
    TRecordingSink sink;
    TMidiTime origin = TMidiClock::now();  // after what the grid queued when it was made
    TMidiTime now = origin;
    TLumoPianoRhythm &g;
    explicit ManualClock(TLumoPianoRhythm &Grid) : g(Grid)
    {
        g.Engine().SetManual(true);
        g.Engine().SetTimeSource([this] { return now; });
        g.SetOutput(&sink);
    }
    ~ManualClock() { g.SetOutput(nullptr); }
    // Plays everything due up to Ms, raising the grid's callbacks as the window would.
    void RunTo(double Ms)
    {
        const TMidiTime until = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(Ms));
        for (TMidiTime due = g.Engine().NextDue(); due <= until; due = g.Engine().NextDue()) {
            now = std::max(now, due);
            g.Engine().Advance(now);
            g.ProcessEngineNotes();
        }
        now = until;
        g.Engine().Advance(now);
        g.ProcessEngineNotes();
    }
    std::vector<std::string> Log()
    {
        std::vector<std::string> out;
        for (const TSent &s : sink.Sent()) out.push_back(Describe(s, origin));
        sink.Clear();
        return out;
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

TEST(Grid, PlaysStepsAndClosesTheBarOnWrap)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    Recorder r;
    r.Attach(g);
    ManualClock c(g);
    g.Start();
    EXPECT_TRUE(g.Playing());
    c.RunTo(500);
    EXPECT_EQ(r.log, (std::vector<std::string>{"step 0", "step 1", "step 2", "step 3", "step 0"}));
    EXPECT_EQ(c.Log(), (std::vector<std::string>{
                           "0.000 C9 00", "0.000 B9 07 7F", "0.000 99 24 50",
                           "125.000 89 24 40", "125.000 B9 07 7F", "125.000 99 24 50",
                           "250.000 89 24 40", "250.000 B9 07 7F", "250.000 99 24 50",
                           "375.000 89 24 40", "375.000 B9 07 7F", "375.000 99 24 50",
                           "500.000 89 24 40", "500.000 C9 00", "500.000 B9 07 7F", "500.000 99 24 50"}));
}

TEST(Grid, EditsSpeedPauseStopAndShrinkingTheBarReachThePlayingEngine)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    Recorder r;
    r.Attach(g);
    std::vector<bool> playing;
    g.SetOnPlayingChange([&](bool p) { playing.push_back(p); });
    ManualClock c(g);
    auto steps = [&] {
        std::vector<std::string> s;
        for (auto &l : r.log)
            if (l.rfind("step ", 0) == 0) s.push_back(l);
        r.log.clear();
        return s;
    };
    g.Start();
    c.RunTo(130);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0", "step 1"}));
    // Pause keeps the position; resuming goes on with step 2 after the rest of step 1.
    g.Stop(true);
    EXPECT_FALSE(g.Playing());
    c.RunTo(1000);
    g.Start();
    c.RunTo(1120);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 2"}));
    EXPECT_EQ(c.Log().back(), "1120.000 99 24 50");
    // Stop: back to step 0, and the notes of the last step end at once.
    g.Stop(false);
    c.RunTo(1130);
    EXPECT_EQ(c.Log(), (std::vector<std::string>{"1120.000 89 24 40"}));
    g.Start();
    c.RunTo(1130);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0"}));
    // The tempo slider: 240 BPM from now on, so step 1 comes 62.5 ms after step 0.
    g.SetSpeed(240);
    c.RunTo(1300);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 1", "step 2"}));
    EXPECT_EQ(c.Log()[5], "1192.500 99 24 50");
    // Steps lowered while step 3 is next: it keeps its number, then a bar of 1 x 2 (60 ticks a step).
    g.SetSteps(2);
    c.RunTo(1600);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 3", "step 0", "step 1"}));
    EXPECT_EQ(playing, (std::vector<bool>{true, false, true, false, true}));
}

TEST(Grid, RealEnginePlaysAndNothingPlaysAfterStop)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    TRecordingSink sink;
    g.SetOutput(&sink);
    g.SetSpeed(240);
    int steps = 0;
    bool stopped = false;
    g.SetOnRhythmTimer([&](int) { ++steps; });
    g.SetOnPlayingChange([&](bool p) { stopped = !p; });
    g.Start();
    EXPECT_TRUE(g.Playing());
    // The step display hears of the steps through the window's event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return steps >= 4; }, 5000));
    const TMidiTime stopAt = g.Engine().Now();
    g.Stop(true);
    EXPECT_FALSE(g.Playing());
    // Notifications queued before the pause still arrive; the last one says playing stopped.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stopped; }, 5000));
    const size_t sent = sink.Sent().size();
    const int shown = steps;
    QTest::qWait(150);  // more than two step lengths
    EXPECT_EQ(steps, shown);
    EXPECT_EQ(sink.Sent().size(), sent);
    for (const TSent &s : sink.Sent()) {
        if (s.Due >= stopAt) {
            EXPECT_EQ(s.Bytes[0], 0x89) << Describe(s, stopAt);  // only the last notes ending
        }
    }
    g.SetOutput(nullptr);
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
