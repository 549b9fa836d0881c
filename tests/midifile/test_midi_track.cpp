// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiFile.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>

using namespace lumo;

namespace {
// Exercises TMyMidiTrack as a list of events with two views of time, the delta from the previous
// event and the start from the beginning of the track. PutEvent appends and works out the start
// from the delta; AddEvent takes events with their starts, and UpdateDeltaTime later sorts them
// and works out the deltas. CalcOffEvents links note-ons to note-offs, which then move and are
// deleted together. The pairing is also run on random tracks against a plain search that serves as
// the reference.
std::unique_ptr<TLumoMidiEvent> Meta(uint8_t type, const std::string &text)
{
    auto e = Ev(0xFF, type, 0);
    e->SetLetter(text);
    return e;
}

// The pairing exactly as first written: a linear search per note-on, deletions one at a time.
void OracleCalcOffEvents(TEventList &list)
{
    const size_t n = list.size();
    for (size_t i = 0; i < n; ++i) {
        if (list[i]->EventType() != TLumoEventType::etOn) continue;
        // The search runs forward from the note-on, so a note-off that came earlier is not
        // considered.
        for (size_t j = i; j < n; ++j) {
            auto &off = *list[j];
            // Key and channel, the low four bits of the status, must both agree. A length of -255
            // marks a note-off that already belongs to a note-on.
            if (off.EventType() == TLumoEventType::etOff && off.Data1() == list[i]->Data1() &&
                (off.Event() & 0x0F) == (list[i]->Event() & 0x0F) && off.TimeLength() != -255) {
                list[i]->SetTimeLength(off.StartTime() - list[i]->StartTime());
                list[i]->SetRelatedEvent(&off);
                // Without the mark, two overlapping note-ons of one key would both take the same
                // note-off.
                off.SetTimeLength(-255);
                break;
            }
        }
    }
    // Runs backwards so that an erase does not shift entries still to be visited. Note-offs
    // without a partner stay in the list.
    for (auto i = static_cast<ptrdiff_t>(list.size()) - 1; i >= 0; --i)
        if (list[i]->EventType() == TLumoEventType::etOn && !list[i]->RelatedEvent()) list.erase(list.begin() + i);
}
}  // namespace

TEST(MidiTrack, PutEventTextsChannelsAndTime)
{
    TMyMidiTrack t;
    t.PutEvent(Meta(3, "A"));
    t.PutEvent(Meta(3, "B"));
    t.PutEvent(Meta(1, "k"));
    t.PutEvent(Meta(2, "c"));
    t.PutEvent(Meta(4, "i"));
    t.PutEvent(Meta(5, "l"));
    // Texts of the same type are joined in order of arrival, not replaced.
    EXPECT_EQ(t.TrackName(), "AB");
    EXPECT_EQ(t.TrackKeyword(), "k");
    EXPECT_EQ(t.TrackCopyright(), "c");
    EXPECT_EQ(t.TrackInstrument(), "i");
    EXPECT_EQ(t.TrackLyricText(), "l");

    t.PutEvent(Ev(0x99, 36, 80));
    // A note alone does not mark its channel as used; the control change and the program change
    // below do.
    EXPECT_FALSE(t.GetChannels(9));
    t.PutEvent(Ev(0xB9, 7, 100));
    EXPECT_TRUE(t.GetChannels(9));
    t.PutEvent(Ev(0xC3, 0, 0));
    EXPECT_TRUE(t.GetChannels(3));

    TMyMidiTrack s;
    s.PutEvent(Ev(0x90, 60, 64, 0));
    s.PutEvent(Ev(0xF0, 0, 0, 30));  // system exclusive: its delta time counts like any other
    s.PutEvent(Ev(0x80, 60, 64, 10));
    EXPECT_EQ(s.GetEvent(0)->StartTime(), 0);
    EXPECT_EQ(s.GetEvent(1)->StartTime(), 30);
    // The deltas add up: 0 + 30 + 10.
    EXPECT_EQ(s.GetEvent(2)->StartTime(), 40);
    EXPECT_EQ(s.GetEvent(-1), nullptr);
    EXPECT_EQ(s.GetEvent(s.TrackEventCount()), nullptr);

    TMyMidiTrack e;
    EXPECT_EQ(e.GetLastEvent(), nullptr);
    EXPECT_EQ(e.TrackLength(), 0);
    e.PutEvent(Ev(0x90, 60, 64, 480));
    e.PutEndEvent();
    EXPECT_EQ(e.GetLastEvent()->Event(), 0xFF);
    // The end event adds no time, so the track stays 480 ticks long.
    EXPECT_EQ(e.GetLastEvent()->DeltaTime(), 0);
    EXPECT_EQ(e.GetLastEvent()->StartTime(), 480);
    EXPECT_EQ(e.TrackLength(), 480);
    e.PutCopyright();
    EXPECT_EQ(e.TrackCopyright(), kCopyrightNotice);
}

