#include "lumoTimer.h"

#include <cerrno>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace lumo {

using Clock = std::chrono::steady_clock;

namespace {
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}
}  // namespace

uint32_t GetTickCount() { return static_cast<uint32_t>(NowMs()); }

TTimeCaps TimeGetDevCaps() { return {}; }

bool TPeriodicTimer::Start(uint32_t PeriodMs, TCallback Callback)
{
    Kill();
    FCallback = std::move(Callback);
    FStop = false;
    FHint.store(0);
    try {
        FThread = std::thread(&TPeriodicTimer::Run, this, PeriodMs == 0 ? 1 : PeriodMs);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void TPeriodicTimer::Kill()
{
    if (!FThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

void TPeriodicTimer::Run(uint32_t PeriodMs)
{
    // The thread only sleeps and posts, so a real-time class cannot let it starve the machine;
    // it makes the wake-ups punctual where the system permits it.
    sched_param sp{};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);

    const auto period = std::chrono::milliseconds(PeriodMs);
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FStop) {
        auto wake = next;
        bool byHint = false;
        const uint32_t hint = FHint.load(std::memory_order_acquire);
        if (hint != 0) {
            // The tick count T begins exactly at T milliseconds of the steady clock.
            const uint64_t now = NowMs();
            const int32_t ahead = static_cast<int32_t>(hint - static_cast<uint32_t>(now));
            if (ahead > -1000) {
                const auto at = Clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(now) + ahead));
                if (at < wake) {
                    wake = at;
                    byHint = true;
                }
            } else {
                uint32_t stale = hint;  // long past: forget it
                FHint.compare_exchange_strong(stale, 0);
            }
        }
        if (FWake.wait_until(lock, wake, [this] { return FStop; })) break;
        if (byHint) {
            uint32_t expected = hint;
            FHint.compare_exchange_strong(expected, 0);
        } else {
            next += period;
            const auto now = Clock::now();
            if (next < now) next = now + period;  // fell behind (suspend): do not burst
        }
        lock.unlock();
        FCallback();
        lock.lock();
    }
}

int GetPriorityClass()
{
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

void SetPriorityClass(int SavedNice) { (void)setpriority(PRIO_PROCESS, 0, SavedNice); }

void RaisePriorityClass()
{
    // A higher share of the CPU for the playing thread, but no real-time class: the thread does
    // the window's work too, and a busy real-time thread could lock the machine.
    (void)setpriority(PRIO_PROCESS, 0, -10);
}

}  // namespace lumo
