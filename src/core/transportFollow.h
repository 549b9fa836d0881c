// SPDX-License-Identifier: GPL-3.0-or-later
// Following an outside transport (JACK's): what the player must do, given one look at the
// transport and one at the player. Pure C++, no clock of its own, so tests drive it with tables.
//
// The transport's beat grid decides where the bar stands: with a tempo from the transport master
// (BBT), beats counted from its bar, beat and tick; without one, beats counted from its frame at
// the player's own tempo. Batuka's bar of Beats beats is laid on that count from beat 0, so two
// programs following the same transport stay together.
#pragma once

#include "lumoMidiTimed.h"
#include "rhythmEngine.h"
#include "transportView.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {

// While rolling, the player's tempo is steered so that it keeps to the transport's grid even when
// the transport's clock runs at another rate than ours (a sound card's crystal; a dummy driver
// that falls behind): a proportional part that closes a phase error within about
// kFollowSteerMs, and an integral part (time constant kFollowRateMs) that learns the rate.
constexpr double kFollowSteerMs = 250;
constexpr double kFollowRateMs = 300;
constexpr double kFollowMaxSteer = 0.1;  ///< at most 10 % off the transport's tempo
// A player further than this from the grid (a relocation, a tempo of its own) is placed on it
// again at once.
constexpr double kFollowReplaceMs = 25;
// After placing the player, its position is not judged for this long: the player takes its
// commands on its own thread, a moment later.
constexpr std::chrono::milliseconds kFollowSettle{50};

// One look at the player, at the same moment.
struct TFollowedPlayer {
    bool Playing = false;
    // Rhythm ticks through the run, as Start's BarTicks and Place count them: from the step 0 of
    // the bar the run began in, across every bar since (whatever their sizes: patterns switch).
    double RunTicks = 0;
    double Bpm = 120;
};

// Where the transport puts the player's bar at View.At.
struct TTransportPlace {
    double BarTicks = 0;  ///< 0 .. bar length in rhythm ticks
    double Ticks = 0;     ///< the transport's beat count in rhythm ticks, from beat 0
    double Bpm = 120;     ///< the tempo to play at, within kMinSpeed..kMaxSpeed
    bool OnGrid = false;  ///< the tempo is the transport's own, so the grid can be kept
};
TTransportPlace TransportPlace(const TTransportView &View, int Beats, int Steps, double OwnBpm);

// Start: from BarTicks at At; Resume: from where the player paused; Place: keeps a playing
// player on an outside clock (BarTicks then counts as the engine's Place counts: through the
// whole run); Lost: the outside clock went silent, the player pauses.
enum class TFollowKind { Start, Pause, Tempo, Stop, Resume, Place, Lost };
struct TFollowAction {
    TFollowKind Kind;
    TMidiTime At;
    double BarTicks = 0;  ///< Start: where the bar stands at At; Place: the run's ticks at At
    double Bpm = 0;       ///< Tempo, Place: from At on, steered
    double Shown = 0;     ///< Tempo, Place: the outside tempo (within kMinSpeed..kMaxSpeed), to show
    bool operator==(const TFollowAction &) const = default;
};

// Turns looks at the transport into player actions. The transport starting to roll starts the
// player on the grid; stopping pauses it. While rolling, the tempo follows the master's, steered
// to keep the grid, and a player far from the grid (a relocation, a tempo of its own) is put
// back. A player that the user stopped while the transport rolls stays stopped until the
// transport starts again; one the user starts while it rolls is put on the grid.
class TTransportFollower {
public:
    std::vector<TFollowAction> Update(const TTransportView &View, const TFollowedPlayer &Player, int Beats, int Steps,
                                      double OwnBpm);
    void Reset() { FRolling = false; }
    bool Rolling() const { return FRolling; }

private:
    void Place(std::vector<TFollowAction> &Out, const TTransportPlace &Place, const TFollowedPlayer &Player, TMidiTime At);

    bool FRolling = false;
    double FRunOffset = 0;  ///< the transport's Ticks less the player's RunTicks, since it was placed
    TMidiTime FSettleUntil{};
    TMidiTime FLastLook{};
    double FRate = 1;  ///< learnt ratio of the transport's clock to ours
};

// What the follower drives: the playback engine, or a stand-in in tests. Called from the
// follower's thread.
class TFollowTarget {
public:
    virtual ~TFollowTarget() = default;
    virtual TFollowedPlayer Look(TMidiTime At) = 0;
    virtual void Apply(const TFollowAction &Action) = 0;
};

// The playback engine as the follower drives it: its commands and position, from any thread.
class TEngineFollowTarget : public TFollowTarget {
public:
    explicit TEngineFollowTarget(TRhythmEngine &Engine) : FEngine(Engine), FPort(Engine.OpenPort()) {}
    TFollowedPlayer Look(TMidiTime At) override;
    void Apply(const TFollowAction &Action) override;  ///< from one thread (the follower's)

private:
    TRhythmEngine &FEngine;
    std::unique_ptr<TCommandPort> FPort;  ///< the follower's own queue to the engine
};

// Looks at the transport every few milliseconds on a thread of its own and drives the target.
// Starting is as prompt as the look period allows (a step due at the transport's start plays at
// most one period late); every step after it falls on the transport's grid, since the actions
// carry the transport's own time. While the transport rolls, looks are further apart: they only
// steer, and catch a stop or a relocation.
class TTransportFollowThread {
public:
    using TLook = std::function<TTransportView()>;
    using TOnAction = std::function<void(const TFollowAction &)>;
    static constexpr std::chrono::milliseconds kStoppedPeriod{5}, kRollingPeriod{10};

    // Look reads the transport; OnAction (may be empty) hears each action after it was applied.
    TTransportFollowThread(TLook Look, TFollowTarget *Target, TOnAction OnAction = {});
    ~TTransportFollowThread();
    TTransportFollowThread(const TTransportFollowThread &) = delete;
    TTransportFollowThread &operator=(const TTransportFollowThread &) = delete;

    // The bar's shape and the player's own tempo, from the owner's thread whenever they change.
    // The follower reads them as one value, never half of an old one and half of a new one.
    void SetShape(int Beats, int Steps, double OwnBpm);

private:
    struct TShape {
        int Beats = 4, Steps = 4;
        double OwnBpm = 120;
    };
    void Run();

    TLook FLook;
    TFollowTarget *FTarget;
    TOnAction FOnAction;
    TTransportFollower FFollower;
    std::mutex FMutex;  // the shape, and the thread's sleep
    TShape FShape;
    std::condition_variable FWake;
    bool FQuit = false;
    std::thread FThread;
};

}  // namespace lumo