TEST(MidiTrack, CalcOffEventsPairsInOrderAndDropsOrphans)
{
    TMyMidiTrack t;
    // Starts 0 and 10, ends 20 and 30. The first note-on takes the first note-off, which gives
    // both notes 20 ticks; pairing the innermost first would give 30 and 10.
    t.PutEvent(Ev(0x90, 36, 80, 0));
    t.PutEvent(Ev(0x90, 36, 80, 10));
    t.PutEvent(Ev(0x80, 36, 64, 10));
    t.PutEvent(Ev(0x80, 36, 64, 10));
    t.PutEvent(Ev(0x90, 60, 80, 0));   // another channel's note-off of the key is not its end
    t.PutEvent(Ev(0x81, 60, 64, 5));
    t.PutEvent(Ev(0x80, 60, 64, 5));
    t.PutEvent(Ev(0x90, 61, 80, 0));   // velocity-0 note-on ends it
    t.PutEvent(Ev(0x90, 61, 0, 5));
    t.PutEvent(Ev(0x90, 70, 80, 0));   // never ends: removed
    t.PutEvent(Ev(0xB0, 7, 100, 0));
    int modified = 0;
    // Installed after the events are added, so that it counts CalcOffEvents alone, which reports
    // once for the whole pass.
    t.SetTrackModified([&](bool v) { modified += v ? 1 : 0; });
    t.CalcOffEvents();

    // Eleven events less the note-on of key 70.
    ASSERT_EQ(t.TrackEventCount(), 10);
    EXPECT_EQ(t.GetEvent(0)->RelatedEvent(), t.GetEvent(2));
    EXPECT_EQ(t.GetEvent(0)->TimeLength(), 20);
    EXPECT_EQ(t.GetEvent(1)->RelatedEvent(), t.GetEvent(3));
    EXPECT_EQ(t.GetEvent(1)->TimeLength(), 20);
    EXPECT_EQ(t.GetEvent(2)->TimeLength(), -255);
    EXPECT_EQ(t.GetEvent(3)->TimeLength(), -255);
    EXPECT_EQ(t.GetEvent(4)->RelatedEvent(), t.GetEvent(6));
    EXPECT_EQ(t.GetEvent(4)->TimeLength(), 10);
    // A note-off that nothing claims stays in the list without the -255 mark.
    EXPECT_EQ(t.GetEvent(5)->TimeLength(), 0);  // left free
    EXPECT_EQ(t.GetEvent(7)->RelatedEvent(), t.GetEvent(8));
    EXPECT_EQ(t.GetEvent(9)->Event(), 0xB0);  // moved up one place
    EXPECT_EQ(modified, 1);
}

