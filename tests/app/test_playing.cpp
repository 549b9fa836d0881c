// SPDX-License-Identifier: GPL-3.0-or-later
// The whole program playing into a JACK client: the window, its options, the engine and the hub.
// Needs a JACK server (the test command starts a private one); skipped without, failed in CI.
#include "ci_support.h"
#include "fOption2.h"
#include "fRhythm.h"
#include "lumoFiles.h"
#include "lumoMidiDevices.h"
#include "lumoMidiSystem.h"
#include "lumoPianoRhythm.h"
#include "last_rhythm_fixture.h"
#include "qt_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
struct TCaptured {
    double Ms;  ///< steady clock at the capturing cycle, plus the event's frame
    std::vector<uint8_t> Bytes;
};

// A JACK client that keeps what reaches its input port, with the time it came.
class TCapture {
public:
    TCapture()
    {
        jack_status_t st{};
        const std::string name = "bt-play-" + std::to_string(::getpid());
        FClient = jack_client_open(name.c_str(), JackNoStartServer, &st);
        if (!FClient) return;
        FRate = jack_get_sample_rate(FClient);
        FIn = jack_port_register(FClient, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(FClient, &TCapture::Process, this);
        jack_activate(FClient);
        FPort = std::string(jack_get_client_name(FClient)) + ":capture";
    }
    ~TCapture()
    {
        if (FClient) jack_client_close(FClient);
    }
    bool Ok() const { return FClient != nullptr; }
    bool Connected() const { return jack_port_connected(FIn) > 0; }
    const std::string &Port() const { return FPort; }
    std::vector<TCaptured> Received()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FReceived;
    }
    bool WaitFor(const std::function<bool(const std::vector<TCaptured> &)> &Done)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Done(Received())) return true;
            QTest::qWait(10);
        }
        return false;
    }

private:
    static int Process(jack_nframes_t n, void *arg)
    {
        auto *self = static_cast<TCapture *>(arg);
        const double now = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
        void *in = jack_port_get_buffer(self->FIn, n);
        std::lock_guard<std::mutex> l(self->FMutex);
        const uint32_t count = jack_midi_get_event_count(in);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, in, i) == 0)
                self->FReceived.push_back({now + 1000.0 * ev.time / self->FRate, {ev.buffer, ev.buffer + ev.size}});
        }
        return 0;
    }
    jack_client_t *FClient = nullptr;
    jack_port_t *FIn = nullptr;
    jack_nframes_t FRate = 48000;
    std::string FPort;
    std::mutex FMutex;
    std::vector<TCaptured> FReceived;
};

size_t CountOf(const std::vector<TCaptured> &v, uint8_t status)
{
    size_t n = 0;
    for (const auto &c : v) n += c.Bytes[0] == status;
    return n;
}

// Between the engine and the hub: when each note-on was due and when it was handed over.
struct TTee : TTimedMidiSink {
    TLumoMidiDevices *Hub = nullptr;
    std::mutex Mutex;
    std::vector<std::pair<double, double>> NoteOns;  // due, handed over (ms, steady clock)
    void SendAt(TMidiTime Due, const uint8_t *B, size_t Size) noexcept override
    {
        const auto ms = [](TMidiTime t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); };
        if (B[0] == 0x99) {
            std::lock_guard<std::mutex> l(Mutex);
            NoteOns.emplace_back(ms(Due), ms(TMidiClock::now()));
        }
        Hub->SendAt(Due, B, Size);
    }
};

// The main window with the real devices and an options dialog whose settings open the capture port.
struct Playing : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<TCapture> capture;
    TTee tee;  // outlives the window, whose engine may send into it until the window goes
    std::unique_ptr<TfrmRhythm> w;
    std::unique_ptr<TfrmOption> options;

    void SetUp() override
    {
        setenv("JACK_NO_START_SERVER", "1", 1);
        capture = std::make_unique<TCapture>();
        if (!capture->Ok()) { SKIP_OR_FAIL_IN_CI("no JACK server"); }
        SetMidiService(CreateSystemMidiService());
        FreeSharedMidiPorts();
    }
    void Open(const std::string &Sync)
    {
        w = std::make_unique<TfrmRhythm>(dir.filePath("last.rhy"));
        int out = -1;
        const auto &outs = w->LumoMidiDevices1->MidiOutputList();
        for (size_t i = 0; i < outs.size(); ++i)
            if (outs[i].Name == capture->Port()) out = static_cast<int>(i);
        ASSERT_GE(out, 1);
        const QString ini = dir.filePath("batuka.ini");
        WriteFileAtomic(FromQ(ini), "[Device]\nInput=\nOutput=[" + std::to_string(out) + "]\n" + Sync);
        options = std::make_unique<TfrmOption>(w.get(), &w->Player(), ini);
        w->AttachOptions(options.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return capture->Connected(); }, 5000));
        // A hi-hat on each of the 16 steps of a 4 x 4 bar.
        TLumoPianoRhythm &g = *w->LumoPianoRhythm1;
        g.ProgramBox(0)->setCurrentIndex(7);
        for (int j = 0; j < 16; ++j) g.StepBox(0, j)->setChecked(true);
        g.SetSpeed(240);  // a step every 62.5 ms
    }
    void TearDown() override
    {
        if (w) w->actStopExecute();
        options.reset();
        w.reset();
        FreeSharedMidiPorts();
        SetMidiService(nullptr);
        capture.reset();
    }
};
}  // namespace

