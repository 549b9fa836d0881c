// SPDX-License-Identifier: GPL-3.0-or-later
// What of the ALSA sequencer backend runs without a sequencer (these machines have none).
#include "lumoAlsa.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace lumo;

TEST(Alsa, PortNamesAndWhichListsAPortBelongsIn)
{
    EXPECT_EQ(AlsaPortName("Midi Through", "Midi Through Port-0"), "Midi Through:Midi Through Port-0");
    const unsigned rw = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    const unsigned midi = SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE;
    struct { int client; unsigned cap, type; bool in, out; } cases[] = {
        {20, rw, midi, true, true},                                                   // a keyboard with a synth
        {20, SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ, midi, true, false},  // a controller
        {128, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE, SND_SEQ_PORT_TYPE_APPLICATION, false, true},
        {20, SND_SEQ_PORT_CAP_READ, midi, false, false},                              // no subscriptions
        {20, rw | SND_SEQ_PORT_CAP_NO_EXPORT, midi, false, false},                    // private
        {SND_SEQ_CLIENT_SYSTEM, rw, midi, false, false},                              // timer, announcements
        {20, rw, 0, false, false},                                                    // no MIDI kind
    };
    for (const auto &c : cases) {
        const TAlsaPortUse use = AlsaPortUse(c.client, c.cap, c.type);
        EXPECT_EQ(use.Input, c.in) << c.client << " " << c.cap << " " << c.type;
        EXPECT_EQ(use.Output, c.out) << c.client << " " << c.cap << " " << c.type;
    }
}

TEST(Alsa, AnnouncementsThatChangeThePortLists)
{
    struct { int type; bool changes; } cases[] = {
        {SND_SEQ_EVENT_PORT_START, true},     {SND_SEQ_EVENT_PORT_EXIT, true},    {SND_SEQ_EVENT_PORT_CHANGE, true},
        {SND_SEQ_EVENT_CLIENT_START, true},   {SND_SEQ_EVENT_CLIENT_EXIT, true},  {SND_SEQ_EVENT_CLIENT_CHANGE, true},
        {SND_SEQ_EVENT_PORT_SUBSCRIBED, false}, {SND_SEQ_EVENT_NOTEON, false},    {SND_SEQ_EVENT_CLOCK, false},
    };
    for (const auto &c : cases) {
        snd_seq_event_t ev{};
        ev.type = static_cast<snd_seq_event_type_t>(c.type);
        ev.source.client = SND_SEQ_CLIENT_SYSTEM;
        ev.source.port = SND_SEQ_PORT_SYSTEM_ANNOUNCE;
        EXPECT_EQ(AlsaAnnouncementChangesPorts(ev), c.changes) << c.type;
    }
}

namespace {
// An event as "TYPE fields": what a receiver of the event sees.
std::string Describe(const snd_seq_event_t &e)
{
    char b[96];
    switch (e.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS:
        std::snprintf(b, sizeof b, "%d ch%d note%d vel%d", e.type, e.data.note.channel, e.data.note.note, e.data.note.velocity);
        break;
    case SND_SEQ_EVENT_CONTROLLER:
    case SND_SEQ_EVENT_PGMCHANGE:
    case SND_SEQ_EVENT_CHANPRESS:
    case SND_SEQ_EVENT_PITCHBEND:
        std::snprintf(b, sizeof b, "%d ch%d param%u value%d", e.type, e.data.control.channel, e.data.control.param, e.data.control.value);
        break;
    default: std::snprintf(b, sizeof b, "%d value%d", e.type, e.data.control.value); break;
    }
    return b;
}
std::string Expect(int Type, const char *Fields)
{
    return std::to_string(Type) + " " + Fields;
}
}  // namespace

