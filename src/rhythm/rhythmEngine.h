// The playback engine: plays the rhythm on a thread of its own, each message at its exact due
// time on the monotonic clock, and sends it through a timed MIDI sink. Pure C++.
//
// Threads. The owner (the window) publishes immutable snapshots of what to play and queues
// transport commands; the engine thread never waits for it. The engine reports what it did
// (steps played, playing started or stopped) through a notification queue whose eventfd the
// owner watches; the owner drains it on its own thread. Everything the engine thread touches
// between a due time and the sink is preallocated.
//
// Time. Positions are counted in units of 1/24 rhythm tick (1/2880 beat), so that steps
// (multiples of a step's ticks) and MIDI clocks (24 per beat of Steps x step ticks) are exact
// integers. The clock keeps one anchor (a time and the position at that time) and a tempo; a due
// time is always computed from the anchor, never accumulated, so nothing drifts. A tempo change
// re-anchors at the time it applies, so the rest of the current step runs at the new tempo.
//
// For following an outside transport (for example JACK's), every command takes the time it
// applies at, and Start can begin at any position of the bar:
//   Start(At, BarTicks)   plays from BarTicks ticks into the bar, anchored at At;
//   SetTempo(Bpm, At)     changes the tempo from At on, keeping the position reached at At;
//   Pause(At), Stop(At)   end playing at At (Pause keeps the position, Stop returns to 0);
//   Position(At)          the bar position, step and tempo at At, from any thread.
// Commands apply in the order queued, each once its time has come (a time in the past applies at
// once). Start while playing changes nothing (it is answered all the same): pause first to move
// elsewhere. With MIDI clock on, Start from the bar's top sends Start (FA); any other start sends
// Song Position (F2, when not at the top) and Continue (FB), and the clocks resume on the next
// sixteenth, where a receiver expects them; Pause and Stop send Stop (FC).
#pragma once

#include "lumoMidiTimed.h"
#include "rhythmCore.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace lumo {

struct TEngineMessage {
    std::array<uint8_t, 3> Bytes{};
    uint8_t Size = 0;
};

// What to play, built on the owner's thread from the unsorted rhythm event list.
class TEngineSnapshot {
public:
    TEngineSnapshot(const TRhythmList &UnsortedList, int Beats, int Steps);
    int Beats() const { return FBeats; }
    int Steps() const { return FSteps; }
    int32_t StepTicks() const { return FStepTicks; }
    int StepCount() const { return FBeats * FSteps; }
    // What step Step starts, in list order (program change, then control change and note-on of
    // each row); nothing for a step beyond the bar.
    std::span<const TEngineMessage> Plays(int Step) const;
    // The note-offs that end the notes of Step; they are due when the next step plays.
    std::span<const TEngineMessage> Ends(int Step) const;

private:
    int FBeats, FSteps;
    int32_t FStepTicks;
    std::vector<TEngineMessage> FMessages;
    std::vector<uint32_t> FPlayBegin;  ///< step k plays [FPlayBegin[k], FPlayBegin[k + 1])
    std::vector<uint32_t> FEndBegin;   ///< in FMessages after the plays
};

enum class TEngineNoteKind : int32_t { Step, Started, Paused, Stopped };
struct TEngineNote {
    TEngineNoteKind Kind = TEngineNoteKind::Step;
    int32_t Step = 0;  ///< the step played (Step); the next step to play (Started, Paused)
};

struct TEnginePosition {
    bool Playing = false;
    double BarTicks = 0;   ///< rhythm ticks since the current bar's step 0
    int32_t NextStep = 0;  ///< the step to play next
    double Bpm = 120;
};

class TRhythmEngine {
public:
    static constexpr int64_t kUnitsPerTick = 24;

    explicit TRhythmEngine(TTimedMidiSink *Sink = nullptr);
    ~TRhythmEngine();
    TRhythmEngine(const TRhythmEngine &) = delete;
    TRhythmEngine &operator=(const TRhythmEngine &) = delete;

    // Owner's thread. Changing the sink stops the engine thread first (no send can be in flight),
    // and it starts again with the next command.
    void SetSink(TTimedMidiSink *Sink);
    // Takes effect from the next step. Only the owner's thread publishes.
    void Publish(std::unique_ptr<TEngineSnapshot> Snapshot);
    // MIDI real-time messages (Start, Continue, Stop, Song Position, 24 Timing Clocks per beat).
    void SetMidiClock(bool On) { FMidiClock.store(On, std::memory_order_relaxed); }
    bool MidiClock() const { return FMidiClock.load(std::memory_order_relaxed); }

    // Commands, from any thread.
    void Start(TMidiTime At);                   ///< from the kept position (0 after Stop)
    void Start(TMidiTime At, double BarTicks);  ///< from a given position of the bar
    void Pause(TMidiTime At);
    void Stop(TMidiTime At);
    void SetTempo(double Bpm, TMidiTime At);    ///< beats per minute, > 0
    TEnginePosition Position(TMidiTime At) const;

