// SPDX-License-Identifier: GPL-3.0-or-later
// Timed messages from the engine's thread to a thread of an output's own, which places them
// where the engine's thread may not (a sequencer behind a lock, a system call). Pure C++.
#pragma once

#include "lumoByteRing.h"
#include "lumoTimer.h"
#include "lumoMidiTimed.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace lumo {

struct TTimedMessage {
    TMidiTime Due;
    uint8_t Size = 0;
    uint8_t Bytes[3] = {};
};

// Push keeps the contract of TTimedMidiSink::SendAt: it writes to a lock-free ring and posts a
// semaphore (a system call only when the relay's thread sleeps on it). The handler runs on the
// relay's thread, one message at a time in the order pushed.
class TTimedRelay {
public:
    using THandler = std::function<void(const TTimedMessage &)>;
    static constexpr size_t kCapacity = 1024;  ///< messages waiting at most; more are dropped

    explicit TTimedRelay(THandler Handler) : FHandler(std::move(Handler)), FRing(kCapacity * sizeof(TTimedMessage))
    {
        sem_init(&FReady, 0, 0);
        FThread = std::thread([this] { Run(); });
    }
    // What still waits is dropped; the handler is not called after this returns.
    ~TTimedRelay()
    {
        FStop.store(true);
        sem_post(&FReady);
        FThread.join();
        sem_destroy(&FReady);
    }
    TTimedRelay(const TTimedRelay &) = delete;
    TTimedRelay &operator=(const TTimedRelay &) = delete;

    // One pushing thread at a time.
    bool Push(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept
    {
        if (Size == 0 || Size > 3) return false;
        TTimedMessage m;
        m.Due = Due;
        m.Size = static_cast<uint8_t>(Size);
        std::memcpy(m.Bytes, Bytes, Size);
        if (!FRing.Write({BytesOf(m)})) return false;  // full: dropped, as a busy port would
        FPushed.fetch_add(1, std::memory_order_relaxed);
        sem_post(&FReady);
        return true;
    }

    // Waits (briefly) until the handler has had everything pushed before the call.
    void Flush()
    {
        const uint64_t until = FPushed.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (FHandled.load() < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }

private:
    void Run()
    {
        NameThisThread("batuka-relay");
        for (;;) {
            while (sem_wait(&FReady) != 0) {
            }
            if (FStop.load()) return;
            TTimedMessage m;
            while (FRing.Read(&m, sizeof m)) {
                FHandler(m);
                FHandled.fetch_add(1);
            }
        }
    }

    THandler FHandler;
    TByteRing FRing;
    sem_t FReady;
    std::atomic<bool> FStop{false};
    std::atomic<uint64_t> FPushed{0}, FHandled{0};
    std::thread FThread;
};

}  // namespace lumo
