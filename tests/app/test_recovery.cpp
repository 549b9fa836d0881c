// SPDX-License-Identifier: GPL-3.0-or-later
// The working rhythm outlives a crash, and an end the system asks for ends at once and keeps
// everything, whatever box is open.
#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoPianoRhythm.h"
#include "last_rhythm_fixture.h"
#include "qt_test_support.h"
#include "recoveryKeeper.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUndoStack>
#include <gtest/gtest.h>

using namespace lumo;

namespace {
struct Window {
    QTemporaryDir dir;
    std::unique_ptr<TfrmRhythm> w;
    explicit Window(const QString &lastName = "last.batuka") { Open(lastName); }
    void Open(const QString &lastName = "last.batuka")
    {
        w = std::make_unique<TfrmRhythm>(dir.filePath(lastName));
        w->RunFileDialog = [](QFileDialog *) { return QString(); };
    }
    QString path(const QString &n) const { return dir.filePath(n); }
    QString recovery() const { return path("last.recovered.batuka"); }
};

template <class F> bool WaitWithEvents(F Done, int Ms = 10000)
{
    for (int i = 0; i < Ms / 10 && !Done(); ++i) QTest::qWait(10);
    return Done();
}

// Answers the recovery question with Answer, and counts the questions.
struct RecoveryAnswer {
    int asked = 0;
    explicit RecoveryAnswer(int Answer)
    {
        SetAsker([this, Answer](const QString &, const QStringList &Buttons) {
            ++asked;
            EXPECT_EQ(Buttons, QStringList({"Open It", "Set It Aside"}));
            return Answer;
        });
    }
    ~RecoveryAnswer() { SetAsker({}); }
};
}  // namespace

// An edit reaches the recovery file by itself within seconds; nothing is written while nothing
// changes; a normal end removes it.
TEST(Recovery, EditsAreKeptWithinSecondsAndANormalEndRemovesThem)
{
    Window win;
    TfrmRhythm &w = *win.w;
    EXPECT_FALSE(QFileInfo::exists(win.recovery()));
    w.speditBeats->setValue(3);
    ASSERT_TRUE(WaitWithEvents([&] { return QFileInfo::exists(win.recovery()); }));
    EXPECT_EQ(ReadRhythmFile(FromQ(win.recovery())).Beats, 3);
    EXPECT_FALSE(QFileInfo::exists(win.path("last.batuka")));  // the user's own file is not touched

    // Undo is an edit too.
    w.actUndo->trigger();
    ASSERT_TRUE(WaitWithEvents([&] { return ReadRhythmFile(FromQ(win.recovery())).Beats == 4; }));

    w.close();
    EXPECT_FALSE(QFileInfo::exists(win.recovery()));
    EXPECT_EQ(ReadRhythmFile(FromQ(win.path("last.batuka"))).Beats, 4);
}

// The keeper writes only what differs from what it wrote last.
TEST(Recovery, NothingIsWrittenWhileNothingChanged)
{
    QTemporaryDir dir;
    TRhythmData data;
    TRecoveryKeeper keeper(dir.filePath("r.batuka"), [&] { return BankOf(data); }, nullptr);
    data.Beats = 3;
    keeper.Edited();
    ASSERT_TRUE(keeper.Pending());
    ASSERT_TRUE(WaitWithEvents([&] { return !keeper.Pending(); }));
    ASSERT_TRUE(QFile::remove(dir.filePath("r.batuka")));
    keeper.Edited();  // an edit undone meanwhile: the same rhythm
    ASSERT_TRUE(WaitWithEvents([&] { return !keeper.Pending(); }));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("r.batuka")));
    data.Beats = 5;
    keeper.Edited();
    ASSERT_TRUE(WaitWithEvents([&] { return QFileInfo::exists(dir.filePath("r.batuka")); }));
    EXPECT_EQ(ReadRhythmFile(FromQ(dir.filePath("r.batuka"))).Beats, 5);
}

// The rhythm the program starts with (a first start's own, the last rhythm) is shown again by the
// next start: nothing is kept of it until an edit, so a start alone leaves no question behind.
TEST(Recovery, TheRhythmItStartedWithIsNotKept)
{
    TfrmRhythm::StartWithStarter = true;
    Window win;
    TfrmRhythm::StartWithStarter = false;
    TfrmRhythm &w = *win.w;
    ASSERT_GT(w.LumoPianoRhythm1->Model().PatternCount(), 1);  // the starter rhythm
    // The start's own edits (opening, forgetting the undo list) are past: whatever they set off ran.
    ASSERT_TRUE(WaitWithEvents([&] { return !w.Recovery().Pending(); }));
    EXPECT_FALSE(QFileInfo::exists(win.recovery()));
    w.speditBeats->setValue(3);
    ASSERT_TRUE(WaitWithEvents([&] { return QFileInfo::exists(win.recovery()); }));
    EXPECT_EQ(ReadRhythmFile(FromQ(win.recovery())).Beats, 3);
}

