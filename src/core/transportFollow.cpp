// SPDX-License-Identifier: GPL-3.0-or-later
#include "transportFollow.h"
#include "lumoTimer.h"

#include "rhythmCore.h"

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {
// Positions this close to a step count as on it, so the step is played rather than skipped for
// a rounding error.
constexpr double kSnapTicks = 1e-6;
}  // namespace

TTransportPlace TransportPlace(const TTransportView &View, int Beats, int Steps, double OwnBpm)
{
    TTransportPlace p;
    const bool bbt = View.HasBBT && View.Bpm > 0 && View.TicksPerBeat > 0 && View.BeatsPerBar > 0 && View.Bar >= 1 &&
                     View.Beat >= 1;
    double beats = 0;
    if (bbt) {
        p.Bpm = std::clamp(View.Bpm, double(kMinSpeed), double(kMaxSpeed));
        p.OnGrid = p.Bpm == View.Bpm;
        beats = (View.Bar - 1.0) * View.BeatsPerBar + (View.Beat - 1.0) + View.Tick / View.TicksPerBeat;
    } else {
        p.Bpm = std::clamp(OwnBpm, double(kMinSpeed), double(kMaxSpeed));
        p.OnGrid = View.FrameRate > 0;
        if (p.OnGrid) beats = static_cast<double>(View.Frame) / View.FrameRate * p.Bpm / 60.0;
    }
    // The engine's clock runs at 120 rhythm ticks per beat whatever the step length, and its bar
    // is Beats x 120 ticks (a bar of 7-step beats ends with a little rest), so the bar is laid on
    // the beat count in those ticks.
    const int32_t step = StepLength(Steps);
    const double bar = static_cast<double>(Beats) * kTicksPerBeat;
    p.Ticks = beats * kTicksPerBeat;
    double ticks = std::fmod(p.Ticks, bar);
    if (ticks < 0) ticks += bar;
    const double nearest = std::round(ticks / step) * step;
    if (std::fabs(ticks - nearest) < kSnapTicks) ticks = nearest;
    if (ticks >= bar) ticks -= bar;
    p.BarTicks = ticks;
    return p;
}

void TTransportFollower::Place(std::vector<TFollowAction> &Out, const TTransportPlace &Place, const TFollowedPlayer &Player,
                               TMidiTime At)
{
    if (Player.Playing) Out.push_back({TFollowKind::Pause, At});
    if (Place.Bpm != Player.Bpm) Out.push_back({TFollowKind::Tempo, At, 0, Place.Bpm, Place.Bpm});
    Out.push_back({TFollowKind::Start, At, Place.BarTicks});
    // From now on the run keeps this distance to the transport's count, whatever the sizes of
    // the bars it plays (patterns of other bar sizes may follow).
    FRunOffset = Place.Ticks - Place.BarTicks;
    FSettleUntil = At + kFollowSettle;
    FLastLook = At;
    FRate = 1;
}

std::vector<TFollowAction> TTransportFollower::Update(const TTransportView &View, const TFollowedPlayer &Player, int Beats,
                                                      int Steps, double OwnBpm)
{
    std::vector<TFollowAction> out;
    const TMidiTime at = View.At;
    if (!View.Valid) {
        // No server: the player goes on as it is, and a transport that comes back starts afresh.
        FRolling = false;
        return out;
    }
    const TTransportPlace place = TransportPlace(View, Beats, Steps, OwnBpm);
    if (View.Rolling && !FRolling) {
        FRolling = true;
        Place(out, place, Player, at);
    } else if (!View.Rolling && FRolling) {
        FRolling = false;
        if (Player.Playing) out.push_back({TFollowKind::Pause, at});
    } else if (View.Rolling && Player.Playing) {
        double bpm = place.Bpm;
        if (place.OnGrid && at >= FSettleUntil) {
            const double msPerTick = 60000.0 / place.Bpm / kTicksPerBeat;
            const double behindMs = (place.Ticks - FRunOffset - Player.RunTicks) * msPerTick;
            if (std::fabs(behindMs) > kFollowReplaceMs) {
                Place(out, place, Player, at);
                return out;
            }
            const double dt = std::clamp(std::chrono::duration<double, std::milli>(at - FLastLook).count(), 0.0, 100.0);
            FRate = std::clamp(FRate + behindMs * dt / (kFollowRateMs * kFollowRateMs), 1 - kFollowMaxSteer, 1 + kFollowMaxSteer);
            bpm = place.Bpm * std::clamp(FRate * (1 + behindMs / kFollowSteerMs), 1 - kFollowMaxSteer, 1 + kFollowMaxSteer);
        }
        FLastLook = at;
        if (std::fabs(bpm - Player.Bpm) > 1e-9 * bpm) out.push_back({TFollowKind::Tempo, at, 0, bpm, place.Bpm});
    }
    return out;
}

TFollowedPlayer TEngineFollowTarget::Look(TMidiTime At)
{
    const TEnginePosition p = FEngine.Position(At);
    return {p.Playing, p.RunTicks, p.Bpm};
}

void TEngineFollowTarget::Apply(const TFollowAction &Action)
{
    switch (Action.Kind) {
    case TFollowKind::Start: FPort->Start(Action.At, Action.BarTicks); break;
    case TFollowKind::Pause: FPort->Pause(Action.At); break;
    case TFollowKind::Tempo: FPort->SetTempo(Action.Bpm, Action.At); break;
    case TFollowKind::Stop: FPort->Stop(Action.At); break;
    case TFollowKind::Resume: FPort->Start(Action.At); break;
    case TFollowKind::Place: FPort->Place(Action.At, Action.BarTicks, Action.Bpm); break;
    case TFollowKind::Lost: FPort->Pause(Action.At); break;
    }
}

TTransportFollowThread::TTransportFollowThread(TLook Look, TFollowTarget *Target, TOnAction OnAction)
    : FLook(std::move(Look)), FTarget(Target), FOnAction(std::move(OnAction)), FThread([this] { Run(); })
{
}

TTransportFollowThread::~TTransportFollowThread()
{
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FQuit = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TTransportFollowThread::SetShape(int Beats, int Steps, double OwnBpm)
{
    std::lock_guard<std::mutex> lock(FMutex);
    FShape = {Beats, Steps, OwnBpm};
}

void TTransportFollowThread::Run()
{
    NameThisThread("batuka-transprt");
    auto next = TMidiClock::now();
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FQuit) {
        const TShape shape = FShape;  // one look, taken whole
        lock.unlock();
        const TTransportView view = FLook();
        const TFollowedPlayer player = view.Valid ? FTarget->Look(view.At) : TFollowedPlayer{};
        for (const TFollowAction &a : FFollower.Update(view, player, shape.Beats, shape.Steps, shape.OwnBpm)) {
            FTarget->Apply(a);
            if (FOnAction) FOnAction(a);
        }
        lock.lock();
        // Absolute wake-ups: the period does not stretch by the work done.
        next += FFollower.Rolling() ? kRollingPeriod : kStoppedPeriod;
        const auto now = TMidiClock::now();
        if (next < now) next = now;
        FWake.wait_until(lock, next, [this] { return FQuit; });
    }
}

}  // namespace lumo
