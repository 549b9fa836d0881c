// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiFile.h"
#include "lumoFiles.h"
#include "test_util.h"

#include <fstream>

using namespace lumo;

namespace {
// Feeds bytes, mostly spelled out as hex, to the MIDI file reader and checks the tracks, events,
// note pairs and refusals that come out. Track wraps a body in a chunk, Cat joins it to a header
// and Read passes the result to ReadFile, so a test shows little more than the bytes it is about.
// Data that breaks off after the opening tag is read as far as it goes, while a wrong tag or a
// time beyond 32 bits throws. Other tests encode a file and read it back, or load prepared files
// from the test data directory.
const char *kHeader1 = "4D 54 68 64 00 00 00 06 00 01 00 01 00 60";

// The length is counted from the body and stored high byte first, so an 11-byte body gets 00 00 00
// 0B. It therefore matches the body in every chunk built here; a case that needs a wrong chunk
// length has to write the chunk out by hand.
std::vector<uint8_t> Track(const std::string &body)
{
    auto data = Hex(body);
    std::vector<uint8_t> out = Hex("4D 54 72 6B");
    const uint32_t n = static_cast<uint32_t>(data.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The first argument is taken by value and extended, so a header kept in a variable can be used
// again for the next case.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void Read(TLumoMidiFile &f, const std::vector<uint8_t> &bytes) { f.ReadFile(bytes.data(), bytes.size()); }
}  // namespace

TEST(MidiFileRead, RunningStatusPairingAndRange)
{
    TLumoMidiFile f;
    int modifiedFalse = 0;
    f.SetOnFileModified([&](bool v) { modifiedFalse += !v; });
    // After the first note comes delta 0x60, which is 96 ticks, and then 3C. That byte has its top
    // bit clear, so it is a key under the running status 0x90, and velocity 0 makes the event the
    // end of the note.
    Read(f, Cat(Hex(kHeader1), Track("00 90 3C 40 60 3C 00 00 FF 2F 00")));
    ASSERT_EQ(f.TrackCount(), 1);
    const TMyMidiTrack *t = f.GetTrack(0);
    ASSERT_EQ(t->TrackEventCount(), 3);
    const auto *on = t->GetEvent(0), *off = t->GetEvent(1), *end = t->GetEvent(2);
    EXPECT_EQ(on->Event(), 0x90);
    EXPECT_EQ(on->StartTime(), 0);
    EXPECT_EQ(off->Event(), 0x90);
    EXPECT_EQ(off->Data2(), 0);
    EXPECT_EQ(off->StartTime(), 96);
    EXPECT_EQ(end->StartTime(), 96);
    EXPECT_EQ(on->TimeLength(), 96);
    EXPECT_EQ(on->RelatedEvent(), off);
    // A note-off carries -255 instead of a duration, so code that adds up lengths must leave
    // note-offs out.
    EXPECT_EQ(off->TimeLength(), -255);
    EXPECT_EQ(f.GetLowNote(), 60);
    EXPECT_EQ(f.GetHighNote(), 60);
    EXPECT_EQ(f.MidiLength(), 96);
    EXPECT_TRUE(f.FileReady());
    EXPECT_EQ(modifiedFalse, 1);
}

TEST(MidiFileRead, HeaderFieldsTracksAndTexts)
{
    TLumoMidiFile f;
    // The last two header bytes, 01 E0, give 480 pulses per quarter. The name's length 0x0C covers
    // the 12 characters of "Rhythm Track", and status B3 is what marks channel 3 as used.
    Read(f, Cat(Cat(Hex("4D 54 68 64 00 00 00 06 00 01 00 02 01 E0"),
                    Track("00 FF 03 0C 52 68 79 74 68 6D 20 54 72 61 63 6B 00 B3 07 64")),
                Track("00 C1 05 10 FF 2F 00")));
    EXPECT_EQ(f.MidiHeader().HeaderType, TLumoHeaderType::ftMultiSynch);
    EXPECT_EQ(f.MidiHeader().NumberTracks, 2);
    EXPECT_EQ(f.MidiHeader().PulsesPerQuarter, 480);
    ASSERT_EQ(f.TrackCount(), 2);
    EXPECT_EQ(f.GetTrack(0)->TrackName(), "Rhythm Track");
    EXPECT_TRUE(f.GetTrack(0)->GetChannels(3));
    EXPECT_EQ(f.GetTrack(0)->TrackIndex(), 0);
    EXPECT_EQ(f.GetTrack(1)->TrackIndex(), 1);
    for (const auto &e : f.GetTrack(1)->Events()) EXPECT_EQ(e->Track(), 1);
    EXPECT_EQ(f.CurrentTrack(), f.GetTrack(1));
    // With no note in either track the range stays inverted, low 255 above high 0.
    EXPECT_EQ(f.GetLowNote(), 255);
    EXPECT_EQ(f.GetHighNote(), 0);

    // Format 3 leaves the header type; a header alone gives no tracks.
    Read(f, Hex("4D 54 68 64 00 00 00 06 00 03 00 00 00 60"));
    EXPECT_EQ(f.MidiHeader().HeaderType, TLumoHeaderType::ftMultiSynch);
    // The two tracks of the previous read are gone, so one object can read file after file.
    // Without tracks the length is -1, not 0.
    EXPECT_EQ(f.TrackCount(), 0);
    EXPECT_EQ(f.MidiLength(), -1);
    EXPECT_TRUE(f.FileReady());

    // Orphan note-ons are gone, each removal reported.
    int modifiedTrue = 0;
    f.SetOnFileModified([&](bool v) { modifiedTrue += v; });
    // Key 3E never gets a note-off, so two of the three events stay: the note-on of 3C and, now at
    // index 1, its note-off.
    Read(f, Cat(Hex(kHeader1), Track("00 90 3C 40 00 90 3E 40 10 80 3C 00")));
    ASSERT_EQ(f.GetTrack(0)->TrackEventCount(), 2);
    EXPECT_EQ(f.GetTrack(0)->GetEvent(1)->Event(), 0x80);
    EXPECT_EQ(modifiedTrue, 1);
}

TEST(MidiFileRead, SysExKeepsItsDataAndItsTime)
{
    // A GM reset before the first note, as many real files begin.
    TLumoMidiFile f;
    // The byte after F0 is a length, here 5, and the data runs through the closing F7. If the
    // length were not followed, the data bytes would be taken for deltas and events, and the note
    // behind them would be lost.
    Read(f, Cat(Hex(kHeader1), Track("00 F0 05 7E 7F 09 01 F7  00 90 3C 40  10 80 3C 00  00 F7 02 01 02  00 FF 2F 00")));
    const TMyMidiTrack *t = f.GetTrack(0);
    ASSERT_EQ(t->TrackEventCount(), 5);
    EXPECT_EQ(t->GetEvent(0)->Event(), 0xF0);
    EXPECT_EQ(t->GetEvent(0)->Letter(), "\x7E\x7F\x09\x01\xF7");
    EXPECT_EQ(t->GetEvent(1)->Event(), 0x90);
    EXPECT_EQ(t->GetEvent(1)->Data1(), 0x3C);
    EXPECT_EQ(t->GetEvent(2)->StartTime(), 16);
    EXPECT_EQ(t->GetEvent(3)->Event(), 0xF7);
    EXPECT_EQ(t->GetEvent(4)->Data1(), 0x2F);
}

TEST(MidiFileRead, DamagedInputs)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool error;
        int tracks;
        int events;  // of the last track; -1 when none
    };
    const auto hdr = Hex(kHeader1);
    // The text event at the end announces two bytes, 41 42. Dropping the last byte of the whole
    // thing gives the case with the cut text, where the two note events remain.
    const auto full = Cat(hdr, Track("00 90 3C 40 10 80 3C 00 00 FF 03 02 41 42"));
    // An event that is cut is dropped and those before it stay. The cut note shows a further
    // effect: without its note-off the note-on is an orphan and goes too, which leaves 0 events.
    std::vector<Case> cases = {
        {"empty", {}, true, 0, -1},
        {"three bytes", Hex("4D 54 68"), true, 0, -1},
        {"wrong magic", Hex("52 49 46 46 00 00 00 06"), true, 0, -1},
        {"header cut in the length", Hex("4D 54 68 64 00 00"), false, 0, -1},
        {"header cut in the division", Hex("4D 54 68 64 00 00 00 06 00 01 00 01 00"), false, 0, -1},
        {"chunk tag cut", Cat(hdr, Hex("4D 54 72")), false, 0, -1},
        {"chunk length cut", Cat(hdr, Hex("4D 54 72 6B 00 00")), false, 0, -1},
        {"foreign chunk ends reading", Cat(Cat(hdr, Hex("58 58 58 58 00 00 00 00")), Track("00 FF 2F 00")), false, 0, -1},
        {"chunk longer than the file", Cat(hdr, Hex("4D 54 72 6B 7F FF FF FF 00 90 3C 40 10 80 3C 00 00 FF")), false, 1, 2},
        {"meta text cut", std::vector<uint8_t>(full.begin(), full.end() - 1), false, 1, 2},
        {"delta cut", Cat(hdr, Track("00 90 3C 40 10 80 3C 00 81")), false, 1, 2},
        {"sysex longer than its chunk", Cat(hdr, Track("00 90 3C 40 10 80 3C 00 00 F0 7F 01")), false, 1, 2},
        {"note cut", Cat(hdr, Track("00 90 3C 40 10 80 3C")), false, 1, 0},
        {"running status before any status", Cat(hdr, Track("00 3C 40")), false, 1, 2},
        {"whole", full, false, 1, 3},
    };
    for (const auto &c : cases) {
        TLumoMidiFile f;
        // Exact-size heap copy so AddressSanitizer sees any read past the data.
        auto *copy = new uint8_t[c.bytes.size()];
        std::copy(c.bytes.begin(), c.bytes.end(), copy);
        bool threw = false;
        try {
            f.ReadFile(copy, c.bytes.size());
        } catch (const std::runtime_error &e) {
            threw = true;
            EXPECT_EQ(std::string(e.what()), "Invalid midi header!") << c.name;
        }
        delete[] copy;
        EXPECT_EQ(threw, c.error) << c.name;
        EXPECT_EQ(f.TrackCount(), c.tracks) << c.name;
        // Cases marked -1 have no last track to ask for its events.
        if (c.events >= 0 && f.TrackCount() > 0) {
            EXPECT_EQ(f.GetTrack(f.TrackCount() - 1)->TrackEventCount(), c.events) << c.name;
        }
        if (threw) {
            EXPECT_FALSE(f.FileReady()) << c.name;
            EXPECT_EQ(f.GetLowNote(), 255) << c.name;
        }
    }
}

