// SPDX-License-Identifier: GPL-3.0-or-later
// Following MIDI clock: Start, Stop, Continue, Song Position and the 24 timing clocks a beat of
// another program or instrument drive the player. Pure C++ without a clock of its own: tests
// drive it with tables of messages and their arrival times.
//
// Steps are not played when a clock arrives (that would be an input latency too late) but placed
// ahead, like the player's own: a line fitted through the last clocks' arrival times predicts the
// next ones, and on every clock the player is placed on that line again (its position at the
// clock and the line's tempo), so each step falls where the line puts its clock.
#pragma once

#include "transportFollow.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo {

constexpr int kClocksPerBeat = 24;
constexpr size_t kClockFitCount = 24;  ///< clocks the line is fitted through: one beat

// Real-time status bytes.
constexpr uint8_t kMidiTimingClock = 0xF8, kMidiStart = 0xFA, kMidiContinue = 0xFB, kMidiStop = 0xFC,
                  kMidiSongPosition = 0xF2;
inline bool IsClockMessage(uint8_t Status)
{
    return Status == kMidiTimingClock || Status == kMidiStart || Status == kMidiContinue || Status == kMidiStop ||
           Status == kMidiSongPosition;
}

struct TClockMessage {
    uint8_t Status = 0, Data1 = 0, Data2 = 0;
    TMidiTime At{};  ///< when it arrived
};

// The least-squares line through the arrival times of the last clocks, by clock number.
class TClockLine {
public:
    void Add(int64_t Serial, TMidiTime At);
    void Clear() { FCount = FNext = 0; }
    size_t Count() const { return FCount; }
    bool Valid() const { return FCount >= 2; }
    TMidiTime TimeOf(int64_t Serial) const;  ///< where the line puts that clock
    double IntervalNs() const { return FSlope; }
    double Bpm() const { return 60e9 / (FSlope * kClocksPerBeat); }

private:
    void Fit();
    std::array<int64_t, kClockFitCount> FSerials{};
    std::array<TMidiTime, kClockFitCount> FTimes{};
    size_t FCount = 0, FNext = 0;
    int64_t FRefSerial = 0;  ///< the newest clock: the line is kept relative to it
    TMidiTime FRefTime{};
    double FOffset = 0, FSlope = 0;  ///< ns at FRefSerial, ns per clock
};

struct TClockShape {
    int Beats = 4, Steps = 4;
    double OwnBpm = 120;
    bool operator==(const TClockShape &) const = default;
};

// The bar's shape as one value: the owner stores it whole, the follower's thread loads it whole,
// never the beats of one shape with the steps of another. A sequence count around the fields:
// the writer never waits, a reader that raced a store reads again.
class TClockShapeCell {
public:
    void Store(const TClockShape &Shape);  ///< one thread stores (the owner's)
    TClockShape Load() const;              ///< any thread
    // Called by Load between its reads of the fields; tests store from it.
    void SetLoadHook(std::function<void()> Hook) { FLoadHook = std::move(Hook); }

private:
    std::atomic<uint32_t> FSeq{0};
    std::atomic<int> FBeats{4}, FSteps{4};
    std::atomic<double> FOwnBpm{120};
    std::function<void()> FLoadHook;
};

