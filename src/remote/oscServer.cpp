// SPDX-License-Identifier: GPL-3.0-or-later
#include "oscServer.h"

#include <lo/lo.h>

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumo {

// Turns UDP datagrams into remote commands and sends the answers from the same socket. Receive
// empties the socket; Handle takes each datagram through ParseOscMessage and ReadRemoteCommand,
// then answers it, changes the subscriber list or hands the command to the remote control. Tick is
// the second way out and sends a changed status to the subscribers. Both use the subscriber list
// without a lock, so they must be called on one thread.
bool ParseOscMessage(const uint8_t *Data, size_t Size, std::string &Path, std::vector<TOscArgument> &Args)
{
    Path.clear();
    Args.clear();
    if (Size == 0 || Data[0] != '/') return false;  // a bundle ("#bundle") or no OSC at all
    int result = 0;
    // liblo reads from a buffer it may not write to, but its signature wants one it could.
    std::vector<uint8_t> copy(Data, Data + Size);
    lo_message m = lo_message_deserialise(copy.data(), copy.size(), &result);
    if (!m) return false;
    Path = static_cast<const char *>(static_cast<const void *>(copy.data()));  // checked to end in a zero
    const int argc = lo_message_get_argc(m);
    const char *types = lo_message_get_types(m);
    lo_arg **argv = lo_message_get_argv(m);
    for (int i = 0; i < argc; ++i) {
        TOscArgument a;
        a.Type = types[i];
        // liblo's arguments lie at 4-byte steps: read as bytes, never through an 8-byte lo_arg.
        const void *at = argv[i];
        // The argument only picks the type, and with it how many bytes are copied: 4 for i32 and
        // f, 8 for i64 and d.
        auto read = [at](auto &Value) {
            std::memcpy(&Value, at, sizeof Value);
            return Value;
        };
        int32_t i32 = 0;
        int64_t i64 = 0;
        float f = 0;
        double d = 0;
        switch (types[i]) {
        case LO_INT32: a.Number = read(i32); break;
        case LO_INT64: a.Number = static_cast<double>(read(i64)); break;
        case LO_FLOAT: a.Number = read(f); break;
        case LO_DOUBLE: a.Number = read(d); break;
        case LO_STRING:
        case LO_SYMBOL: a.Text = static_cast<const char *>(at); break;
        // Other types keep just their letter. The argument still takes its place in the list, so
        // the count stays true and ReadRemoteCommand can refuse it by type.
        default: break;
        }
        Args.push_back(std::move(a));
    }
    lo_message_free(m);
    return true;
}

bool TOscServer::TPeer::operator==(const TPeer &Other) const
{
    // The sizes are compared first, so memcmp stays within the bytes filled in for both. The port
    // is part of the address: two programs on one host are two peers.
    return Size == Other.Size && std::memcmp(&Address, &Other.Address, Size) == 0;
}

TOscServer::TOscServer(TRemoteControl &Remote, const std::string &Host, int Port) : FRemote(Remote)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string host = Host.empty() ? "127.0.0.1" : Host;
    const std::string port = std::to_string(Port);
    if (const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0)
        throw std::runtime_error("The OSC address " + host + " cannot be used: " + gai_strerror(e) + ".");
    std::string why = "no address";
    // A name can resolve to several addresses; the first one that binds ends the loop. Until then
    // why holds the latest failure, for the sentence thrown below.
    for (addrinfo *a = found; a && FFd < 0; a = a->ai_next) {
        // Receive depends on SOCK_NONBLOCK: it reads until recvfrom fails, and on a blocking
        // socket that last call would hold up the owner's thread.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // Taken before close, which may overwrite errno.
            why = std::strerror(errno);
            ::close(fd);
            continue;
        }
        FFd = fd;
    }
    // Freed before the throw below, since the destructor does not run for an object whose
    // constructor throws.
    freeaddrinfo(found);
    if (FFd < 0) throw std::runtime_error("OSC cannot listen on " + host + " port " + port + ": " + why + ".");
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // Asks the socket for its real port, because with Port 0 the system has chosen one.
    if (::getsockname(FFd, reinterpret_cast<sockaddr *>(&bound), &size) == 0)
        FPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
}