// What the engine plays becomes the sequencer event a receiver expects; the bytes that make no
// event are refused, and nothing is read beyond the bytes given.
TEST(Alsa, MidiBytesBecomeSequencerEvents)
{
    struct {
        std::vector<uint8_t> bytes;
        bool ok;
        std::string event;
    } cases[] = {
        {{0x99, 36, 100}, true, Expect(SND_SEQ_EVENT_NOTEON, "ch9 note36 vel100")},
        {{0x90, 60, 0}, true, Expect(SND_SEQ_EVENT_NOTEON, "ch0 note60 vel0")},  // a receiver's note-off
        {{0x8F, 60, 64}, true, Expect(SND_SEQ_EVENT_NOTEOFF, "ch15 note60 vel64")},
        {{0xA1, 61, 5}, true, Expect(SND_SEQ_EVENT_KEYPRESS, "ch1 note61 vel5")},
        {{0xB9, 7, 127}, true, Expect(SND_SEQ_EVENT_CONTROLLER, "ch9 param7 value127")},
        {{0xC9, 5}, true, Expect(SND_SEQ_EVENT_PGMCHANGE, "ch9 param0 value5")},
        {{0xD2, 77}, true, Expect(SND_SEQ_EVENT_CHANPRESS, "ch2 param0 value77")},
        {{0xE0, 0x00, 0x40}, true, Expect(SND_SEQ_EVENT_PITCHBEND, "ch0 param0 value0")},  // centre
        {{0xE0, 0x00, 0x00}, true, Expect(SND_SEQ_EVENT_PITCHBEND, "ch0 param0 value-8192")},
        {{0xE0, 0x7F, 0x7F}, true, Expect(SND_SEQ_EVENT_PITCHBEND, "ch0 param0 value8191")},
        {{0xF2, 0x10, 0x01}, true, Expect(SND_SEQ_EVENT_SONGPOS, "value144")},
        {{0xF8}, true, Expect(SND_SEQ_EVENT_CLOCK, "value0")},
        {{0xFA}, true, Expect(SND_SEQ_EVENT_START, "value0")},
        {{0xFB}, true, Expect(SND_SEQ_EVENT_CONTINUE, "value0")},
        {{0xFC}, true, Expect(SND_SEQ_EVENT_STOP, "value0")},
        {{0xF3, 4}, true, Expect(SND_SEQ_EVENT_SONGSEL, "value4")},
        {{0xFF}, true, Expect(SND_SEQ_EVENT_RESET, "value0")},
        {{0x99}, true, Expect(SND_SEQ_EVENT_NOTEON, "ch9 note0 vel0")},  // data missing: zeros, not a read beyond
        {{0x99, 0xC0, 0x80}, true, Expect(SND_SEQ_EVENT_NOTEON, "ch9 note64 vel0")},  // data bytes kept to 7 bits
        {{0xF0, 0x7E, 0xF7}, false, ""},  // SysEx goes another way
        {{0x40, 1, 2}, false, ""},        // a data byte is no message
        {{0xF4}, false, ""},              // undefined
        {{}, false, ""},
    };
    for (const auto &c : cases) {
        snd_seq_event_t ev;
        std::memset(&ev, 0x5A, sizeof ev);
        const bool ok = AlsaEventOf(c.bytes.data(), c.bytes.size(), ev);
        EXPECT_EQ(ok, c.ok) << c.event;
        if (ok) {
            EXPECT_EQ(Describe(ev), c.event);
        }
        // Only type and data: no time, queue or address of its own.
        EXPECT_EQ(ev.flags, 0) << c.event;
        EXPECT_EQ(ev.queue, 0) << c.event;
        EXPECT_EQ(ev.dest.client, 0) << c.event;
    }
}

// A due time on the steady clock becomes the real time of our queue, which was zero at a known
// moment; a time already past is the queue's start, which the queue delivers at once.
TEST(Alsa, DueTimesBecomeTheQueuesRealTime)
{
    using std::chrono::nanoseconds;
    const TMidiTime zero = TMidiTime(std::chrono::hours(5));
    struct { nanoseconds after; TAlsaRealTime time; } cases[] = {
        {nanoseconds(0), {0, 0}},
        {nanoseconds(1), {0, 1}},
        {nanoseconds(999999999), {0, 999999999}},
        {nanoseconds(1000000000), {1, 0}},
        {std::chrono::hours(30) + nanoseconds(250000), {108000, 250000}},
        {nanoseconds(-1), {0, 0}},
        {-std::chrono::hours(1), {0, 0}},
    };
    for (const auto &c : cases) {
        const TAlsaRealTime t = AlsaQueueTime(zero + c.after, zero);
        EXPECT_EQ(t, c.time) << c.after.count() << " ns: " << t.Sec << " s " << t.Nsec << " ns";
    }
}
