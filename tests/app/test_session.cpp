// SPDX-License-Identifier: GPL-3.0-or-later
// The program under an audio session manager, against a stand-in manager written here: a small
// OSC server on 127.0.0.1 that records what the program sends and sends what a manager would.
#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoPianoRhythm.h"
#include "nsmClient.h"
#include "last_rhythm_fixture.h"
#include "qt_test_support.h"
#include "rhythmCore.h"

#include <QAction>
#include <QApplication>
#include <QDirIterator>
#include <QFileDialog>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QUndoStack>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <lo/lo.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

using namespace lumo;

namespace {

struct TOsc {
    std::string Path;
    std::vector<std::string> S;
    std::vector<int> I;
};

class TStandInManager {
public:
    TStandInManager()
    {
        FServer = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
        lo_server_add_method(FServer, nullptr, nullptr, &TStandInManager::Receive, this);
    }
    ~TStandInManager()
    {
        if (FClient) lo_address_free(FClient);
        lo_server_free(FServer);
    }
    std::string Url() const { return "osc.udp://127.0.0.1:" + std::to_string(lo_server_get_port(FServer)) + "/"; }

    // The first message that fits, arrived or arriving within a minute; the events of this
    // process (a client of the manager in it) go on meanwhile.
    std::optional<TOsc> TakeIf(const std::function<bool(const TOsc &)> &Fits)
    {
        for (int i = 0; i < 1200; ++i) {
            for (auto it = FInbox.begin(); it != FInbox.end(); ++it) {
                if (!Fits(*it)) continue;
                TOsc m = *it;
                FInbox.erase(it);
                return m;
            }
            QCoreApplication::processEvents();
            lo_server_recv_noblock(FServer, 50);
        }
        return std::nullopt;
    }
    std::optional<TOsc> Take(const std::vector<std::string> &Paths)
    {
        return TakeIf([&](const TOsc &m) { return std::find(Paths.begin(), Paths.end(), m.Path) != Paths.end(); });
    }
    std::optional<TOsc> Take(const std::string &Path) { return Take(std::vector<std::string>{Path}); }
    // The reply (or error) to the request at Request.
    std::optional<TOsc> Answer(const std::string &Request)
    {
        return TakeIf([&](const TOsc &m) { return (m.Path == "/reply" || m.Path == "/error") && !m.S.empty() && m.S[0] == Request; });
    }
    // Answers (replies or errors) to Request that have arrived and not been taken.
    int AnswersTo(const std::string &Request) const
    {
        int n = 0;
        for (const TOsc &m : FInbox) n += (m.Path == "/reply" || m.Path == "/error") && !m.S.empty() && m.S[0] == Request;
        return n;
    }
    // Where the client that announced itself listens.
    std::string ClientUrl() const
    {
        char *url = FClient ? lo_address_get_url(FClient) : nullptr;
        const std::string out = url ? url : "";
        std::free(url);
        return out;
    }
    int Count(const std::string &Path) const
    {
        int n = 0;
        for (const TOsc &m : FInbox) n += m.Path == Path;
        return n;
    }

    void Welcome(const char *Caps = ":server_control:optional-gui:")
    {
        lo_send_from(FClient, FServer, LO_TT_IMMEDIATE, "/reply", "ssss", "/nsm/server/announce", "Welcome", "Stand-in", Caps);
    }
    void Open(const QString &Path, const QString &ClientId)
    {
        lo_send_from(FClient, FServer, LO_TT_IMMEDIATE, "/nsm/client/open", "sss", Path.toUtf8().constData(), "Test",
                     ClientId.toUtf8().constData());
    }
    void Send(const char *Path) { lo_send_from(FClient, FServer, LO_TT_IMMEDIATE, Path, ""); }
    void Refuse() { lo_send_from(FClient, FServer, LO_TT_IMMEDIATE, "/error", "sis", "/nsm/server/announce", -3, "Blacklisted"); }

private:
    static int Receive(const char *Path, const char *Types, lo_arg **Argv, int Argc, lo_message Msg, void *Self)
    {
        auto *me = static_cast<TStandInManager *>(Self);
        TOsc m{Path, {}, {}};
        for (int i = 0; i < Argc; ++i) {
            const auto *at = reinterpret_cast<const char *>(Argv[i]);  // 4-byte aligned only
            if (Types[i] == LO_STRING) m.S.emplace_back(at);
            if (Types[i] == LO_INT32) {
                int32_t v = 0;
                std::memcpy(&v, at, sizeof v);
                m.I.push_back(v);
            }
        }
        if (m.Path == "/nsm/server/announce") {
            // Answers go where the announcement came from.
            if (me->FClient) lo_address_free(me->FClient);
            char *url = lo_address_get_url(lo_message_get_source(Msg));
            me->FClient = lo_address_new_from_url(url);
            std::free(url);
        }
        me->FInbox.push_back(std::move(m));
        return 0;
    }

