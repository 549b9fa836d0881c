// SPDX-License-Identifier: GPL-3.0-or-later
// The program under an audio session manager (NSM), as states and the moves between them:
//
//   NoManager   started without one (no NSM_URL): the program builds itself at once, alone.
//   Announcing  told the manager who we are; nothing is built until it opens a session.
//   Open        the manager opened a session: the program was built in the session's folder,
//               with its MIDI clients named by the manager. A second open is refused.
//   Alone       the manager refused us, stayed silent or could not be reached: the program
//               builds itself as if there were none.
//
// Requests (save, show, hide) are answered in Open only. The program itself (windows and player,
// or the player alone) is built by the caller's Build, which this file does not know.
#pragma once

#include "nsmClient.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace lumo {

// What a program built in a session does for it: the main window, or the player without one.
class TSessionProgram {
public:
    struct TLink {
        std::function<void(bool Dirty)> OnDirty;  ///< unsaved edits came or went
        std::function<void(bool Shown)> OnShown;  ///< the window was shown or hidden
        bool CanHide = true;                      ///< the manager can show the window again
    };
    virtual ~TSessionProgram() = default;
    // Joined once, after it was built: from then on only the manager's save writes its files.
    virtual void JoinSession(TLink Link) = 0;
    // Writes the session's rhythm and settings and marks them saved; throws what a write raises.
    virtual void SaveSessionFiles() = 0;
    virtual bool HasWindow() const { return true; }
    virtual void SetWindowShown(bool) {}
    virtual bool SessionShowsWindow() const { return true; }  ///< as the session's settings say
};

class TSessionControl : public QObject {
public:
    enum class TState { NoManager, Announcing, Open, Alone };

    struct THooks {
        // Builds the program under ClientName with Rhythm (empty: the last one); false when no
        // main window could be made.
        std::function<bool(const std::string &ClientName, const QString &Rhythm)> Build;
        std::function<TSessionProgram *()> Program;  ///< the program once built, else null
        std::function<void()> ShowWindow;            ///< shows (and places, the first time) the main window
        std::function<void()> StartAlone;      ///< builds and shows the program without a manager
    };

    // How long a manager may take to answer the announcement (an address left over in the
    // environment) before the program goes on alone.
    static constexpr int kAnnounceWaitMs = 5000;

    TSessionControl(THooks Hooks, QObject *Parent = nullptr);
    ~TSessionControl() override;

    // Begins with the manager at Url (empty: none), announcing ExeName with Capabilities (NSM's
    // ":optional-gui:dirty:" form).
    void Begin(const QString &Url, const QString &ExeName, const QString &Capabilities = QStringLiteral(":optional-gui:dirty:"));
    TState State() const { return FState; }

private:
    void GoAlone(const QString &Why);
    TNsmClient::TResult Open(const QString &Path, const QString &ClientId);
    TNsmClient::TResult Save();
    void ShowGui(bool Show);

    THooks FHooks;
    TState FState = TState::NoManager;
    QString FUrl;
    std::unique_ptr<TNsmClient> FNsm;
};

}  // namespace lumo
