// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiFile.h"
#include "lumoFiles.h"
#include "test_util.h"

#include <filesystem>
#include <fstream>

using namespace lumo;

namespace {
// Builds small MIDI files in memory and compares the bytes they encode to with hex written out by
// hand. A test creates tracks and a header on a TLumoMidiFile, puts events on the track, then
// calls Encode for the bytes or WriteFile for a file on disk. The order matters: CreateHeader
// records the number of tracks present at that moment, so it normally follows CreateTrack. The
// later tests cover how a file name picks the type and what is left behind when writing fails.
std::vector<uint8_t> VarLen(int32_t v)
{
    std::vector<uint8_t> out;
    WriteVarLen(out, v);
    return out;
}

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

// The process id in the name keeps test programs running side by side apart. Tests within one
// process share the path, so they must run one after another; the destructor removes the whole
// tree when the test ends.
struct TempDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("batuka-test-" + std::to_string(::getpid()));
    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string File(const std::string &name) const { return (path / name).string(); }
};

// 14 header bytes, 8 bytes of track heading and 0x34 = 52 bytes of events make the 74. The pieces
// join without a blank between them, which is harmless because Hex drops blanks and each piece
// holds whole bytes.
const char *kExample74 =
    "4D 54 68 64 00 00 00 06 00 01 00 01 00 78"
    "4D 54 72 6B 00 00 00 34"
    "00 FF 03 0C 52 68 79 74 68 6D 20 54 72 61 63 6B"
    "00 FF 58 04 04 02 00 08"
    "00 FF 59 02 00 00"
    "00 FF 51 03 07 A1 20"
    "00 C9 00"
    "00 99 24 50"
    "78 89 24 40"
    "00 FF 2F 00";
}  // namespace

TEST(MidiFileWrite, WorkedExampleIs74Bytes)
{
    TempDir dir;
    TLumoMidiFile f;
    f.ResetFile();
    f.SetFileName(dir.File("example.mid"));
    f.CreateTrack("Rhythm Track", 9, 120, "4/4", "0/0");
    // Comes after CreateTrack so that the header counts one track.
    f.CreateHeader(120, true);
    TMyMidiTrack *t = f.GetTrack(0);
    ASSERT_NE(t, nullptr);
    t->PutEvent(Ev(0x99, 36, 80, 0));
    t->PutEvent(Ev(0x89, 36, 64, 120));
    t->PutEndEvent();
    int modifiedFalse = 0;
    // Hooked up after the events are in place, so that the count covers WriteFile alone: a
    // successful write reports "not modified" once.
    f.SetOnFileModified([&](bool v) { modifiedFalse += v ? 0 : 1; });
    f.WriteFile();
    EXPECT_TRUE(f.FileReady());
    EXPECT_EQ(modifiedFalse, 1);
    EXPECT_TRUE(SameBytes(ReadWholeFile(f.FileName()), Hex(kExample74)));
    // Written twice, the bytes are identical.
    EXPECT_TRUE(SameBytes(f.Encode(), Hex(kExample74)));
}

TEST(MidiFileWrite, VarLenAndDataRoutines)
{
    // Seven bits go in each byte, highest first, with the top bit set on all but the last: 480 = 3
    // * 128 + 96 gives 83 60. A negative value is taken as 32 unsigned bits, so -1 needs five
    // bytes.
    struct { int32_t v; const char *hex; } vlq[] = {
        {0, "00"}, {127, "7F"}, {128, "81 00"}, {480, "83 60"}, {16383, "FF 7F"}, {16384, "81 80 00"},
        {268435455, "FF FF FF 7F"}, {-1, "8F FF FF FF 7F"},
    };
    for (const auto &c : vlq) EXPECT_EQ(VarLen(c.v), Hex(c.hex)) << c.v;

    // The second byte is the power of two of the lower number, so 6/8 gives 3. Without a slash the
    // upper number becomes 0 and the power 2.
    struct { const char *text; const char *hex; } meters[] = {
        {"4/4", "04 02 00 08"}, {"3/4", "03 02 00 08"}, {"6/8", "06 03 00 08"}, {"4", "00 02 00 08"}, {"12/8", "0C 03 00 08"},
    };
    for (const auto &c : meters) EXPECT_EQ(Bytes(MeterToData(c.text)), Hex(c.hex)) << c.text;
    // Flats are a negative byte in two's complement: -3 is FD. Text that is no number counts as 0.
    struct { const char *text; const char *hex; } keys[] = {{"0/0", "00 00"}, {"2/1", "02 01"}, {"-3/0", "FD 00"}, {"x/y", "00 00"}};
    for (const auto &c : keys) EXPECT_EQ(Bytes(KeyToData(c.text)), Hex(c.hex)) << c.text;
    // Microseconds per quarter note, 60000000 / speed, rounded down: 90 gives 666666, or 0A 2C 2A.
    // Three bytes are kept, so speed 3 gives 20000000 = 01 31 2D 00 without its leading 01.
    struct { int32_t speed; const char *hex; } tempos[] = {
        {120, "07 A1 20"}, {30, "1E 84 80"}, {240, "03 D0 90"}, {90, "0A 2C 2A"}, {3, "31 2D 00"},
    };
    for (const auto &c : tempos) EXPECT_EQ(Bytes(SpeedToTempoData(c.speed)), Hex(c.hex)) << c.speed;
}

