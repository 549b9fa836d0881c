// SPDX-License-Identifier: GPL-3.0-or-later
// The playback engine: plays the rhythm on a thread of its own, each message at its exact due
// time on the monotonic clock, and sends it through a timed MIDI sink. Pure C++.
//
// Threads. The owner (the window) publishes immutable snapshots of what to play and queues
// transport commands; the engine thread never waits for it. The engine reports what it did
// (steps played, playing started or stopped) through a notification queue whose eventfd the
// owner watches; the owner drains it on its own thread. Everything the engine thread touches
// between a due time and the sink is preallocated.
//
// What plays. The snapshot is a bank of patterns; the engine plays one of them, loop after loop,
// each loop one bar of Beats x 120 ticks from the bar line before it (the steps k x d into it, so
// a bar of 7-step beats ends with a little rest). Each step's messages come from the playing
// pattern's schedule for its loop (loops count from 1 at each start of a pattern: a Start after
// Stop, a switch, the next chain entry; Pause keeps the count) and the Fill switch at that step.
// They are taken when the step is near (earlier by the bank's humanize) and each is sent at its
// own due time: swung steps, ratchets and humanized notes as exactly as straight steps. MIDI
// clock stays straight: 24 clocks a beat of 120 ticks, so every bar line has its clock.
//
// Patterns. A Start after Stop plays the snapshot's current pattern (or the chain's entry, in
// chain mode); Pause keeps the pattern. QueuePattern(P) names the pattern to play from the first
// bar line still ahead of what the engine has handed on when the command arrives: the engine
// decides at the moment it takes a bar's first step (ahead of its time by the sink's lead), so a
// pattern never starts inside a bar and no bar line plays twice. The notes the last bar left
// sounding end at their own note-offs. Stop cancels the queue; a pattern queued while stopped is
// what the next Start plays. SetChain(true, E) plays the chain from entry E: from the next bar
// line while playing or paused, from the next Start while stopped. In chain mode each entry's
// pattern plays for its repeats, then the next entry's; after the last, entry 0 again with the
// chain's loop switch, else playing ends at that bar line as at a Stop (told as Ended). A pattern
// queued while the chain plays ends chain mode when it starts. A Stop keeps chain mode and
// returns the chain to entry 0. A snapshot published while playing (an edit) starts nothing: the
// playing pattern, the queue and the chain entry are kept, within the new bank and chain.
//
// Time. Positions are counted in units of 1/24 rhythm tick (1/2880 beat), so that steps
// (multiples of a step's ticks) and MIDI clocks (24 per beat of 120 ticks) are exact
// integers. The clock keeps one anchor (a time and the position at that time) and a tempo; a due
// time is always computed from the anchor, never accumulated, so nothing drifts. A tempo change
// re-anchors at the time it applies, so the rest of the current step runs at the new tempo.
//
// For following an outside transport (for example JACK's), every command takes the time it
// applies at, and Start can begin at any position of the bar:
//   Start(At, BarTicks)   plays from BarTicks ticks into the bar, anchored at At;
//   SetTempo(Bpm, At)     changes the tempo from At on, keeping the position reached at At;
//   Pause(At), Stop(At)   end playing at At (Pause keeps the position, Stop returns to 0);
//   Place(At, RunTicks, Bpm)  while playing: from At on at Bpm, the position at At being RunTicks
//                         (ticks counted as the run counts them: from the bar it began in, with
//                         the position it began at), for keeping to an outside clock;
//   Position(At)          the bar position, step and tempo at At, from any thread.
// Commands apply in the order queued, each once its time has come (a time in the past applies at
// once); none is ever dropped: the queue grows on the caller's side, and a tempo change that has
// not applied yet gives way to one queued right after it (the last tempo wins).
//
// Hand-over. The engine thread takes no lock that a caller can hold. Each producer thread queues
// into a queue of its own (single producer, single consumer): a thread that commands often (a
// follower) opens a TCommandPort; the engine's own command functions share one queue among their
// callers, who take turns under a lock of theirs that the engine thread never takes. A full
// queue links a larger one after it on the caller's side, and the engine thread moves on to it
// when it has read the old one out; it frees nothing. Commands are numbered as they are queued,
// and the engine takes them in that order across the queues. An eventfd wakes the engine thread.
//
// Answers. Each Start, Pause and Stop is answered by exactly one Started, Paused or Stopped (and
// each QueuePattern and SetChain by one Pattern note), even
// when the owner has not drained for a long time: Step notes are left out once kStepNoteRoom
// notes wait, answers fill the rest of the note ring, and should that be full too, the engine
// holds the next Start, Pause or Stop until the owner drains. Start while playing changes nothing (it is answered all the same): pause first to move
// elsewhere. With MIDI clock on, Start from the bar's top sends Start (FA); any other start sends
// Song Position (F2, when not at the top) and Continue (FB), and the clocks resume on the next
// sixteenth, where a receiver expects them; Pause and Stop send Stop (FC).
#pragma once

