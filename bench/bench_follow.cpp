// SPDX-License-Identifier: GPL-3.0-or-later
// Following the JACK transport: how late the player learns that the transport rolls (the step
// due at the transport's start plays that late), and the CPU the follow thread costs while the
// transport rolls. Needs a JACK server: bench/follow_timing.sh starts a private one.
// Usage: bench_follow [SECONDS] (default 10)
#include "bench_util.h"
#include "lumoJackTransport.h"
#include "transportFollow.h"

#include <jack/jack.h>
#include <jack/transport.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace lumo;
using namespace std::chrono_literals;

namespace {
class Recorder : public TFollowTarget {
public:
    TFollowedPlayer Look(TMidiTime) override { return {FPlaying.load(), 0, 120}; }
    void Apply(const TFollowAction &a) override
    {
        if (a.Kind == TFollowKind::Start) {
            FStartTicks.store(a.BarTicks);
            FPlaying = true;
        }
        if (a.Kind == TFollowKind::Pause) FPlaying = false;
    }
    std::atomic<bool> FPlaying{false};
    std::atomic<double> FStartTicks{0};
};

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}
}  // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    jack_status_t st{};
    jack_client_t *control = jack_client_open("bench-control", JackNoStartServer, &st);
    jack_client_t *own = jack_client_open("bench-follower", JackNoStartServer, &st);
    if (!control || !own) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    jack_activate(control);
    jack_activate(own);
    Recorder player;
    auto follow = std::make_unique<TTransportFollowThread>([own] { return ReadJackTransport(own); }, &player);

    // Reaction: from frame 0 of the rolling transport to the player's start, as the follower
    // places it (the bar position it hands over is how far the transport had gone).
    std::vector<double> lateMs;
    for (int i = 0; i < 40; ++i) {
        jack_transport_stop(control);
        jack_transport_locate(control, 0);
        for (int k = 0; k < 400 && player.FPlaying; ++k) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(20ms);
        jack_transport_start(control);
        for (int k = 0; k < 400 && !player.FPlaying; ++k) std::this_thread::sleep_for(1ms);
        lateMs.push_back(player.FStartTicks.load() * 500.0 / 120);
        std::this_thread::sleep_for(30ms);
    }
    std::printf("start placed after frame 0 (ms): p50 %.2f  p99 %.2f  max %.2f  (%zu starts)\n", Percentile(lateMs, 0.5),
                Percentile(lateMs, 0.99), *std::max_element(lateMs.begin(), lateMs.end()), lateMs.size());

    // CPU while rolling, with and without the follower: the difference is the follow thread's.
    jack_transport_start(control);
    auto cpu = [&] {
        const double c0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        return 100.0 * (CpuSeconds() - c0) / seconds;
    };
    const double with = cpu();
    follow.reset();
    const double without = cpu();
    std::printf("CPU while rolling over %d s: %.3f %% of one core with the follow thread, %.3f %% without "
                "(both JACK clients included)\n", seconds, with, without);
    jack_transport_stop(control);
    jack_client_close(control);
    jack_client_close(own);
    return 0;
}