    lo_server FServer = nullptr;
    lo_address FClient = nullptr;
    std::vector<TOsc> FInbox;
};

TRhythmData MarkedRhythm(int32_t Speed)
{
    TRhythmData d;
    d.Speed = Speed;
    d.Beats = 3;
    d.Rows[0].Key = 36;
    d.Rows[0].Velocity[2] = 100;
    return d;
}

// Every file under Dir, relative to it.
QStringList FilesUnder(const QString &Dir)
{
    QStringList files;
    QDirIterator it(Dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(Dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

// What process Pid holds of a JACK server (its shared memory and semaphores) or of the ALSA
// sequencer.
QStringList SoundSystemFilesOf(qint64 Pid)
{
    QStringList held;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(Pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds + "/" + fd);
        if (target.startsWith("/dev/shm/jack") || target.startsWith("/dev/snd/")) held << target;
    }
    return held;
}

// The ports of JACK client Client, or nullopt without a JACK server.
std::optional<QStringList> JackPortsOf(const QString &Client)
{
    jack_status_t st{};
    jack_client_t *c = jack_client_open("session-probe", JackNoStartServer, &st);
    if (!c) return std::nullopt;
    QStringList found;
    if (const char **ports = jack_get_ports(c, nullptr, nullptr, 0)) {
        for (const char **p = ports; *p; ++p)
            if (QString::fromUtf8(*p).startsWith(Client + ":")) found << QString::fromUtf8(*p);
        jack_free(ports);
    }
    jack_client_close(c);
    return found;
}

// The real program, started by the stand-in manager with a home and XDG folders of its own.
struct TProgram {
    TStandInManager &Manager;
    QTemporaryDir Root;
    QString Exe;
    QProcess Process;

    explicit TProgram(TStandInManager &M) : Manager(M)
    {
        for (const char *d : {"bin", "home", "config", "data", "cache", "state"}) QDir(Root.path()).mkpath(d);
        // A copy in a folder of its own: a program run from a writable folder keeps its files
        // beside itself, unless a session says otherwise.
        Exe = Root.filePath("bin/batuka");
        QFile::copy(QStringLiteral(BATUKA_EXE), Exe);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("NSM_URL", QString::fromStdString(M.Url()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", Root.filePath("home"));
        env.insert("XDG_CONFIG_HOME", Root.filePath("config"));
        env.insert("XDG_DATA_HOME", Root.filePath("data"));
        env.insert("XDG_CACHE_HOME", Root.filePath("cache"));
        env.insert("XDG_STATE_HOME", Root.filePath("state"));
        Process.setProcessEnvironment(env);
        Process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    ~TProgram()
    {
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished();
        }
    }
    void Start()
    {
        Process.start(Exe, {});
        ASSERT_TRUE(Process.waitForStarted());
    }
    // Announced, welcomed and opened at Path; the gui state it tells comes back.
    std::string StartAndOpen(const QString &Path)
    {
        Start();
        if (!Manager.Take("/nsm/server/announce")) return "no announcement";
        Manager.Welcome();
        Manager.Open(Path, "Batuka.nTEST");
        const auto reply = Manager.Answer("/nsm/client/open");
        if (!reply || reply->Path != "/reply") return "open failed";
        const auto state = Manager.Take(std::vector<std::string>{"/nsm/client/gui_is_shown", "/nsm/client/gui_is_hidden"});
        return state ? state->Path : "no gui state";
    }
    // Ends on SIGTERM as the manager ends it; its exit status.
    int Terminate()
    {
        ::kill(static_cast<pid_t>(Process.processId()), SIGTERM);
        if (!Process.waitForFinished(60000)) return -1000;
        return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -2000;
    }
    QStringList Written() const
    {
        QStringList all;
        for (const char *d : {"bin", "home", "config", "data", "cache", "state"})
            for (const QString &f : FilesUnder(Root.filePath(d))) all << QString(d) + "/" + f;
        all.removeAll("bin/batuka");
        return all;
    }
};

}  // namespace

TEST(Session, TheProgramAnnouncesOpensSavesShowsAndHidesAndEndsOnSigterm)
{
    TStandInManager manager;
    TProgram program(manager);
    const QString session = program.Root.filePath("session/Batuka.nTEST");
    const QString rhythm = session + "/rhythm.batuka";
    const QString settings = session + "/batuka.ini";

    program.Start();
    const auto hello = manager.Take("/nsm/server/announce");
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->S.size(), 3u);
    EXPECT_EQ(hello->S[0], "Batuka");
    EXPECT_EQ(hello->S[1], ":optional-gui:dirty:");
    EXPECT_EQ(hello->S[2], program.Exe.toStdString());
    EXPECT_EQ(hello->I, (std::vector<int>{1, 1, static_cast<int>(program.Process.processId())}));
    // Nothing of ours before the session opens: no JACK client, no file.
    const qint64 pid = program.Process.processId();
    EXPECT_EQ(SoundSystemFilesOf(pid), QStringList());
    EXPECT_EQ(program.Written(), QStringList());

    manager.Welcome();
    manager.Open(session, "Batuka.nTEST");
    const auto opened = manager.Answer("/nsm/client/open");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path, "/reply");
    ASSERT_TRUE(manager.Take("/nsm/client/gui_is_shown"));  // a new session shows its window
    // A new session is made at once, in the folder the manager named.
    EXPECT_TRUE(QFileInfo::exists(rhythm));
    EXPECT_TRUE(QFileInfo::exists(settings));
    // Its JACK client is named by the manager.
    const auto ports = JackPortsOf("Batuka.nTEST");
    ASSERT_TRUE(ports) << "no JACK server to see the client's name";
    EXPECT_TRUE(ports->contains("Batuka.nTEST:out")) << ports->join(" ").toStdString();

    // A second open is refused: the program does not switch sessions.
    manager.Open(program.Root.filePath("session/other"), "Batuka.nOTHER");
    const auto again = manager.Answer("/nsm/client/open");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Path, "/error");

    manager.Send("/nsm/client/hide_optional_gui");
    EXPECT_TRUE(manager.Take("/nsm/client/gui_is_hidden"));
    manager.Send("/nsm/client/show_optional_gui");
    EXPECT_TRUE(manager.Take("/nsm/client/gui_is_shown"));
    manager.Send("/nsm/client/hide_optional_gui");
    EXPECT_TRUE(manager.Take("/nsm/client/gui_is_hidden"));
    manager.Send("/nsm/client/save");
    const auto saved = manager.Answer("/nsm/client/save");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Path, "/reply");
    EXPECT_EQ(TIniFile(settings.toStdString()).ReadString("Session", "ShowWindow", ""), "0");
    EXPECT_TRUE(manager.Count("/nsm/client/is_dirty") == 0);  // nothing was edited
    EXPECT_EQ(program.Terminate(), 0);

