// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiCommon.h"
#include "test_util.h"

#include <gtest/gtest.h>

using namespace lumo;

namespace {
// Checks how an event gets its type, how a linked note-on and note-off move together, and how the
// hex text routines convert in both directions. At builds an event from its three bytes and then
// gives it a start time, so a test can place both ends of a note before SetRelatedEvent joins
// them. The link is one-way, from note-on to note-off, and the unique_ptrs in each test own both
// events.
std::unique_ptr<TLumoMidiEvent> At(uint8_t status, uint8_t d1, uint8_t d2, int32_t start = 0)
{
    auto e = Ev(status, d1, d2);
    e->SetStartTime(start);
    return e;
}
}  // namespace

TEST(MidiEvent, DefaultsAndClassification)
{
    TLumoMidiEvent fresh;
    EXPECT_EQ(fresh.Track(), 1);
    EXPECT_EQ(fresh.Event(), 0);
    EXPECT_EQ(fresh.EventType(), TLumoEventType::etOther);

    // For a note-on the velocity decides: 0x99 with 80 is on, with 0 it is off. 0xFF counts as
    // system, while 0xF0 with the same upper half does not.
    struct Case { uint8_t ev, d2; TLumoEventType want; } cases[] = {
        {0x99, 80, TLumoEventType::etOn},      {0x99, 0, TLumoEventType::etOff},
        {0x89, 64, TLumoEventType::etOff},     {0xB9, 7, TLumoEventType::etControl},
        {0xC9, 0, TLumoEventType::etProgram},  {0xFF, 0, TLumoEventType::etSystem},
        {0xF0, 0, TLumoEventType::etOther},    {0xE0, 0, TLumoEventType::etOther},
        {0xA5, 0, TLumoEventType::etOther},    {0x7F, 0, TLumoEventType::etOther},
    };
    for (const auto &c : cases) EXPECT_EQ(Ev(c.ev, 0, c.d2)->EventType(), c.want) << std::hex << int(c.ev);
}

TEST(MidiEvent, LinkedNoteMovesAndRekeysItsNoteOff)
{
    auto on = At(0x90, 36, 80, 0);
    auto off = At(0x80, 36, 64, 30);
    on->SetRelatedEvent(off.get());

    // The length is taken from the two positions, 30 - 0 = 30, and the note-off lands at 60 + 30 =
    // 90.
    on->SetStartTime(60);
    EXPECT_EQ(on->TimeLength(), 30);
    EXPECT_EQ(off->StartTime(), 90);
    on->SetStartTime(60);  // equal value: nothing
    EXPECT_EQ(off->StartTime(), 90);

    on->SetData1(38);
    EXPECT_EQ(off->Data1(), 38);
    off->SetData1(40);
    EXPECT_EQ(on->Data1(), 38);

    // Velocity 0 turns the note-on into a note-off: it no longer carries its partner.
    on->SetData2(0);
    // Were the partner still carried, its distance of 90 - 60 = 30 would put it at 130.
    on->SetStartTime(100);
    EXPECT_EQ(off->StartTime(), 90);
}

TEST(MidiEvent, LengthComesFromThePositionsBeforeTheMove)
{
    auto on = At(0x90, 36, 80, 0);
    auto off = At(0x80, 36, 64, 30);
    // This 10 is overruled by the move, which measures 30 - 0 = 30, so the note-off goes to 35 and
    // not to 15.
    on->SetTimeLength(10);
    on->SetRelatedEvent(off.get());
    on->SetStartTime(5);
    EXPECT_EQ(on->TimeLength(), 30);
    EXPECT_EQ(off->StartTime(), 35);
}

TEST(MidiEvent, SelfLinkIsRefusedAndAssignSharesTheLink)
{
    auto on = At(0x90, 36, 80, 0);
    auto off = At(0x80, 36, 64, 30);
    on->SetRelatedEvent(off.get());
    try {
        on->SetRelatedEvent(on.get());
        FAIL() << "self link accepted";
    } catch (const EAssertionFailed &e) {
        EXPECT_EQ(e.Message(), "Related event is self.");
        EXPECT_NE(std::string(e.what()).find("lumoMidiCommon.cpp, line"), std::string::npos) << e.what();
    }
    EXPECT_EQ(on->RelatedEvent(), off.get());
    on->SetRelatedEvent(nullptr);
    EXPECT_EQ(on->RelatedEvent(), nullptr);

    on->SetRelatedEvent(off.get());
    on->SetLetter("abc");
    TLumoMidiEvent copy;
    copy.Assign(*on);
    EXPECT_EQ(copy.RelatedEvent(), off.get());
    EXPECT_EQ(copy.Letter(), "abc");
    // The copy took over start 0 and the same partner, so moving it to 10 moves the original's
    // note-off from 30 to 40.
    copy.SetStartTime(10);
    EXPECT_EQ(off->StartTime(), 40);

    TLumoPersistent other;
    EXPECT_THROW(other.Assign(*on), EConvertError);
}

TEST(HexText, RoutinesRoundTrip)
{
    TMemoryStream s;
    const uint8_t bytes[] = {0xF0, 0x7F, 0xF7};
    s.Write(bytes, 3);
    EXPECT_EQ(StreamToHexText(s), "F0 7F F7 ");
    EXPECT_EQ(s.Position(), 0u);
    TMemoryStream empty;
    EXPECT_EQ(StreamToHexText(empty), "");

    // Only the low byte of each character counts: 0x1F7 comes out as F7.
    EXPECT_EQ(StringToHexText(std::u32string{U'\xF0', U'A', U'\x1F7'}), "F041F7");

    TMemoryStream out;
    SysExTextToStream(std::u32string{U'\xF0', U'\x7F', U'\x1F7'}, out);
    EXPECT_EQ(out.Bytes(), (std::vector<uint8_t>{0xF0, 0x7F, 0xF7}));
    EXPECT_EQ(out.Position(), 0u);
    // Empty text also replaces what the stream held, here the three bytes from before.
    SysExTextToStream(std::string{}, out);
    EXPECT_EQ(out.Size(), 0u);
    // Every byte value survives the trip through the digit table.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    SysExTextToStream(all, out);
    ASSERT_EQ(out.Size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(out.Bytes()[i], i);
}
