// SPDX-License-Identifier: GPL-3.0-or-later
// Entry sequence: the application object, its title, the main window (then the options
// dialog), the message loop. A termination request from the system closes the main window as
// the Close command does, so the last rhythm is saved; so does the session manager's request,
// and the loss of the display (see displayLoss.h).
// Started by an audio session manager (NSM_URL set), the program announces itself and builds
// nothing until the manager opens the session: its files live there, its MIDI clients are named
// by the manager, and a termination request ends it at once.
// With --headless there is no window at all (see headless.h).
// Usage: batuka [--headless [--play]] [RHYTHM.batuka | RHYTHM.rhy]
#include "fAbout.h"
#include "fOption2.h"
#include "uLanguage.h"
#include "displayLoss.h"
#include "headless.h"
#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "lumoSynth.h"
#include "sessionControl.h"
#include "settingsKeys.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QSessionManager>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {
int gSignalPipe[2] = {-1, -1};

// The main window as the session manager's client sees it.
class TWindowInSession : public lumo::TSessionProgram {
public:
    explicit TWindowInSession(lumo::TfrmRhythm *Window) : FWindow(Window) {}
    void JoinSession(TLink Link) override { FWindow->JoinSession({std::move(Link.OnDirty), std::move(Link.OnShown), Link.CanHide}); }
    void SaveSessionFiles() override { FWindow->SaveSessionFiles(); }
    void SetWindowShown(bool Shown) override { FWindow->SetWindowShown(Shown); }
    bool SessionShowsWindow() const override { return lumo::TfrmRhythm::SessionShowsWindow(); }

private:
    lumo::TfrmRhythm *FWindow;
};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

// The rhythm named on the command line (a path or a file: address), or empty.
QString StartFile(const QApplication &App)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Drum-pattern generator"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"), QStringLiteral("Runs without a window (the player alone; with --play it plays at once).")});
    const QCommandLineOption oscPort(QStringLiteral("osc-port"), QStringLiteral("Listens for OSC at this UDP port (0: not at all)."), QStringLiteral("N"));
    parser.addOption(oscPort);
    parser.addPositionalArgument(QStringLiteral("rhythm"), QStringLiteral("A rhythm file (.batuka or .rhy) to open instead of the last rhythm."));
    parser.process(App);
    if (parser.isSet(oscPort)) {
        bool ok = false;
        const int port = parser.value(oscPort).toInt(&ok);
        if (!ok || port < 0 || port > 65535) parser.showHelp(2);
        lumo::TfrmRhythm::OscPortOverride = port;
    }
    if (parser.positionalArguments().isEmpty()) return {};
    const QString arg = parser.positionalArguments().first();
    const QUrl url(arg);
    if (url.isLocalFile()) return url.toLocalFile();
    return QFileInfo(arg).absoluteFilePath();
}
}  // namespace

int main(int argc, char *argv[])
{
    // Termination requests are caught from the very start: one that comes while the windows are
    // still being made closes the program as soon as they stand.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    }
    if (lumo::WantsHeadless(argc, argv)) return lumo::RunHeadless(argc, argv, gSignalPipe[0]);
    const QString exeName = QString::fromLocal8Bit(argv[0]);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Batuka"));
    // No display name: Qt would append it to every window title ("... — Batuka").
    QApplication::setApplicationVersion(QStringLiteral(BATUKA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(BATUKA_APP_ID));
    const QString startFile = StartFile(app);
    QFont font(QStringLiteral("Tahoma"), 8);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);
    lumo::TfrmOption::OpenAbout = [](lumo::TfrmOption *owner) { lumo::ShowAbout(owner); };

    std::unique_ptr<lumo::TfrmRhythm> frmRhythm;
    std::unique_ptr<lumo::TfrmOption> frmOption;
    bool building = false;
    bool endWhenBuilt = false;  ///< a termination request came while the windows were being made
    auto endOnRequest = [&] {
        if (building) endWhenBuilt = true;
        else if (frmRhythm) frmRhythm->EndOnRequest();
        else QApplication::exit(0);  // still waiting for the session manager
    };

    // The program itself, once it is known where its files live: false when there is no window.
    auto build = [&](const std::string &ClientName, const QString &Rhythm) {
        building = true;
        lumo::RemoveLeftoverTemporaries();  // of writes an earlier run was killed in
        // The language is chosen once, before any window exists.
        lumo::LoadLanguage();
        // The machine's MIDI devices; the built-in synthesizer takes its SoundFont and audio
        // driver from the settings file.
        lumo::TSynthConfig synth = lumo::SynthConfigFromSettings();
        // Every JACK client of ours carries our client name (a session manager's name for us).
        synth.JackName = ClientName + " Synthesizer";
        lumo::Guarded([&] { lumo::SetMidiService(lumo::CreateSystemMidiService(synth, ClientName)); });
        std::unique_ptr<lumo::TfrmRhythm> window;
        lumo::Guarded([&] { window = std::make_unique<lumo::TfrmRhythm>(QString(), nullptr, Rhythm); });
        if (window) {
            window->SetSoundFont(synth.SoundFont);
            // Created hidden: it opens the remembered devices now, so the rhythm sounds at once.
            lumo::Guarded([&] { frmOption = std::make_unique<lumo::TfrmOption>(window.get(), &window->Player()); });
            window->AttachOptions(frmOption.get());
        }
        frmRhythm = std::move(window);
        building = false;
        if (endWhenBuilt) QTimer::singleShot(0, &app, endOnRequest);
        return frmRhythm != nullptr;
    };
    // Centred on the screen when first shown.
    bool placed = false;
    auto showWindow = [&] {
        frmRhythm->show();
        if (placed) return;
        placed = true;
        if (const QScreen *screen = QGuiApplication::primaryScreen()) {
            QRect frame = frmRhythm->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            frmRhythm->move(frame.topLeft());
        }
    };
    // Without a session manager: the session is kept, without ending anything, whenever it could
    // be lost.
    auto saveSession = [&] {
        frmRhythm->SaveSession();
        if (frmOption) frmOption->WriteDeviceSettings();
    };
    auto startAlone = [&] {
        if (!build("Batuka", startFile)) return false;
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&](QSessionManager &) {
            try {
                saveSession();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "batuka: %s\n", e.what());
            }
        });
        lumo::ArmDisplayLossSave(saveSession);
        showWindow();
        return true;
    };

    if (gSignalPipe[0] >= 0) {
        auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
            char buf[16];
            while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            endOnRequest();
        });
    }

    // The session manager, if one started us, decides when and where the program is built.
    std::unique_ptr<TWindowInSession> inSession;
    auto program = [&]() -> lumo::TSessionProgram * {
        if (!frmRhythm) return nullptr;
        if (!inSession) inSession = std::make_unique<TWindowInSession>(frmRhythm.get());
        return inSession.get();
    };
    lumo::TSessionControl session({build, program, showWindow, [&] {
                                       if (!startAlone()) QApplication::exit(1);
                                   }});
    session.Begin(qEnvironmentVariable("NSM_URL"), exeName);
    if (session.State() != lumo::TSessionControl::TState::Announcing && !frmRhythm) return 1;

    const int rc = app.exec();
    lumo::DisarmDisplayLossSave();
    // Windows go in the reverse order of their creation; the shared ports last.
    frmOption.reset();
    frmRhythm.reset();
    lumo::FreeSharedMidiPorts();
    lumo::SetMidiService(nullptr);
    lumo::UnloadLanguage();
    return rc;
}
