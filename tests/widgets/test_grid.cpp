// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine_fixtures.h"
#include "lumoPianoRhythm.h"
#include "rhythmPlayer.h"
#include "qt_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QToolButton>
#include <QUndoStack>
#include <QWidgetAction>
#include <QSocketNotifier>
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
    }
    void Attach(TRhythmPlayer &p)
    {
        p.OnStep = [this](int s) { log.push_back("step " + std::to_string(s)); };
    }
};

// The player of the grid's model, its engine without its thread, on test time, sending into a
// recording sink.
struct ManualClock {
    TRecordingSink sink;
    TMidiTime origin = TMidiClock::now();  // after what the player queued when it was made
    TMidiTime now = origin;
    TRhythmPlayer &p;
    explicit ManualClock(TRhythmPlayer &Player) : p(Player)
    {
        p.Engine().SetManual(true);
        p.Engine().SetTimeSource([this] { return now; });
        p.SetOutput(&sink);
    }
    ~ManualClock() { p.SetOutput(nullptr); }
    // Plays everything due up to Ms, raising the player's callbacks as the window's loop would.
    void RunTo(double Ms)
    {
        const TMidiTime until = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(Ms));
        for (TMidiTime due = p.Engine().NextDue(); due <= until; due = p.Engine().NextDue()) {
            now = std::max(now, due);
            p.Engine().Advance(now);
            p.Process();
        }
        now = until;
        p.Engine().Advance(now);
        p.Process();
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
    EXPECT_EQ(g.RhythmList().size(), 1u);  // the program change only
    EXPECT_EQ(owner.width(), 204 + 184 + 2 * 2);
    EXPECT_EQ(g.ProgramBox(0)->count(), 48);  // the 47 General MIDI keys, then no sound
    EXPECT_EQ(g.ProgramBox(0)->itemText(0), "35: Acoustic Bass Drum");
    EXPECT_EQ(g.ProgramBox(0)->itemData(46).toInt(), 81);
    EXPECT_EQ(g.ProgramBox(5)->currentIndex(), -1);
    EXPECT_EQ(g.VolumeEdit(5)->value(), 8);
    EXPECT_EQ(g.ProgramBox(1)->objectName(), "cbbProgram1");
    EXPECT_EQ(g.StepBox(1, 3)->objectName(), "cbIndex11");
    EXPECT_EQ(g.StepBox(1, 3)->geometry().topLeft(), QPoint(196 + 23 * 3, 35));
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
    EXPECT_EQ(owner.width(), 204 + 23 * 12 + 4);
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
    EXPECT_EQ(g.RhythmList().size(), 4u);  // selected by the program: in the rhythm, but no notification
    EXPECT_EQ(r.log, (std::vector<std::string>{"click cbIndex8"}));
    // The user picks an item: notification.
    emit g.ProgramBox(1)->activated(3);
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
    TRhythmPlayer p(g.Model());
    Recorder r;
    r.Attach(p);
    ManualClock c(p);
    p.Start();
    EXPECT_TRUE(p.Playing());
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
    TRhythmPlayer p(g.Model());
    Recorder r;
    r.Attach(p);
    std::vector<bool> playing;
    p.OnState = [&](TPlayerState s) { playing.push_back(s == TPlayerState::Playing); };
    ManualClock c(p);
    auto steps = [&] {
        std::vector<std::string> s;
        for (auto &l : r.log)
            if (l.rfind("step ", 0) == 0) s.push_back(l);
        r.log.clear();
        return s;
    };
    p.Start();
    c.RunTo(130);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 0", "step 1"}));
    // Pause keeps the position; resuming goes on with step 2 after the rest of step 1.
    p.Pause();
    EXPECT_FALSE(p.Playing());
    c.RunTo(1000);
    p.Start();
    c.RunTo(1120);
    EXPECT_EQ(steps(), (std::vector<std::string>{"step 2"}));
    EXPECT_EQ(c.Log().back(), "1120.000 99 24 50");
    // Stop: back to step 0, and the notes of the last step end at once.
    p.Stop();
    c.RunTo(1130);
    EXPECT_EQ(c.Log(), (std::vector<std::string>{"1120.000 89 24 40"}));
    p.Start();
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
    TRhythmPlayer p(g.Model());
    TRecordingSink sink;
    p.SetOutput(&sink);
    g.SetSpeed(240);
    int steps = 0;
    bool stopped = false;
    p.OnStep = [&](int) { ++steps; };
    p.OnState = [&](TPlayerState s) { stopped = s != TPlayerState::Playing; };
    // The owner's loop: the player's notes are handled when they come.
    std::vector<std::unique_ptr<QSocketNotifier>> watch;
    for (int fd : p.WatchFds()) {
        watch.push_back(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read));
        QObject::connect(watch.back().get(), &QSocketNotifier::activated, [&p] { p.Process(); });
    }
    p.Start();
    EXPECT_TRUE(p.Playing());
    // The step display hears of the steps through the window's event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return steps >= 4; }, 5000));
    const TMidiTime stopAt = p.Engine().Now();
    p.Pause();
    EXPECT_FALSE(p.Playing());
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
    p.SetOutput(nullptr);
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

