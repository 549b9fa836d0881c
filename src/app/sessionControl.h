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
// Requests (save, show, hide) are answered in Open only. The program itself (windows and player)
// is built by the caller's Build, which this file does not know.
#pragma once

#include "nsmClient.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace lumo {

class TfrmRhythm;

class TSessionControl : public QObject {
public:
    enum class TState { NoManager, Announcing, Open, Alone };

    struct THooks {
        // Builds the program under ClientName with Rhythm (empty: the last one); false when no
        // main window could be made.
        std::function<bool(const std::string &ClientName, const QString &Rhythm)> Build;
        std::function<TfrmRhythm *()> Window;  ///< the main window once built, else null
        std::function<void()> ShowWindow;      ///< shows (and places, the first time) the main window
        std::function<void()> StartAlone;      ///< builds and shows the program without a manager
    };

    // How long a manager may take to answer the announcement (an address left over in the
    // environment) before the program goes on alone.
    static constexpr int kAnnounceWaitMs = 5000;

    TSessionControl(THooks Hooks, QObject *Parent = nullptr);
    ~TSessionControl() override;

    // Begins with the manager at Url (empty: none), announcing ExeName.
    void Begin(const QString &Url, const QString &ExeName);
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