TEST_F(Playing, MidiClockStartsClocksTheStepsAndStops)
{
    Open("[Sync]\nMidiClock=1\n");
    ASSERT_TRUE(options->cbMidiClock->isChecked());
    w->actStartExecute();
    ASSERT_TRUE(capture->WaitFor([](const auto &v) { return CountOf(v, 0x99) >= 20; }));
    w->actStopExecute();
    ASSERT_TRUE(capture->WaitFor([](const auto &v) { return CountOf(v, 0xFC) >= 1; }));
    const auto got = capture->Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().Bytes, (std::vector<uint8_t>{0xFA}));
    EXPECT_EQ(got[1].Bytes, (std::vector<uint8_t>{0xF8}));  // the first clock is step 0's
    // 24 clocks a beat at 4 steps a beat: each step's note falls on every sixth clock.
    int clocks = 0, notes = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        const uint8_t b = got[i].Bytes[0];
        if (b == 0xF8) ++clocks;
        if (b == 0x99) {
            ++notes;
            EXPECT_EQ(clocks, 1 + 6 * (notes - 1)) << "note " << notes;
        }
    }
    // Stop comes after the last note and no clock follows it.
    size_t lastNote = 0, stop = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].Bytes[0] == 0x99) lastNote = i;
        if (got[i].Bytes[0] == 0xFC && stop == 0) stop = i;
    }
    EXPECT_GT(stop, lastNote);
    EXPECT_EQ(CountOf(std::vector<TCaptured>(got.begin() + stop, got.end()), 0xF8), 0u);
    // Unticked in Options: no clock when playing again, and the setting is written at the end.
    options->cbMidiClock->setChecked(false);
    const size_t before = capture->Received().size();
    w->actStartExecute();
    ASSERT_TRUE(capture->WaitFor([&](const auto &v) { return CountOf(v, 0x99) >= static_cast<size_t>(notes) + 4; }));
    w->actStopExecute();
    const auto again = capture->Received();
    for (size_t i = before; i < again.size(); ++i) EXPECT_LT(again[i].Bytes[0], 0xF0) << i;
    options.reset();
    const auto ini = ReadWholeFile(FromQ(dir.filePath("batuka.ini")));
    EXPECT_NE(std::string(ini.begin(), ini.end()).find("MidiClock=0"), std::string::npos);
}

TEST_F(Playing, StepsKeepTheirTimeWhileTheWindowIsBlocked)
{
    Open("");
    tee.Hub = w->LumoMidiDevices1;
    w->Player().SetOutput(&tee);
    w->actStartExecute();
    ASSERT_TRUE(capture->WaitFor([](const auto &v) { return CountOf(v, 0x99) >= 2; }));
    const QString shownBefore = w->lblStep->text();
    // The window thread blocks, handling no events, until the engine has handed over six more
    // steps (or gives up after 10 s): they go out while the window does nothing.
    auto handed = [&] {
        std::lock_guard<std::mutex> l(tee.Mutex);
        return tee.NoteOns.size();
    };
    const size_t atBlock = handed();
    for (int i = 0; i < 2000 && handed() < atBlock + 6; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(handed(), atBlock + 6) << "steps stopped while the window was blocked";
    ASSERT_TRUE(capture->WaitFor([](const auto &v) { return CountOf(v, 0x99) >= 12; }));
    w->actStopExecute();
    w->Player().SetOutput(nullptr);
    // Every step was due on the exact grid, in order, also those due while the window was
    // blocked, and the client received them all. How close to its time each one arrives is
    // bench_jack_timing's to measure (its BLOCK_MS blocks the window the same way).
    std::lock_guard<std::mutex> l(tee.Mutex);
    ASSERT_GE(tee.NoteOns.size(), 12u);
    const double first = tee.NoteOns[0].first;
    for (size_t k = 0; k < tee.NoteOns.size(); ++k)
        EXPECT_NEAR(tee.NoteOns[k].first - first, 62.5 * k, 0.001) << "step " << k;
    EXPECT_TRUE(capture->WaitFor([&](const auto &v) { return CountOf(v, 0x99) >= tee.NoteOns.size(); }));
    // The display caught up once the window was free.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w->lblStep->text() != shownBefore; }, 5000));
}
