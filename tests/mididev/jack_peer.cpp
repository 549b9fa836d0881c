// SPDX-License-Identifier: GPL-3.0-or-later
// Another program on the JACK server, for tests whose server ends while it runs: libjack cannot
// close a client of an ended server once the process has opened another client since, so such
// peers live in a process of their own, as real programs do.
// Usage: jack_peer NAME. Makes client NAME (ports `capture` and `source`), then prints "ready",
// and "got XX XX ..." for each message reaching `capture`. Reads commands, one a line:
// "send XX XX ...", "drop" (the capture port goes), "roll" (starts the transport). Ends at the
// end of its input.
#include "jack_client.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    jack_set_error_function([](const char *) {});  // a server that ends is expected here
    jack_set_info_function([](const char *) {});
    TestClient client(argv[1]);
    if (!client.Ok()) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    size_t shown = 0;
    std::string line;
    for (;;) {
        const auto got = client.Received();
        for (; shown < got.size(); ++shown) {
            std::printf("got");
            for (uint8_t b : got[shown]) std::printf(" %02X", b);
            std::printf("\n");
        }
        std::fflush(stdout);
        pollfd fd{0, POLLIN, 0};
        if (poll(&fd, 1, 5) <= 0) continue;
        char buf[512];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 0;
        line.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = line.find('\n')) != std::string::npos; line.erase(0, eol + 1)) {
            std::istringstream words(line.substr(0, eol));
            std::string command;
            words >> command;
            if (command == "send") {
                std::vector<uint8_t> m;
                for (unsigned v; words >> std::hex >> v;) m.push_back(static_cast<uint8_t>(v));
                client.Queue(m);
            } else if (command == "drop") {
                client.DropCapturePort();
            } else if (command == "roll") {
                jack_transport_start(client.Client());
            }
        }
    }
}
