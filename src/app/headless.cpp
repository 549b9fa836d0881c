// SPDX-License-Identifier: GPL-3.0-or-later
#include "headless.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "oscListener.h"
#include "recoveryKeeper.h"
#include "rhythmPlayer.h"
#include "sessionControl.h"
#include "settingsKeys.h"
#include "uLanguage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace lumo {

namespace {
// The text is passed as an argument and not as the format, so a percent sign in a file name or
// message is printed as it stands.
void Say(const QString &Text) { std::fprintf(stderr, "batuka: %s\n", FromQ(Text).c_str()); }
QString Tr(const char *Text) { return TranslateText(QString::fromUtf8(Text)); }

// The text is translated while it still holds %1, since the lookup needs the pattern, and the
// detail is put in afterwards. A text without %1 is left alone, because arg would warn and drop
// the detail.
QString Told(const std::string &Text, const std::string &Detail)
{
    QString t = TranslateText(ToQ(Text));
    if (t.contains(QLatin1String("%1"))) t = t.arg(ToQ(Detail));
    return t;
}

// The rhythm to begin with: the one named, else the last one, else the starter rhythm. A file
// that cannot be read is told; a damaged last rhythm is kept aside before the end's save.
TRhythmBank FirstRhythm(const QString &Named)
{
    if (!Named.isEmpty()) {
        try {
            return ReadRhythmBank(FromQ(Named));
        } catch (const std::exception &e) {
            Say(QString::fromUtf8(e.what()) + QLatin1Char(' ') + Tr("The last rhythm plays instead."));
        }
    }
    const QString last = LastRhythmFilePath();
    // Without a last rhythm, as on a first run, the starter rhythm is taken and nothing is
    // reported.
    if (!QFileInfo::exists(last)) return StarterRhythm();
    try {
        return ReadRhythmBank(FromQ(last));
    } catch (const std::exception &e) {
        Say(QString::fromUtf8(e.what()) + QLatin1Char(' ') + TRecoveryKeeper::KeepDamagedAside(last));
        return StarterRhythm();
    }
}
}  // namespace

// The settings are read under Guarded, so a failure leaves the default configuration. The
// assignment replaces the whole structure, so fields such as JackName have to be set after this
// call.
TSynthConfig SynthConfigFromSettings()
{
    TSynthConfig synth;
    Guarded([&] {
        const TIniFile ini(FromQ(SettingsFilePath()));
        synth = {ini.ReadString(kSynthSection, kSoundFontKey, ""), ini.ReadString(kSynthSection, kAudioDriverKey, "")};
    });
    return synth;
}