    // The time source commands are stamped with; tests inject one.
    TMidiTime Now() const { return FNow ? FNow() : TMidiClock::now(); }
    void SetTimeSource(std::function<TMidiTime()> Now) { FNow = std::move(Now); }

    // Notifications: the eventfd becomes readable when some are waiting; Drain hands them over in
    // order on the caller's thread (one consumer) and frees snapshots the engine let go of.
    // Each Start, Pause and Stop command is answered by exactly one Started, Paused or Stopped.
    int NotifyFd() const { return FNotifyFd; }
    void Drain(const std::function<void(const TEngineNote &)> &Handle);

    // Without a thread: tests (and offline drivers) call Advance themselves. Set before any command.
    void SetManual(bool Manual)
    {
        Halt();
        FManual = Manual;
    }
    // Hands the sink everything due within its lead after Now, in time order, and applies the
    // commands due by then.
    void Advance(TMidiTime Now);
    // The earliest time something is due (a message or a command); max() when nothing is.
    TMidiTime NextDue();

private:
    enum class TCmd : uint8_t { Start, StartAt, Pause, Stop, Tempo };
    struct TCommand {
        TCmd Kind = TCmd::Start;
        TMidiTime At{};
        double Value = 0;
    };
    enum class TState : uint8_t { Stopped, Playing, Paused };

    void FreeRetired();
    void Queue(const TCommand &C);
    bool PeekCommand(TCommand &C);
    void PopCommand();
    void Apply(const TCommand &C);
    void EnsureThread();
    void Halt();
    void Run();

    // Engine thread.
    TMidiTime DueOf(double Pos) const;
    double PosAt(TMidiTime T) const;
    TMidiTime NextEventDue() const;
    void PlayNextEvent();
    void BeginAt(TMidiTime At, double Pos, bool FromTop);
    void EndAt(TMidiTime At, bool Pause);
    void SendOwed(TMidiTime Due);
    void Send(TMidiTime Due, const uint8_t *Bytes, size_t Size);
    TMidiTime WakeAt(const TCommand *Next) const;  ///< when the next message or command is to be handed out
    TMidiTime Early(TMidiTime Due) const { return Due == TMidiTime::max() ? Due : Due - FLead; }
    void PickUpSnapshot();
    void Notify(TEngineNoteKind Kind, int32_t Step);
    void PublishPosition();
    int64_t ClockSpacing() const { return FSnap->Steps() * static_cast<int64_t>(FSnap->StepTicks()); }
    int64_t StepUnits() const { return FSnap->StepTicks() * kUnitsPerTick; }

    // Owner side.
    TTimedMidiSink *FSink;
    std::function<TMidiTime()> FNow;
    bool FManual = false;
    std::thread FThread;
    std::atomic<bool> FMidiClock{false};

    // Commands: a short lock, held only to copy one command in or out.
    std::mutex FCommandLock;
    std::condition_variable FWake;
    std::array<TCommand, 64> FCommands{};
    size_t FCmdHead = 0, FCmdCount = 0;
    bool FQuit = false;

    // Snapshots: the newest unread one, and those the engine has let go of.
    std::atomic<TEngineSnapshot *> FPending{nullptr};
    std::array<std::atomic<TEngineSnapshot *>, 64> FRetired{};
    std::atomic<uint32_t> FRetiredHead{0}, FRetiredTail{0};

    // Notifications: engine to owner.
    std::array<TEngineNote, 512> FNotes{};
    std::atomic<uint32_t> FNoteHead{0}, FNoteTail{0};
    int FNotifyFd = -1;

    // The position, for readers on other threads (sequence lock).
    std::atomic<uint32_t> FSeq{0};
    std::atomic<int64_t> FPubAnchorNs{0};
    std::atomic<double> FPubAnchorPos{0}, FPubBpm{120};
    std::atomic<int64_t> FPubBarStart{0};
    std::atomic<int32_t> FPubNextIndex{0};
    std::atomic<bool> FPubPlaying{false};

    // Engine thread only.
    TEngineSnapshot *FSnap = nullptr;
    TState FState = TState::Stopped;
    double FBpm = 120;
    TMidiTime FAnchorTime{};
    double FAnchorPos = 0;  ///< units at FAnchorTime; while not playing, the kept position
    int64_t FNextStep = 0;  ///< units
    int32_t FNextIndex = 0;
    int64_t FBarStart = 0;  ///< units of the current bar's step 0
    int64_t FNextClock = 0;
    bool FTransportDue = false;
    TMidiTime FTransportAt{};
    std::array<uint8_t, 4> FTransport{};
    size_t FTransportSize = 0;
    std::array<TEngineMessage, 64> FOwed{};
    size_t FOwedCount = 0;
    // How long before its due time each message goes to the sink, which places it itself.
    std::chrono::nanoseconds FLead{0};
    TMidiTime FLastDue{};  ///< the latest due time handed out: what ends playing comes no earlier
};

}  // namespace lumo
