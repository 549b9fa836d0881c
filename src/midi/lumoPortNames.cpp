// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoPortNames.h"

#include <algorithm>
#include <regex>

namespace lumo {

namespace {
// Blanks at the ends dropped, runs of them as one space: names typed or cut by hand.
std::string Tidy(const std::string &Name)
{
    std::string out;
    bool blank = false;
    for (const char c : Name) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A blank is only noted here and written when the next other character comes, so
            // blanks at the start and the end leave nothing behind: "  Midi \t Through " gives
            // "Midi Through".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}
}  // namespace

std::string AlsaBridgeAlias(const std::string &Client, int Port, bool Capture)
{
    std::string client = Client;
    for (char &c : client) {
        // Works byte by byte, so a letter of two bytes in UTF-8 becomes two dashes. "Midi Through"
        // with Port 0 and Capture false gives "alsa_pcm:Midi-Through/midi_playback_1".
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '/' || u == '_' || u == ':' ||
                          u == '(' || u == ')';
        if (!keep) c = '-';
    }
    return "alsa_pcm:" + client + (Capture ? "/midi_capture_" : "/midi_playback_") + std::to_string(Port + 1);
}

std::vector<std::string> PortNameForms(const std::string &Name)
{
    std::vector<std::string> forms{Tidy(Name)};
    // a2jmidid: "a2j:<client> [<client number>] (capture|playback): <port>".
    static const std::regex a2j(R"(^[^:]+:(.+) \[[0-9]+\] \((capture|playback)\): (.+)$)");
    // PipeWire: "<bridge>:<client>:(capture|playback_<port number>) <port>"; the client may
    // carry a number of the bridge's after a blank.
    static const std::regex pipewire(R"(^[^:]+:(.+):\((capture|playback)_([0-9]{1,5})\) (.+)$)");
    // "Midi Through 0" may be a client's real name or carry the bridge's number, so forms are made
    // for both "Midi Through 0" and "Midi Through".
    static const std::regex numbered(R"(^(.+) [0-9]+$)");
    std::smatch m;
    if (std::regex_match(Name, m, a2j)) {
        forms.push_back(Tidy(m[1].str() + ":" + m[3].str()));
    } else if (std::regex_match(Name, m, pipewire)) {
        std::vector<std::string> clients{m[1].str()};
        std::smatch n;
        // The match results point into the string they were read from, so this copy has to outlive
        // n.
        const std::string whole = m[1].str();
        if (std::regex_match(whole, n, numbered)) clients.push_back(n[1].str());
        for (const std::string &client : clients) {
            forms.push_back(Tidy(client + ":" + m[4].str()));
            // The pattern allows at most five digits, which keeps std::stoi within an int.
            forms.push_back(AlsaBridgeAlias(client, std::stoi(m[3].str()), m[2].str() == "capture"));
        }
    }
    return forms;
}

int PortNameMatch(const std::string &Remembered, const std::vector<std::string> &Names)
{
    if (Names.empty()) return 0;
    if (Names.front() == Remembered) return 3;
    const std::string tidy = Tidy(Remembered);
    // Without this a blank remembered name would match any alias that tidies to nothing.
    if (tidy.empty()) return 0;
    for (const std::string &n : Names)
        if (Tidy(n) == tidy) return 2;
    // Both sides are expanded, so names from two different bridges can meet in a form that neither
    // has as its own name.
    const std::vector<std::string> wanted = PortNameForms(Remembered);
    for (const std::string &n : Names)
        for (const std::string &f : PortNameForms(n))
            if (!f.empty() && std::find(wanted.begin(), wanted.end(), f) != wanted.end()) return 1;
    return 0;
}

}  // namespace lumo
