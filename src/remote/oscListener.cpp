// SPDX-License-Identifier: GPL-3.0-or-later
#include "oscListener.h"

#include "lumoApp.h"
#include "lumoIniFile.h"
#include "settingsKeys.h"

#include <QSocketNotifier>

#include <cstdlib>

namespace lumo {

// Picks the OSC port from the command line or the settings and ties a server to the Qt event loop.
// Start lets TOscServer bind its socket before the listener is built around it. From then on a
// readable socket leads to Receive, which can add or drop subscribers, and what it leaves behind
// starts or stops the timer that drives Tick.
std::unique_ptr<TOscListener> TOscListener::Start(TRemoteControl &Remote, int PortOverride, int DefaultPort)
{
    int port = PortOverride;
    std::string host;
    Guarded([&] {
        const TIniFile ini(FromQ(SettingsFilePath()));
        // Only a negative override looks at the settings, so 0 stays 0 and gives no listener. atoi
        // makes 0 of text that starts with no number, which ends the same way.
        if (port < 0) port = std::atoi(ini.ReadString(kRemoteSection, kOscPortKey, std::to_string(DefaultPort)).c_str());
        host = ini.ReadString(kRemoteSection, kOscHostKey, "");
    });
    if (port <= 0 || port > 65535) return nullptr;
    auto server = std::make_unique<TOscServer>(Remote, host, port);
    return std::make_unique<TOscListener>(std::move(server), host.empty() ? std::string("127.0.0.1") : host);
}

TOscListener::TOscListener(std::unique_ptr<TOscServer> Server, std::string Host) : FServer(std::move(Server)), FHost(std::move(Host))
{
    FStatusTimer.setInterval(TOscServer::kStatusEvery);
    connect(&FStatusTimer, &QTimer::timeout, this, [this] { Guarded([&] { FServer->Tick(std::chrono::steady_clock::now()); }); });
    auto *n = new QSocketNotifier(FServer->Fd(), QSocketNotifier::Read, this);
    connect(n, &QSocketNotifier::activated, this, [this] {
        Guarded([&] { FServer->Receive(TMidiClock::now()); });
        // Subscribers hear each change, at most 20 times a second; nobody listening: no timer.
        if (!FServer->HasSubscribers()) FStatusTimer.stop();
        else if (!FStatusTimer.isActive()) FStatusTimer.start();
    });
}

}  // namespace lumo