namespace {
// A grid in a shown, active window, so that its keys reach it.
struct KeyGrid {
    QWidget owner;
    TLumoPianoRhythm g{&owner};
    KeyGrid()
    {
        g.SetCount(2);
        g.SetBeats(1);
        g.SetSteps(4);
        g.ProgramBox(0)->setCurrentIndex(1);
        owner.resize(400, 120);
        owner.show();
        owner.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&owner));
        g.ForgetEdits();
    }
    void Key(int Step, Qt::Key K, Qt::KeyboardModifiers M = Qt::NoModifier)
    {
        g.StepBox(0, Step)->setFocus();
        QTest::keyClick(g.StepBox(0, Step), K, M);
    }
    // Picks the entry named Text of the step's context menu (or of one of its submenus).
    void Menu(int Step, const QString &Text)
    {
        std::unique_ptr<QMenu> menu(g.StepMenu(g.StepBox(0, Step)));
        for (QAction *a : menu->findChildren<QAction *>())
            if (a->text() == Text) return a->trigger();
        ADD_FAILURE() << "no menu entry " << Text.toStdString();
    }
    // Spins the number field Name of the step's menu through Values, as a user would.
    void MenuNumber(int Step, const char *Name, std::initializer_list<int> Values)
    {
        std::unique_ptr<QMenu> menu(g.StepMenu(g.StepBox(0, Step)));
        auto *action = menu->findChild<QWidgetAction *>(Name);
        ASSERT_TRUE(action);
        auto *spin = action->defaultWidget()->findChild<QSpinBox *>();
        for (int v : Values) spin->setValue(v);
        g.EndGesture();
    }
};
}  // namespace

