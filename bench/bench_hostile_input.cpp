// SPDX-License-Identifier: GPL-3.0-or-later
// Hostile inputs measured: how fast and with how much memory a 400 MB sparse rhythm file (a
// rhythm followed by holes) is opened, and what a language file of a million lines costs at start and per text.
//   bench_hostile_input [DIR]    (DIR for the files, default /tmp)
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "rhythmCore.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
long MaxRssKb()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}
}  // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp";

    // 400 MB of holes named x.rhy, with a valid header in front.
    const std::string rhy = dir + "/bench-x-" + std::to_string(::getpid()) + ".rhy";
    lumo::WriteFileAtomic(rhy, lumo::EncodeRhythmFile(lumo::TRhythmData{}));
    if (::truncate(rhy.c_str(), 400L * 1000 * 1000) != 0) return 1;
    const long rssBefore = MaxRssKb();
    const double t0 = Now();
    std::string said = "opened";
    try {
        lumo::LoadRhythmFile(rhy);
    } catch (const std::exception &e) {
        said = e.what();
    }
    const double t1 = Now();
    ::unlink(rhy.c_str());
    std::printf("400 MB sparse x.rhy: read in %.3f ms, peak memory grew by %ld kB\n  \"%s\"\n", (t1 - t0) * 1e3,
                MaxRssKb() - rssBefore, said.c_str());

    // A language file of a million short lines; the program looks up a few hundred texts.
    std::string text = "[Translator]\n";
    for (int i = 0; i < 1000000; ++i) text += "t" + std::to_string(i) + "=u\n";
    lumo::TIniFile ini;
    const double l0 = Now();
    ini.LoadFromBytes(std::vector<uint8_t>(text.begin(), text.end()));
    const double l1 = Now();
    const lumo::TIniSection index(ini, "Translator");
    const double l2 = Now();
    constexpr int kTexts = 300;  // about what the three windows and the grid show
    for (int i = 0; i < kTexts; ++i) (void)index.ReadString("Missing text " + std::to_string(i), "x");
    const double l3 = Now();
    for (int i = 0; i < 5; ++i) (void)ini.ReadString("Translator", "Missing text " + std::to_string(i), "x");
    const double l4 = Now();
    std::printf("language file of 1,000,000 lines: read %.0f ms, indexed %.0f ms, %d lookups %.3f ms;\n"
                "  a scan per text instead: %.1f ms each, %.1f s for %d texts\n",
                (l1 - l0) * 1e3, (l2 - l1) * 1e3, kTexts, (l3 - l2) * 1e3, (l4 - l3) / 5 * 1e3, (l4 - l3) / 5 * kTexts, kTexts);
    return 0;
}
