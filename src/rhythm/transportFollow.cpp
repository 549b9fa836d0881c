#include "transportFollow.h"

#include "rhythmCore.h"

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {
// Positions this close to a step count as on it, so the step is played rather than skipped for
// a rounding error.
constexpr double kSnapTicks = 1e-6;

// A - B on a circle of Length, in -Length/2 .. Length/2.
double WrappedDifference(double A, double B, double Length)
{
    double d = std::fmod(A - B, Length);
    if (d > Length / 2) d -= Length;
    if (d < -Length / 2) d += Length;
    return d;
}
}  // namespace

TTransportPlace TransportPlace(const TTransportView &View, int Beats, int Steps, double OwnBpm)
{
    TTransportPlace p;
    const bool bbt = View.HasBBT && View.Bpm > 0 && View.TicksPerBeat > 0 && View.BeatsPerBar > 0 && View.Bar >= 1 &&
                     View.Beat >= 1;
    double beats = 0;
    if (bbt) {
        p.Bpm = std::clamp(View.Bpm, kFollowMinBpm, kFollowMaxBpm);
        p.OnGrid = p.Bpm == View.Bpm;
        beats = (View.Bar - 1.0) * View.BeatsPerBar + (View.Beat - 1.0) + View.Tick / View.TicksPerBeat;
    } else {
        p.Bpm = std::clamp(OwnBpm, kFollowMinBpm, kFollowMaxBpm);
        p.OnGrid = View.FrameRate > 0;
        if (p.OnGrid) beats = static_cast<double>(View.Frame) / View.FrameRate * p.Bpm / 60.0;
    }
    // The engine's clock runs at 120 rhythm ticks per beat whatever the step length, so the bar
    // is laid on the beat count in those ticks (a bar of 7-step beats is a little short of its
    // beats, as when playing alone).
    const int32_t step = StepLength(Steps);
    const double bar = static_cast<double>(Beats) * Steps * step;
    double ticks = std::fmod(beats * kTicksPerBeat, bar);
    if (ticks < 0) ticks += bar;
    const double nearest = std::round(ticks / step) * step;
    if (std::fabs(ticks - nearest) < kSnapTicks) ticks = nearest;
    if (ticks >= bar) ticks -= bar;
    p.BarTicks = ticks;
    return p;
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
        if (Player.Playing) out.push_back({TFollowKind::Pause, at});  // playing alone: onto the grid
        if (place.Bpm != Player.Bpm) out.push_back({TFollowKind::Tempo, at, 0, place.Bpm});
        out.push_back({TFollowKind::Start, at, place.BarTicks});
        FSettleUntil = at + kFollowSettle;
    } else if (!View.Rolling && FRolling) {
        FRolling = false;
        if (Player.Playing) out.push_back({TFollowKind::Pause, at});
    } else if (View.Rolling && Player.Playing) {
        if (place.Bpm != Player.Bpm) out.push_back({TFollowKind::Tempo, at, 0, place.Bpm});
        if (place.OnGrid && at >= FSettleUntil) {
            const double bar = static_cast<double>(Beats) * Steps * StepLength(Steps);
            const double msPerTick = 60000.0 / place.Bpm / kTicksPerBeat;
            if (std::fabs(WrappedDifference(Player.BarTicks, place.BarTicks, bar)) * msPerTick > kFollowMaxPhaseErrorMs) {
                out.push_back({TFollowKind::Pause, at});
                out.push_back({TFollowKind::Start, at, place.BarTicks});
                FSettleUntil = at + kFollowSettle;
            }
        }
    }
    return out;
}

}  // namespace lumo