    // Reopened: the session's rhythm comes back, and its window stays hidden as it was saved.
    // The synthesizer, told to play through JACK, has a JACK client of its own, named after ours.
    WriteRhythmFile(rhythm.toStdString(), MarkedRhythm(97), TRhythmFormat::Batuka);
    {
        TIniFile ini(settings.toStdString());
        ini.WriteString("Synth", "AudioDriver", "jack");
        ini.UpdateFile();
    }
    TProgram second(manager);
    EXPECT_EQ(second.StartAndOpen(session), "/nsm/client/gui_is_hidden");
    EXPECT_NE(JackPortsOf("Batuka.nTEST Synthesizer"), QStringList());
    QFile::remove(rhythm);
    manager.Send("/nsm/client/save");
    ASSERT_TRUE(manager.Answer("/nsm/client/save"));
    EXPECT_EQ(ReadRhythmFile(rhythm.toStdString()), MarkedRhythm(97));
    // SIGTERM ends it at once, without saving.
    QFile::remove(rhythm);
    EXPECT_EQ(second.Terminate(), 0);
    EXPECT_FALSE(QFileInfo::exists(rhythm));

    EXPECT_EQ(program.Written(), QStringList());
    EXPECT_EQ(second.Written(), QStringList());
}

// Without a window, started as batuka-headless (a manager starts its clients by name, without
// options): announced without :optional-gui:, opened in the manager's folder with a JACK client of
// the manager's name, saved when the manager says so, and ended by SIGTERM without saving.
TEST(Session, TheHeadlessPlayerJoinsWithoutAWindow)
{
    TStandInManager manager;
    TProgram program(manager);
    const QString headless = program.Root.filePath("bin/batuka-headless");
    ASSERT_TRUE(QFile::link("batuka", headless));
    program.Exe = headless;
    const QString session = program.Root.filePath("session/Batuka.nTEST");
    const QString rhythm = session + "/rhythm.batuka";

    program.Start();
    const auto hello = manager.Take("/nsm/server/announce");
    ASSERT_TRUE(hello);
    ASSERT_EQ(hello->S.size(), 3u);
    EXPECT_EQ(hello->S[1], ":dirty:");
    EXPECT_EQ(hello->S[2], headless.toStdString());
    manager.Welcome();
    manager.Open(session, "Batuka.nTEST");
    const auto opened = manager.Answer("/nsm/client/open");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->Path, "/reply");
    EXPECT_TRUE(QFileInfo::exists(rhythm));
    EXPECT_TRUE(QFileInfo::exists(session + "/batuka.ini"));
    const auto ports = JackPortsOf("Batuka.nTEST");
    ASSERT_TRUE(ports) << "no JACK server to see the client's name";
    EXPECT_TRUE(ports->contains("Batuka.nTEST:out")) << ports->join(" ").toStdString();

    ASSERT_TRUE(QFile::remove(rhythm));
    manager.Send("/nsm/client/save");
    const auto saved = manager.Answer("/nsm/client/save");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Path, "/reply");
    EXPECT_TRUE(QFileInfo::exists(rhythm));
    ASSERT_TRUE(QFile::remove(rhythm));
    EXPECT_EQ(program.Terminate(), 0);
    EXPECT_FALSE(QFileInfo::exists(rhythm));
    EXPECT_EQ(manager.Count("/nsm/client/gui_is_shown") + manager.Count("/nsm/client/gui_is_hidden"), 0);
}