TEST(MidiFileRead, OveReadsNothingAndMissingFileThrows)
{
    TLumoMidiFile f;
    // As a MIDI file these three bytes would throw for their header; with this type they are
    // passed over and the file still counts as ready.
    f.SetFileType(TFileType::feOve);
    const auto bytes = Hex("00 01 02");
    f.ReadFile(bytes.data(), bytes.size());
    EXPECT_TRUE(f.FileReady());
    EXPECT_EQ(f.TrackCount(), 0);

    TLumoMidiFile g;
    g.SetFileName("/nonexistent/dir/x.mid");
    EXPECT_THROW(g.ReadFile(), EFileError);
}

TEST(MidiFileRead, WhatIsWrittenReadsBack)
{
    TLumoMidiFile w;
    w.CreateTrack("Rhythm Track", 9, 120, "4/4", "0/0");
    w.CreateHeader(120, true);
    auto on = std::make_unique<TLumoMidiEvent>();
    on->SetEvent(0x99);
    on->SetData1(36);
    on->SetData2(80);
    // The track takes the event over and the local pointer is empty afterwards, so the comparison
    // below fetches the events from the track again.
    w.GetTrack(0)->PutEvent(std::move(on));
    auto off = std::make_unique<TLumoMidiEvent>();
    off->SetEvent(0x89);
    off->SetData1(36);
    off->SetData2(64);
    // This is the one delta set here, and it is also the whole length read back at the end.
    off->SetDeltaTime(120);
    w.GetTrack(0)->PutEvent(std::move(off));
    w.GetTrack(0)->PutEndEvent();
    const auto bytes = w.Encode();

    TLumoMidiFile r;
    r.ReadFile(bytes.data(), bytes.size());
    ASSERT_EQ(r.TrackCount(), 1);
    const auto *t = r.GetTrack(0);
    // The counts must agree before the loop, which uses one index for both tracks.
    ASSERT_EQ(t->TrackEventCount(), w.GetTrack(0)->TrackEventCount());
    for (int i = 0; i < t->TrackEventCount(); ++i) {
        EXPECT_EQ(t->GetEvent(i)->Event(), w.GetTrack(0)->GetEvent(i)->Event());
        EXPECT_EQ(t->GetEvent(i)->StartTime(), w.GetTrack(0)->GetEvent(i)->StartTime());
        EXPECT_EQ(t->GetEvent(i)->Letter(), w.GetTrack(0)->GetEvent(i)->Letter());
    }
    EXPECT_EQ(t->TrackName(), "Rhythm Track");
    EXPECT_EQ(r.MidiLength(), 120);
}

