// SPDX-License-Identifier: GPL-3.0-or-later
#include "clockFollow.h"
#include "lumoTimer.h"

#include "rhythmCore.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {
constexpr TMidiTime kNever = TMidiTime::max();
// A gap of this many intervals between clocks (while stopped) starts the line afresh: the next
// clocks may come at another tempo.
constexpr double kGapIntervals = 4;
// Silence for a beat's clocks and half an interval of grace for a late one ends the run.
constexpr double kLostIntervals = kClocksPerBeat + 0.5;
// The line needs this many clocks before a clock is judged by it.
constexpr size_t kJudgeAfter = 8;

// The engine's beat is 120 ticks and its bar Beats of them, whatever the step length.
double ClockTicks(const TClockShape &) { return static_cast<double>(kTicksPerBeat) / kClocksPerBeat; }
double BarTicks(const TClockShape &S) { return static_cast<double>(S.Beats) * kTicksPerBeat; }

TMidiTime Plus(TMidiTime T, double Ns) { return T + std::chrono::nanoseconds(std::llround(Ns)); }
double NsBetween(TMidiTime From, TMidiTime To) { return static_cast<double>((To - From).count()); }
}  // namespace

// ---- the line ---------------------------------------------------------------------------------

void TClockLine::Add(int64_t Serial, TMidiTime At)
{
    FSerials[FNext] = Serial;
    FTimes[FNext] = At;
    FNext = (FNext + 1) % kClockFitCount;
    FCount = std::min(FCount + 1, kClockFitCount);
    FRefSerial = Serial;
    FRefTime = At;
    Fit();
}

void TClockLine::Fit()
{
    if (FCount < 2) {
        FOffset = 0;
        FSlope = 0;
        return;
    }
    // Relative to the newest clock, so that numbers stay small however long the clock runs.
    double sx = 0, sy = 0;
    for (size_t i = 0; i < FCount; ++i) {
        sx += static_cast<double>(FSerials[i] - FRefSerial);
        sy += NsBetween(FRefTime, FTimes[i]);
    }
    const double n = static_cast<double>(FCount), mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (size_t i = 0; i < FCount; ++i) {
        const double dx = static_cast<double>(FSerials[i] - FRefSerial) - mx;
        sxx += dx * dx;
        sxy += dx * (NsBetween(FRefTime, FTimes[i]) - my);
    }
    FSlope = sxx > 0 ? sxy / sxx : 0;
    FOffset = my - FSlope * mx;
    if (!(FSlope > 0)) Clear();  // times that do not go forward are no clock to follow
}

TMidiTime TClockLine::TimeOf(int64_t Serial) const { return Plus(FRefTime, FOffset + FSlope * static_cast<double>(Serial - FRefSerial)); }

// ---- the follower -----------------------------------------------------------------------------

void TClockFollower::SetStartStopOnly(bool On)
{
    if (On == FStartStopOnly) return;
    FStartStopOnly = On;
    FLine.Clear();
    FRawCount = 0;
    FRunning = FWaitFirst = FStartSent = FHavePlace = false;
}

double TClockFollower::IntervalNs(const TClockShape &Shape) const
{
    return FLine.Valid() ? FLine.IntervalNs() : 60e9 / (std::max(Shape.OwnBpm, 1.0) * kClocksPerBeat);
}

int64_t TClockFollower::SongClockAfterLast() const
{
    return FWaitFirst ? FRunSongClock : FRunSongClock + (FSerial - FRunSerial) + 1;
}

TMidiTime TClockFollower::Deadline() const
{
    if (FStartStopOnly || !FRunning || (FWaitFirst && !FStartSent) || FSerial < 0) return kNever;
    return Plus(FLastClock, kLostIntervals * FLastInterval);
}

std::vector<TFollowAction> TClockFollower::Receive(const TClockMessage &M, const TFollowedPlayer &Player, const TClockShape &Shape)
{
    std::vector<TFollowAction> out;
    switch (M.Status) {
    case kMidiTimingClock:
        if (!FStartStopOnly) Clock(out, M.At, Player, Shape);
        break;
    case kMidiStart: Begin(out, M.At, true, Player, Shape); break;
    case kMidiContinue:
        if (!FRunning) Begin(out, M.At, false, Player, Shape);
        break;
    case kMidiStop:
        if (!FRunning) break;
        if (!FStartStopOnly) FSongClock = SongClockAfterLast();
        FRunning = FWaitFirst = FStartSent = false;
        out.push_back({TFollowKind::Pause, M.At});
        break;
    case kMidiSongPosition:
        // Only while stopped, as the message is meant.
        if (FRunning) break;
        FSongClock = 6 * static_cast<int64_t>((M.Data1 & 0x7F) | (M.Data2 & 0x7F) << 7);
        FHavePlace = true;
        break;
    default: break;
    }
    return out;
}

