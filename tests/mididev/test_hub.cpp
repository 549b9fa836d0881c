// SPDX-License-Identifier: GPL-3.0-or-later
#include "loopback_fixture.h"

#include <thread>

using namespace lumo;
using Lines = std::vector<std::string>;

using Hub = LoopbackFixture;

TEST_F(Hub, SendsToOpenedOutputsHighestFirstWithTheKeyShift)
{
    TLumoMidiDevices hub;
    ASSERT_EQ(hub.MidiOutputList().size(), 3u);
    EXPECT_EQ(hub.MidiOutputList()[2].Name, "Loopback Out 2");
    hub.SendMidiShort(0x90, 60, 100);
    EXPECT_TRUE(Sent().empty());  // nothing open: nothing sent

    hub.OpenMidiOut(0);
    hub.OpenMidiOut(2);
    hub.SetMidiKey(12);
    hub.SendMidiShort(0x90, 60, 100);
    hub.SendMidiShort(0xB0, 7, 100);
    hub.SendMidiShort(0x80, 120, 0);
    hub.SendMidiShort(0xFE, 0, 0);
    EXPECT_EQ(Sent(), (Lines{"2: 90 48 64", "0: 90 48 64", "2: B0 07 64", "0: B0 07 64", "2: 80 84 00", "0: 80 84 00"}));
    hub.SetMidiKey(244);  // shifts down by 12
    hub.SendMidiShort(0x99, 60, 1);
    EXPECT_EQ(Sent(), (Lines{"2: 99 30 01", "0: 99 30 01"}));

    hub.CloseMidiOut(2);
    hub.SendMidiShort(0xC9, 5, 0);
    EXPECT_EQ(Sent(), (Lines{"2: FF FF FF", "0: C9 05 00"}));  // the close resets device 2
}

TEST_F(Hub, CallbacksLogTextsAndFailedOpens)
{
    TLumoMidiDevices hub;
    Lines log;
    hub.SetOnMidiOutText([&](int32_t i, const std::string &t) { log.push_back(std::to_string(i) + " " + t); });
    hub.SetOnMidiOutShort([&](int32_t i, uint8_t e, uint8_t, uint8_t) { log.push_back(Format("%d short %02X", i, e)); });
    bus->FailOpen(1, true);
    hub.OpenMidiOut(1);
    EXPECT_TRUE(hub.OutputOpened(1));  // the request is remembered even though the open failed
    EXPECT_EQ(hub.MidiOutput()->Devices()[1].Handle, nullptr);
    hub.SendMidiShort(0x99, 36, 100);
    hub.SendMidiShort(0xFE, 0, 0);
    EXPECT_EQ(log, (Lines{"1 short 99", "1 Midi Out Short: 99 24 64"}));
    EXPECT_TRUE(Sent().empty());  // reached no device

    log.clear();
    hub.OpenMidiOut(0);
    hub.SendMidiSysEx(std::string("\xF0\x7F\xF7", 3));
    EXPECT_EQ(log, (Lines{"1 Midi Out SysEx: F0 7F F7 ", "0 Midi Out SysEx: F0 7F F7 "}));
    EXPECT_EQ(Sent(), (Lines{"0: F0 7F F7"}));
    TMemoryStream s;
    SysExTextToStream(std::u32string{U'\xF0', U'\x141', U'\xF7'}, s);  // only the low 8 bits count
    hub.SendMidiSysEx(0, s);
    EXPECT_EQ(Sent(), (Lines{"0: F0 41 F7"}));
}

TEST_F(Hub, IndexesOutsideTheListsAndTheFlags)
{
    TLumoMidiDevices hub;
    Lines errors;
    hub.SetOnErrorMsg([&](const std::string &t) { errors.push_back(t); });
    hub.OpenMidiOut(7);
    hub.CloseMidiIn(5);
    hub.OpenMidiOut(kMaxDevices);  // beyond the flag arrays: never touched
    hub.OpenMidiOut(-1);
    EXPECT_EQ(errors, (Lines{"TMidiOutput: Device index out of bounds! (7)", "TMidiInput: Device index out of bounds! (5)"}));
    EXPECT_FALSE(hub.OutputOpened(kMaxDevices));

    Install(0, 0);
    TLumoMidiDevices empty;
    errors.clear();
    empty.SetOnErrorMsg([&](const std::string &t) { errors.push_back(t); });
    empty.OpenMidiIn();
    empty.OpenMidiOut(0);
    EXPECT_EQ(errors, (Lines{"TMidiOutput: Device index out of bounds! (0)"}));
    EXPECT_EQ(empty.MidiVolume(), 0xFFFF);
}