#include "lumoMidiTimed.h"
#include "rhythmCore.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

// What to play, built on the owner's thread: a bank of patterns (each the rhythm itself or a fixed
// event list, the same every loop) and the chain that plays them in order. The engine asks for one
// step's events of one pattern as it comes to it. Patterns are counted from 0; every accessor
// taking a pattern keeps it in range.
class TEngineSnapshot {
public:
    // From the unsorted rhythm event list: each event belongs to the step it starts (a note-off
    // to the step it ends), and every loop plays the same. A bank of this one pattern.
    TEngineSnapshot(const TRhythmList &UnsortedList, int Beats, int Steps);
    // The rhythm itself: each loop plays what its number, the Fill switch and the seed choose,
    // through the schedule the exports use. A bank of this one pattern.
    TEngineSnapshot(const TRhythmData &Data, uint8_t Channel);
    // The whole bank: every pattern through the schedule, its current pattern and its chain
    // (entries naming no pattern left out).
    TEngineSnapshot(const TRhythmBank &Bank, uint8_t Channel);

    int PatternCount() const { return static_cast<int>(FPatterns.size()); }
    int Current() const { return FCurrent; }  ///< what a Start after Stop plays outside the chain
    int Clamp(int Pattern) const { return std::clamp(Pattern, 0, PatternCount() - 1); }
    // Pattern Pattern's bar: Beats beats of Steps steps, a step of StepTicks ticks; every loop is
    // one bar of Beats x 120 ticks (a 7-step beat's steps leave a little of the bar empty).
    int Beats(int Pattern) const { return At(Pattern).Beats; }
    int Steps(int Pattern) const { return At(Pattern).Steps; }
    int32_t StepTicks(int Pattern) const { return At(Pattern).StepTicks; }
    int StepCount(int Pattern) const { return At(Pattern).Beats * At(Pattern).Steps; }
    int32_t BarTicks(int Pattern) const { return At(Pattern).Beats * kTicksPerBeat; }
    // The current pattern's, as above.
    int Beats() const { return Beats(FCurrent); }
    int Steps() const { return Steps(FCurrent); }
    int32_t StepTicks() const { return StepTicks(FCurrent); }
    int StepCount() const { return StepCount(FCurrent); }
    // Step Step's events of pattern Pattern in its loop Loop (counted from 1 at the pattern's
    // start), positions from the bar's step 0 (Out holds kMaxStepEvents); none for a step beyond
    // the bar. Never allocates.
    size_t StepEvents(int Pattern, int64_t Loop, bool Fill, int Step, TScheduleEvent *Out) const;
    size_t StepEvents(int64_t Loop, bool Fill, int Step, TScheduleEvent *Out) const { return StepEvents(FCurrent, Loop, Fill, Step, Out); }
    // How long before its step's place a message can be due (humanize moves notes earlier), in
    // the pattern of the bank that moves them most.
    std::chrono::nanoseconds Early() const { return FEarly; }

    // The chain: entries 0..ChainSize() - 1, each a pattern played for its repeats.
    bool HasChain() const { return !FChain.empty(); }
    int ChainSize() const { return static_cast<int>(FChain.size()); }
    const TChainEntry &ChainEntry(int Entry) const { return FChain[static_cast<size_t>(std::clamp(Entry, 0, ChainSize() - 1))]; }
    bool ChainLoop() const { return FChainLoop; }  ///< after the last entry, entry 0 again; else playing ends

private:
    struct TPattern {
        int Beats = 4, Steps = 4;
        int32_t StepTicks = 30;
        bool FromData = false;
        TRhythmData Data;
        std::vector<TScheduleEvent> Events;  ///< the fixed list's, step by step
        std::vector<uint32_t> Begin;         ///< step k's are [Begin[k], Begin[k + 1])
    };
    const TPattern &At(int Pattern) const { return FPatterns[static_cast<size_t>(Clamp(Pattern))]; }
    void AddData(const TRhythmData &Data);
    std::vector<TPattern> FPatterns;
    int FCurrent = 0;
    uint8_t FChannel = 10;
    std::chrono::nanoseconds FEarly{0};
    std::vector<TChainEntry> FChain;
    bool FChainLoop = true;
};