void TClockFollower::Begin(std::vector<TFollowAction> &Out, TMidiTime At, bool FromTop, const TFollowedPlayer &Player,
                           const TClockShape &Shape)
{
    if (FromTop) FSongClock = 0;
    const double ticks = std::fmod(static_cast<double>(FSongClock), static_cast<double>(Shape.Beats) * kClocksPerBeat) * ClockTicks(Shape);
    // Start counts loops from 1; Continue keeps the count. Either begins afresh at its place.
    if (FromTop) Out.push_back({TFollowKind::Stop, At});
    else if (Player.Playing) Out.push_back({TFollowKind::Pause, At});
    FRunning = true;
    if (FStartStopOnly) {
        if (FromTop || FHavePlace) Out.push_back({TFollowKind::Start, At, ticks});
        else Out.push_back({TFollowKind::Resume, At});
        FHavePlace = false;
        return;
    }
    FHavePlace = false;
    FWaitFirst = true;
    FRunSongClock = FSongClock;
    FRunTicks = ticks;
    // With clocks coming (most masters send them while stopped too), the run's first clock is the
    // next one and its time is known ahead: the first step is placed on it. Otherwise the run
    // begins when that clock is there.
    FStartSent = FLine.Valid() && NsBetween(FLastClock, At) < 2 * FLine.IntervalNs();
    if (FStartSent) {
        FRunSerial = FSerial + 1;
        const TMidiTime first = FLine.TimeOf(FRunSerial);
        Out.push_back({TFollowKind::Start, first, FRunTicks});
        FSettleUntil = first + kFollowSettle;
    }
}

int64_t TClockFollower::Counted(TMidiTime At)
{
    if (FLine.Count() < kJudgeAfter) return 1;
    const double r = NsBetween(FLine.TimeOf(FSerial), At) / FLine.IntervalNs();
    if (r < 0.5) return 0;
    return std::min<int64_t>(std::llround(r), static_cast<int64_t>(kLostIntervals));
}

void TClockFollower::Clock(std::vector<TFollowAction> &Out, TMidiTime At, const TFollowedPlayer &Player, const TClockShape &Shape)
{
    if (FSerial >= 0 && (At < FLastClock || (!FRunning && NsBetween(FLastClock, At) > kGapIntervals * IntervalNs(Shape)))) {
        FLine.Clear();
        FRawCount = 0;
    }
    int64_t counted = FSerial < 0 ? 1 : Counted(At);
    if (FRawCount == kRawKept && FLine.Valid()) {
        // The last three intervals agree with each other, not with the line, and some clock was
        // counted otherwise than one: the master's tempo changed. Count one a clock from there.
        const double a = NsBetween(FRaw[1].At, FRaw[2].At), b = NsBetween(FRaw[2].At, FRaw[3].At), c = NsBetween(FRaw[3].At, At);
        const double lo = std::min({a, b, c}), hi = std::max({a, b, c}), ratio = (a + b + c) / 3 / FLine.IntervalNs();
        const bool steady = lo > 0 && hi < 1.25 * lo && (ratio < 0.75 || ratio > 1.25);
        if (steady && (FRaw[2].Counted != 1 || FRaw[3].Counted != 1 || counted != 1)) {
            const int64_t base = FRaw[1].Serial;
            FRaw[2].Serial = base + 1;
            FRaw[3].Serial = base + 2;
            FRaw[2].Counted = FRaw[3].Counted = 1;
            FLine.Clear();
            for (size_t i = 1; i < kRawKept; ++i) FLine.Add(FRaw[i].Serial, FRaw[i].At);
            // The run's first clock cannot lie after the clocks now counted before it.
            FRunSerial = std::min(FRunSerial, base + 3);
            FSerial = base + 2;
            counted = 1;
        }
    }
    if (FRawCount == kRawKept) {
        std::move(FRaw.begin() + 1, FRaw.end(), FRaw.begin());
        --FRawCount;
    }
    FRaw[FRawCount++] = {At, FSerial + counted, counted};
    FLastClock = At;
    if (counted == 0) return;  // a double: the clock it repeats was placed already
    FSerial += counted;
    FLine.Add(FSerial, At);
    FLastInterval = IntervalNs(Shape);
    if (!FRunning) return;
    const TMidiTime fitted = FLine.Valid() ? FLine.TimeOf(FSerial) : At;
    if (FWaitFirst) {
        FWaitFirst = false;
        if (!FStartSent) {
            FRunSerial = FSerial;
            Out.push_back({TFollowKind::Start, fitted, FRunTicks});
            FSettleUntil = fitted + kFollowSettle;
        }
    }
    if (!FLine.Valid()) return;
    const double clockTicks = ClockTicks(Shape), bar = BarTicks(Shape);
    const double ticks = FRunTicks + static_cast<double>(FSerial - FRunSerial) * clockTicks;
    // 24 clocks make one of the engine's beats.
    const double bpm = FLine.Bpm(), playBpm = bpm * clockTicks * kClocksPerBeat / kTicksPerBeat;
    const double shown = std::clamp(bpm, double(kMinSpeed), double(kMaxSpeed));
    if (Player.Playing && At >= FSettleUntil) {
        // A player away from the clock's place (started by hand while the clock runs) is put on it
        // from the next clock on.
        const double msPerTick = 60000.0 / playBpm / kTicksPerBeat;
        const double expected = ticks + NsBetween(fitted, At) / 1e6 / msPerTick;
        const double behindMs = (expected - Player.RunTicks) * msPerTick;
        if (std::fabs(behindMs) > kFollowReplaceMs) {
            FRunSerial = FSerial + 1;
            FRunTicks = std::fmod(ticks + clockTicks, bar);
            const TMidiTime next = FLine.TimeOf(FRunSerial);
            Out.push_back({TFollowKind::Pause, fitted});
            Out.push_back({TFollowKind::Start, next, FRunTicks});
            Out.push_back({TFollowKind::Place, next, FRunTicks, playBpm, shown});
            FSettleUntil = next + kFollowSettle;
            return;
        }
    }
    Out.push_back({TFollowKind::Place, fitted, ticks, playBpm, shown});
}