TEST_F(Hub, VolumeWithAndWithoutAControl)
{
    TLumoMidiDevices hub;
    hub.OpenMidiOut(0);
    EXPECT_EQ(hub.MidiVolume(), 0xFFFF);  // no control
    struct { uint16_t value; const char *cc; } cases[] = {{0xFFFF, "7F"}, {0x8000, "40"}, {0x01FF, "00"}};
    for (const auto &c : cases) {
        hub.SetMidiVolume(c.value);
        const Lines sent = Sent();
        ASSERT_EQ(sent.size(), 16u);
        for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(sent[ch], Format("0: B%X 07 %s", ch, c.cc));
    }
    bus->HasVolume[2] = true;
    hub.OpenMidiOut(2);
    hub.SetMidiVolume(0x1234);
    EXPECT_EQ(bus->Volume[2], 0x12341234u);
    EXPECT_EQ(hub.MidiVolume(), 0x1234);  // the highest opened device answers first
    Sent();
}

TEST_F(Hub, InputReachesTheCallbacksUnderTheLock)
{
    TLumoMidiDevices hub;
    Lines got;
    std::vector<size_t> pieces;
    hub.SetOnMidiInShort([&](int32_t i, uint8_t e, uint8_t d1, uint8_t d2) { got.push_back(Format("%d %02X %02X %02X", i, e, d1, d2)); });
    hub.SetOnMidiInText([&](int32_t, const std::string &t) { got.push_back(t); });
    hub.SetOnMidiInSysEx([&](int32_t, TMemoryStream &s) {
        EXPECT_EQ(s.Position(), 0u);
        pieces.push_back(s.Size());
    });
    bus->Inject(1, {0x90, 0x3C, 0x64});  // not opened: nothing
    hub.OpenMidiIn(1);
    bus->Inject(1, {0x90, 0x3C, 0x64});
    bus->Inject(1, {0xFE});
    std::vector<uint8_t> sysex(10, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    bus->Inject(1, sysex);
    EXPECT_EQ(got, (Lines{"1 90 3C 64", "Midi In Short: 90 3C 64", "Midi In SysEx: F0 11 11 11 11 11 11 11 11 F7 "}));
    EXPECT_EQ(pieces, (std::vector<size_t>{10}));

    pieces.clear();
    got.clear();
    std::vector<uint8_t> big(10000, 0x22);
    big.front() = 0xF0;
    big.back() = 0xF7;
    bus->Inject(1, big);
    EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096, 1808}));

    // From another thread, as a device delivers it.
    got.clear();
    hub.SetOnMidiInText({});
    std::thread t([&] { bus->Inject(1, {0xB0, 7, 9}); });
    t.join();
    EXPECT_EQ(got, (Lines{"1 B0 07 09"}));

    // Closing closes the device (it delivers nothing more) and shows it closed.
    pieces.clear();
    hub.CloseMidiIn(1);
    EXPECT_EQ(hub.MidiInput()->Devices()[1].Handle, nullptr);
    bus->Inject(1, sysex);
    EXPECT_TRUE(pieces.empty());
    hub.OpenMidiIn(1);  // and it opens again
    bus->Inject(1, sysex);
    EXPECT_EQ(pieces, (std::vector<size_t>{10}));
    hub.CloseMidiIn(1);
}

TEST_F(Hub, PortsPackAndUnpackShortMessages)
{
    TLumoMidiDevices hub;
    hub.OpenMidiOut(1);
    hub.MidiOutput()->SendShort(1, 0x99, 36, 100);
    EXPECT_EQ(Sent(), (Lines{"1: 99 24 64"}));
    hub.MidiOutput()->SendShort(0, 0x99, 36, 100);  // closed: nothing, no report
    EXPECT_TRUE(Sent().empty());
    hub.ResetMidiOut();
    EXPECT_EQ(Sent(), (Lines{"1: FF FF FF"}));
}

TEST_F(Hub, TimedSendsReachTheOpenOutputsHighestFirstWithTheKeyShift)
{
    TLumoMidiDevices hub;
    TTimedMidiSink &sink = hub.TimedSink();
    const TMidiTime t0 = TMidiClock::now();
    const uint8_t note[3] = {0x99, 36, 100};
    sink.SendAt(t0, note, 3);
    EXPECT_TRUE(bus->Take().empty());  // nothing open

    hub.OpenMidiOut(0);
    hub.OpenMidiOut(2);
    hub.SetMidiKey(12);
    const uint8_t clock[1] = {0xF8}, sensing[1] = {0xFE}, songPos[3] = {0xF2, 0x10, 0x01}, off[3] = {0x89, 36, 0}, cc[3] = {0xB9, 7, 90};
    struct { const uint8_t *bytes; size_t size; int ms; } sends[] = {
        {note, 3, 0}, {clock, 1, 1}, {sensing, 1, 2}, {songPos, 3, 3}, {off, 3, 4}, {cc, 3, 5}};
    for (const auto &s : sends) sink.SendAt(t0 + std::chrono::milliseconds(s.ms), s.bytes, s.size);
    Lines got;
    for (const auto &s : bus->Take()) {
        EXPECT_TRUE(s.Timed);
        std::string line = Format("%d @%lld:", s.Device, static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.Due - t0).count()));
        for (uint8_t b : s.Bytes) line += Format(" %02X", b);
        got.push_back(line);
    }
    EXPECT_EQ(got, (Lines{"2 @0: 99 30 64", "0 @0: 99 30 64", "2 @1: F8", "0 @1: F8", "2 @3: F2 10 01", "0 @3: F2 10 01",
                          "2 @4: 89 30 00", "0 @4: 89 30 00", "2 @5: B9 07 5A", "0 @5: B9 07 5A"}));

    hub.CloseMidiOut(2);
    bus->Take();
    sink.SendAt(t0, clock, 1);
    const auto after = bus->Take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Device, 0);
}

