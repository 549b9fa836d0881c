// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythm_fixtures.h"
#include "lumoFiles.h"
#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumo;

namespace {
// Pins the rhythm file format and the code that reads and writes it: exact bytes, round trip,
// corrected values, refusals, saving, and how much loading reads. Many cases start from a valid
// encoding, often of this bar, and change bytes at computed offsets, so a change of layout has to
// be carried into those offsets too. Decoding is tested on bytes in memory; saving and loading use
// real files in a directory named after the process id, which each test removes at its end.
TRhythmData EightRows()
{
    TRhythmData d;  // 8 rows, 4 x 4, speed 120
    d.Rows[2].Key = 36;
    d.Rows[2].Loudness = 5;
    d.Rows[2].Velocity[0] = kNoteOnVelocity;
    d.Rows[7].Key = 81;
    d.Rows[7].Velocity[15] = kNoteOnVelocity;
    return d;
}
}  // namespace

TEST(RhythmFile, HeaderAndRowRecordBytes)
{
    // 1056 is the 32-byte header plus 8 rows of 128 bytes. The header ends in four little-endian
    // 32-bit numbers at offsets 16, 20, 24 and 28: rows, beats, steps per beat and speed, here 8,
    // 4, 4 and 120 (78 hex).
    const auto bytes = EncodeRhythmFile(EightRows());
    ASSERT_EQ(bytes.size(), 1056u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32),
              Hex("52 48 59 00 32 2E 30 00 00 00 00 00 00 00 00 00 08 00 00 00 04 00 00 00 04 00 00 00 78 00 00 00"));
    // A record holds eight 32-bit instruments, eight 32-bit loudnesses and 64 mark bytes, and row
    // r uses element r of the first two. Row 2 therefore has its instrument at byte 8 and its
    // loudness at byte 40. Key 36 is stored as 1, and a marked step as 1, not as its velocity.
    const std::vector<uint8_t> row2(bytes.begin() + 32 + 2 * 128, bytes.begin() + 32 + 3 * 128);
    std::vector<uint8_t> expected = Hex("FF FF FF FF FF FF FF FF 01 00 00 00"
                                        "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
                                        "08 08 08 08 08 08 08 08 05 00 00 00"
                                        "08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 08 01");
    expected.resize(128, 0);
    EXPECT_TRUE(SameBytes(row2, expected));
}

TEST(RhythmFile, RoundTripAndCorrections)
{
    const TRhythmData d = EightRows();
    const TRhythmData back = DecodeRhythmFile(EncodeRhythmFile(d), "x.rhy");
    EXPECT_EQ(EncodeRhythmFile(back), EncodeRhythmFile(d));
    EXPECT_EQ(back.Rows[2].Key, 36);
    EXPECT_EQ(back.Rows[2].Loudness, 5);
    EXPECT_EQ(back.Rows[7].Velocity[15], kNoteOnVelocity);

    // Loudness 0 loads as 1, 12 as 8; instrument 47 as none; any nonzero mark counts; the other
    // elements of a record and bytes beyond the bar are ignored; extra bytes after the rows too.
    auto bytes = EncodeRhythmFile(d);
    auto put = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (8 * i)); };
    // Row 0's own loudness is at 32 + 0 + 32 = 64; row 1's, one element further into its record,
    // is at 32 + 128 + 32 + 4 = 196.
    put(32 + 0 * 128 + 32, 0);
    put(32 + 1 * 128 + 32 + 4, 12);
    put(32 + 3 * 128 + 12, 47);
    put(32 + 3 * 128 + 0, 5);          // another row's element: ignored
    // Marks start 64 bytes into a record, so step 3 of row 4 is at 32 + 512 + 64 + 3 = 611. The
    // write after it hits step 16, the first one past a bar of 16.
    bytes[32 + 4 * 128 + 64 + 3] = 7;  // nonzero mark
    bytes[32 + 4 * 128 + 64 + 16] = 1; // beyond 4 x 4
    bytes.push_back(0xAA);
    const TRhythmData c = DecodeRhythmFile(bytes, "x.rhy");
    EXPECT_EQ(c.Rows[0].Loudness, 1);
    EXPECT_EQ(c.Rows[1].Loudness, 8);
    EXPECT_EQ(c.Rows[3].Key, -1);
    EXPECT_EQ(c.Rows[4].Velocity[3], kNoteOnVelocity);
    EXPECT_EQ(c.Rows[4].Velocity[16], 0);

    // Any magic and version are taken.
    bytes[0] = 'X';
    bytes[4] = '9';
    EXPECT_NO_THROW(DecodeRhythmFile(bytes, "x.rhy"));
}

TEST(RhythmFile, DamagedFilesAreRefusedWithTheirReason)
{
    const auto good = EncodeRhythmFile(EightRows());
    // Overwrites one little-endian header number in a copy, so the good bytes stay intact for the
    // next case.
    auto with = [&](size_t at, uint32_t v) {
        auto b = good;
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
        return b;
    };
    // With count 9 the bytes are also too few for nine rows, yet the range must be named: it is
    // checked before the length. 0x104 has a low byte of 4, a valid count by itself, so it shows
    // that all four bytes are read. Speed is signed: 0xFFFFFFF6 is -10.
    struct Case { const char *name; std::vector<uint8_t> bytes; const char *says; } cases[] = {
        {"empty", {}, "fewer than the 32 of a header"},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 31), "fewer than the 32"},
        {"count 0", with(16, 0), "row count 0 is outside 1..8"},
        {"count 9", with(16, 9), "row count 9"},
        {"count with high bytes", with(16, 0x104), "row count 260"},
        {"beats 0", with(20, 0), "beat count 0"},
        {"steps 9", with(24, 9), "steps per beat 9"},
        {"speed 0", with(28, 0), "speed 0"},
        {"speed negative", with(28, 0xFFFFFFF6), "speed -10"},
        {"rows cut", std::vector<uint8_t>(good.begin(), good.end() - 1), "1055 bytes, but 8 rows need 1056"},
    };
    for (const auto &c : cases) {
        try {
            DecodeRhythmFile(c.bytes, "/tmp/bad.rhy");
            // Reached only when decoding did not throw; an exception of another type leaves the
            // loop and fails the test.
            ADD_FAILURE() << c.name << " accepted";
        } catch (const ERhythmFileError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("\"/tmp/bad.rhy\""), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << c.name << ": " << what;
        }
    }
}

