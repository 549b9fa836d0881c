// SPDX-License-Identifier: GPL-3.0-or-later
// The test's side of a jack_peer process (see jack_peer.cpp): its ports, what it received, and
// commands to it.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <poll.h>
#include <vector>

class JackPeer {
public:
    explicit JackPeer(const std::string &Name) : FName(Name)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        FPid = fork();
        if (FPid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(JACK_PEER, JACK_PEER, Name.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        FTo = in[1];
        FFrom = out[0];
        FOk = WaitLine([](const std::string &l) { return l == "ready"; });
    }
    ~JackPeer()
    {
        if (FTo >= 0) close(FTo);  // the peer ends at the end of its input
        if (FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == 0) {
            for (int i = 0; i < 200 && waitpid(FPid, nullptr, WNOHANG) == 0; ++i) usleep(10000);
            if (kill(FPid, SIGKILL) == 0) waitpid(FPid, nullptr, 0);
        }
        if (FFrom >= 0) close(FFrom);
    }
    bool Ok() const { return FOk; }
    std::string Port(const char *p) const { return FName + ":" + p; }
    void Command(const std::string &Line) { (void)!write(FTo, (Line + "\n").data(), Line.size() + 1); }
    void Send(const std::vector<uint8_t> &m)
    {
        std::string line = "send";
        for (uint8_t b : m) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", b);
            line += hex;
        }
        Command(line);
    }
    // Waits until n messages arrived (or 10 s: a loaded machine is slow); each as "XX XX XX".
    std::vector<std::string> WaitFor(size_t n)
    {
        WaitLine([&](const std::string &) { return FGot.size() >= n; }, n == 0 ? 0 : 1000);
        return FGot;
    }

private:
    // Reads lines until Done says so or Rounds of 10 ms pass; lines "got ..." are kept.
    template <typename F> bool WaitLine(F Done, int Rounds = 1000)
    {
        for (int i = 0; i <= Rounds; ++i) {
            for (size_t eol; (eol = FBuffer.find('\n')) != std::string::npos;) {
                const std::string line = FBuffer.substr(0, eol);
                FBuffer.erase(0, eol + 1);
                if (line.rfind("got ", 0) == 0) FGot.push_back(line.substr(4));
                if (Done(line)) return true;
            }
            if (Done(std::string())) return true;
            pollfd fd{FFrom, POLLIN, 0};
            if (poll(&fd, 1, 10) > 0) {
                char buf[512];
                const ssize_t n = read(FFrom, buf, sizeof buf);
                if (n <= 0) return false;
                FBuffer.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }
    std::string FName;
    pid_t FPid = -1;
    int FTo = -1, FFrom = -1;
    bool FOk = false;
    std::string FBuffer;
    std::vector<std::string> FGot;
};
