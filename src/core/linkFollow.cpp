// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkFollow.h"
#include "lumoTimer.h"

#include "rhythmCore.h"

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {
// Tolerance, in ticks, for rounding left by the conversion from beats, so that a start meant for a
// step does not land a hair beside it.
constexpr double kSnapTicks = 1e-6;

double Seconds(TMidiTime::duration D) { return std::chrono::duration<double>(D).count(); }
}  // namespace

std::vector<TFollowAction> TLinkFollower::Update(const TLinkView &View, const TFollowedPlayer &Player, const TClockShape &Shape)
{
    std::vector<TFollowAction> out;
    // Written as a negated comparison so that a NaN tempo is turned away too. The run is forgotten
    // here without any action, so the player is left as it is.
    if (!View.Enabled || !(View.Bpm > 0) || !std::isfinite(View.Bpm) || !std::isfinite(View.Beat)) {
        FRunning = false;
        return out;
    }
    if (!View.Playing) {
        // Only a run begun by this follower is stopped; a player started by hand while the session
        // stands still plays on.
        if (FRunning && Player.Playing) out.push_back({TFollowKind::Stop, View.At});
        FRunning = false;
        return out;
    }
    const double beatsPerSecond = View.Bpm / 60.0;
    const auto beatAt = [&](TMidiTime T) { return View.Beat + Seconds(T - View.At) * beatsPerSecond; };
    const double shown = std::clamp(View.Bpm, double(kMinSpeed), double(kMaxSpeed));
    if (!FRunning) {
        // A start still ahead plays from then; one that has passed (joining a playing session)
        // from a moment ahead of now, on the bar's phase there. Before the session's beat 0 lies
        // its count-in (a quantized start among peers): the player begins on beat 0.
        TMidiTime t = View.StartAt >= View.At ? View.StartAt : View.At + kLinkStartAhead;
        // Solves for the time of beat 0: at beat -2 and 120 BPM (2 beats a second) the start falls
        // 1 s after View.At.
        if (beatAt(t) < 0)
            t = View.At + std::chrono::duration_cast<TMidiTime::duration>(std::chrono::duration<double>(-View.Beat / beatsPerSecond));
        // The clock's whole units can leave the beat at t just below 0, hence the floor.
        const double ticks = std::max(0.0, beatAt(t)) * kTicksPerBeat;
        FQuantum = std::max(1, View.Quantum);
        const double bar = static_cast<double>(FQuantum) * kTicksPerBeat;
        double barTicks = std::fmod(ticks, bar);
        const int32_t step = StepLength(std::clamp(Shape.Steps, 1, kTicksPerBeat));
        const double nearest = std::round(barTicks / step) * step;
        if (std::fabs(barTicks - nearest) < kSnapTicks) barTicks = nearest;
        // Snapping can land on the bar's end, which is the next bar's tick 0: in a bar of 480,
        // 479.9999999 becomes 480 and then 0.
        if (barTicks >= bar) barTicks -= bar;
        FRunning = true;
        // Ties session ticks to the player's own count: a start at session tick 1200 in a bar of
        // 480 begins at 240 with offset 960, and later looks subtract 960 from the session's
        // ticks.
        FRunOffset = ticks - barTicks;
        FSettleUntil = t + kFollowSettle;
        if (Player.Playing) out.push_back({TFollowKind::Pause, t});
        out.push_back({TFollowKind::Tempo, t, 0, View.Bpm, shown});
        out.push_back({TFollowKind::Start, t, barTicks});
        return out;
    }
    if (!Player.Playing || View.At < FSettleUntil) return out;
    const double want = View.Beat * kTicksPerBeat - FRunOffset;
    const double msPerTick = 60000.0 / View.Bpm / kTicksPerBeat;
    // Position is compared in milliseconds, so the tolerance sounds alike at any tempo; at 120 BPM
    // a tick lasts about 4.17 ms. A tempo change places the player even when its position still
    // fits.
    if (std::fabs(want - Player.RunTicks) * msPerTick > kLinkPlaceMs || std::fabs(View.Bpm - Player.Bpm) > 1e-9 * View.Bpm)
        out.push_back({TFollowKind::Place, View.At, want, View.Bpm, shown});
    return out;
}

TLinkFollowThread::TLinkFollowThread(TLook Look, TFollowTarget *Target, TOnAction OnAction, TYield Yield, TOnTempo OnTempo)
    : FLook(std::move(Look)), FTarget(Target), FOnAction(std::move(OnAction)), FYield(std::move(Yield)), FOnTempo(std::move(OnTempo)),
      FThread([this] { Run(); })
{
}

TLinkFollowThread::~TLinkFollowThread()
{
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // Set under the mutex so that Run cannot miss it between testing its wait condition and
        // falling asleep.
        FQuit = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TLinkFollowThread::SetShape(int Beats, int Steps, double OwnBpm) { FShape.Store({Beats, Steps, OwnBpm}); }

void TLinkFollowThread::Wake()
{
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FWoken = true;
    }
    FWake.notify_one();
}

void TLinkFollowThread::Restart()
{
    // Only a flag, since the follower is used without a lock on Run's thread, which does the reset
    // at its next pass. It is set before the wake so that the woken pass finds it.
    FRestart.store(true, std::memory_order_relaxed);
    Wake();
}

void TLinkFollowThread::Run()
{
    NameThisThread("batuka-link");
    double told = -1;
    auto next = TMidiClock::now();
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FQuit) {
        // Cleared before the pass's work, so a Wake arriving during it cuts the coming wait short.
        FWoken = false;
        lock.unlock();
        if (FRestart.exchange(false, std::memory_order_relaxed)) FFollower.Reset();
        const TClockShape shape = FShape.Load();
        const TLinkView view = FLook(FFollower.Quantum(shape));
        if (FYield && FYield()) {
            // Another follower leads; the session is taken up afresh after it.
            FFollower.Reset();
            // No valid tempo equals -1, so the session's tempo is told again once this follower
            // leads.
            told = -1;
        } else {
            if (FOnTempo && view.Enabled && view.Bpm != told) {
                told = view.Bpm;
                FOnTempo(view.Bpm);
            }
            const TFollowedPlayer player = view.Enabled ? FTarget->Look(view.At) : TFollowedPlayer{};
            for (const TFollowAction &a : FFollower.Update(view, player, shape)) {
                FTarget->Apply(a);
                if (FOnAction) FOnAction(a);
            }
        }
        FRunningSeen.store(FFollower.Running(), std::memory_order_relaxed);
        lock.lock();
        next += kPeriod;
        const auto now = TMidiClock::now();
        // After a late pass the missed periods are dropped instead of being run in a burst.
        if (next < now) next = now;
        FWake.wait_until(lock, next, [this] { return FQuit || FWoken; });
    }
}

}  // namespace lumo