TEST(MidiFileWrite, HeaderTracksAndEventEncodings)
{
    TLumoMidiFile f;
    // With false, the 120 is not kept: the division stays 0.
    f.CreateHeader(120, false);
    EXPECT_EQ(f.MidiHeader().HeaderType, TLumoHeaderType::ftSingle);
    EXPECT_EQ(f.MidiHeader().PulsesPerQuarter, 0);
    EXPECT_EQ(f.MidiHeader().NumberTracks, 0);
    EXPECT_EQ(f.Encode(), Hex("4D 54 68 64 00 00 00 06 00 00 00 00 00 00"));

    // Header made before the track: the file says 0 tracks but carries one.
    f.CreateHeader(96, true);
    // Empty texts and -1 suppress the opening events, which leaves a track of length 0.
    f.CreateTrack("", -1, -1, "", "");
    EXPECT_EQ(f.GetTrack(0)->TrackEventCount(), 0);
    EXPECT_EQ(f.Encode(), Hex("4D 54 68 64 00 00 00 06 00 01 00 00 00 60 4D 54 72 6B 00 00 00 00"));

    // Speed 0: name, meter and key only.
    f.CreateTrack("N", 9, 0, "4/4", "0/0");
    // No program change is added either, although a channel is given.
    EXPECT_EQ(f.GetTrack(1)->TrackEventCount(), 3);
    EXPECT_EQ(f.GetTrack(2), nullptr);
    EXPECT_EQ(f.GetTrack(-1), nullptr);

    TLumoMidiFile g;
    g.CreateTrack("", -1, -1, "", "");
    g.CreateHeader(120, true);
    TMyMidiTrack *t = g.GetTrack(0);
    // A program change has one data byte, so the second 5 must not reach the file.
    auto pc = Ev(0xC9, 5, 5);
    t->PutEvent(std::move(pc));
    auto meta = Ev(0xFF, 0x01, 0);
    t->PutEvent(std::move(meta));
    auto sysex = Ev(0xF0, 1, 2, 0);
    sysex->SetLetter("\x7E\x7F\xF7");  // written after its length
    t->PutEvent(std::move(sysex));
    t->PutEvent(Ev(0x40, 1, 2, 3));      // below 0x80: its delta alone
    t->PutEvent(Ev(0xE0, 0x11, 0x22));
    t->PutEvent(Ev(0xD0, 0x33, 0x44));
    auto end = Ev(0xFF, 0x2F, 9);
    end->SetDeltaTime(0);
    t->PutEvent(std::move(end));
    const auto bytes = g.Encode();
    // Skips 14 bytes of file header and 8 of track heading.
    const std::vector<uint8_t> body(bytes.begin() + 22, bytes.end());
    EXPECT_EQ(body, Hex("00 C9 05  00 FF 01 00  00 F0 03 7E 7F F7  03  00 E0 11 22  00 D0 33  00 FF 2F 00"));
}

TEST(MidiFileWrite, FileTypeFollowsTheExtension)
{
    TempDir dir;
    TLumoMidiFile f;
    int changed = 0;
    f.SetOnFileChanged([&](void *sender) { changed += sender == &f; });
    // An unknown or absent extension keeps the type set before, and case is ignored. The dot in a
    // directory name is not taken for an extension.
    f.SetFileName(dir.File("x.ove"));
    EXPECT_EQ(f.FileType(), TFileType::feOve);
    f.SetFileName(dir.File("x.txt"));
    EXPECT_EQ(f.FileType(), TFileType::feOve);
    f.SetFileName(dir.File("X.MIDI"));
    EXPECT_EQ(f.FileType(), TFileType::feMidi);
    f.SetFileName(dir.File("dotted.dir/x"));
    EXPECT_EQ(f.FileType(), TFileType::feMidi);
    // The callback runs on every one of the four calls, even when the type stays the same.
    EXPECT_EQ(changed, 4);

    f.SetFileName(dir.File("empty.ove"));
    f.CreateTrack("T", 0, 120, "4/4", "0/0");
    f.WriteFile();
    // For this type WriteFile creates the file but puts nothing in it, in spite of the track.
    EXPECT_EQ(std::filesystem::file_size(f.FileName()), 0u);
    f.ResetFile();
    EXPECT_EQ(f.TrackCount(), 0);
    EXPECT_FALSE(f.FileReady());
    EXPECT_EQ(f.FileType(), TFileType::feOve);
}

TEST(MidiFileWrite, FailuresLeaveTheOldFile)
{
    TempDir dir;
    const std::string target = dir.File("keep.mid");
    { std::ofstream(target) << "old"; }

    TLumoMidiFile f;
    f.SetFileName(target);
    f.CreateTrack("", -1, -1, "", "");
    auto big = Ev(0xFF, 0x01, 0);
    // The text alone fills the limit; the delta byte, FF, the type and a four-byte length add the
    // 7 in the message.
    big->SetLetter(std::string(kMaxTrackData, 'x'));  // one meta event over the limit
    f.GetTrack(0)->PutEvent(std::move(big));
    try {
        f.WriteFile();
        FAIL() << "no overflow";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Overflow track size: " + std::to_string(kMaxTrackData + 7) + "!");
    }
    EXPECT_FALSE(f.FileReady());
    // The size is refused before the file on disk is touched, so its old content survives.
    EXPECT_EQ(ReadWholeFile(target), Bytes("old"));

    TLumoMidiFile g;
    g.SetFileName(dir.File("no-such-dir/x.mid"));
    EXPECT_THROW(g.WriteFile(), EFileError);
    EXPECT_FALSE(g.FileReady());

    TLumoMidiFile h;
    // A fresh file object refuses a track handed over this way.
    EXPECT_THROW(h.SetTrack(std::make_unique<TMyMidiTrack>()), EAssertionFailed);
}
