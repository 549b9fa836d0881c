// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythm_fixtures.h"
#include "lumoFiles.h"
#include "test_util.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>

using namespace lumo;

namespace {
std::vector<uint8_t> Export(const TRhythmData &d, const std::string &name = "x.mid")
{
    TRhythmList list;
    BuildRhythmList(d, 10, true, list);
    return EncodeRhythmExport(list, d.Beats, d.Speed, 10, "Rhythm Track", name);
}

// The track's event bytes after the five opening events (40 bytes at offset 22).
std::vector<uint8_t> Body(const std::vector<uint8_t> &file) { return {file.begin() + 22 + 40, file.end()}; }

const char *kExport117 =
    "4D 54 68 64 00 00 00 06 00 01 00 01 00 78"
    "4D 54 72 6B 00 00 00 5F"
    "00 FF 03 0C 52 68 79 74 68 6D 20 54 72 61 63 6B"
    "00 FF 58 04 04 02 00 08  00 FF 59 02 00 00  00 FF 51 03 07 A1 20  00 C9 00"
    "00 99 24 50  00 B9 07 7F  00 C9 00"
    "1E 99 24 50  00 B9 07 7F  00 89 24 40"
    "1E 99 24 50  00 B9 07 7F  00 89 24 40"
    "1E 99 24 50  00 B9 07 7F  00 89 24 40"
    "1E 89 24 40  00 FF 2F 00";
}  // namespace

TEST(RhythmExport, WorkedExampleIs117Bytes)
{
    const auto bytes = Export(FourOnTheFloor());
    EXPECT_TRUE(SameBytes(bytes, Hex(kExport117)));
    EXPECT_EQ(Export(FourOnTheFloor()), bytes);  // no dates or other drift between runs
}

TEST(RhythmExport, BarEndAndOtherCases)
{
    TRhythmData one = FourOnTheFloor();
    one.Rows[0].Velocity = {};
    one.Rows[0].Velocity[0] = kNoteOnVelocity;
    EXPECT_EQ(Body(Export(one)), Hex("00 99 24 50  00 B9 07 7F  00 C9 00  78 89 24 40  00 FF 2F 00"));

    TRhythmData empty = FourOnTheFloor();
    empty.Beats = 2;
    empty.Rows[0].Velocity = {};
    EXPECT_EQ(Body(Export(empty)), Hex("81 70 C9 00  00 FF 2F 00"));

    // Steps 7: the last note-off, at 476 in the list, is written at the end of the bar, 480.
    TRhythmData seven = FourOnTheFloor();
    seven.Beats = 4;
    seven.Steps = 7;
    seven.Rows[0].Velocity = {};
    seven.Rows[0].Velocity[27] = kNoteOnVelocity;
    const auto body = Body(Export(seven));
    EXPECT_EQ(std::vector<uint8_t>(body.end() - 8, body.end()), Hex("15 89 24 40 00 FF 2F 00"));  // 459 + 21 = 480

    // 4/4 whatever the beats; speed 90 as 0A 2C 2A.
    TRhythmData three = FourOnTheFloor();
    three.Beats = 3;
    three.Speed = 90;
    const auto b3 = Export(three);
    EXPECT_EQ(std::vector<uint8_t>(b3.begin() + 38, b3.begin() + 46), Hex("00 FF 58 04 04 02 00 08"));
    EXPECT_EQ(std::vector<uint8_t>(b3.begin() + 52, b3.begin() + 59), Hex("00 FF 51 03 0A 2C 2A"));

    EXPECT_TRUE(Export(FourOnTheFloor(), "x.ove").empty());
}

TEST(RhythmExport, CommandLineToolWritesTheSameBytes)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-export-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string rhy = (dir / "four.rhy").string(), mid = (dir / "four.mid").string();
    SaveRhythmFile(rhy, FourOnTheFloor());
    const std::string tool = BATUKA_EXPORT_TOOL;
    EXPECT_EQ(std::system((tool + " '" + rhy + "' '" + mid + "'").c_str()), 0);
    EXPECT_TRUE(SameBytes(ReadWholeFile(mid), Hex(kExport117)));

    // A damaged rhythm: an error, non-zero, and no output file.
    WriteFileAtomic(rhy, std::string(20, '\0'));
    const std::string bad = (dir / "bad.mid").string();
    EXPECT_NE(std::system((tool + " '" + rhy + "' '" + bad + "' 2>/dev/null").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(bad));
    EXPECT_NE(std::system((tool + " 2>/dev/null").c_str()), 0);
    std::filesystem::remove_all(dir);
}

// The tool refuses what is not a rhythm file at once: a device that never ends, a FIFO that
// would wait for a writer. (timeout ends a tool that waits, with its own exit code 124.)
TEST(RhythmExport, CommandLineToolRefusesNonFilesAtOnce)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-export-nf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo.rhy").string(), out = (dir / "out.mid").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string tool = BATUKA_EXPORT_TOOL;
    for (const std::string &in : {std::string("/dev/zero"), fifo}) {
        const int rc = std::system(("timeout 20 " + tool + " '" + in + "' '" + out + "' 2>/dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(rc)) << in;
        EXPECT_EQ(WEXITSTATUS(rc), 1) << in;
        EXPECT_FALSE(std::filesystem::exists(out)) << in;
    }
    std::filesystem::remove_all(dir);
}
