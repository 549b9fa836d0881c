// Entry sequence: the application object, its title, the main window (then the options
// dialog), the message loop. A termination request from the system closes the main window as
// the Close command does, so the last rhythm is saved.
#include "fAbout.h"
#include "fOption2.h"
#include "uLanguage.h"
#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoIniFile.h"
#include "lumoMidiDevices.h"
#include "lumoSynth.h"
#include "settingsKeys.h"

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {
int gSignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}
}  // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Batuka"));
    QApplication::setApplicationDisplayName(QStringLiteral("Batuka"));
    QApplication::setApplicationVersion(QStringLiteral(BATUKA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("batuka"));
    QFont font(QStringLiteral("Tahoma"), 8);
    font.setStyleHint(QFont::SansSerif);
    QApplication::setFont(font);

    // The language is chosen once, before any window exists.
    lumo::LoadLanguage();
    lumo::TfrmOption::OpenAbout = [](lumo::TfrmOption *owner) { lumo::ShowAbout(owner); };

    // The built-in synthesizer reads its SoundFont and audio driver from the settings file.
    lumo::Guarded([&] {
        const lumo::TIniFile ini(lumo::FromQ(lumo::ChangeFileExt(lumo::ExePath(), QStringLiteral(".ini"))));
        lumo::SetSynthConfig({ini.ReadString(lumo::kSynthSection, lumo::kSoundFontKey, ""),
                              ini.ReadString(lumo::kSynthSection, lumo::kAudioDriverKey, "")});
    });

    std::unique_ptr<lumo::TfrmRhythm> frmRhythm;
    lumo::Guarded([&] { frmRhythm = std::make_unique<lumo::TfrmRhythm>(); });
    if (!frmRhythm) return 1;
    // Created hidden: it opens the remembered devices now, so the rhythm sounds at once.
    std::unique_ptr<lumo::TfrmOption> frmOption;
    lumo::Guarded([&] { frmOption = std::make_unique<lumo::TfrmOption>(frmRhythm.get(), frmRhythm->LumoMidiDevices1); });
    frmRhythm->frmOption = frmOption.get();

    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto *notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&] {
            char buf[16];
            while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            if (frmRhythm) frmRhythm->actCloseExecute();
        });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    }

    // Centred on the screen when first shown.
    frmRhythm->show();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frmRhythm->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        frmRhythm->move(frame.topLeft());
    }
    const int rc = app.exec();
    // Windows go in the reverse order of their creation; the shared ports last.
    frmOption.reset();
    frmRhythm.reset();
    lumo::FreeSharedMidiPorts();
    lumo::SetMidiService(nullptr);
    lumo::UnloadLanguage();
    return rc;
}