TEST(Session, ATerminationRequestBeforeTheSessionOpensEndsTheProgram)
{
    TStandInManager manager;
    TProgram program(manager);
    program.Start();
    ASSERT_TRUE(manager.Take("/nsm/server/announce"));
    manager.Welcome();
    EXPECT_EQ(program.Terminate(), 0);
    EXPECT_EQ(program.Written(), QStringList());
}

TEST(Session, AManagerThatRefusesOrDoesNotAnswerIsGoneWithout)
{
    // The program's MIDI clients show that it went on without the manager: this needs the JACK
    // server that the test command starts.
    ASSERT_TRUE(JackPortsOf("none")) << "no JACK server to see the program start";
    for (const bool refuse : {true, false}) {
        TStandInManager manager;
        TProgram program(manager);
        program.Start();
        ASSERT_TRUE(manager.Take("/nsm/server/announce"));
        if (refuse) manager.Refuse();  // else silent: the program waits a while, then goes on
        // On its own it makes its MIDI clients, and ends as it does without a manager: saving the
        // last rhythm beside itself.
        const qint64 pid = program.Process.processId();
        for (int i = 0; i < 600 && SoundSystemFilesOf(pid).isEmpty(); ++i) QThread::msleep(100);
        EXPECT_NE(SoundSystemFilesOf(pid), QStringList()) << refuse;
        EXPECT_EQ(program.Terminate(), 0);
        EXPECT_TRUE(program.Written().contains("bin/batuka.batuka")) << program.Written().join(" ").toStdString();
    }
}