TEST(MidiTrack, CalcOffEventsMatchesTheLinearSearch)
{
    // The fixed seed makes each run produce the same tracks, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        TMyMidiTrack t;
        TEventList oracle;
        const int n = 1 + static_cast<int>(rng() % 60);
        for (int i = 0; i < n; ++i) {
            const uint8_t kind = static_cast<uint8_t>(rng() % 4);
            // Kind 0 is a note-off, 1 a note-on, 2 a note-on with velocity 0, which also ends a
            // note, and 3 a control change. Two channels and four keys make notes collide often.
            const uint8_t status = static_cast<uint8_t>((kind == 0 ? 0x80 : kind == 3 ? 0xB0 : 0x90) | rng() % 2);
            const uint8_t key = static_cast<uint8_t>(60 + rng() % 4);
            const uint8_t vel = static_cast<uint8_t>(kind == 2 ? 0 : 64);
            const int32_t delta = static_cast<int32_t>(rng() % 3);
            t.PutEvent(Ev(status, key, vel, delta));
            // A second object with the same values, because both passes write lengths and links
            // into their events.
            oracle.push_back(Ev(status, key, vel, delta));
            if (rng() % 10 == 0) {  // a note-off already taken before the pass
                t.GetLastEvent()->SetTimeLength(-255);
                oracle.back()->SetTimeLength(-255);
            }
            // The plain list does not add up deltas, so the start comes from the track. Both
            // passes need it to work out lengths.
            oracle.back()->SetStartTime(t.GetLastEvent()->StartTime());
        }
        t.CalcOffEvents();
        OracleCalcOffEvents(oracle);
        ASSERT_EQ(t.TrackEventCount(), static_cast<int>(oracle.size())) << "round " << round;
        for (size_t i = 0; i < oracle.size(); ++i) {
            const auto *a = t.GetEvent(static_cast<int32_t>(i));
            const auto &b = *oracle[i];
            ASSERT_EQ(a->Event(), b.Event());
            ASSERT_EQ(a->Data1(), b.Data1());
            ASSERT_EQ(a->Data2(), b.Data2());
            ASSERT_EQ(a->StartTime(), b.StartTime());
            ASSERT_EQ(a->TimeLength(), b.TimeLength()) << "round " << round << " entry " << i;
            // Same partner, by position.
            auto pos = [](const auto &list, const TLumoMidiEvent *p) -> ptrdiff_t {
                for (size_t k = 0; k < list.size(); ++k)
                    if (list[k].get() == p) return static_cast<ptrdiff_t>(k);
                return -1;
            };
            ASSERT_EQ(pos(t.Events(), a->RelatedEvent()), pos(oracle, b.RelatedEvent()));
        }
    }
}

TEST(MidiTrack, UpdateDeltaTimeSortsAndKeepsEndLast)
{
    TMyMidiTrack t;
    auto put = [&](uint8_t d1, int32_t start) {
        // The delta of 7 matches none of the differences computed later, so a kept delta can be
        // told from a new one.
        auto e = Ev(0xB0, d1, 0, 7);
        e->SetStartTime(start);
        t.AddEvent(std::move(e));
    };
    put(1, 0);
    auto end = Ev(0xFF, 0x2F, 0);
    t.AddEvent(std::move(end));
    put(2, 50);
    put(3, 20);
    // The starts 0, 50 and 20 are sorted to 0, 20 and 50, which gives deltas of 20 and 30. The end
    // event was added second with start 0, but goes to the back and takes the start of the last
    // event.
    t.UpdateDeltaTime();
    ASSERT_EQ(t.TrackEventCount(), 4);
    EXPECT_EQ(t.GetEvent(0)->Data1(), 1);
    EXPECT_EQ(t.GetEvent(0)->DeltaTime(), 7);  // first entry keeps its delta
    EXPECT_EQ(t.GetEvent(1)->Data1(), 3);
    EXPECT_EQ(t.GetEvent(1)->DeltaTime(), 20);
    EXPECT_EQ(t.GetEvent(2)->Data1(), 2);
    EXPECT_EQ(t.GetEvent(2)->DeltaTime(), 30);
    EXPECT_EQ(t.GetEvent(3)->Data1(), 0x2F);
    EXPECT_EQ(t.GetEvent(3)->DeltaTime(), 0);
    EXPECT_EQ(t.GetEvent(3)->StartTime(), 50);
}