TOscServer::~TOscServer()
{
    if (FFd >= 0) ::close(FFd);
}

void TOscServer::Receive(TMidiTime At)
{
    // Larger than any UDP payload, so no datagram is cut short.
    std::array<uint8_t, 65536> buf;
    for (;;) {
        TPeer from;
        // recvfrom reads this as the room available and overwrites it with the sender's address
        // length, so it is set anew for each datagram.
        from.Size = sizeof from.Address;
        const ssize_t n = ::recvfrom(FFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from.Address), &from.Size);
        if (n < 0) return;  // nothing more waits (or the socket failed: the next wake-up tells again)
        Handle(buf.data(), static_cast<size_t>(n), from, At);
    }
}

void TOscServer::Handle(const uint8_t *Data, size_t Size, const TPeer &From, TMidiTime At)
{
    std::string path;
    std::vector<TOscArgument> args;
    if (!ParseOscMessage(Data, Size, path, args)) {
        Send(From, "/batuka/error", "That is no OSC message Batuka reads.");
        return;
    }
    const auto read = ReadRemoteCommand(path, args);
    if (const auto *error = std::get_if<std::string>(&read)) {
        Send(From, "/batuka/error", *error);
        return;
    }
    const TRemoteCommand &c = std::get<TRemoteCommand>(read);
    switch (c.Kind) {
    case TRemoteKind::Status: Send(From, "/batuka/status", FRemote.Status()); return;
    case TRemoteKind::Subscribe:
        // The limit is checked only for a new peer: one already listed gets its status again even
        // when all 16 places are taken, and is not entered twice.
        if (std::find(FSubscribers.begin(), FSubscribers.end(), From) == FSubscribers.end()) {
            if (FSubscribers.size() >= kMaxSubscribers) {
                Send(From, "/batuka/error", "There are too many subscribers.");
                return;
            }
            FSubscribers.push_back(From);
        }
        Send(From, "/batuka/status", FRemote.Status());  // where it stands now, then each change
        return;
    case TRemoteKind::Unsubscribe: FSubscribers.erase(std::remove(FSubscribers.begin(), FSubscribers.end(), From), FSubscribers.end()); return;
    default: break;
    }
    // The kinds answered above have returned; the rest go to the remote control, where an empty
    // string means there is nothing to report.
    const std::string error = FRemote.Apply(c, At);
    if (!error.empty()) Send(From, "/batuka/error", error);
}

void TOscServer::Tick(std::chrono::steady_clock::time_point Now)
{
    // FSentAt moves only when something is sent. After a send at 0 ms, changes at 10 and 30 ms
    // wait, and the first Tick from 50 ms on sends just the latest status.
    if (FSubscribers.empty() || Now - FSentAt < kStatusEvery) return;
    std::string status = FRemote.Status();
    if (status == FSent) return;
    for (const TPeer &p : FSubscribers) Send(p, "/batuka/status", status);
    FSent = std::move(status);
    FSentAt = Now;
}

void TOscServer::Send(const TPeer &To, const char *Path, const std::string &Text)
{
    lo_message m = lo_message_new();
    lo_message_add_string(m, Text.c_str());
    size_t size = 0;
    // Given no buffer, liblo allocates one with malloc, which is why it is released with free.
    if (void *bytes = lo_message_serialise(m, Path, nullptr, &size)) {
        // Best effort: a peer that went away is no reason to stop.
        (void)::sendto(FFd, bytes, size, 0, reinterpret_cast<const sockaddr *>(&To.Address), To.Size);
        std::free(bytes);
    }
    lo_message_free(m);
}

}  // namespace lumo
