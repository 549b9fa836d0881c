// SPDX-License-Identifier: GPL-3.0-or-later
#include "headless.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "recoveryKeeper.h"
#include "rhythmPlayer.h"
#include "settingsKeys.h"
#include "uLanguage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace lumo {

namespace {
void Say(const QString &Text) { std::fprintf(stderr, "batuka: %s\n", FromQ(Text).c_str()); }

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
            Say(QString::fromUtf8(e.what()) + QStringLiteral(" The last rhythm plays instead."));
        }
    }
    const QString last = LastRhythmFilePath();
    if (!QFileInfo::exists(last)) return StarterRhythm();
    try {
        return ReadRhythmBank(FromQ(last));
    } catch (const std::exception &e) {
        Say(QString::fromUtf8(e.what()) + QLatin1Char(' ') + TRecoveryKeeper::KeepDamagedAside(last));
        return StarterRhythm();
    }
}
}  // namespace

TSynthConfig SynthConfigFromSettings()
{
    TSynthConfig synth;
    Guarded([&] {
        const TIniFile ini(FromQ(SettingsFilePath()));
        synth = {ini.ReadString(kSynthSection, kSoundFontKey, ""), ini.ReadString(kSynthSection, kAudioDriverKey, "")};
    });
    return synth;
}

bool WantsHeadless(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--headless") == 0) return true;
    return false;
}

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
    parser.addPositionalArgument(QStringLiteral("rhythm"), QStringLiteral("A rhythm file (.batuka or .rhy) to play instead of the last rhythm."));
    parser.process(app);
    QString named;
    if (!parser.positionalArguments().isEmpty()) {
        const QString arg = parser.positionalArguments().first();
        const QUrl url(arg);
        named = url.isLocalFile() ? url.toLocalFile() : QFileInfo(arg).absoluteFilePath();
    }
    // Nobody is there to answer a question: errors are written down, never asked about.
    SetErrorReporter([](const QString &Text) { Say(Text); });

    RemoveLeftoverTemporaries();
    LoadLanguage();
    TSynthConfig synth = SynthConfigFromSettings();
    synth.JackName = "Batuka Synthesizer";
    Guarded([&] { SetMidiService(CreateSystemMidiService(synth, "Batuka")); });
    int rc = 0;
    {
        TRhythmModel model(TRhythmData{});
        model.ReplaceBank(FirstRhythm(named));
        TRhythmPlayer player(model);
        player.OnStatus = [](const std::string &Text, const std::string &Detail) { Say(Told(Text, Detail)); };
        player.OnState = [](TPlayerState State) {
            Say(State == TPlayerState::Playing  ? QStringLiteral("playing")
                : State == TPlayerState::Paused ? QStringLiteral("paused")
                                                : QStringLiteral("stopped"));
        };
        player.Devices().SetOnDeviceProblem([](bool Input, int32_t, const std::string &Device, const TMidiProblem &Problem) {
            Say(QStringLiteral("MIDI %1 \"%2\": %3").arg(Input ? QStringLiteral("input") : QStringLiteral("output"), ToQ(Device),
                                                          Told(Problem.Reason, Problem.Detail)));
        });
        player.Devices().SetOnNotice([](const TMidiProblem &Notice) { Say(Told(Notice.Reason, Notice.Detail)); });
        // A control's change (tap, tempo, a mute) has no undo here.
        player.Edit = [](const char *, const std::function<void()> &Change) { Change(); };
        try {
            player.LoadSettings(FromQ(SettingsFilePath()));
        } catch (const std::exception &e) {
            Say(QString::fromUtf8(e.what()));
        }
        for (int fd : player.WatchFds()) {
            auto *n = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
            QObject::connect(n, &QSocketNotifier::activated, &app, [&player] { Guarded([&] { player.Process(); }); });
        }
        QTimer hotPlug;
        QObject::connect(&hotPlug, &QTimer::timeout, &app, [&player] { Guarded([&] { player.Poll(); }); });
        hotPlug.start(250);
        if (SignalFd >= 0) {
            auto *n = new QSocketNotifier(SignalFd, QSocketNotifier::Read, &app);
            QObject::connect(n, &QSocketNotifier::activated, &app, [SignalFd] {
                char buf[16];
                while (::read(SignalFd, buf, sizeof buf) > 0) {
                }
                QCoreApplication::exit(0);
            });
        }
        const TRhythmBank &bank = model.Bank();
        Say(QStringLiteral("%1 patterns at %2 BPM; %3").arg(bank.Patterns.size()).arg(model.Data().Speed).arg(parser.isSet(QStringLiteral("play")) ? QStringLiteral("playing") : QStringLiteral("waiting to be started")));
        if (parser.isSet(QStringLiteral("play"))) player.Start();
        rc = app.exec();
        // The end: playing stops (its notes ended), then the rhythm is kept before the devices go.
        player.Stop();
        try {
            WriteRhythmBank(FromQ(LastRhythmFilePath()), model.Bank(), TRhythmFormat::Batuka);
        } catch (const std::exception &e) {
            Say(QString::fromUtf8(e.what()));
            if (TRecoveryKeeper::WriteRescueCopy(model.Bank()).isEmpty()) rc = 1;
        }
        player.CloseDevices();
    }
    FreeSharedMidiPorts();
    SetMidiService(nullptr);
    UnloadLanguage();
    return rc;
}

}  // namespace lumo