namespace {
// A file that cannot be opened gives an empty vector and no error, so callers check the size
// before they trust a result.
std::vector<uint8_t> DataFile(const std::string &name)
{
    std::ifstream in(std::string(BATUKA_TEST_DATA "/midifile/") + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Status, keys, time, length and data of every event, one line each.
std::string Dump(const TLumoMidiFile &f)
{
    std::string out;
    for (int i = 0; i < f.TrackCount(); ++i)
        for (const auto &e : f.GetTrack(i)->Events())
            out += Format("%02X %02X %02X @%d len %d [%s]\n", e->Event(), e->Data1(), e->Data2(), e->StartTime(),
                          e->TimeLength(), StringToHexText(e->Letter()).c_str());
    return out;
}
}  // namespace

// A long header, a timed system-exclusive event, running status after a meta event and two
// channels sharing a key, read as every MIDI file reader does; written and read again the same.
TEST(MidiFileRead, RealFileRulesReadRightAndRoundTrip)
{
    const auto bytes = DataFile("real-rules.mid");
    ASSERT_EQ(bytes.size(), 59u);
    TLumoMidiFile f;
    Read(f, bytes);
    ASSERT_EQ(f.TrackCount(), 1);
    // Key 3C is held on two channels at once. Paired by key alone, the first note would end at 20
    // with the other channel's note-off instead of at 30.
    const std::string expected =
        "FF 03 00 @0 len 0 [41]\n"
        "90 3C 40 @0 len 30 []\n"   // ends with the note-off of its own channel at 30
        "91 3C 40 @0 len 20 []\n"   // ends with its channel's velocity-0 note-on at 20
        "F0 00 00 @10 len 0 [7E7FF7]\n"
        "FF 01 00 @20 len 0 [42]\n"
        "91 3C 00 @20 len -255 []\n"  // running status of the last channel message, after a meta event
        "80 3C 40 @30 len -255 []\n"
        "FF 2F 00 @30 len 0 []\n";
    EXPECT_EQ(Dump(f), expected);
    EXPECT_EQ(f.MidiLength(), 30);

    const auto written = f.Encode();
    TLumoMidiFile again;
    Read(again, written);
    EXPECT_EQ(Dump(again), expected);
    // Compared with the first writing, not with the file on disk: reading and writing again must
    // change nothing more.
    EXPECT_TRUE(SameBytes(again.Encode(), written));
}

// Times past 2^31 ticks are refused, never wrapped (a wrapped time made the pairing overflow).
TEST(MidiFileRead, TimesBeyond32BitsAreRefused)
{
    for (const char *name : {"overflow-delta.mid", "overflow-note-end.mid"}) {
        const auto bytes = DataFile(name);
        ASSERT_FALSE(bytes.empty()) << name;
        TLumoMidiFile f;
        try {
            Read(f, bytes);
            ADD_FAILURE() << name << " was read";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), "Invalid midi file: a time beyond 2147483647 ticks!") << name;
        }
        // A cut chunk keeps the events before the cut, but here nothing is kept and the file is
        // not ready.
        EXPECT_EQ(f.TrackCount(), 0) << name;
        EXPECT_FALSE(f.FileReady()) << name;
    }
    // The largest time that fits is read.
    TLumoMidiFile f;
    // Each byte of the delta gives seven bits: 7 from the first, then four groups of ones, so 7 *
    // 2^28 + 2^28 - 1 = 2147483647.
    Read(f, Cat(Hex(kHeader1), Track("87 FF FF FF 7F FF 2F 00")));
    EXPECT_EQ(f.MidiLength(), INT32_MAX);
}
