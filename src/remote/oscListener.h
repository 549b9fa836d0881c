// SPDX-License-Identifier: GPL-3.0-or-later
// The OSC server as the Qt programs run it (the window and the headless player alike): at the
// port and address the settings say ([Remote] OscPort, OscHost; a port from the command line
// wins), read on the owner's thread whenever a message waits, and the subscribers' timer running
// only while somebody listens.
#pragma once

#include "oscServer.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <string>

namespace lumo {

class TOscListener : public QObject {
public:
    // Null when no port is set (0); throws, with the reason, when the server cannot listen.
    // PortOverride: -1 for the settings' port, which is DefaultPort when they say nothing.
    static std::unique_ptr<TOscListener> Start(TRemoteControl &Remote, int PortOverride, int DefaultPort);
    TOscListener(std::unique_ptr<TOscServer> Server, std::string Host);
    int Port() const { return FServer->Port(); }
    const std::string &Host() const { return FHost; }  ///< as it listens: 127.0.0.1 unless set

private:
    std::unique_ptr<TOscServer> FServer;
    std::string FHost;
    QTimer FStatusTimer;
};

}  // namespace lumo