// The engine sends from its own thread while the window thread opens and closes outputs; no
// send may reach a closed device, and none may be lost on one that stays open.
TEST_F(Hub, TimedSendsWhileOutputsOpenAndClose)
{
    TLumoMidiDevices hub;
    hub.OpenMidiOut(0);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread engine([&] {
        const uint8_t clock[1] = {0xF8};
        while (!stop) {
            hub.SendAt(TMidiClock::now(), clock, 1);
            ++sent;
        }
    });
    for (int i = 0; i < 300; ++i) {
        hub.OpenMidiOut(1 + i % 2);
        hub.CloseMidiOut(1 + i % 2);
    }
    stop = true;
    engine.join();
    int toZero = 0;
    for (const auto &s : bus->Take()) toZero += s.Device == 0 && s.Timed;
    EXPECT_EQ(toZero, sent.load());
}

TEST_F(Hub, SysExInputGoesOnAfterAnInputReset)
{
    TLumoMidiDevices hub;
    std::vector<size_t> pieces;
    hub.SetOnMidiInSysEx([&](int32_t, TMemoryStream &s) { pieces.push_back(s.Size()); });
    hub.OpenMidiIn(0);
    hub.ResetMidiIn();
    bus->Inject(0, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    EXPECT_EQ(pieces, (std::vector<size_t>{6}));
    hub.CloseMidiIn(0);
}

TEST_F(Hub, SysExTextSendsEachCharactersLowEightBits)
{
    TLumoMidiDevices hub;
    hub.OpenMidiOut(0);
    // The characters U+00F0, U+007F, U+0141 and U+00F7, as the program's text holds them (UTF-8).
    hub.SendMidiSysEx(std::string("\xC3\xB0\x7F\xC5\x81\xC3\xB7"));
    hub.SendMidiSysEx(0, std::string(""));
    EXPECT_EQ(Sent(), (Lines{"0: F0 7F 41 F7", "0:"}));
}

// Input keeps arriving from a device thread while the window thread makes and destroys hubs,
// opens and closes inputs and outputs, and the engine sends: clean under the sanitizers.
TEST_F(Hub, StressOpenCloseReceiveAndSendFromSeveralThreads)
{
    Install(2, 3, false);
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread device([&] {
        std::vector<uint8_t> sysex(5000, 0x11);
        sysex.front() = 0xF0;
        sysex.back() = 0xF7;
        for (int n = 0; !stop; ++n) {
            bus->Inject(n % 2, {0x90, static_cast<uint8_t>(n & 0x7F), 100});
            if (n % 16 == 0) bus->Inject(n % 2, sysex);
        }
    });
    std::atomic<TLumoMidiDevices *> current{nullptr};
    std::mutex hubMutex;  // the engine's owner keeps the hub alive while the engine sends
    std::thread engine([&] {
        const uint8_t note[3] = {0x99, 36, 100};
        while (!stop) {
            std::lock_guard<std::mutex> l(hubMutex);
            if (TLumoMidiDevices *h = current.load()) h->SendAt(TMidiClock::now(), note, 3);
        }
    });
    for (int round = 0; round < 200; ++round) {
        auto hub = std::make_unique<TLumoMidiDevices>();
        std::vector<int> seen;  // touched by the callbacks: must be alive while they run
        hub->SetOnMidiInShort([&](int32_t i, uint8_t, uint8_t, uint8_t) {
            seen.push_back(i);
            ++received;
        });
        hub->SetOnMidiInSysEx([&](int32_t i, TMemoryStream &) { seen.push_back(i); });
        {
            std::lock_guard<std::mutex> l(hubMutex);
            current = hub.get();
        }
        const long before = received;
        hub->OpenMidiIn(round % 2);
        for (int k = 0; k < 100000 && received == before; ++k) std::this_thread::yield();  // input is flowing
        hub->OpenMidiOut(round % 3);
        hub->OpenMidiOut((round + 1) % 3);
        hub->CloseMidiOut(round % 3);
        if (round % 3 == 0) hub->CloseMidiIn(round % 2);  // else the hub goes with its input open
        {
            std::lock_guard<std::mutex> l(hubMutex);
            current = nullptr;
        }
        hub.reset();
        bus->Take();
    }
    stop = true;
    device.join();
    engine.join();
    EXPECT_GT(received.load(), 0);
}

// The ports outlive the hubs: an error they meet after a hub went reaches no callback of it,
// and a hub that goes leaves another hub's callback in place.
TEST_F(Hub, PortsKeepNoErrorCallbackIntoAHubThatWent)
{
    int first = 0, second = 0;
    auto a = std::make_unique<TLumoMidiDevices>();
    a->SetOnErrorMsg([&](const std::string &) { ++first; });
    a->MidiOutput()->Open(99);
    EXPECT_EQ(first, 1);
    a.reset();
    {
        TLumoMidiDevices b;  // the same shared ports
        b.MidiOutput()->Open(99);
        b.MidiInput()->Open(99);
        EXPECT_EQ(first, 1);

        auto c = std::make_unique<TLumoMidiDevices>();
        b.SetOnErrorMsg([&](const std::string &) { ++second; });
        c.reset();
        b.MidiInput()->Open(99);
        EXPECT_EQ(second, 1);
    }
}

// A device delivers input under its input lock while the window sends to the same device, whose
// output comes back as input, with callbacks set: the hub calls no device under its own lock,
// so both threads take the locks in one order (ThreadSanitizer reports any other; a hang here
// is the deadlock it would report).
TEST_F(Hub, InputAndWindowTakeTheLocksInOneOrder)
{
    TLumoMidiDevices hub;
    std::atomic<int> in{0}, out{0};
    hub.SetOnMidiInShort([&](int32_t, uint8_t, uint8_t, uint8_t) { ++in; });
    hub.SetOnMidiOutShort([&](int32_t, uint8_t, uint8_t, uint8_t) { ++out; });
    hub.OpenMidiIn(1);
    hub.OpenMidiOut(1);  // echoes into input 1
    constexpr int kCount = 2000;
    std::thread device([&] {
        for (int i = 0; i < kCount; ++i) bus->Inject(1, {0x90, 60, 1});
    });
    for (int i = 0; i < kCount; ++i) hub.SendMidiShort(0x99, 36, 100);
    device.join();
    EXPECT_EQ(out.load(), kCount);
    EXPECT_EQ(in.load(), 2 * kCount);
    hub.CloseMidiIn(1);
    hub.CloseMidiOut(1);
}

// Notes passed on from an input thread while the window opens and closes outputs and the lists
// grow: the input thread sees only the outputs published for it (ThreadSanitizer reports it
// reading the window's lists), no note reaches an output after its close, and every note reaches
// the output that stays open.
TEST_F(Hub, ThruWhileOutputsOpenCloseAndAppear)
{
    Install(1, 3, false);
    TLumoMidiDevices hub;
    hub.SetMidiThru(true);
    hub.SetMidiKey(1);
    hub.OpenMidiIn(0);
    hub.OpenMidiOut(0);
    std::atomic<bool> stop{false};
    std::atomic<int> injected{0};
    std::thread device([&] {
        while (!stop) {
            bus->Inject(0, {0x99, 36, 100});
            ++injected;
        }
    });
    while (injected == 0) std::this_thread::yield();  // notes are flowing
    for (int i = 0; i < 300; ++i) {
        hub.OpenMidiOut(1 + i % 2);
        if (i % 10 == 0) hub.AddAbsentMidiOut("Not here " + std::to_string(i));
        hub.CloseMidiOut(1 + i % 2);
    }
    stop = true;
    device.join();
    int toZero = 0;
    for (const auto &s : bus->Take()) toZero += s.Device == 0 && !s.Long && s.Bytes == std::vector<uint8_t>{0x99, 37, 100};
    EXPECT_EQ(toZero, injected.load());
    {
        std::lock_guard<std::mutex> l(bus->Mutex);
        EXPECT_EQ(bus->SentWhileClosed, 0);
    }

    // An output opened now is reached; one closed is not; a control change goes on unshifted.
    hub.OpenMidiOut(2);
    std::thread([&] { bus->Inject(0, {0x90, 60, 1}); }).join();
    hub.CloseMidiOut(2);
    std::thread([&] { bus->Inject(0, {0xB0, 60, 1}); }).join();
    EXPECT_EQ(Sent(), (Lines{"2: 90 3D 01", "0: 90 3D 01", "2: FF FF FF", "0: B0 3C 01"}));
    hub.CloseMidiIn(0);
}
