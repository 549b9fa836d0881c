// What of the ALSA sequencer backend runs without a sequencer (these machines have none).
#include "lumoAlsa.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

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