namespace {
// The window in a session, wired to a real client of the stand-in manager.
struct TSessionWindow {
    TStandInManager Manager;
    TNsmClient Client;
    QTemporaryDir Dir;
    std::unique_ptr<TfrmRhythm> W;
    QString Next;  ///< what the next file dialog answers

    TSessionWindow()
    {
        SetSessionFolder(Dir.path());
        QString problem;
        EXPECT_TRUE(Client.Start(QString::fromStdString(Manager.Url()), &problem)) << problem.toStdString();
        Client.Announce("Batuka", ":optional-gui:dirty:", "batuka");
        EXPECT_TRUE(Manager.Take("/nsm/server/announce"));
        W = std::make_unique<TfrmRhythm>();
        W->RunFileDialog = [this](QFileDialog *) { return Next; };
        W->JoinSession({[this](bool Dirty) { Client.SendDirty(Dirty); }, [this](bool Shown) { Client.SendGuiShown(Shown); }});
        W->show();
    }
    ~TSessionWindow()
    {
        W.reset();
        SetSessionFolder(QString());
    }
    TLumoPianoRhythm &Grid() { return *W->LumoPianoRhythm1; }
};
}  // namespace

// What this process writes to stderr while it lives.
class TStderrCapture {
public:
    TStderrCapture()
    {
        std::fflush(stderr);
        FSaved = ::dup(2);
        FFile = std::tmpfile();
        ::dup2(::fileno(FFile), 2);
    }
    ~TStderrCapture() { Stop(); }
    std::string Stop()
    {
        if (FSaved < 0) return FText;
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
        FSaved = -1;
        std::rewind(FFile);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, FFile)) > 0;) FText.append(buf, n);
        std::fclose(FFile);
        return FText;
    }

private:
    int FSaved = -1;
    FILE *FFile = nullptr;
    std::string FText;
};

// Another program on the machine that sends to the client's socket is not the manager: its
// requests are neither carried out nor answered, and each is noted on stderr. The manager's own,
// sent after them, are still heard.
TEST(Session, OnlyTheManagerIsListenedTo)
{
    TSessionWindow s;
    int opened = 0;
    s.Client.OnOpen = [&](const QString &, const QString &, const QString &) {
        ++opened;
        return TNsmClient::TResult{};
    };
    const std::string to = s.Manager.ClientUrl();
    ASSERT_FALSE(to.empty());
    lo_server other = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    lo_address client = lo_address_new_from_url(to.c_str());
    TStderrCapture err;
    const QString elsewhere = s.Dir.filePath("elsewhere");
    for (const char *path : {"/nsm/client/open", "/nsm/client/hide_optional_gui", "/nsm/client/open"}) {
        if (std::strcmp(path, "/nsm/client/open") == 0)
            lo_send_from(client, other, LO_TT_IMMEDIATE, path, "sss", elsewhere.toUtf8().constData(), "Other", "Batuka.nOTHER");
        else
            lo_send_from(client, other, LO_TT_IMMEDIATE, path, "");
    }
    // The manager's request comes after them: once it is answered, theirs were read.
    s.Manager.Send("/nsm/client/save");
    ASSERT_TRUE(s.Manager.Answer("/nsm/client/save"));
    const std::string said = err.Stop();
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(s.Manager.AnswersTo("/nsm/client/open"), 0);
    EXPECT_TRUE(s.W->isVisible());
    EXPECT_FALSE(QFileInfo::exists(elsewhere));
    size_t noted = 0;
    for (size_t at = said.find("ignored /nsm/client/"); at != std::string::npos; at = said.find("ignored /nsm/client/", at + 1)) ++noted;
    EXPECT_EQ(noted, 3u) << said;
    EXPECT_NE(said.find(s.Manager.Url()), std::string::npos) << said;
    // The manager itself is heard as before.
    s.Manager.Open(elsewhere, "Batuka.nTEST");
    ASSERT_TRUE(s.Manager.Answer("/nsm/client/open"));
    EXPECT_EQ(opened, 1);
    lo_address_free(client);
    lo_server_free(other);
}