// Every kind of edit, by mouse, key, menu or setter: what it does to the rhythm, and that one
// undo gives back the rhythm before it and one redo the rhythm after it.
TEST(Grid, EditsReachTheRhythmAndUndoAndRedoAsOne)
{
    using Check = std::function<void(const TRhythmData &)>;
    const TRhythmRow &(*row0)(const TRhythmData &) = [](const TRhythmData &d) -> const TRhythmRow & { return d.Rows[0]; };
    struct Case {
        const char *name;
        std::function<void(KeyGrid &)> edit;
        Check check;
    } cases[] = {
        {"click marks at normal", [](KeyGrid &k) { QTest::mouseClick(k.g.StepBox(0, 1), Qt::LeftButton); },
         [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[1], 80); }},
        {"G ghost", [](KeyGrid &k) { k.Key(1, Qt::Key_G); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[1], 40); }},
        {"A accent", [](KeyGrid &k) { k.Key(2, Qt::Key_A); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[2], 120); }},
        {"A on the step under the mouse", [](KeyGrid &k) {
             k.g.MuteButton(0)->setFocus();
             QTest::mouseMove(k.g.StepBox(0, 0));
             QTest::keyClick(k.g.MuteButton(0), Qt::Key_A);
             QTest::mouseMove(k.g.VolumeEdit(1));
         },
         [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[0], 120); }},
        {"+ louder", [](KeyGrid &k) { k.Key(2, Qt::Key_Plus); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[2], 127); }},
        {"- softer", [](KeyGrid &k) { k.Key(2, Qt::Key_Minus); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[2], 119); }},
        {"N normal", [](KeyGrid &k) { k.Key(2, Qt::Key_N); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[2], 80); }},
        {"fine velocity, spun", [](KeyGrid &k) { k.MenuNumber(3, "Velocity", {20, 21, 22}); },
         [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[3], 22); }},
        {"click unmarks", [](KeyGrid &k) { QTest::mouseClick(k.g.StepBox(0, 3), Qt::LeftButton); },
         [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Velocity[3], 0); }},
        {"P probability", [](KeyGrid &k) { k.Key(1, Qt::Key_P); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Probability[1], 75); }},
        {"menu probability", [](KeyGrid &k) { k.Menu(1, "10 %"); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Probability[1], 10); }},
        {"C condition", [](KeyGrid &k) { k.Key(1, Qt::Key_C); },
         [&](const TRhythmData &d) { EXPECT_EQ(ConditionText(row0(d).Condition[1]), "1:2"); }},
        {"menu condition", [](KeyGrid &k) { k.Menu(1, "Only with Fill"); },
         [&](const TRhythmData &d) { EXPECT_EQ(ConditionText(row0(d).Condition[1]), "fill"); }},
        {"menu condition 3:4", [](KeyGrid &k) { k.Menu(1, "Loop 3 of Every 4"); },
         [&](const TRhythmData &d) { EXPECT_EQ(ConditionText(row0(d).Condition[1]), "3:4"); }},
        {"R ratchet", [](KeyGrid &k) { k.Key(1, Qt::Key_R); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Ratchet[1], 2); }},
        {"menu ratchet", [](KeyGrid &k) { k.Menu(1, "4 Notes"); }, [&](const TRhythmData &d) { EXPECT_EQ(row0(d).Ratchet[1], 4); }},
        {"M mute", [](KeyGrid &k) { k.Key(1, Qt::Key_M); }, [&](const TRhythmData &d) { EXPECT_TRUE(row0(d).Mute); }},
        {"mute button", [](KeyGrid &k) { QTest::mouseClick(k.g.MuteButton(1), Qt::LeftButton); },
         [&](const TRhythmData &d) { EXPECT_TRUE(d.Rows[1].Mute); }},
        {"Delete clears", [](KeyGrid &k) { k.Key(1, Qt::Key_Delete); },
         [&](const TRhythmData &d) {
             EXPECT_EQ(row0(d).Velocity[1], 0);
             EXPECT_EQ(row0(d).Ratchet[1], 1);
             EXPECT_EQ(row0(d).Probability[1], 100);
             EXPECT_EQ(ConditionText(row0(d).Condition[1]), "");
         }},
        {"instrument", [](KeyGrid &k) { k.g.ProgramBox(1)->setCurrentIndex(5); emit k.g.ProgramBox(1)->activated(5); },
         [&](const TRhythmData &d) { EXPECT_EQ(d.Rows[1].Key, 40); }},
        {"loudness", [](KeyGrid &k) { k.g.VolumeEdit(1)->setValue(3); }, [&](const TRhythmData &d) { EXPECT_EQ(d.Rows[1].Loudness, 3); }},
        {"steps", [](KeyGrid &k) { k.g.SetSteps(3); }, [&](const TRhythmData &d) { EXPECT_EQ(d.Steps, 3); }},
        {"tempo, dragged", [](KeyGrid &k) { for (int v = 121; v <= 130; ++v) k.g.SetSpeed(v); },
         [&](const TRhythmData &d) { EXPECT_EQ(d.Speed, 130); }},
        {"swing, dragged", [](KeyGrid &k) { for (int v = 51; v <= 80; ++v) k.g.SetSwing(v); },
         [&](const TRhythmData &d) { EXPECT_EQ(d.Swing, 75); }},
        {"humanize time", [](KeyGrid &k) { k.g.SetHumanizeTime(25); }, [&](const TRhythmData &d) { EXPECT_EQ(d.HumanizeTime, 20); }},
        {"humanize velocity", [](KeyGrid &k) { k.g.SetHumanizeVelocity(12); },
         [&](const TRhythmData &d) { EXPECT_EQ(d.HumanizeVelocity, 12); }},
        {"seed", [](KeyGrid &k) { k.g.SetSeed(4294967295u); }, [&](const TRhythmData &d) { EXPECT_EQ(d.Seed, 4294967295u); }},
        {"new seed", [](KeyGrid &k) { k.g.NewSeed(); }, [&](const TRhythmData &d) { EXPECT_NE(d.Seed, 4294967295u); }},
    };
    KeyGrid k;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TRhythmData before = k.g.RhythmData();
        const int depth = k.g.UndoStack()->count();
        c.edit(k);
        k.g.EndGesture();
        const TRhythmData after = k.g.RhythmData();
        c.check(after);
        ASSERT_EQ(k.g.UndoStack()->count(), depth + 1);
        k.g.UndoStack()->undo();
        EXPECT_TRUE(k.g.RhythmData() == before);
        k.g.UndoStack()->redo();
        EXPECT_TRUE(k.g.RhythmData() == after);
        // The event list follows undo and redo as it follows an edit.
        TRhythmList expected;
        lumo::BuildRhythmList(after, k.g.Channel(), false, expected);
        EXPECT_EQ(k.g.RhythmList().size(), expected.size());
    }
}