// Step: a step was taken. Started, Paused, Stopped: the answer to each Start, Pause and Stop.
// Pattern: the answer to each QueuePattern and SetChain, with the state after it. Ended: the
// chain without its loop switch played its last entry, and playing stopped at the bar line as a
// Stop does (no command asked for it).
enum class TEngineNoteKind : int32_t { Step, Started, Paused, Stopped, Pattern, Ended };
struct TEngineNote {
    TEngineNoteKind Kind = TEngineNoteKind::Step;
    int32_t Step = 0;  ///< the step played (Step); the next step to play (Started, Paused)
    int32_t Loop = 1;  ///< the loop that step is in, counted from 1 at each start of its pattern
    int32_t Pattern = 0;      ///< the pattern playing (0-based); stopped: the one that played last
    int32_t ChainEntry = -1;  ///< the chain entry playing (0-based), -1 outside chain mode
    int32_t Repeat = 0;       ///< the repeat of that entry, from 1; 0 outside chain mode
    int32_t Queued = -1;      ///< the pattern that starts at the next bar line, -1 for none
    bool Chain = false;       ///< chain mode: playing the chain, or beginning it at the next bar line (or Start)
};

struct TEnginePosition {
    bool Playing = false;
    int32_t Loop = 0;      ///< the loop of the step played last, from 1; 0 before the first
    double BarTicks = 0;   ///< rhythm ticks since the current bar's step 0
    double RunTicks = 0;   ///< rhythm ticks through the run, as Place counts them (from the bar it began in)
    int32_t NextStep = 0;  ///< the step to play next
    double Bpm = 120;
    int32_t Pattern = 0;      ///< as in TEngineNote
    int32_t ChainEntry = -1;
    int32_t Repeat = 0;
    int32_t Queued = -1;
    bool Chain = false;
};

class TRhythmEngine;

// A producer's own queue to the engine: commands as TRhythmEngine's, from one thread at a time.
// Closing it keeps what it queued; the engine reads it all.
class TCommandPort {
public:
    ~TCommandPort();
    TCommandPort(const TCommandPort &) = delete;
    TCommandPort &operator=(const TCommandPort &) = delete;
    void Start(TMidiTime At);
    void Start(TMidiTime At, double BarTicks);
    void Pause(TMidiTime At);
    void Stop(TMidiTime At);
    void SetTempo(double Bpm, TMidiTime At);
    void Place(TMidiTime At, double RunTicks, double Bpm);
    void QueuePattern(int Pattern);
    void SetChain(bool On, int FromEntry = 0);

private:
    friend class TRhythmEngine;
    TCommandPort(TRhythmEngine &Engine, size_t Queue) : FEngine(Engine), FQueue(Queue) {}
    void Put(int Kind, TMidiTime At, double Value, double Bpm);
    TRhythmEngine &FEngine;
    size_t FQueue;
};

class TRhythmEngine {
public:
    static constexpr int64_t kUnitsPerTick = 24;
    static constexpr size_t kNoteRing = 4096;    ///< notifications waiting for the owner, at most
    static constexpr size_t kStepNoteRoom = 512; ///< Step notes are left out beyond this many waiting
    static constexpr size_t kPorts = 8;          ///< queues: the shared one and the ports'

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
    // The Fill switch for the steps with a fill condition; a loop takes it as it begins.
    void SetFill(bool On) { FFill.store(On, std::memory_order_relaxed); }
    bool Fill() const { return FFill.load(std::memory_order_relaxed); }
    // The metronome: a click on every beat while playing (the bar's first beat on AccentKey), a
    // note on Channel (1..16) placed like a step. It belongs to no pattern: never in a snapshot,
    // so never exported or recorded.
    void SetClick(bool On, uint8_t BeatKey, uint8_t AccentKey, uint8_t Channel)
    {
        FClickKeys.store(static_cast<uint32_t>(BeatKey & 0x7F) | static_cast<uint32_t>(AccentKey & 0x7F) << 8 |
                             static_cast<uint32_t>((Channel - 1) & 0x0F) << 16,
                         std::memory_order_relaxed);
        FClick.store(On, std::memory_order_relaxed);
    }
    bool Click() const { return FClick.load(std::memory_order_relaxed); }

    // A queue of its own for one producer thread; when all are taken, one that shares the
    // engine's own queue under its lock.
    std::unique_ptr<TCommandPort> OpenPort();

