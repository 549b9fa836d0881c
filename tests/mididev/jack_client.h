// SPDX-License-Identifier: GPL-3.0-or-later
// A JACK client of the test: captures what reaches its `capture` port, sends what is queued on
// its `source` port.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TestClient {
public:
    explicit TestClient(const std::string &name)
    {
        jack_status_t st{};
        FClient = jack_client_open(name.c_str(), JackNoStartServer, &st);
        if (!FClient) return;
        FIn = jack_port_register(FClient, "capture", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        FOut = jack_port_register(FClient, "source", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(FClient, &TestClient::Process, this);
        jack_activate(FClient);
        FName = jack_get_client_name(FClient);
    }
    ~TestClient()
    {
        if (FClient) jack_client_close(FClient);
    }
    bool Ok() const { return FClient != nullptr; }
    jack_client_t *Client() const { return FClient; }
    std::string Port(const char *p) const { return FName + ":" + p; }
    void Queue(std::vector<uint8_t> m)
    {
        std::lock_guard<std::mutex> l(FMutex);
        FPending.push_back(std::move(m));
    }
    // Messages at exact frames, counted from the start of the next cycle: a master whose timing
    // does not depend on how the test thread is scheduled.
    void Schedule(std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Timed)
    {
        std::lock_guard<std::mutex> l(FMutex);
        FTimed.assign(Timed.begin(), Timed.end());
        FTimedBase = -1;
    }
    bool ScheduleDone()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FTimed.empty();
    }
    std::vector<std::vector<uint8_t>> Received()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FReceived;
    }
    // Waits until n messages arrived (or 10 s: a loaded machine is slow).
    std::vector<std::vector<uint8_t>> WaitFor(size_t n)
    {
        for (int i = 0; i < 1000 && Received().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Received();
    }
    void DropCapturePort()
    {
        jack_port_t *port = nullptr;
        {
            std::lock_guard<std::mutex> l(FMutex);
            std::swap(port, FIn);
        }
        // Outside the lock: the server may run a cycle before it answers.
        jack_port_unregister(FClient, port);
    }

private:
    static int Process(jack_nframes_t n, void *arg)
    {
        auto *self = static_cast<TestClient *>(arg);
        // Waits for the lock (held for microseconds): skipping a cycle would lose its messages.
        std::lock_guard<std::mutex> l(self->FMutex);
        if (self->FIn) {
            void *in = jack_port_get_buffer(self->FIn, n);
            const uint32_t count = jack_midi_get_event_count(in);
            for (uint32_t i = 0; i < count; ++i) {
                jack_midi_event_t ev;
                if (jack_midi_event_get(&ev, in, i) == 0) self->FReceived.emplace_back(ev.buffer, ev.buffer + ev.size);
            }
        }
        void *out = jack_port_get_buffer(self->FOut, n);
        jack_midi_clear_buffer(out);
        while (!self->FPending.empty()) {
            const auto &m = self->FPending.front();
            if (jack_midi_event_write(out, 0, m.data(), m.size()) != 0) break;
            self->FPending.pop_front();
        }
        if (!self->FTimed.empty() && self->FTimedBase < 0) self->FTimedBase = static_cast<int64_t>(self->FFrames);
        while (!self->FTimed.empty()) {
            const auto &[offset, m] = self->FTimed.front();
            const uint64_t at = static_cast<uint64_t>(self->FTimedBase) + offset;
            if (at >= self->FFrames + n) break;
            const auto frame = static_cast<jack_nframes_t>(at > self->FFrames ? at - self->FFrames : 0);
            if (jack_midi_event_write(out, frame, m.data(), m.size()) != 0) break;
            self->FTimed.pop_front();
        }
        self->FFrames += n;
        return 0;
    }
    jack_client_t *FClient = nullptr;
    jack_port_t *FIn = nullptr;
    jack_port_t *FOut = nullptr;
    std::string FName;
    std::mutex FMutex;
    std::deque<std::vector<uint8_t>> FPending;
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> FTimed;
    int64_t FTimedBase = -1;
    uint64_t FFrames = 0;
    std::vector<std::vector<uint8_t>> FReceived;
};