// What a crashed run left is offered at the next start and replaces nothing by itself: taken, it
// is an edit that Undo takes back; set aside (or the box closed), it is kept under another name.
TEST(Recovery, AFoundRhythmIsOfferedAndNeverReplacesAnythingByItself)
{
    struct Case { int answer; bool opened; } cases[] = {{0, true}, {1, false}, {-1, false}};
    for (const auto &c : cases) {
        QTemporaryDir dir;
        TRhythmData last;
        last.Beats = 2;
        WriteRhythmFile(FromQ(dir.filePath("last.batuka")), last, TRhythmFormat::Batuka);
        TRhythmData crashed;
        crashed.Beats = 5;
        crashed.Rows[0].Key = 37;
        crashed.Rows[0].Velocity[1] = 100;
        WriteRhythmFile(FromQ(dir.filePath("last.recovered.batuka")), crashed, TRhythmFormat::Batuka);

        RecoveryAnswer answer(c.answer);
        TfrmRhythm w(dir.filePath("last.batuka"));
        EXPECT_EQ(answer.asked, 1);
        EXPECT_EQ(ReadRhythmFile(FromQ(dir.filePath("last.batuka"))).Beats, 2) << "the last rhythm's file stays as it was";
        if (c.opened) {
            EXPECT_EQ(w.LumoPianoRhythm1->RhythmData().Beats, 5);
            EXPECT_EQ(w.LumoPianoRhythm1->RhythmData().Rows[0].Velocity[1], 100);
            w.actUndo->trigger();
            EXPECT_EQ(w.LumoPianoRhythm1->RhythmData().Beats, 2);
        } else {
            EXPECT_EQ(w.LumoPianoRhythm1->RhythmData().Beats, 2);
            const QStringList aside = QDir(dir.path()).entryList({"last.recovered-*.batuka"});
            ASSERT_EQ(aside.size(), 1);
            EXPECT_EQ(ReadRhythmFile(FromQ(dir.filePath(aside[0]))).Beats, 5);
            EXPECT_TRUE(w.StatusText().contains(aside[0])) << w.StatusText().toStdString();
            EXPECT_FALSE(QFileInfo::exists(dir.filePath("last.recovered.batuka")));
        }
    }
}

// A damaged recovery file is set aside with its fault named, and asks nothing.
TEST(Recovery, ADamagedOneIsSetAside)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("last.recovered.batuka"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"format\": \"batuka-rhythm\", \"version\": 1");
    f.close();
    RecoveryAnswer answer(0);
    TfrmRhythm w(dir.filePath("last.batuka"));
    EXPECT_EQ(answer.asked, 0);
    EXPECT_EQ(QDir(dir.path()).entryList({"last.recovered-*.batuka"}).size(), 1);
    EXPECT_TRUE(w.StatusText().contains("set aside")) << w.StatusText().toStdString();
}

// Told to end while Close's question (two accept buttons, no escape button) stands open: the box
// goes, the rhythm goes to a rescue copy, the window closes; later errors are written, not shown.
TEST(EndRequest, TakesDownAQuestionThatCloseCannotAndRescuesTheRhythm)
{
    QTemporaryDir data;
    const QByteArray oldData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    Window win;
    QDir(win.dir.path()).mkdir("last.batuka");  // the exit save fails
    TfrmRhythm &w = *win.w;
    w.speditBeats->setValue(6);
    w.show();
    SetAsker({});  // the real box
    bool boxSeen = false, stuck = false;
    QTimer poll;
    int ticks = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && !boxSeen) {
            boxSeen = true;
            box->close();  // as a window manager's close would: ignored by such a box
            QTimer::singleShot(50, [&] { w.EndOnRequest(); });
        }
        if (++ticks > 1000 && box) {  // never ends by itself: fail instead of hanging
            stuck = true;
            box->done(0);
        }
    });
    poll.start(10);
    w.actClose->trigger();
    poll.stop();
    EXPECT_TRUE(boxSeen);
    EXPECT_FALSE(stuck);
    ASSERT_TRUE(WaitWithEvents([&] { return !w.isVisible(); }));
    const QStringList rescued = QDir(data.path() + "/batuka").entryList({"batuka-rescued-*.batuka"});
    ASSERT_EQ(rescued.size(), 1);
    EXPECT_EQ(ReadRhythmFile(FromQ(data.path() + "/batuka/" + rescued[0])).Beats, 6);

    // From now on a failure shows no box.
    ShowErrorText("Cannot create file x");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(AskButtons(nullptr, "anything?", {"A", "B"}), -1);
    SetEndRequested(false);
    win.w.reset();
    QFile::remove(data.path() + "/batuka/batuka-rescued.txt");
    qputenv("XDG_DATA_HOME", oldData);
    if (oldData.isEmpty()) qunsetenv("XDG_DATA_HOME");
}