    // Commands, from any thread.
    void Start(TMidiTime At);                   ///< from the kept position (0 after Stop)
    void Start(TMidiTime At, double BarTicks);  ///< from a given position of the bar
    // From the top after Beats beats of clicks (the count-in), which begin at At; the clicks sound
    // whether the metronome is on or not. While paused or playing, as Start(At).
    void StartAfterCountIn(TMidiTime At, int Beats);
    void Pause(TMidiTime At);
    void Stop(TMidiTime At);
    void SetTempo(double Bpm, TMidiTime At);    ///< beats per minute, > 0
    void Place(TMidiTime At, double RunTicks, double Bpm);
    // The pattern (0-based) to play from the next bar line; -1 cancels. Naming the pattern that
    // plays cancels too. Applies as it arrives; answered by a Pattern note.
    void QueuePattern(int Pattern);
    // Chain mode on, from entry FromEntry (0-based), or off (the playing pattern plays on). Without
    // a chain in the snapshot it stays off. Applies as it arrives; answered by a Pattern note.
    void SetChain(bool On, int FromEntry = 0);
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
    friend class TCommandPort;
    enum class TCmd : uint8_t { Start, StartAt, Pause, Stop, Tempo, Place, Pattern, Chain };
    struct TCommand {
        TCmd Kind = TCmd::Start;
        TMidiTime At{};
        double Value = 0;
        double Bpm = 0;  ///< Place
        uint64_t Seq = 0;  ///< the order queued, across the queues
    };
    static bool Answered(TCmd Kind) { return Kind != TCmd::Tempo && Kind != TCmd::Place; }
    // A ring the producer fills and the engine thread empties; when full, the producer links a
    // larger one after it. The producer frees the rings the engine has left.
    struct TSegment {
        explicit TSegment(size_t Size) : Slots(Size) {}
        std::vector<TCommand> Slots;
        std::atomic<uint64_t> Head{0}, Tail{0};
        std::atomic<TSegment *> Next{nullptr};
        std::atomic<bool> Left{false};  ///< read out by the engine, which went on to Next
    };
    struct TQueue {
        TSegment *Oldest = nullptr, *Write = nullptr;  ///< the producer's
        TSegment *Read = nullptr;                      ///< the engine thread's
        bool Open = false;                             ///< a port has it (under FPortsLock)
    };
    void Queue(size_t Index, TCommand C);
    void ClosePort(size_t Index);
    const TCommand *Head(TQueue &Q, const TCommand **Second);
    void Pop(TQueue &Q);
    enum class TState : uint8_t { Stopped, Playing, Paused };
    struct TWaiting {
        TMidiTime Due;
        uint64_t Seq = 0;  ///< equal due times go in the order taken
        int64_t Units = 0, EndUnits = 0, ShiftNs = 0;
        TEngineMessage Message;
        // The heap's order: the earliest on top.
        bool operator<(const TWaiting &O) const { return Due != O.Due ? Due > O.Due : Seq > O.Seq; }
    };
    TMidiTime WaitingDue(const TWaiting &W) const;

    void FreeRetired();
    void Queue(const TCommand &C) { std::lock_guard<std::mutex> lock(FSharedLock); Queue(0, C); }
    bool PeekCommand(TCommand &C);
    void PopCommand();
    void Wake();
    void WaitWake(TMidiTime Until);
    size_t NoteCount() const;
    void Apply(const TCommand &C);
    void EnsureThread();
    void Halt();
    void Run();

    // Engine thread.
    TMidiTime DueOf(double Pos) const;
    TMidiTime StepTakeAt() const;
    double PosAt(TMidiTime T) const;
    TMidiTime NextEventDue() const;
    void PlayNextEvent();
    void BeginAt(TMidiTime At, double Pos, bool FromTop);
    void EndAt(TMidiTime At, bool Pause, TEngineNoteKind Note);
    void ChooseStartPattern();
    bool NextBar();
    void StartEntry(int Entry);
    void KeepInBank();
    void PlaceNextStep(double Pos);
    void PlayStep();
    void Enqueue(const TScheduleEvent &E);
    void Rekey();
    void PopWaiting();
    void Send(TMidiTime Due, const uint8_t *Bytes, size_t Size);
    TMidiTime WakeAt(const TCommand *Next) const;  ///< when the next message or command is to be handed out
    TMidiTime Early(TMidiTime Due) const { return Due == TMidiTime::max() ? Due : Due - FLead; }
    void PickUpSnapshot();
    void Notify(TEngineNoteKind Kind, int32_t Step);
    void PublishPosition();
    // 24 clocks a beat of 120 ticks, whatever the pattern: every bar line falls on a clock.
    static constexpr int64_t ClockSpacing() { return kTicksPerBeat * kUnitsPerTick / 24; }
    static constexpr int64_t BeatUnits() { return kTicksPerBeat * kUnitsPerTick; }
    void PlayClick();
    int64_t StepUnits() const { return FSnap->StepTicks(FPattern) * kUnitsPerTick; }
    int64_t BarUnits() const { return FSnap->BarTicks(FPattern) * kUnitsPerTick; }
    int32_t ChainRepeat() const { return FChainOn && FChainRepeat > 0 ? FChainRepeat : 0; }
    int32_t ShownEntry() const { return FChainOn && FChainRepeat > 0 ? FChainEntry : -1; }