TEST(Grid, OpenAndNewUndoWithTheirFile)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    FourOnTheFloor(g);
    g.SetFileName("/tmp/a.batuka");
    g.ForgetEdits();
    const TRhythmData a = g.RhythmData();
    TRhythmData b;
    b.Beats = 2;
    b.Swing = 60;
    b.Rows[3].Velocity[5] = 100;
    g.OpenRhythm(b, "/tmp/b.rhy", TRhythmFormat::Rhy);
    EXPECT_EQ(g.Count(), 8);
    EXPECT_EQ(g.StepBox(3, 5)->Velocity(), 100);
    EXPECT_EQ(g.FileFormat(), TRhythmFormat::Rhy);
    g.Reset();
    EXPECT_TRUE(g.FileName().isEmpty());
    EXPECT_EQ(g.Swing(), 50);
    EXPECT_EQ(g.StepBox(3, 5)->Velocity(), 0);
    g.UndoStack()->undo();
    EXPECT_EQ(g.FileName(), "/tmp/b.rhy");
    EXPECT_EQ(g.Swing(), 60);
    g.UndoStack()->undo();
    EXPECT_EQ(g.FileName(), "/tmp/a.batuka");
    EXPECT_EQ(g.FileFormat(), TRhythmFormat::Batuka);
    EXPECT_TRUE(g.RhythmData() == a);
    EXPECT_FALSE(g.UndoStack()->canUndo());
    g.UndoStack()->redo();
    EXPECT_EQ(g.FileName(), "/tmp/b.rhy");
    EXPECT_EQ(g.Beats(), 2);
}