TEST(MidiTrack, AddAndDelLinkedNotes)
{
    TMyMidiTrack t;
    int modified = 0;
    t.SetTrackModified([&](bool) { ++modified; });
    t.AddEvent(Ev(0xB0, 7, 100));
    auto on = Ev(0x90, 36, 80);
    auto off = Ev(0x80, 36, 64);
    // The link is made while both events are still owned here; the track takes both over in one
    // call.
    on->SetRelatedEvent(off.get());
    // Kept because on is empty after the move. It must not be used once DelEvent has removed the
    // event.
    TLumoMidiEvent *onp = on.get();
    EXPECT_EQ(t.AddEvent(std::move(on), std::move(off)), 2);
    EXPECT_EQ(modified, 2);
    modified = 0;
    t.DelEvent(onp, true);
    // Deleting the note-on takes its linked note-off along; the control change remains.
    EXPECT_EQ(t.TrackEventCount(), 1);
    EXPECT_EQ(modified, 2);

    TLumoMidiEvent stranger;
    // An event that is not in the track is ignored.
    t.DelEvent(&stranger, true);
    EXPECT_EQ(t.TrackEventCount(), 1);
    // With false, the removed events are handed to the caller, who then owns them.
    auto back = t.DelEvent(t.GetEvent(0), false);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->Data1(), 7);
}

// Tick times never wrap: what does not fit in 32 bits raises EIntOverflow and changes nothing.
TEST(MidiTrack, TimesNeverWrap)
{
    TMyMidiTrack t;
    t.PutEvent(Ev(0x90, 60, 64, INT32_MAX - 5));
    // One tick too far: INT32_MAX - 5 + 6. The 5 used below lands exactly on INT32_MAX and is
    // accepted.
    EXPECT_THROW(t.PutEvent(Ev(0x80, 60, 64, 6)), EIntOverflow);
    EXPECT_EQ(t.TrackEventCount(), 1);
    EXPECT_EQ(t.TrackTime(), INT32_MAX - 5);
    t.PutEvent(Ev(0x80, 60, 64, 5));
    t.PutEndEvent();
    t.CalcOffEvents();
    TLumoMidiEvent *on = t.GetEvent(0);
    ASSERT_EQ(on->RelatedEvent(), t.GetEvent(1));
    // Moving a linked note-on moves its note-off: an end past the range is refused.
    on->SetStartTime(0);
    // The new start itself would fit, but the note-off 5 ticks later would be at INT32_MAX + 1.
    // Both keep their old places.
    EXPECT_THROW(on->SetStartTime(INT32_MAX - 4), EIntOverflow);
    EXPECT_EQ(on->StartTime(), 0);
    EXPECT_EQ(on->RelatedEvent()->StartTime(), 5);

    // The end of the track sorts last even at the top of the range.
    TMyMidiTrack u;
    // Put in first, at tick 0, so that the sort has to move it behind an event at the highest
    // possible start.
    u.PutEvent(Ev(0xFF, 0x2F, 0, 0));
    u.PutEvent(Ev(0xB0, 7, 100, INT32_MAX));
    u.UpdateDeltaTime();
    EXPECT_EQ(u.GetEvent(0)->Event(), 0xB0);
    EXPECT_EQ(u.GetEvent(1)->StartTime(), INT32_MAX);
    EXPECT_EQ(u.GetEvent(1)->DeltaTime(), 0);

    // Differences that do not fit are refused before any delta time changes.
    TMyMidiTrack w;
    w.PutEvent(Ev(0xB0, 7, 100, INT32_MIN));
    w.PutEvent(Ev(0xB0, 7, 90, 0));
    // From INT32_MIN to INT32_MAX is 4294967295 ticks, more than a 32-bit delta can hold.
    w.GetEvent(1)->SetStartTime(INT32_MAX);
    EXPECT_THROW(w.UpdateDeltaTime(), EIntOverflow);
    EXPECT_EQ(w.GetEvent(1)->DeltaTime(), 0);
}
