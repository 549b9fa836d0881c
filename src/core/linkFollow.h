// SPDX-License-Identifier: GPL-3.0-or-later
// Following an Ableton Link session: what the player must do, given one look at the session's
// timeline and one at the player. Pure C++ without Link and without a clock of its own: the look
// carries Link's timeline already mapped onto the player's clock, so tests drive it with tables.
//
// Link's timeline is a line (beats against time) that every peer shares; its tempo is the line's
// slope. Batuka's bar of Beats beats is laid on that beat count with a quantum of Beats, so bar
// lines fall where every peer with that quantum has its own. Steps are not steered towards the
// line: the player is placed on it (its position and tempo at the look's moment), like the clock
// follower places it on the clock's line, whenever it is off by more than kLinkPlaceMs.
#pragma once

#include "clockFollow.h"
#include "transportFollow.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {

// Placing the player again costs a re-keying of what it has queued: within this, it plays on.
constexpr double kLinkPlaceMs = 0.05;
// A start is placed this far ahead of the look that saw it, so that the first step is not late
// when the session started playing a moment ago (or when we joined a playing one).
constexpr std::chrono::milliseconds kLinkStartAhead{20};

// One look at the session.
struct TLinkView {
    bool Enabled = false;  ///< Link is on (with or without peers)
    bool Playing = false;  ///< the session's start/stop state
    TMidiTime At{};        ///< the moment the figures below hold, on the player's clock
    double Beat = 0;       ///< the session's beat at At, for Quantum
    double Bpm = 120;      ///< the session's tempo (any Link allows, beyond the program's range too)
    int Quantum = 4;       ///< the quantum Beat was read with
    TMidiTime StartAt{};   ///< Playing: when the session began playing (or will, quantized)
    size_t Peers = 0;
};

// Turns looks at the session into player actions: the session starting to play starts the player
// on its bar phase, at the time the session starts (quantized: possibly ahead), stopping stops
// it. While the session plays, the player is placed on the timeline at the session's tempo. A
// player stopped by itself (a chain that ends) stays stopped until the session starts again.
//
// Tempo. The player plays at the session's tempo, whatever it is, so that every step stays on
// Link's beats; only the tempo shown (Shown) is held within kMinSpeed..kMaxSpeed.
//
// Patterns of other sizes. The quantum is the bar's beats when playing begins, and stays so for
// the run: the run keeps its distance to the session's beat count, as the transport follower
// keeps it, whatever bars come after.
class TLinkFollower {
public:
    std::vector<TFollowAction> Update(const TLinkView &View, const TFollowedPlayer &Player, const TClockShape &Shape);
    // The quantum to read the next look with.
    int Quantum(const TClockShape &Shape) const { return FRunning ? FQuantum : std::max(1, Shape.Beats); }
    bool Running() const { return FRunning; }
    void Reset() { FRunning = false; }

private:
    bool FRunning = false;
    int FQuantum = 4;
    double FRunOffset = 0;  ///< the session's ticks less the player's run ticks
    TMidiTime FSettleUntil{};
};

// Looks at the session every few milliseconds on a thread of its own and drives the target.
class TLinkFollowThread {
public:
    using TLook = std::function<TLinkView(int Quantum)>;
    using TOnAction = std::function<void(const TFollowAction &)>;
    using TYield = std::function<bool()>;
    using TOnTempo = std::function<void(double Bpm)>;
    static constexpr std::chrono::milliseconds kPeriod{5};

    // Look reads the session; OnAction (may be empty) hears each action after it was applied;
    // while Yield (may be empty) says true, another follower leads and the session only is
    // watched; OnTempo (may be empty) hears the session's tempo whenever it differs from the
    // last one told (and once after another follower led), playing or not.
    TLinkFollowThread(TLook Look, TFollowTarget *Target, TOnAction OnAction = {}, TYield Yield = {}, TOnTempo OnTempo = {});
    ~TLinkFollowThread();
    TLinkFollowThread(const TLinkFollowThread &) = delete;
    TLinkFollowThread &operator=(const TLinkFollowThread &) = delete;

    void SetShape(int Beats, int Steps, double OwnBpm);  ///< the owner's thread
    void Wake();  ///< look now (after a start or stop was asked of the session)
    // Takes the session up afresh at the next look: a player stopped while the session plays
    // starts again on its phase.
    void Restart();
    bool Running() const { return FRunningSeen.load(std::memory_order_relaxed); }

private:
    void Run();

    TLook FLook;
    TFollowTarget *FTarget;
    TOnAction FOnAction;
    TYield FYield;
    TOnTempo FOnTempo;
    TLinkFollower FFollower;
    TClockShapeCell FShape;
    std::atomic<bool> FRunningSeen{false}, FRestart{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FQuit = false, FWoken = false;
    std::thread FThread;
};

}  // namespace lumo