TEST(Grid, StepSaysItsSettingsInWords)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.SetStepVelocity(0, 2, 120);
    g.SetStepProbability(0, 2, 50);
    g.SetStepCondition(0, 2, {TConditionKind::Ratio, 2, 4});
    g.SetStepRatchet(0, 2, 3);
    g.SetRowMute(0, true);
    EXPECT_EQ(g.StepBox(0, 2)->Description(),
              "Step 3: velocity 120\nPlays with a probability of 50 %.\nPlays only in loop 2 of every 4.\n"
              "Plays 3 notes in the step.\nThe row is muted.");
    g.SetRowMute(0, false);
    EXPECT_EQ(g.StepBox(0, 3)->Description(), "Step 4: off");
    g.SetStepCondition(0, 3, {TConditionKind::Ratio, 3, 2});  // no such condition: nothing
    EXPECT_EQ(g.StepBox(0, 3)->Condition().Kind, TConditionKind::Always);
    // Drawn: an accent fills more of its box than a ghost note.
    g.SetStepVelocity(1, 0, 40);
    g.SetStepVelocity(1, 1, 120);
    auto filled = [&](int Step) {
        const QImage img = g.StepBox(1, Step)->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y) n += img.pixelColor(8, y) == g.palette().color(QPalette::Highlight);
        return n;
    };
    EXPECT_GT(filled(1), filled(0));
    EXPECT_GT(filled(0), 0);
    // For the record: ghost, accent, chance, conditions, ratchets and a muted row, beside the test binary.
    g.SetStepVelocity(1, 2, 80);
    g.SetStepProbability(1, 2, 50);
    g.SetStepVelocity(1, 3, 100);
    g.SetStepRatchet(1, 3, 3);
    g.SetStepVelocity(1, 4, 80);
    g.SetStepCondition(1, 4, {TConditionKind::Fill, 0, 0});
    g.SetStepVelocity(1, 5, 80);
    g.SetStepCondition(1, 5, {TConditionKind::NotFirst, 0, 0});
    for (int j = 0; j < 8; j += 2) g.SetStepVelocity(2, j, 90);
    g.SetRowMute(2, true);
    owner.resize(owner.width(), 110);
    g.setGeometry(owner.rect());
    owner.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-steps.png");
}

// The grid paints the model: edits made on the model itself, not through a widget, show in the step
// boxes (checked state, drawing, tooltip), the row controls, the bar's layout and what plays; and
// the window hears of them as it hears of the user's.
TEST(Grid, ShowsAndPlaysWhatTheModelHolds)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    Recorder r;
    r.Attach(g);
    int grooves = 0;
    g.SetOnGrooveChange([&](QObject *) { ++grooves; });
    TRhythmModel &m = g.Model();
    auto filled = [&](int Row, int Step) {
        const QImage img = g.StepBox(Row, Step)->grab().toImage();
        int n = 0;
        for (int y = 0; y < img.height(); ++y) n += img.pixelColor(8, y) == g.palette().color(QPalette::Highlight);
        return n;
    };
    EXPECT_EQ(filled(0, 2), 0);
    m.SetStepVelocity(0, 2, 40);
    EXPECT_TRUE(g.StepBox(0, 2)->isChecked());
    const int ghost = filled(0, 2);
    EXPECT_GT(ghost, 0);
    m.SetStepVelocity(0, 2, 120);
    EXPECT_GT(filled(0, 2), ghost);
    m.SetStepRatchet(0, 2, 3);
    m.SetRowKey(0, 40);
    m.SetRowLoudness(0, 3);
    m.SetRowMute(0, true);
    EXPECT_EQ(g.StepBox(0, 2)->Description(), "Step 3: velocity 120\nPlays 3 notes in the step.\nThe row is muted.");
    EXPECT_EQ(filled(0, 2), 0);  // muted: drawn grey
    EXPECT_EQ(g.ProgramBox(0)->currentIndex(), 5);
    EXPECT_EQ(g.VolumeEdit(0)->value(), 3);
    EXPECT_TRUE(g.MuteButton(0)->isChecked());
    EXPECT_EQ(r.log, (std::vector<std::string>{"click cbIndex2", "volume seVolume0"}));
    EXPECT_EQ(g.UndoStack()->count(), 0);  // the grid's undo holds the grid's own edits
    m.SetSwing(60);
    EXPECT_EQ(grooves, 1);

    // A new bar: laid out anew, and the window told.
    r.log.clear();
    m.SetBeats(3);
    EXPECT_EQ(r.log, (std::vector<std::string>{"beats 3"}));
    EXPECT_EQ(g.StepBox(1, 11)->objectName(), "cbIndex23");
    EXPECT_EQ(owner.width(), 204 + 23 * 12 + 4);

    // Everything at once; the player of the model plays it.
    TRhythmPlayer p(m);
    TRhythmData d;
    d.Count = 1;
    d.Beats = 1;
    d.Steps = 4;
    d.Speed = 240;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 36;
    d.Rows[0].Velocity[3] = 100;
    m.Replace(d);
    EXPECT_EQ(g.Count(), 1);
    EXPECT_EQ(g.ProgramBox(0)->currentIndex(), 1);
    EXPECT_TRUE(g.StepBox(0, 3)->isChecked());
    EXPECT_FALSE(g.StepBox(0, 2)->isChecked());
    EXPECT_EQ(grooves, 2);  // swing back to straight
    ManualClock c(p);
    p.Start();
    c.RunTo(200);
    const std::vector<std::string> sent = c.Log();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "187.500 99 24 64"), sent.end());
}