    // Owner side.
    TTimedMidiSink *FSink;
    std::function<TMidiTime()> FNow;
    bool FManual = false;
    std::thread FThread;
    std::atomic<bool> FMidiClock{false};
    std::atomic<bool> FFill{false};
    std::atomic<bool> FClick{false};
    std::atomic<uint32_t> FClickKeys{76 | 77 << 8 | 9 << 16};

    // Commands: one queue per producer; the locks are the producers' alone.
    std::array<TQueue, kPorts> FQueues{};
    std::atomic<uint64_t> FCmdSeq{0};
    std::mutex FSharedLock;  ///< callers of the engine's own command functions take turns
    std::mutex FPortsLock;   ///< opening and closing ports
    std::mutex FThreadLock;  ///< starting and halting the thread
    std::atomic<bool> FQuit{false};
    int FWakeFd = -1;
    size_t FPeeked = kPorts;  ///< engine thread: the queue of the command PeekCommand gave

    // Snapshots: the newest unread one, and those the engine has let go of.
    std::atomic<TEngineSnapshot *> FPending{nullptr};
    std::array<std::atomic<TEngineSnapshot *>, 64> FRetired{};
    std::atomic<uint32_t> FRetiredHead{0}, FRetiredTail{0};

    // Notifications: engine to owner.
    std::array<TEngineNote, kNoteRing> FNotes{};
    std::atomic<uint32_t> FNoteHead{0}, FNoteTail{0};
    std::atomic<bool> FNotesBlocked{false};  ///< an answer waits for room: Drain wakes the engine
    int FNotifyFd = -1;

    // The position, for readers on other threads (sequence lock).
    std::atomic<uint32_t> FSeq{0};
    std::atomic<int64_t> FPubAnchorNs{0};
    std::atomic<double> FPubAnchorPos{0}, FPubBpm{120};
    std::atomic<int64_t> FPubBarStart{0};
    std::atomic<int32_t> FPubNextIndex{0};
    std::atomic<int32_t> FPubLoop{0};
    std::atomic<bool> FPubPlaying{false};
    std::atomic<int32_t> FPubPattern{0}, FPubEntry{-1}, FPubRepeat{0}, FPubQueued{-1};
    std::atomic<bool> FPubChain{false};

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
    int64_t FNextClick = 0;  ///< units of the next beat; below 0 during a count-in
    bool FTransportDue = false;
    TMidiTime FTransportAt{};
    std::array<uint8_t, 4> FTransport{};
    size_t FTransportSize = 0;
    int64_t FLoop = 0;  ///< the loop of the playing pattern, from 1; 0 after Stop
    int FPattern = 0;   ///< the pattern playing (or paused, or that played last)
    int FQueued = -1;   ///< the pattern that starts at the next bar line (or Start), -1 for none
    bool FChainOn = false;   ///< chain mode
    int FChainEntry = 0;     ///< chain mode: the entry playing, or that the next Start begins with
    int FChainRepeat = 0;    ///< chain mode: the entry's loop playing, from 1; 0 before it begins
    int FChainPending = -1;  ///< the entry chain mode begins with at the next bar line, -1 for none
    bool FEnding = false;    ///< the chain has ended: playing stops at the bar line FNextStep
    TMidiTime FPlayFrom{};  ///< no message of this run is due before it
    std::array<TScheduleEvent, kMaxStepEvents> FStepEvents{};
    // Messages taken from their steps, waiting for their due times: a heap, earliest first.
    std::array<TWaiting, 1024> FWaiting{};
    size_t FWaitingCount = 0;
    uint64_t FSeqNo = 0;
    // How long before its due time each message goes to the sink, which places it itself.
    std::chrono::nanoseconds FLead{0};
    TMidiTime FLastDue{};  ///< the latest due time handed out: what ends playing comes no earlier
};

}  // namespace lumo