std::vector<TFollowAction> TClockFollower::Check(TMidiTime Now, const TClockShape &)
{
    if (Now < Deadline()) return {};
    FSongClock = SongClockAfterLast();
    FRunning = FWaitFirst = FStartSent = false;
    return {{TFollowKind::Lost, Now}};
}

// ---- the thread -------------------------------------------------------------------------------

TClockFollowThread::TClockFollowThread(TFollowTarget *Target, TOnAction OnAction, TYield Yield)
    : FTarget(Target), FOnAction(std::move(OnAction)), FYield(std::move(Yield)), FThread([this] { Run(); })
{
}

TClockFollowThread::~TClockFollowThread()
{
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FQuit = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TClockShapeCell::Store(const TClockShape &Shape)
{
    const uint32_t s = FSeq.load(std::memory_order_relaxed);
    FSeq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    FBeats.store(Shape.Beats, std::memory_order_relaxed);
    FSteps.store(Shape.Steps, std::memory_order_relaxed);
    FOwnBpm.store(Shape.OwnBpm, std::memory_order_relaxed);
    FSeq.store(s + 2, std::memory_order_release);
}

TClockShape TClockShapeCell::Load() const
{
    for (;;) {
        const uint32_t s1 = FSeq.load(std::memory_order_acquire);
        if (s1 & 1) continue;  // a store is under way
        TClockShape shape;
        shape.Beats = FBeats.load(std::memory_order_relaxed);
        if (FLoadHook) FLoadHook();
        shape.Steps = FSteps.load(std::memory_order_relaxed);
        shape.OwnBpm = FOwnBpm.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (FSeq.load(std::memory_order_relaxed) == s1) return shape;
    }
}

void TClockFollowThread::SetShape(int Beats, int Steps, double OwnBpm) { FShape.Store({Beats, Steps, OwnBpm}); }

TClockShape TClockFollowThread::Shape() const { return FShape.Load(); }

void TClockFollowThread::Receive(uint8_t Status, uint8_t Data1, uint8_t Data2, TMidiTime At)
{
    if (!IsClockMessage(Status)) return;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        // A follower that cannot keep up loses the oldest news rather than memory.
        if (FQueue.size() >= 4096) FQueue.erase(FQueue.begin());
        FQueue.push_back({Status, Data1, Data2, At});
    }
    FWake.notify_one();
}

void TClockFollowThread::Run()
{
    NameThisThread("batuka-clock");
    std::vector<TClockMessage> batch;
    std::unique_lock<std::mutex> lock(FMutex);
    while (!FQuit) {
        const TMidiTime deadline = FFollower.Deadline();
        const auto ready = [this] { return FQuit || !FQueue.empty(); };
        if (deadline == kNever) FWake.wait(lock, ready);
        else FWake.wait_until(lock, deadline, ready);
        if (FQuit) break;
        batch.swap(FQueue);
        lock.unlock();
        FFollower.SetStartStopOnly(FStartStopOnly.load(std::memory_order_relaxed));
        const TClockShape shape = Shape();
        auto apply = [this](const std::vector<TFollowAction> &Actions) {
            for (const TFollowAction &a : Actions) {
                FTarget->Apply(a);
                if (FOnAction) FOnAction(a);
            }
        };
        if (!batch.empty() && !(FYield && FYield()))
            for (const TClockMessage &m : batch) apply(FFollower.Receive(m, FTarget->Look(m.At), shape));
        batch.clear();
        apply(FFollower.Check(TMidiClock::now(), shape));
        FRunningSeen.store(FFollower.Running(), std::memory_order_relaxed);
        lock.lock();
    }
}

}  // namespace lumo
