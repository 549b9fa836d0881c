// Following an outside transport (JACK's): what the player must do, given one look at the
// transport and one at the player. Pure C++, no clock of its own, so tests drive it with tables.
//
// The transport's beat grid decides where the bar stands: with a tempo from the transport master
// (BBT), beats counted from its bar, beat and tick; without one, beats counted from its frame at
// the player's own tempo. Batuka's bar of Beats beats is laid on that count from beat 0, so two
// programs following the same transport stay together.
#pragma once

#include "lumoMidiTimed.h"

#include <cstdint>
#include <vector>

namespace lumo {

constexpr double kFollowMinBpm = 30, kFollowMaxBpm = 240;
// A player further than this from the transport's grid is placed on it again.
constexpr double kFollowMaxPhaseErrorMs = 3;
// After placing the player, its position is not judged for this long: the player takes its
// commands on its own thread, a moment later.
constexpr std::chrono::milliseconds kFollowSettle{50};

// One look at the transport.
struct TTransportView {
    bool Valid = false;    ///< a transport could be read (a server is there)
    bool Rolling = false;
    TMidiTime At{};        ///< the moment the position below holds, on the player's clock
    uint64_t Frame = 0;    ///< transport position in frames at At
    uint32_t FrameRate = 0;
    bool HasBBT = false;   ///< the fields below come from a transport master
    int32_t Bar = 1;       ///< 1-based
    int32_t Beat = 1;      ///< 1-based
    double Tick = 0;
    double TicksPerBeat = 0;
    double BeatsPerBar = 0;
    double Bpm = 0;
};

// One look at the player, at the same moment.
struct TFollowedPlayer {
    bool Playing = false;
    double BarTicks = 0;  ///< rhythm ticks since the current bar's step 0
    double Bpm = 120;
};

// Where the transport puts the player's bar at View.At.
struct TTransportPlace {
    double BarTicks = 0;  ///< 0 .. bar length in rhythm ticks
    double Bpm = 120;     ///< the tempo to play at, within 30..240
    bool OnGrid = false;  ///< the tempo is the transport's own, so the grid can be kept
};
TTransportPlace TransportPlace(const TTransportView &View, int Beats, int Steps, double OwnBpm);

enum class TFollowKind { Start, Pause, Tempo };
struct TFollowAction {
    TFollowKind Kind;
    TMidiTime At;
    double BarTicks = 0;  ///< Start: where the bar stands at At
    double Bpm = 0;       ///< Tempo: from At on
    bool operator==(const TFollowAction &) const = default;
};

// Turns looks at the transport into player actions. The transport starting to roll starts the
// player on the grid; stopping pauses it. While rolling, the tempo follows the master's, and a
// player that strays from the grid (a relocation, a tempo of its own) is put back. A player that
// the user stopped while the transport rolls stays stopped until the transport starts again.
class TTransportFollower {
public:
    std::vector<TFollowAction> Update(const TTransportView &View, const TFollowedPlayer &Player, int Beats, int Steps,
                                      double OwnBpm);
    void Reset() { FRolling = false; }
    bool Rolling() const { return FRolling; }

private:
    bool FRolling = false;
    TMidiTime FSettleUntil{};
};

}  // namespace lumo