TEST(RhythmFile, SaveReplacesAtomically)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-rhy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "a.rhy").string();
    SaveRhythmFile(path, EightRows());
    // The second save goes over an existing file, so the comparison below also catches leftovers
    // of the first rhythm.
    SaveRhythmFile(path, FourOnTheFloor());
    EXPECT_EQ(ReadWholeFile(path), EncodeRhythmFile(FourOnTheFloor()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
    EXPECT_THROW(SaveRhythmFile((dir / "missing" / "b.rhy").string(), EightRows()), EFileError);
    std::filesystem::remove_all(dir);
}

namespace {
// Bytes this process has read through read() and its kin so far.
uint64_t BytesReadSoFar()
{
    // The counter only grows, and reading this very file adds to it, which callers have to
    // subtract. Without the counter the answer is 0, and so are differences between two answers.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

long PeakRssKb()
{
    // On Linux this is the highest resident size so far, in kilobytes. It never falls, so a
    // difference of two readings shows only growth beyond the earlier peak.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}
}  // namespace

// A rhythm file is the header and the rows it announces; what follows them (padding, a trailer
// of another tool, holes of a huge sparse file) is left unread and costs nothing.
TEST(RhythmFile, BytesAfterTheRowsAreLeftUnread)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-rhy-trailer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A nonzero holes value is the final length of the file, not a number of bytes to add. The
    // second case is longer than kMaxRhythmFileSize as a whole and must still load.
    struct Case { const char *name; TRhythmData rhythm; size_t trailer; uint64_t holes; } cases[] = {
        {"one byte after eight rows", EightRows(), 1, 0},
        {"four rows padded", FourOnTheFloor(), kMaxRhythmFileSize, 0},
        {"a trailer of text", EightRows(), 5000, 0},
        {"400 MB, mostly holes", EightRows(), 16, 400'000'000},
    };
    for (const auto &c : cases) {
        const std::string path = (dir / "t.rhy").string();
        auto bytes = EncodeRhythmFile(c.rhythm);
        for (size_t i = 0; i < c.trailer; ++i) bytes.push_back(static_cast<uint8_t>("trailer "[i % 8]));
        WriteFileAtomic(path, bytes);
        // Truncating to a greater length extends the file with a range that reads as zeros, so 400
        // MB need not be written.
        if (c.holes) ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.holes)), 0);

        // Two readings in a row give the cost of one. If they are 1000 and 1100, the cost is 100;
        // a load of 1056 bytes then makes the next reading 2256, and 2256 - 1100 - 100 = 1056.
        const uint64_t probe0 = BytesReadSoFar(), readBefore = BytesReadSoFar();
        const uint64_t probe = readBefore - probe0;  // what reading the counters reads
        const long rssBefore = PeakRssKb();
        const TRhythmData loaded = LoadRhythmFile(path);
        const uint64_t read = BytesReadSoFar() - readBefore - probe;
        EXPECT_LE(read, EncodeRhythmFile(c.rhythm).size() + 8) << c.name;  // header and rows (give or take a digit)
        EXPECT_LT(PeakRssKb() - rssBefore, 32 * 1024) << c.name;  // far below what reading it whole takes
        EXPECT_EQ(EncodeRhythmFile(loaded), EncodeRhythmFile(c.rhythm)) << c.name;
    }
    std::filesystem::remove_all(dir);
}

// What is not a rhythm is refused, trailer or not, and things that are not files (a FIFO would
// wait for a writer, /dev/zero never ends) before anything is read.
TEST(RhythmFile, LoadingRefusesWhatIsNoRhythm)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-rhy-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "fifo.rhy").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto good = EncodeRhythmFile(EightRows());
    // Writes the file while the table below is being built, so its path is ready when the loop
    // starts.
    auto file = [&](const char *name, std::vector<uint8_t> bytes) {
        const std::string path = (dir / name).string();
        WriteFileAtomic(path, bytes);
        return path;
    };
    // Only the count is wrong here: the length is 32 + 9 * 128 = 1184, so a length check alone
    // would accept it.
    auto nineRows = good;
    nineRows[16] = 9;
    nineRows.resize(32 + 9 * 128, 0);  // as long as nine rows would be
    struct Case { std::string path; const char *says; } cases[] = {
        {file("short.rhy", std::vector<uint8_t>(good.begin(), good.begin() + 20)), "20 bytes, fewer than the 32 of a header"},
        {file("cut.rhy", std::vector<uint8_t>(good.begin(), good.begin() + 32 + 3 * 128)), "416 bytes, but 8 rows need 1056"},
        {file("nine.rhy", nineRows), "row count 9 is outside 1..8"},
        {fifo, "It is a FIFO"},
        {"/dev/zero", "It is a device"},
        {dir.string(), "It is a directory"},
    };
    for (const auto &c : cases) {
        try {
            LoadRhythmFile(c.path);
            ADD_FAILURE() << c.path << " was read";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}