// Turns clock messages into player actions. Start plays from the bar's first step with a new
// loop count, Stop pauses, Continue goes on from where Stop (or a Song Position) left the song.
// With clock, the run begins on the first clock after Start or Continue (as receivers of MIDI
// clock do), placed ahead at the line's prediction of it when clocks came before. Without a
// clock for one beat while running, the player pauses (Lost). With StartStopOnly the clock is
// ignored and the player keeps its own tempo.
//
// A clock lost or doubled on the way. Counting clocks as they come would leave every later step a
// clock late after one was lost (a JACK xrun drops it) or early after one came twice. So each
// clock is read against the line: one about two intervals after the last counts the missing one
// too, one within half an interval of the last is a double and left out. A master that changed its
// tempo at once looks the same for a clock or two, but then its intervals agree with each other
// and not with the line: the clocks of those intervals are counted one each again, and the line
// starts afresh from them.
//
// A clock beyond the tempo range. The player plays at the clock's own tempo, whatever it is, so
// that every step stays on its clocks; only the tempo shown (Place's Shown) is held at the nearest
// end of kMinSpeed..kMaxSpeed. A drummer following a 300 BPM clock hears the steps on the clock,
// and the window reads 240.
class TClockFollower {
public:
    // Player: a look at the player at the message's time.
    std::vector<TFollowAction> Receive(const TClockMessage &M, const TFollowedPlayer &Player, const TClockShape &Shape);
    // At or after Deadline(): the clock went silent while running.
    std::vector<TFollowAction> Check(TMidiTime Now, const TClockShape &Shape);
    TMidiTime Deadline() const;
    void SetStartStopOnly(bool On);
    bool StartStopOnly() const { return FStartStopOnly; }
    bool Running() const { return FRunning; }
    const TClockLine &Line() const { return FLine; }

private:
    void Begin(std::vector<TFollowAction> &Out, TMidiTime At, bool FromTop, const TFollowedPlayer &Player, const TClockShape &Shape);
    void Clock(std::vector<TFollowAction> &Out, TMidiTime At, const TFollowedPlayer &Player, const TClockShape &Shape);
    int64_t SongClockAfterLast() const;  ///< the song position of the clock to come next
    double IntervalNs(const TClockShape &Shape) const;
    // How many clocks At stands for: 0 for a double, 2 or more after a gap; 1 when it cannot tell.
    int64_t Counted(TMidiTime At);

    // The last clocks as they came, with what each was counted as, to count again from.
    struct TRawClock {
        TMidiTime At{};
        int64_t Serial = 0;  ///< the count after it
        int64_t Counted = 1;
    };
    static constexpr size_t kRawKept = 4;
    std::array<TRawClock, kRawKept> FRaw{};
    size_t FRawCount = 0;  ///< valid entries, newest last

    bool FStartStopOnly = false;
    TClockLine FLine;
    int64_t FSerial = -1;     ///< the last clock's number
    TMidiTime FLastClock{};   ///< its arrival
    double FLastInterval = 0; ///< ns between clocks, as known at the last one
    bool FRunning = false;    ///< between Start or Continue and Stop
    bool FWaitFirst = false;  ///< running, its first clock still to come
    bool FStartSent = false;  ///< the player was started ahead, for the first clock's predicted time
    int64_t FRunSerial = 0;   ///< the number of the run's first clock
    int64_t FRunSongClock = 0;
    double FRunTicks = 0;     ///< the player's position at the run's first clock
    int64_t FSongClock = 0;   ///< while stopped: the song position (in clocks) to go on from
    bool FHavePlace = false;  ///< StartStopOnly: a Song Position came since the last stop
    TMidiTime FSettleUntil{};
};

// Runs a follower on a thread of its own: the input threads hand it messages, it drives the
// target and wakes by itself when the clock could go silent.
class TClockFollowThread {
public:
    using TOnAction = std::function<void(const TFollowAction &)>;
    using TYield = std::function<bool()>;

    // OnAction (may be empty) hears each action after it was applied. While Yield (may be empty)
    // says true, another source leads and messages are let go.
    TClockFollowThread(TFollowTarget *Target, TOnAction OnAction = {}, TYield Yield = {});
    ~TClockFollowThread();
    TClockFollowThread(const TClockFollowThread &) = delete;
    TClockFollowThread &operator=(const TClockFollowThread &) = delete;

    // The bar's shape and the player's own tempo, from the owner's thread whenever they change;
    // each batch of messages is followed with one shape, taken whole.
    void SetShape(int Beats, int Steps, double OwnBpm);
    void SetStartStopOnly(bool On) { FStartStopOnly.store(On, std::memory_order_relaxed); }
    // Any thread; what is not a clock message is let go.
    void Receive(uint8_t Status, uint8_t Data1, uint8_t Data2, TMidiTime At);
    // The followed clock runs (between Start or Continue and Stop), as last seen; any thread.
    bool Running() const { return FRunningSeen.load(std::memory_order_relaxed); }

private:
    void Run();
    TClockShape Shape() const;

    TFollowTarget *FTarget;
    TOnAction FOnAction;
    TYield FYield;
    TClockFollower FFollower;
    TClockShapeCell FShape;
    std::atomic<bool> FStartStopOnly{false}, FRunningSeen{false};
    std::mutex FMutex;
    std::condition_variable FWake;
    std::vector<TClockMessage> FQueue;  ///< under FMutex
    bool FQuit = false;
    std::thread FThread;
};

}  // namespace lumo
