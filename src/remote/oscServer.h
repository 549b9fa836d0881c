// SPDX-License-Identifier: GPL-3.0-or-later
// The OSC interface: a UDP socket of our own (bound to 127.0.0.1 unless told otherwise), read on
// the owner's thread when it becomes readable. Each message is read by remoteCommands.h and
// carried out by the remote control; what cannot be is answered with /batuka/error and a
// sentence, /batuka/status with one JSON string. Subscribers get that answer on every change, at
// most 20 times a second. liblo reads and writes the OSC bytes; the socket is ours, so that the
// address it listens on and where answers go are ours to say.
#pragma once

#include "remoteControl.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumo {

// An OSC message's path and arguments; false for what is no OSC message (a bundle too).
bool ParseOscMessage(const uint8_t *Data, size_t Size, std::string &Path, std::vector<TOscArgument> &Args);

class TOscServer {
public:
    static constexpr auto kStatusEvery = std::chrono::milliseconds(50);  ///< 20 a second at most
    static constexpr size_t kMaxSubscribers = 16;

    // Listens on Host (a numeric address or a name; empty: 127.0.0.1) at UDP Port (0: any free
    // one). Throws with the reason when it cannot.
    TOscServer(TRemoteControl &Remote, const std::string &Host, int Port);
    ~TOscServer();
    TOscServer(const TOscServer &) = delete;
    TOscServer &operator=(const TOscServer &) = delete;

    int Fd() const { return FFd; }
    int Port() const { return FPort; }
    // Reads and carries out every message waiting; At is now.
    void Receive(TMidiTime At);
    // Sends the status to the subscribers when it changed since they last heard it; call at
    // least every kStatusEvery while HasSubscribers.
    void Tick(std::chrono::steady_clock::time_point Now);
    bool HasSubscribers() const { return !FSubscribers.empty(); }

private:
    struct TPeer {
        sockaddr_storage Address{};
        socklen_t Size = 0;
        bool operator==(const TPeer &Other) const;
    };
    void Handle(const uint8_t *Data, size_t Size, const TPeer &From, TMidiTime At);
    void Send(const TPeer &To, const char *Path, const std::string &Text);

    TRemoteControl &FRemote;
    int FFd = -1;
    int FPort = 0;
    std::vector<TPeer> FSubscribers;
    std::string FSent;  ///< the status the subscribers heard last
    std::chrono::steady_clock::time_point FSentAt{};
};

}  // namespace lumo
