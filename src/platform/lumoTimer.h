// The millisecond tick count, a periodic timer thread, and the priority of the playing threads.
// Pure C++.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace lumo {

// Milliseconds of the monotonic clock, wrapping at 32 bits.
uint32_t GetTickCount();

struct TTimeCaps {
    uint32_t wPeriodMin = 1;        ///< ms
    uint32_t wPeriodMax = 1000000;  ///< ms
};
TTimeCaps TimeGetDevCaps();

// A periodic timer on its own thread. The callback runs on that thread, once per period, and
// also once just when the tick count reaches a wake-up hint given with SetWakeHint. Kill joins
// the thread: no callback runs after it returns.
class TPeriodicTimer {
public:
    using TCallback = std::function<void()>;
    TPeriodicTimer() = default;
    ~TPeriodicTimer() { Kill(); }
    TPeriodicTimer(const TPeriodicTimer &) = delete;
    TPeriodicTimer &operator=(const TPeriodicTimer &) = delete;

    bool Start(uint32_t PeriodMs, TCallback Callback);  ///< false when the thread cannot start
    void Kill();
    bool Running() const { return FThread.joinable(); }
    // A tick count (GetTickCount) at which one extra callback is wanted; 0 clears it.
    void SetWakeHint(uint32_t Tick) { FHint.store(Tick, std::memory_order_release); }

private:
    void Run(uint32_t PeriodMs);

    TCallback FCallback;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStop = false;
    std::atomic<uint32_t> FHint{0};
};

// Process priority, best effort: results are ignored, as a failure changes nothing for the user.
int GetPriorityClass();                  ///< the calling thread's nice value
void SetPriorityClass(int SavedNice);    ///< restores a value from GetPriorityClass
void RaisePriorityClass();               ///< raised for playing, never to a class that could starve the machine

}  // namespace lumo
