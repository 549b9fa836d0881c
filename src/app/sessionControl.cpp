// SPDX-License-Identifier: GPL-3.0-or-later
#include "sessionControl.h"

#include "lumoApp.h"
#include "uLanguage.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include <cstdio>

namespace lumo {

// Decides whether the program runs under a session manager or alone, and turns the manager's
// requests into calls on the hooks and the program they hand out. Begin either starts alone at
// once or announces and returns; from then on the event loop brings the answers. Open and GoAlone
// compete to leave the Announcing state, and whichever comes first shuts out the other, so the
// program is built once. Save and ShowGui act only after Open has succeeded in building it.
TSessionControl::TSessionControl(THooks Hooks, QObject *Parent) : QObject(Parent), FHooks(std::move(Hooks)) {}

TSessionControl::~TSessionControl() = default;

void TSessionControl::Begin(const QString &Url, const QString &ExeName, const QString &Capabilities)
{
    FUrl = Url;
    if (Url.isEmpty()) {
        FState = TState::NoManager;
        FHooks.StartAlone();
        return;
    }
    FNsm = std::make_unique<TNsmClient>();
    QString problem;
    if (!FNsm->Start(Url, &problem) || !FNsm->Announce(QStringLiteral("Batuka"), Capabilities, ExeName)) {
        // Start fills in its own reason; an empty one means that the announcement could not be
        // sent.
        if (problem.isEmpty()) problem = QStringLiteral("The session manager at %1 cannot be reached.").arg(Url);
        FNsm.reset();
        GoAlone(problem);
        return;
    }
    FState = TState::Announcing;
    // Handlers set after the announcement miss nothing, because replies are read only from the
    // event loop.
    FNsm->OnRefused = [this](int Code, const QString &Message) {
        GoAlone(QStringLiteral("The session manager refused the program (%1: %2).").arg(Code).arg(Message));
    };
    // The limit covers the answer alone: once the manager has answered, its open request may take
    // any time.
    QTimer::singleShot(kAnnounceWaitMs, this, [this] {
        if (FState == TState::Announcing && !FNsm->Announced())
            GoAlone(QStringLiteral("The session manager at %1 did not answer.").arg(FUrl));
    });
    FNsm->OnOpen = [this](const QString &Path, const QString &, const QString &ClientId) { return Open(Path, ClientId); };
    FNsm->OnSave = [this] { return Save(); };
    FNsm->OnShowGui = [this](bool Show) { ShowGui(Show); };
}

void TSessionControl::GoAlone(const QString &Why)
{
    // The state moves before the program is built, so that a request arriving while it is being
    // built (a box shown meanwhile runs events) finds it taken.
    if (FState == TState::Alone || FState == TState::Open) return;
    FState = TState::Alone;
    std::fprintf(stderr, "batuka: %s Going on without the session manager.\n", FromQ(Why).c_str());
    FHooks.StartAlone();
}

TNsmClient::TResult TSessionControl::Open(const QString &Path, const QString &ClientId)
{
    // Without :switch: a session is opened once.
    if (FState != TState::Announcing)
        return {TNsmClient::kErrNotNow, TranslateText(QStringLiteral("A session is open already."))};
    if (!QDir().mkpath(Path)) return {TNsmClient::kErrCreateFailed, TranslateText(QStringLiteral("The folder %1 cannot be made.")).arg(Path)};
    SetSessionFolder(Path);
    // Qt's own settings (the file dialogs' history) are the session's too.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) QSettings::setPath(format, QSettings::UserScope, Path);
    // Asked before Build, so it tells what the folder held on arrival.
    const bool fresh = !QFileInfo::exists(LastRhythmFilePath());
    // Set before Build, which may run events: a second open then gets kErrNotNow.
    FState = TState::Open;
    if (!FHooks.Build(FromQ(ClientId), QString()))
        return {TNsmClient::kErrGeneral, TranslateText(QStringLiteral("The main window could not be made."))};
    TSessionProgram *program = FHooks.Program();
    // The links below keep this bare pointer, so the program must not use them once FNsm is gone.
    TNsmClient *manager = FNsm.get();
    const bool canHide = manager->ManagerHasOptionalGui();
    program->JoinSession({[manager](bool Dirty) { manager->SendDirty(Dirty); }, [manager](bool Shown) { manager->SendGuiShown(Shown); }, canHide});
    if (program->HasWindow()) {
        // Without the optional-gui capability the window is always shown, since the manager could
        // not bring it back.
        bool shown = true;
        Guarded([&] { shown = !canHide || program->SessionShowsWindow(); });
        if (shown) FHooks.ShowWindow();
        program->SetWindowShown(shown);
    }
    if (fresh) {
        // A new session stands on disk from the start.
        try {
            program->SaveSessionFiles();
        } catch (const std::exception &e) {
            // The state stays Open, so a later save request can try again.
            return {TNsmClient::kErrCreateFailed, QString::fromUtf8(e.what())};
        }
    }
    return {0, TranslateText(QStringLiteral("Opened %1")).arg(Path)};
}

TNsmClient::TResult TSessionControl::Save()
{
    TSessionProgram *program = FState == TState::Open ? FHooks.Program() : nullptr;
    if (!program) return {TNsmClient::kErrNotNow, TranslateText(QStringLiteral("No session is open."))};
    // An exception passes through to the client's Handle, which answers with kErrGeneral and its
    // text.
    program->SaveSessionFiles();
    return {0, TranslateText(QStringLiteral("Saved"))};
}

void TSessionControl::ShowGui(bool Show)
{
    TSessionProgram *program = FState == TState::Open ? FHooks.Program() : nullptr;
    if (!program || !program->HasWindow()) return;
    if (Show) FHooks.ShowWindow();
    program->SetWindowShown(Show);
}

}  // namespace lumo
