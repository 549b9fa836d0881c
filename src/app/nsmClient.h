// SPDX-License-Identifier: GPL-3.0-or-later
// The program as a client of a Linux audio session manager (the NSM protocol, API 1.1, over
// OSC). The OSC socket is read on the window thread through a socket notifier, so every request
// runs there, between two events, like a command.
#pragma once

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;

namespace lumo {

class TNsmClient : public QObject {
public:
    // The protocol's error codes.
    static constexpr int kErrGeneral = -1;
    static constexpr int kErrNotNow = -8;
    static constexpr int kErrBadProject = -9;
    static constexpr int kErrCreateFailed = -10;

    // What a request came to: Code 0 is done, else one of the error codes; Message is for the user.
    struct TResult {
        int Code = 0;
        QString Message;
    };

    explicit TNsmClient(QObject *Parent = nullptr);
    ~TNsmClient() override;

    // Our own OSC server for the manager at Url (NSM_URL); false, with the reason, when the
    // address is unusable.
    bool Start(const QString &Url, QString *Error);
    // Tells the manager who we are; false when it could not be sent.
    bool Announce(const QString &AppName, const QString &Capabilities, const QString &ExecutableName);

    // The manager's answers to the announcement.
    std::function<void(const QString &ManagerName, const QString &Capabilities)> OnAnnounced;
    std::function<void(int Code, const QString &Message)> OnRefused;
    // The manager's requests; each is answered with its result.
    std::function<TResult(const QString &Path, const QString &DisplayName, const QString &ClientId)> OnOpen;
    std::function<TResult()> OnSave;
    std::function<void(bool Show)> OnShowGui;

    bool Announced() const { return FAnnounced; }
    bool ManagerHasOptionalGui() const { return FManagerCaps.contains(QLatin1String(":optional-gui:")); }
    void SendDirty(bool Dirty);
    void SendGuiShown(bool Shown);

private:
    struct TMessage {
        std::string Path;
        std::vector<std::string> Strings;
        std::vector<int> Ints;
    };
    friend struct TNsmReceiver;
    void ReadSocket();
    void Handle(const TMessage &M);
    void Reply(const std::string &Path, const TResult &Result);
    void Send(const char *Path);

    struct TLo;
    std::unique_ptr<TLo> FLo;
    QSocketNotifier *FNotifier = nullptr;
    std::deque<TMessage> FQueue;  ///< read, not yet handled
    bool FHandling = false;       ///< a request is being handled (it may run an event loop of its own)
    bool FAnnounced = false;
    QString FManagerCaps;
};

}  // namespace lumo