// What the widgets change lands in the model, and RhythmData is the model's rhythm.
TEST(Grid, WidgetEditsLandInTheModel)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    QTest::mouseClick(g.StepBox(1, 3), Qt::LeftButton);
    g.StepBox(2, 0)->setChecked(true);
    g.ProgramBox(1)->setCurrentIndex(4);
    emit g.ProgramBox(1)->activated(4);
    g.VolumeEdit(2)->setValue(6);
    QTest::mouseClick(g.MuteButton(3), Qt::LeftButton);
    g.SetStepVelocity(2, 0, 30);
    const TRhythmData &d = g.Model().Data();
    EXPECT_EQ(d.Rows[1].Velocity[3], 80);
    EXPECT_EQ(d.Rows[2].Velocity[0], 30);
    EXPECT_EQ(d.Rows[1].Key, 39);
    EXPECT_EQ(d.Rows[2].Loudness, 6);
    EXPECT_TRUE(d.Rows[3].Mute);
    EXPECT_TRUE(g.RhythmData() == d);
    // A click on a marked step unmarks it, whatever its velocity; the next marks it at normal.
    QTest::mouseClick(g.StepBox(2, 0), Qt::LeftButton);
    EXPECT_EQ(g.Model().Data().Rows[2].Velocity[0], 0);
    QTest::mouseClick(g.StepBox(2, 0), Qt::LeftButton);
    EXPECT_EQ(g.Model().Data().Rows[2].Velocity[0], 80);
    EXPECT_TRUE(g.RhythmData() == g.Model().Data());
}

// A model the grid is handed: shown at once, edited by the widgets and undo, let go of again.
TEST(Grid, ShowsAModelItIsHanded)
{
    TRhythmData d;
    d.Count = 3;
    d.Beats = 1;
    d.Steps = 4;
    d.Rows.assign(3, TRhythmRow{});
    d.Rows[2].Key = 42;
    d.Rows[2].Velocity[1] = 90;
    TRhythmModel outside(d);
    {
        QWidget owner;
        TLumoPianoRhythm g(&owner);
        g.StepBox(0, 0)->setChecked(true);
        g.SetModel(&outside);
        EXPECT_EQ(&g.Model(), &outside);
        EXPECT_EQ(g.Count(), 3);
        EXPECT_EQ(g.ProgramBox(2)->currentIndex(), 7);
        EXPECT_TRUE(g.StepBox(2, 1)->isChecked());
        EXPECT_FALSE(g.UndoStack()->canUndo());  // the edits of the other rhythm went with it
        g.StepBox(0, 3)->setChecked(true);
        EXPECT_EQ(outside.Data().Rows[0].Velocity[3], 80);
        g.UndoStack()->undo();
        EXPECT_TRUE(outside.Data() == d);
        g.SetModel(nullptr);  // its own again, as it was left
        EXPECT_EQ(g.Count(), 6);
        EXPECT_TRUE(g.StepBox(0, 0)->isChecked());
        outside.SetStepVelocity(2, 2, 10);  // no longer shown
        EXPECT_FALSE(g.StepBox(2, 2)->isChecked());
    }
    // Neither a grid that let go of it nor one that held it to its end listens once gone.
    outside.SetRowCount(2);
    {
        QWidget owner;
        TLumoPianoRhythm g(&owner);
        g.SetModel(&outside);
        EXPECT_EQ(g.Count(), 2);
    }
    outside.SetRowCount(4);
    EXPECT_EQ(outside.Data().Count, 4);
}