// Looks at the raw arguments, so it can be asked before an application object exists. The option
// must match exactly.
bool WantsHeadless(int argc, char **argv)
{
    // Under a name of its own too: a session manager starts its clients by name, without options.
    if (argc > 0) {
        // Only the part after the last slash counts: "/usr/bin/batuka-headless" matches, and so
        // does the bare name.
        const char *slash = std::strrchr(argv[0], '/');
        if (std::strcmp(slash ? slash + 1 : argv[0], "batuka-headless") == 0) return true;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return true;
    return false;
}

namespace {
// The player and its rhythm, once it is known where the files live.
class THeadless : public TSessionProgram {
public:
    // OscPort: from the command line, or -1 for the settings' (9000 when they say nothing).
    THeadless(QCoreApplication &App, bool Play, int OscPort) : FApp(App), FPlay(Play), FOscPort(OscPort) {}
    // Released against the order of use: the listener works on the remote control, which works on
    // the player, and the player's devices need the ports and the service that go last.
    ~THeadless() override
    {
        FOsc.reset();
        FRemote.reset();
        FPlayer.reset();
        FreeSharedMidiPorts();
        SetMidiService(nullptr);
    }

    // Runs once the client name is known, from the session manager or as "Batuka" without one. The
    // model gets its rhythm before the player is made on it, and the callbacks are set before
    // LoadSettings, so that whatever it reports is told.
    bool Build(const std::string &ClientName, const QString &Named)
    {
        RemoveLeftoverTemporaries();  // of writes an earlier run was killed in
        TSynthConfig synth = SynthConfigFromSettings();
        synth.JackName = ClientName + " Synthesizer";
        Guarded([&] { SetMidiService(CreateSystemMidiService(synth, ClientName)); });
        FModel.ReplaceBank(FirstRhythm(Named));
        FPlayer = std::make_unique<TRhythmPlayer>(FModel);
        TRhythmPlayer &player = *FPlayer;
        player.OnStatus = [](const std::string &Text, const std::string &Detail) { Say(Told(Text, Detail)); };
        player.OnState = [](TPlayerState State) {
            Say(State == TPlayerState::Playing  ? Tr("playing")
                : State == TPlayerState::Paused ? Tr("paused")
                                                : Tr("stopped"));
        };
        player.Devices().SetOnDeviceProblem([](bool Input, int32_t, const std::string &Device, const TMidiProblem &Problem) {
            // The two-argument arg fills both places in one pass, so a device name containing "%2"
            // is not replaced by the problem's text.
            Say((Input ? Tr("MIDI input \"%1\": %2") : Tr("MIDI output \"%1\": %2")).arg(ToQ(Device), Told(Problem.Reason, Problem.Detail)));
        });
        player.Devices().SetOnNotice([](const TMidiProblem &Notice) { Say(Told(Notice.Reason, Notice.Detail)); });
        // A control's change (tap, tempo, a mute) has no undo here; in a session it is unsaved.
        player.Edit = [this](const char *, const std::function<void()> &Change) {
            Change();
            SetDirty(true);
        };
        // Settings that cannot be read are told, and the player goes on with what it has.
        try {
            player.LoadSettings(FromQ(SettingsFilePath()));
        } catch (const std::exception &e) {
            Say(QString::fromUtf8(e.what()));
        }
        // The player's descriptors are served from the main event loop: Process runs when one of
        // them has something to read.
        for (int fd : player.WatchFds()) {
            auto *n = new QSocketNotifier(fd, QSocketNotifier::Read, &FApp);
            QObject::connect(n, &QSocketNotifier::activated, &FApp, [this] { Guarded([&] { FPlayer->Process(); }); });
        }
        QObject::connect(&FHotPlug, &QTimer::timeout, &FApp, [this] { Guarded([&] { FPlayer->Poll(); }); });
        // Poll runs four times a second, 1000 / 250, beside the work driven by the descriptors.
        FHotPlug.start(250);
        StartRemote();
        Say((FPlay ? Tr("%1 patterns at %2 BPM; playing") : Tr("%1 patterns at %2 BPM; waiting to be started"))
                .arg(FModel.PatternCount())
                .arg(FModel.Data().Speed));
        // Playing starts last, when the devices, the settings and the remote control have been set
        // up.
        if (FPlay) player.Start();
        return true;
    }
    bool Built() const { return FPlayer != nullptr; }

    // The end: playing stops (its notes ended), then the rhythm is kept before the devices go;
    // in a session only the manager's save keeps anything. False when nothing could keep it.
    bool End()
    {
        // A program that was not built has no rhythm to lose, so this counts as success.
        if (!FPlayer) return true;
        FHotPlug.stop();
        FPlayer->Stop();
        bool kept = true;
        if (!FLink) {
            try {
                WriteRhythmBank(FromQ(LastRhythmFilePath()), FModel.Bank(), TRhythmFormat::Batuka);
            } catch (const std::exception &e) {
                Say(QString::fromUtf8(e.what()));
                // The rescue copy is the second chance. An empty result means that it failed too,
                // and RunHeadless then ends with 1.
                kept = !TRecoveryKeeper::WriteRescueCopy(FModel.Bank()).isEmpty();
            }
        }
        FPlayer->CloseDevices();
        return kept;
    }

    // ---- Remote control ----------------------------------------------------------------------
    void StartRemote()
    {
        FRemote = std::make_unique<TRemoteControl>(*FPlayer);
        // Open and Save answer with an empty string for success and the error's text otherwise.
        // The file is read completely before the bank is replaced, so an unreadable one leaves the
        // playing rhythm unchanged.
        FRemote->Open = [this](const std::string &Path) -> std::string {
            try {
                FModel.ReplaceBank(ReadRhythmBank(Path));
            } catch (const std::exception &e) {
                return e.what();
            }
            SetDirty(true);
            return {};
        };
        FRemote->Save = [this](const std::string &Path) -> std::string {
            // An empty path means the usual place: the session's files in a session, the last
            // rhythm otherwise, both in this format. A given path is checked first and refused
            // with the reason.
            TRhythmFormat as = TRhythmFormat::Batuka;
            if (!Path.empty())
                if (std::string why = CheckRemoteSavePath(Path, as); !why.empty()) return why;
            try {
                if (Path.empty() && FLink) SaveSessionFiles();
                else WriteRhythmBank(Path.empty() ? FromQ(LastRhythmFilePath()) : Path, FModel.Bank(), as);
            } catch (const std::exception &e) {
                return e.what();
            }
            return {};
        };
        try {
            FOsc = TOscListener::Start(*FRemote, FOscPort, 9000);
        } catch (const std::exception &e) {
            Say(QString::fromUtf8(e.what()) + QLatin1Char(' ') + Tr("Going on without OSC."));
            return;
        }
        // No listener and no exception means that OSC is switched off, as with port 0, and nothing
        // is said.
        if (FOsc) Say(Tr("OSC on %1 port %2").arg(ToQ(FOsc->Host())).arg(FOsc->Port()));
    }

    // ---- In a session ------------------------------------------------------------------------
    void JoinSession(TLink Link) override { FLink = std::make_unique<TLink>(std::move(Link)); }
    // The unsaved mark is cleared only after both writes; if one of them throws, the session stays
    // marked as changed.
    void SaveSessionFiles() override
    {
        WriteRhythmBank(FromQ(LastRhythmFilePath()), FModel.Bank(), TRhythmFormat::Batuka);
        FPlayer->WriteSettings(FromQ(SettingsFilePath()));
        SetDirty(false);
    }
    bool HasWindow() const override { return false; }

private:
    // Tells the manager only about changes of state: ten edits in a row send one message, and the
    // next one follows the save. Outside a session nothing is recorded.
    void SetDirty(bool Dirty)
    {
        if (!FLink || Dirty == FDirty) return;
        FDirty = Dirty;
        if (FLink->OnDirty) FLink->OnDirty(Dirty);
    }

    QCoreApplication &FApp;
    bool FPlay;
    // Holds a default rhythm until Build puts the first one in.
    TRhythmModel FModel{TRhythmData{}};
    std::unique_ptr<TRhythmPlayer> FPlayer;
    QTimer FHotPlug;
    int FOscPort;
    std::unique_ptr<TRemoteControl> FRemote;
    std::unique_ptr<TOscListener> FOsc;
    std::unique_ptr<TLink> FLink;
    bool FDirty = false;
};
}  // namespace

// Returns 2 for a bad port, 1 when the loop ended normally but the rhythm could not be kept, and
// otherwise the loop's own code.
int RunHeadless(int argc, char **argv, int SignalFd)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Batuka"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BATUKA_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drum-pattern generator, here without a window"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Runs without a window.")});
    parser.addOption({QStringLiteral("play"), QStringLiteral("Starts playing at once.")});
    const QCommandLineOption oscPort(QStringLiteral("osc-port"), QStringLiteral("Listens for OSC at this UDP port (0: not at all)."), QStringLiteral("N"));
    parser.addOption(oscPort);
    parser.addPositionalArgument(QStringLiteral("rhythm"), QStringLiteral("A rhythm file (.batuka or .rhy) to play instead of the last rhythm."));
    parser.process(app);
    QString named;
    if (!parser.positionalArguments().isEmpty()) {
        const QString arg = parser.positionalArguments().first();
        const QUrl url(arg);
        // A file URL is turned into its path, and anything else is made absolute against the
        // current folder: "beat.rhy" started in /tmp becomes "/tmp/beat.rhy".
        named = url.isLocalFile() ? url.toLocalFile() : QFileInfo(arg).absoluteFilePath();
    }
    // Nobody is there to answer a question: errors are written down, never asked about.
    SetErrorReporter([](const QString &Text) { Say(Text); });
    LoadLanguage();

    int port = -1;
    if (parser.isSet(oscPort)) {
        bool ok = false;
        // The value -1 stands for an option not given; typing "-1" is refused below, so the two
        // cannot be confused.
        port = parser.value(oscPort).toInt(&ok);
        if (!ok || port < 0 || port > 65535) {
            Say(Tr("--osc-port takes a port number from 0 to 65535."));
            return 2;
        }
    }
    THeadless program(app, parser.isSet(QStringLiteral("play")), port);
    if (SignalFd >= 0) {
        auto *n = new QSocketNotifier(SignalFd, QSocketNotifier::Read, &app);
        QObject::connect(n, &QSocketNotifier::activated, &app, [SignalFd] {
            char buf[16];
            // Empties the descriptor so that the notifier does not fire again for the same bytes.
            // The loop counts on a non-blocking descriptor, where read ends it by returning -1.
            while (::read(SignalFd, buf, sizeof buf) > 0) {
            }
            QCoreApplication::exit(0);
        });
    }
    // A session manager, if one started us, decides where the files live; announced without a
    // window to show or hide.
    TSessionControl session({[&](const std::string &ClientName, const QString &) { return program.Build(ClientName, QString()); },
                             [&]() -> TSessionProgram * { return program.Built() ? &program : nullptr; }, [] {},
                             [&] {
                                 if (!program.Build("Batuka", named)) QCoreApplication::exit(1);
                             }});
    // The dirty capability is announced because SetDirty reports unsaved changes. The program's
    // own name is passed on so that the manager can start it again.
    session.Begin(qEnvironmentVariable("NSM_URL"), QString::fromLocal8Bit(argv[0]), QStringLiteral(":dirty:"));
    int rc = app.exec();
    // A failed save turns only a normal end into 1; an error code from the loop is kept.
    if (!program.End() && rc == 0) rc = 1;
    UnloadLanguage();
    return rc;
}

}  // namespace lumo