TEST(Session, EditsSavesAndUndoTellTheManagerWhetherThereIsAnythingToSave)
{
    TSessionWindow s;
    s.Grid().StepBox(0, 1)->setChecked(true);
    EXPECT_TRUE(s.Manager.Take("/nsm/client/is_dirty"));
    // Save writes the session, asks nothing, and leaves the rhythm's file the session's.
    s.Next = "unasked.batuka";
    s.W->actSave->trigger();
    EXPECT_TRUE(s.Manager.Take("/nsm/client/is_clean"));
    EXPECT_EQ(ReadRhythmFile(s.Dir.filePath("rhythm.batuka").toStdString()).Rows[0].Velocity[1], kNoteOnVelocity);
    EXPECT_TRUE(QFileInfo::exists(s.Dir.filePath("batuka.ini")));
    EXPECT_FALSE(QFileInfo::exists("unasked.batuka"));
    // An edit undone is clean again.
    s.Grid().StepBox(0, 2)->setChecked(true);
    EXPECT_TRUE(s.Manager.Take("/nsm/client/is_dirty"));
    s.W->actUndo->trigger();
    EXPECT_TRUE(s.Manager.Take("/nsm/client/is_clean"));
}

TEST(Session, FileCommandsImportAndExportAndClosingOnlyHides)
{
    TSessionWindow s;
    const QString own = s.Dir.filePath("rhythm.batuka");
    EXPECT_EQ(s.W->actOpen->text(), "Import");
    EXPECT_EQ(s.W->actSaveAs->text(), "Export Rhythm...");
    const TIniFile de((QCoreApplication::applicationDirPath() + "/de_DE.lng").toStdString());
    for (QAction *a : {s.W->actOpen, s.W->actSaveAs, s.W->actSave})
        for (const QString &text : {a->text(), a->property("hint").toString()})
            EXPECT_NE(de.ReadString("Translator", text.toStdString(), "\x01"), "\x01") << text.toStdString();

    // Import: the rhythm comes in, and stays the session's.
    QTemporaryDir outside;
    const QString imported = outside.filePath("groove.batuka");
    SaveRhythmFile(imported.toStdString(), MarkedRhythm(97));
    s.Next = imported;
    s.W->actOpen->trigger();
    EXPECT_EQ(s.Grid().Speed(), 97);
    EXPECT_EQ(s.Grid().FileName(), own);
    EXPECT_TRUE(s.Manager.Take("/nsm/client/is_dirty"));

    // Export: a copy goes out; the rhythm stays the session's.
    s.Next = outside.filePath("copy.batuka");
    s.W->actSaveAs->trigger();
    EXPECT_EQ(ReadRhythmFile(s.Next.toStdString()).Speed, 97);
    EXPECT_EQ(s.Grid().FileName(), own);
    EXPECT_FALSE(QFileInfo::exists(own));  // not saved by an export

    // New clears without a question.
    bool asked = false;
    SetConfirmer([&](const QString &) { return asked = true; });
    s.W->actNew->trigger();
    SetConfirmer({});
    EXPECT_FALSE(asked);
    EXPECT_EQ(s.Grid().StepBox(0, 2)->isChecked(), false);

    // Closing hides the window and tells the manager; the program goes on.
    s.W->actClose->trigger();
    EXPECT_FALSE(s.W->isVisible());
    EXPECT_TRUE(s.Manager.Take("/nsm/client/gui_is_hidden"));
    EXPECT_FALSE(QFileInfo::exists(own));  // closing saves nothing
}
