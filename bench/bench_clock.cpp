// Plays the grid with the real timer thread and measures when each step is played against its
// exact time: lateness (mean, p99, max), drift over the run, and CPU time used while playing.
// Usage: bench_clock [SECONDS=60] [SPEED=120] [STEPS=4]
#include "bench_util.h"
#include "lumoPianoRhythm.h"

#include <QApplication>
#include <QCheckBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

using namespace lumo;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const RunSettings run(argc, argv);
    const int seconds = run.seconds, speed = run.speed, steps = run.steps;

    QWidget owner;
    TLumoPianoRhythm g(&owner);
    g.SetCount(1);
    g.SetBeats(4);
    g.SetSteps(steps);
    g.SetSpeed(speed);
    std::vector<double> at;  // ms since the start tick of each played step
    Clock::time_point origin;
    g.SetOnRhythmTimer([&](int) {
        at.push_back(std::chrono::duration<double, std::milli>(Clock::now() - origin).count());
    });

    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    const double cpu0 = CpuSeconds();
    g.Start();
    // The clock counts from the millisecond its start tick began.
    origin = Clock::time_point(std::chrono::milliseconds(g.Clock().FStartTime + (static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()) & ~0xFFFFFFFFull)));
    app.exec();
    g.Stop(false);
    const double cpu = CpuSeconds() - cpu0;

    const double stepMs = (120 / steps) * 500.0 / speed;
    std::vector<double> late;
    for (size_t k = 0; k < at.size(); ++k) late.push_back(at[k] - k * stepMs);
    std::vector<double> sorted = late;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : late) sum += v;
    const auto pct = [&](double p) { return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))]; };
    const size_t n = late.size();
    const size_t tenth = std::max<size_t>(1, n / 10);
    double head = 0, tail = 0;
    for (size_t i = 0; i < tenth; ++i) head += late[i], tail += late[n - 1 - i];
    std::printf("steps played: %zu (expected %d)\n", n, static_cast<int>(seconds * 1000 / stepMs) + 1);
    std::printf("lateness ms: mean %.3f  p50 %.3f  p99 %.3f  max %.3f  min %.3f\n", sum / n, pct(0.5), pct(0.99), sorted.back(), sorted.front());
    std::printf("drift over the run (last tenth vs first tenth, mean lateness): %.3f ms\n", (tail - head) / tenth);
    std::printf("cpu while playing: %.3f s of %d s (%.2f%%)\n", cpu, seconds, 100.0 * cpu / seconds);
    return 0;
}
