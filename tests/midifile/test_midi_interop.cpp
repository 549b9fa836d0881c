// SPDX-License-Identifier: GPL-3.0-or-later
// Files written here are read by an independent reader (python3-mido) with the same events.
#include "lumoMidiFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

using namespace lumo;

namespace {
// Writes a MIDI file, has a Python script print it, and compares the printed lines with the events
// that went in. Written does the round trip: it builds the track, lets the caller's function add
// events, closes the track, saves, runs the reader and deletes the file. Because the reader shares
// no code with the writer, a mistake made in both directions here cannot hide.
std::string RunMido(const std::string &path)
{
    // Error output is folded in, so a failing script shows up in the comparison.
    const std::string cmd = "/usr/bin/python3 " BATUKA_MIDO_DUMP " '" + path + "' 2>&1";
    // The deleter closes the pipe and waits for the child. If popen fails, the pointer is null and
    // the result is empty text.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while (pipe && (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
    return out;
}

void Put(TMyMidiTrack &t, uint8_t status, uint8_t d1, uint8_t d2, int32_t delta)
{
    auto e = std::make_unique<TLumoMidiEvent>();
    e->SetEvent(status);
    e->SetData1(d1);
    e->SetData2(d2);
    e->SetDeltaTime(delta);
    t.PutEvent(std::move(e));
}

std::string Written(const std::function<void(TMyMidiTrack &)> &fill)
{
    const auto path = (std::filesystem::temp_directory_path() / ("batuka-interop-" + std::to_string(::getpid()) + ".mid")).string();
    TLumoMidiFile f;
    f.SetFileName(path);
    f.CreateTrack("Rhythm Track", 9, 120, "4/4", "0/0");
    f.CreateHeader(120, true);
    fill(*f.GetTrack(0));
    // Must follow fill, since the end event has to be the last in the track.
    f.GetTrack(0)->PutEndEvent();
    f.WriteFile();
    std::string out = RunMido(path);
    // The reader has finished by now, so the file can go.
    std::filesystem::remove(path);
    return out;
}

// The second number is the time in ticks from the start of the track, not the delta. The tempo is
// 60000000 / 120 = 500000.
const char *kOpening =
    "type 1 ticks 120 tracks 1\n"
    "0 0 track_name name=Rhythm Track\n"
    "0 0 time_signature clocks_per_click=0 denominator=4 notated_32nd_notes_per_beat=8 numerator=4\n"
    "0 0 key_signature key=C\n"
    "0 0 set_tempo tempo=500000\n"
    "0 0 C9 00\n";
}  // namespace

TEST(MidiInterop, MidoReadsTheWorkedExample)
{
    const std::string out = Written([](TMyMidiTrack &t) {
        Put(t, 0x99, 36, 80, 0);
        Put(t, 0x89, 36, 64, 120);
    });
    EXPECT_EQ(out, std::string(kOpening) + "0 0 99 24 50\n0 120 89 24 40\n0 120 end_of_track \n");
}

TEST(MidiInterop, MidoReadsARhythmBar)
{
    // Four steps of a bass drum with volume changes, note-offs meeting the next note-ons: each
    // step's note-on and volume at its start, its note-off 30 ticks on.
    const std::string out = Written([](TMyMidiTrack &t) {
        for (int step = 0; step < 4; ++step) {
            // Delta 0 puts this note on the tick of the previous note-off. The note-off's 30 is
            // what moves time on, so the steps start at 0, 30, 60 and 90 and the track ends at
            // 120.
            Put(t, 0x99, 36, 80, 0);
            Put(t, 0xB9, 7, 127, 0);
            Put(t, 0x89, 36, 64, 30);
        }
    });
    EXPECT_EQ(out, std::string(kOpening) +
                       "0 0 99 24 50\n0 0 B9 07 7F\n0 30 89 24 40\n"
                       "0 30 99 24 50\n0 30 B9 07 7F\n0 60 89 24 40\n"
                       "0 60 99 24 50\n0 60 B9 07 7F\n0 90 89 24 40\n"
                       "0 90 99 24 50\n0 90 B9 07 7F\n0 120 89 24 40\n"
                       "0 120 end_of_track \n");
}