// The boxes list the map in effect. A row keeps its key through a change of map; a key the map
// does not name is listed by its number. Choosing an entry sets the row's key, as one edit.
TEST(Grid, ListsTheNoteNamesOfTheMapAndRowsKeepTheirKeys)
{
    QWidget owner;
    TLumoPianoRhythm g(&owner);
    const TNoteNameRead pads = ReadMidnam(R"(<MIDINameDocument><NoteNameList Name="Pads">
        <Note Number="0" Name="Kick"/><Note Number="38" Name="Snare"/><Note Number="127" Name="Zap"/></NoteNameList></MIDINameDocument>)");
    ASSERT_TRUE(pads.Map) << pads.Error;
    g.Model().SetRowKey(0, 38);
    g.Model().SetRowKey(1, 36);
    g.ForgetEdits();
    auto listed = [&](int Row) {
        QStringList s;
        for (int i = 0; i < g.ProgramBox(Row)->count(); ++i)
            s << g.ProgramBox(Row)->itemText(i) + "=" + g.ProgramBox(Row)->itemData(i).toString();
        return s.join(" | ").toStdString();
    };
    auto keys = [&] {
        std::vector<int> k;
        for (int r = 0; r < 3; ++r) k.push_back(g.Model().Data().Rows[r].Key);
        return k;
    };

    g.SetNoteNames(*pads.Map);
    EXPECT_EQ(listed(0), "0: Kick=0 | 38: Snare=38 | 127: Zap=127 | No sound=-1");
    EXPECT_EQ(listed(1), "0: Kick=0 | 36: Note 36=36 | 38: Snare=38 | 127: Zap=127 | No sound=-1");
    EXPECT_EQ(g.ProgramBox(0)->currentText(), "38: Snare");
    EXPECT_EQ(g.ProgramBox(1)->currentText(), "36: Note 36");
    EXPECT_EQ(g.ProgramBox(2)->currentIndex(), -1);
    EXPECT_EQ(keys(), (std::vector<int>{38, 36, -1}));

    g.ProgramBox(2)->setCurrentIndex(2);
    emit g.ProgramBox(2)->activated(2);
    EXPECT_EQ(keys(), (std::vector<int>{38, 36, 127}));
    g.ProgramBox(0)->setCurrentIndex(3);
    emit g.ProgramBox(0)->activated(3);
    EXPECT_EQ(keys(), (std::vector<int>{-1, 36, 127}));
    g.UndoStack()->undo();
    g.UndoStack()->undo();
    EXPECT_EQ(keys(), (std::vector<int>{38, 36, -1}));
    EXPECT_EQ(g.ProgramBox(2)->currentIndex(), -1);
    g.UndoStack()->redo();
    EXPECT_EQ(g.ProgramBox(2)->currentText(), "127: Zap");

    // Back to General MIDI: every key stays, named as General MIDI names it or by its number.
    g.SetNoteNames(GeneralMidiNoteNames());
    EXPECT_EQ(keys(), (std::vector<int>{38, 36, 127}));
    EXPECT_EQ(g.ProgramBox(0)->currentText(), "38: Acoustic Snare");
    EXPECT_EQ(g.ProgramBox(1)->currentText(), "36: Bass Drum 1");
    EXPECT_EQ(g.ProgramBox(2)->currentText(), "127: Note 127");
    EXPECT_EQ(g.ProgramBox(1)->count(), 48);
    EXPECT_EQ(g.ProgramBox(2)->count(), 49);
}
