// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmEngine.h"

#include "lumoTimer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumo {

namespace {
constexpr TMidiTime kNever = TMidiTime::max();
// The last stretch before a due time is waited out awake: at 8 steps a second this costs at
// most 0.2 % of a core and takes the wake-up latency of an idle core out of the timing.
constexpr auto kSpinBeforeDue = std::chrono::microseconds(250);
// A sink's lead is taken up to this: a command (Stop, a tempo) may apply that much later.
constexpr std::chrono::nanoseconds kMaxLead = std::chrono::milliseconds(50);
constexpr uint8_t kTimingClock = 0xF8, kStart = 0xFA, kContinue = 0xFB, kStopMsg = 0xFC, kSongPosition = 0xF2;

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

TEngineMessage MessageOf(const TScheduleEvent &e)
{
    TEngineMessage m;
    m.Bytes = {e.Status, e.Data1, e.Data2};
    const uint8_t hi = e.Status >> 4;
    m.Size = (hi == 0xC || hi == 0xD) ? 2 : 3;
    return m;
}

bool IsNoteOff(const TLumoMidiEvent &e) { return (e.Event() >> 4) == 0x8; }
static_assert(TRhythmEngine::kUnitsPerTick == kScheduleUnitsPerTick, "the engine's positions are the schedule's");

int64_t CeilTo(int64_t Origin, double Pos, int64_t Spacing)
{
    const double rel = (Pos - static_cast<double>(Origin)) / static_cast<double>(Spacing);
    // A position a hair below a grid point (float rounding) counts as on it.
    int64_t k = static_cast<int64_t>(std::ceil(rel - 1e-9));
    if (k < 0) k = 0;
    return Origin + k * Spacing;
}
}  // namespace

// ---- snapshot -------------------------------------------------------------------------------

TEngineSnapshot::TEngineSnapshot(const TRhythmList &UnsortedList, int Beats, int Steps)
{
    TPattern p;
    p.Beats = std::clamp(Beats, 1, 8);
    p.Steps = std::clamp(Steps, 1, 8);
    p.StepTicks = StepLength(p.Steps);
    const int n = p.Beats * p.Steps;
    std::vector<std::vector<TScheduleEvent>> steps(n);
    for (const auto &entry : UnsortedList) {
        const TLumoMidiEvent &e = *entry.second;
        const int32_t t = e.StartTime();
        if (t % p.StepTicks != 0) continue;
        int32_t k = t / p.StepTicks;
        if (IsNoteOff(e)) --k;  // ends the step before
        if (k < 0 || k >= n) continue;
        const int64_t units = static_cast<int64_t>(t) * TRhythmEngine::kUnitsPerTick;
        steps[k].push_back({units, units, 0, e.Event(), e.Data1(), e.Data2()});
    }
    // A step's own messages first, then the note-offs that end it, as the list has them.
    p.Begin.push_back(0);
    for (auto &q : steps) {
        std::stable_partition(q.begin(), q.end(), [](const TScheduleEvent &e) { return (e.Status >> 4) != 0x8; });
        if (q.size() > kMaxStepEvents) q.resize(kMaxStepEvents);
        p.Events.insert(p.Events.end(), q.begin(), q.end());
        p.Begin.push_back(static_cast<uint32_t>(p.Events.size()));
    }
    FPatterns.push_back(std::move(p));
}

TEngineSnapshot::TEngineSnapshot(const TRhythmData &Data, uint8_t Channel) : FChannel(Channel) { AddData(Data); }

TEngineSnapshot::TEngineSnapshot(const TRhythmBank &Bank, uint8_t Channel) : FChannel(Channel)
{
    for (const TRhythmData &d : Bank.Patterns) AddData(d);
    if (FPatterns.empty()) AddData(TRhythmData{});
    FCurrent = Clamp(Bank.Current);
    if (Bank.HasChain) {
        for (TChainEntry e : Bank.Chain.Entries) {
            if (e.Pattern < 0 || e.Pattern >= PatternCount()) continue;
            e.Repeats = std::clamp(e.Repeats, 1, kMaxChainRepeats);
            FChain.push_back(e);
        }
        FChainLoop = Bank.Chain.Loop;
    }
}

void TEngineSnapshot::AddData(const TRhythmData &Data)
{
    TPattern p;
    p.Beats = std::clamp(Data.Beats, 1, 8);
    p.Steps = std::clamp(Data.Steps, 1, 8);
    p.StepTicks = StepLength(p.Steps);
    p.FromData = true;
    p.Data = Data;
    FEarly = std::max<std::chrono::nanoseconds>(FEarly, std::chrono::milliseconds(std::clamp(Data.HumanizeTime, 0, kMaxHumanizeTime)));
    FPatterns.push_back(std::move(p));
}

size_t TEngineSnapshot::StepEvents(int Pattern, int64_t Loop, bool Fill, int Step, TScheduleEvent *Out) const
{
    const TPattern &p = At(Pattern);
    if (Step < 0 || Step >= p.Beats * p.Steps) return 0;
    if (p.FromData) return BuildStepSchedule(p.Data, FChannel, Loop, Fill, Step, Out);
    const size_t n = p.Begin[Step + 1] - p.Begin[Step];
    std::copy_n(p.Events.data() + p.Begin[Step], n, Out);
    return n;
}

// ---- owner side -----------------------------------------------------------------------------

TRhythmEngine::TRhythmEngine(TTimedMidiSink *Sink)
    : FSink(Sink), FWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), FNotifyFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    for (TQueue &q : FQueues) q.Oldest = q.Write = q.Read = new TSegment(64);
    FQueues[0].Open = true;  // the engine's own
    FSnap = new TEngineSnapshot(TRhythmList{}, 4, 4);
    PublishPosition();
}

TRhythmEngine::~TRhythmEngine()
{
    Halt();
    Drain([](const TEngineNote &) {});
    delete FSnap;
    delete FPending.exchange(nullptr);
    for (TQueue &q : FQueues)
        for (TSegment *seg = q.Oldest; seg;) {
            TSegment *next = seg->Next.load(std::memory_order_relaxed);
            delete seg;
            seg = next;
        }
    if (FNotifyFd >= 0) ::close(FNotifyFd);
    if (FWakeFd >= 0) ::close(FWakeFd);
}

void TRhythmEngine::SetSink(TTimedMidiSink *Sink)
{
    Halt();
    FSink = Sink;
}

void TRhythmEngine::Publish(std::unique_ptr<TEngineSnapshot> Snapshot)
{
    FreeRetired();
    delete FPending.exchange(Snapshot.release(), std::memory_order_acq_rel);  // one the engine never took
}

void TRhythmEngine::Drain(const std::function<void(const TEngineNote &)> &Handle)
{
    uint64_t count;
    if (FNotifyFd >= 0) (void)!::read(FNotifyFd, &count, sizeof count);
    uint32_t tail = FNoteTail.load(std::memory_order_relaxed);
    const uint32_t head = FNoteHead.load(std::memory_order_acquire);
    for (; tail != head; ++tail) {
        const TEngineNote note = FNotes[tail % FNotes.size()];
        FNoteTail.store(tail + 1, std::memory_order_release);
        if (Handle) Handle(note);
    }
    if (FNotesBlocked.exchange(false, std::memory_order_acq_rel)) Wake();  // room for the held answer
    FreeRetired();
}

void TRhythmEngine::FreeRetired()
{
    uint32_t rtail = FRetiredTail.load(std::memory_order_relaxed);
    const uint32_t rhead = FRetiredHead.load(std::memory_order_acquire);
    for (; rtail != rhead; ++rtail) delete FRetired[rtail % FRetired.size()].exchange(nullptr);
    FRetiredTail.store(rtail, std::memory_order_release);
}

void TRhythmEngine::Start(TMidiTime At) { Queue({TCmd::Start, At, 0}); }
void TRhythmEngine::Start(TMidiTime At, double BarTicks) { Queue({TCmd::StartAt, At, BarTicks}); }
void TRhythmEngine::StartAfterCountIn(TMidiTime At, int Beats) { Queue({TCmd::Start, At, static_cast<double>(std::clamp(Beats, 0, 64))}); }
void TRhythmEngine::Pause(TMidiTime At) { Queue({TCmd::Pause, At, 0}); }
void TRhythmEngine::Stop(TMidiTime At) { Queue({TCmd::Stop, At, 0}); }
void TRhythmEngine::SetTempo(double Bpm, TMidiTime At)
{
    if (Bpm > 0 && std::isfinite(Bpm)) Queue({TCmd::Tempo, At, Bpm});
}

void TRhythmEngine::Place(TMidiTime At, double RunTicks, double Bpm)
{
    if (Bpm > 0 && std::isfinite(Bpm) && std::isfinite(RunTicks)) Queue({TCmd::Place, At, RunTicks, Bpm});
}

void TRhythmEngine::QueuePattern(int Pattern) { Queue({TCmd::Pattern, Now(), static_cast<double>(std::max(Pattern, -1))}); }
void TRhythmEngine::SetChain(bool On, int FromEntry) { Queue({TCmd::Chain, Now(), On ? static_cast<double>(std::max(FromEntry, 0)) : -1.0}); }

std::unique_ptr<TCommandPort> TRhythmEngine::OpenPort()
{
    std::lock_guard<std::mutex> lock(FPortsLock);
    for (size_t i = 1; i < kPorts; ++i)
        if (!FQueues[i].Open) {
            FQueues[i].Open = true;
            return std::unique_ptr<TCommandPort>(new TCommandPort(*this, i));
        }
    return std::unique_ptr<TCommandPort>(new TCommandPort(*this, 0));
}

void TRhythmEngine::ClosePort(size_t Index)
{
    // What it queued stays queued; the next port to open here goes on after it.
    std::lock_guard<std::mutex> lock(FPortsLock);
    if (Index != 0) FQueues[Index].Open = false;
}

// Producer side: the caller owns queue Index for the time of the call.
void TRhythmEngine::Queue(size_t Index, TCommand C)
{
    TQueue &q = FQueues[Index];
    // Rings the engine has read out are freed here, on the caller's side.
    while (q.Oldest != q.Write && q.Oldest->Left.load(std::memory_order_acquire)) {
        TSegment *next = q.Oldest->Next.load(std::memory_order_relaxed);
        delete q.Oldest;
        q.Oldest = next;
    }
    C.Seq = FCmdSeq.fetch_add(1, std::memory_order_relaxed);
    TSegment *seg = q.Write;
    uint64_t tail = seg->Tail.load(std::memory_order_relaxed);
    if (tail - seg->Head.load(std::memory_order_acquire) == seg->Slots.size()) {
        // Full: grown here, never on the engine thread.
        TSegment *grown = new TSegment(seg->Slots.size() * 2);
        seg->Next.store(grown, std::memory_order_release);
        q.Write = seg = grown;
        tail = 0;
    }
    seg->Slots[tail % seg->Slots.size()] = C;
    seg->Tail.store(tail + 1, std::memory_order_release);
    // The thread starts with the first Start; until then the commands wait for it.
    if (C.Kind == TCmd::Start || C.Kind == TCmd::StartAt) {
        std::lock_guard<std::mutex> lock(FThreadLock);
        if (!FManual && !FThread.joinable()) FThread = std::thread(&TRhythmEngine::Run, this);
    }
    Wake();
}

// Engine side: the queue's first command (and the one after it in the same ring), if any.
const TRhythmEngine::TCommand *TRhythmEngine::Head(TQueue &Q, const TCommand **Second)
{
    for (;;) {
        TSegment *seg = Q.Read;
        const uint64_t head = seg->Head.load(std::memory_order_relaxed);
        // Next before Tail: a ring is linked only once its producer has stopped filling it.
        TSegment *next = seg->Next.load(std::memory_order_acquire);
        const uint64_t tail = seg->Tail.load(std::memory_order_acquire);
        if (head != tail) {
            const size_t n = seg->Slots.size();
            if (Second) *Second = tail - head >= 2 ? &seg->Slots[(head + 1) % n] : nullptr;
            return &seg->Slots[head % n];
        }
        if (!next) return nullptr;
        Q.Read = next;
        seg->Left.store(true, std::memory_order_release);
    }
}

void TRhythmEngine::Pop(TQueue &Q)
{
    TSegment *seg = Q.Read;
    seg->Head.store(seg->Head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool TRhythmEngine::PeekCommand(TCommand &C)
{
    for (;;) {
        // The first queued across the queues.
        const TCommand *best = nullptr, *second = nullptr;
        size_t index = kPorts;
        uint64_t others = std::numeric_limits<uint64_t>::max();
        for (size_t i = 0; i < kPorts; ++i) {
            const TCommand *after = nullptr;
            const TCommand *h = Head(FQueues[i], &after);
            if (!h) continue;
            if (!best || h->Seq < best->Seq) {
                if (best) others = std::min(others, best->Seq);
                best = h, second = after, index = i;
            } else {
                others = std::min(others, h->Seq);
            }
        }
        FPeeked = index;
        if (!best) return false;
        // A tempo followed by another before anything else: the newer one stands for both.
        if (!Answered(best->Kind) && second && second->Kind == best->Kind && second->Seq < others) {
            Pop(FQueues[index]);
            continue;
        }
        // An answer needs room in the notes; without it the command waits for the owner's Drain.
        if (Answered(best->Kind) && NoteCount() >= kNoteRing) {
            FNotesBlocked.store(true, std::memory_order_seq_cst);
            if (NoteCount() >= kNoteRing) {
                FPeeked = kPorts;
                return false;
            }
            FNotesBlocked.store(false, std::memory_order_relaxed);
        }
        C = *best;
        return true;
    }
}

void TRhythmEngine::PopCommand()
{
    if (FPeeked < kPorts) Pop(FQueues[FPeeked]);
    FPeeked = kPorts;
}

size_t TRhythmEngine::NoteCount() const
{
    return FNoteHead.load(std::memory_order_relaxed) - FNoteTail.load(std::memory_order_acquire);
}

void TRhythmEngine::Wake()
{
    const uint64_t one = 1;
    if (FWakeFd >= 0) (void)!::write(FWakeFd, &one, sizeof one);
}

void TRhythmEngine::WaitWake(TMidiTime Until)
{
    pollfd p{FWakeFd, POLLIN, 0};
    if (Until == kNever) {
        ::ppoll(&p, 1, nullptr, nullptr);
    } else {
        const auto left = std::max<int64_t>(0, (Until - TMidiClock::now()).count());
        const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        ::ppoll(&p, 1, &ts, nullptr);
    }
    // Cleared before the queues are looked at: a command queued after this wakes the next wait.
    uint64_t count;
    (void)!::read(FWakeFd, &count, sizeof count);
}

void TRhythmEngine::Halt()
{
    std::lock_guard<std::mutex> lock(FThreadLock);
    if (!FThread.joinable()) return;
    FQuit.store(true, std::memory_order_release);
    Wake();
    FThread.join();
    FQuit.store(false, std::memory_order_relaxed);
}

void TCommandPort::Put(int Kind, TMidiTime At, double Value, double Bpm)
{
    const TRhythmEngine::TCommand c{static_cast<TRhythmEngine::TCmd>(Kind), At, Value, Bpm};
    if (FQueue == 0) FEngine.Queue(c);  // no queue of its own: shares the engine's, under its lock
    else FEngine.Queue(FQueue, c);
}
void TCommandPort::Start(TMidiTime At) { Put(static_cast<int>(TRhythmEngine::TCmd::Start), At, 0, 0); }
void TCommandPort::Start(TMidiTime At, double BarTicks) { Put(static_cast<int>(TRhythmEngine::TCmd::StartAt), At, BarTicks, 0); }
void TCommandPort::Pause(TMidiTime At) { Put(static_cast<int>(TRhythmEngine::TCmd::Pause), At, 0, 0); }
void TCommandPort::Stop(TMidiTime At) { Put(static_cast<int>(TRhythmEngine::TCmd::Stop), At, 0, 0); }
void TCommandPort::SetTempo(double Bpm, TMidiTime At)
{
    if (Bpm > 0 && std::isfinite(Bpm)) Put(static_cast<int>(TRhythmEngine::TCmd::Tempo), At, Bpm, 0);
}
void TCommandPort::Place(TMidiTime At, double RunTicks, double Bpm)
{
    if (Bpm > 0 && std::isfinite(Bpm) && std::isfinite(RunTicks)) Put(static_cast<int>(TRhythmEngine::TCmd::Place), At, RunTicks, Bpm);
}
void TCommandPort::QueuePattern(int Pattern)
{
    Put(static_cast<int>(TRhythmEngine::TCmd::Pattern), FEngine.Now(), static_cast<double>(std::max(Pattern, -1)), 0);
}
void TCommandPort::SetChain(bool On, int FromEntry)
{
    Put(static_cast<int>(TRhythmEngine::TCmd::Chain), FEngine.Now(), On ? static_cast<double>(std::max(FromEntry, 0)) : -1.0, 0);
}
TCommandPort::~TCommandPort() { FEngine.ClosePort(FQueue); }

TEnginePosition TRhythmEngine::Position(TMidiTime At) const
{
    TEnginePosition p;
    for (;;) {
        const uint32_t s1 = FSeq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        const int64_t anchorNs = FPubAnchorNs.load(std::memory_order_relaxed);
        const double anchorPos = FPubAnchorPos.load(std::memory_order_relaxed);
        const double bpm = FPubBpm.load(std::memory_order_relaxed);
        const int64_t barStart = FPubBarStart.load(std::memory_order_relaxed);
        p.NextStep = FPubNextIndex.load(std::memory_order_relaxed);
        p.Loop = FPubLoop.load(std::memory_order_relaxed);
        p.Playing = FPubPlaying.load(std::memory_order_relaxed);
        p.Pattern = FPubPattern.load(std::memory_order_relaxed);
        p.ChainEntry = FPubEntry.load(std::memory_order_relaxed);
        p.Repeat = FPubRepeat.load(std::memory_order_relaxed);
        p.Queued = FPubQueued.load(std::memory_order_relaxed);
        p.Chain = FPubChain.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (FSeq.load(std::memory_order_relaxed) != s1) continue;
        double pos = anchorPos;
        if (p.Playing) {
            const double ns = static_cast<double>(At.time_since_epoch().count() - anchorNs);
            pos += ns * bpm * kTicksPerBeat * kUnitsPerTick / 60e9;
        }
        p.BarTicks = (pos - static_cast<double>(barStart)) / kUnitsPerTick;
        p.RunTicks = pos / kUnitsPerTick;
        p.Bpm = bpm;
        return p;
    }
}

// ---- the engine thread ----------------------------------------------------------------------

void TRhythmEngine::Run()
{
    NameThisThread("batuka-engine");
    RaiseThreadPriority();
    while (!FQuit.load(std::memory_order_acquire)) {
        Advance(TMidiClock::now());
        if (FQuit.load(std::memory_order_acquire)) break;
        const TMidiTime wake = NextDue();
        const TMidiTime now = TMidiClock::now();
        if (wake <= now) continue;
        // With a lead the sink places each message itself: a late wake-up costs no timing, and
        // the last stretch is slept, not spun.
        const auto spin = FLead > std::chrono::nanoseconds(0) ? TMidiClock::duration(0) : TMidiClock::duration(kSpinBeforeDue);
        if (wake == kNever) {
            WaitWake(kNever);
        } else if (wake - now > spin) {
            // Woken a little early: a sleeping core can take longer than that to wake.
            WaitWake(wake - spin);
        } else {
            while (TMidiClock::now() < wake) CpuRelax();
        }
    }
    Advance(TMidiClock::now());  // what was queued before the halt (a Stop's note-offs)
}

TMidiTime TRhythmEngine::NextDue()
{
    TCommand c;
    return WakeAt(PeekCommand(c) ? &c : nullptr);
}

TMidiTime TRhythmEngine::WakeAt(const TCommand *Next) const
{
    TMidiTime due = Early(NextEventDue());
    if (Next && Early(Next->At) < due) due = Early(Next->At);
    return due;
}

void TRhythmEngine::Advance(TMidiTime Now)
{
    if (FState != TState::Playing) PickUpSnapshot();
    FLead = FSink ? std::clamp(FSink->Lead(), std::chrono::nanoseconds(0), kMaxLead) : std::chrono::nanoseconds(0);
    const TMidiTime horizon = Now + FLead;
    for (;;) {
        TCommand c;
        const bool command = PeekCommand(c) && c.At <= horizon;
        TMidiTime event = NextEventDue();
        if (event != kNever && Now - event > std::chrono::seconds(1)) {
            // Woken far too late (a suspended machine): go on from now rather than catch up.
            const auto late = Now - event;
            FAnchorTime += late;
            FTransportAt += late;
            event += late;
            Rekey();
        }
        if (command && c.At <= event) {
            PopCommand();
            // Started from now, the first step would reach an output that places messages
            // itself too late for its place: the rhythm starts as soon as it can be placed.
            if (c.Kind == TCmd::Start && FLead > std::chrono::nanoseconds(0) && c.At < horizon) c.At = horizon;
            Apply(c);
        } else if (event <= horizon) {
            PlayNextEvent();
        } else {
            break;
        }
    }
}

void TRhythmEngine::Apply(const TCommand &C)
{
    switch (C.Kind) {
    case TCmd::Start:
        if (FState == TState::Playing) {
            Notify(TEngineNoteKind::Started, FNextIndex);  // one answer per command
            break;
        }
        if (FState == TState::Stopped) {
            PickUpSnapshot();
            ChooseStartPattern();
            // A count-in: the bar begins that many beats later, and the clicks run from now.
            const double beats = C.Value;
            BeginAt(C.At + std::chrono::nanoseconds(std::llround(beats * 60e9 / FBpm)), 0, true);
            FNextClick = -static_cast<int64_t>(beats) * BeatUnits();
        } else {
            BeginAt(C.At, FAnchorPos, false);
        }
        break;
    case TCmd::StartAt: {
        if (FState == TState::Playing) {
            Notify(TEngineNoteKind::Started, FNextIndex);
            break;
        }
        PickUpSnapshot();
        if (FState == TState::Stopped) ChooseStartPattern();
        const double pos = std::max(0.0, C.Value) * kUnitsPerTick;
        FBarStart = 0;
        PlaceNextStep(pos);
        FWaitingCount = 0;
        BeginAt(C.At, pos, pos == 0);
        break;
    }
    case TCmd::Pause: EndAt(C.At, true, TEngineNoteKind::Paused); break;
    case TCmd::Stop: EndAt(C.At, false, TEngineNoteKind::Stopped); break;
    case TCmd::Pattern: {
        const int p = static_cast<int>(C.Value);
        if (p < 0) {
            FQueued = -1;
        } else if (FState != TState::Stopped && FSnap->Clamp(p) == FPattern) {
            FQueued = -1;  // the pattern that plays: it plays on
        } else {
            FQueued = FSnap->Clamp(p);
            FChainPending = -1;  // the newer choice
        }
        Notify(TEngineNoteKind::Pattern, FNextIndex);
        PublishPosition();
        break;
    }
    case TCmd::Chain: {
        const int from = static_cast<int>(C.Value);
        FChainPending = -1;
        if (from < 0 || !FSnap->HasChain()) {
            // Off: the playing pattern plays on, its loops counted on.
            FChainOn = false;
            FChainRepeat = 0;
        } else {
            const int entry = std::min(from, FSnap->ChainSize() - 1);
            FQueued = -1;  // the newer choice
            if (FState == TState::Stopped) {
                FChainOn = true;
                FChainEntry = entry;
                FChainRepeat = 0;
            } else {
                FChainPending = entry;  // from the next bar line
            }
        }
        Notify(TEngineNoteKind::Pattern, FNextIndex);
        PublishPosition();
        break;
    }
    case TCmd::Tempo:
        if (FState == TState::Playing) {
            FAnchorPos = PosAt(C.At);
            FAnchorTime = C.At;
        }
        FBpm = C.Value;
        Rekey();
        PublishPosition();
        break;
    case TCmd::Place:
        if (FState != TState::Playing) break;
        FAnchorTime = C.At;
        FAnchorPos = C.Value * kUnitsPerTick;
        FBpm = C.Bpm;
        Rekey();
        PublishPosition();
        break;
    }
}

void TRhythmEngine::BeginAt(TMidiTime At, double Pos, bool FromTop)
{
    PickUpSnapshot();
    FState = TState::Playing;
    FAnchorTime = At;
    FAnchorPos = Pos;
    FPlayFrom = At;
    if (FromTop) {
        FBarStart = FNextStep = 0;
        FNextIndex = 0;
        FWaitingCount = 0;
    }
    // After Continue a receiver counts from the Song Position with the next clock, which must
    // fall on a sixteenth (6 clocks); the clocks before it are left out.
    FNextClock = CeilTo(FBarStart, Pos, FromTop ? ClockSpacing() : 6 * ClockSpacing());
    FNextClick = CeilTo(FBarStart, Pos, BeatUnits());
    FTransportDue = false;
    if (MidiClock()) {
        FTransportSize = 0;
        if (FromTop) {
            FTransport[FTransportSize++] = kStart;
        } else {
            const int64_t sixteenths = (FNextClock - FBarStart) / (6 * ClockSpacing());
            if (sixteenths > 0) {
                FTransport[FTransportSize++] = kSongPosition;
                FTransport[FTransportSize++] = static_cast<uint8_t>(sixteenths & 0x7F);
                FTransport[FTransportSize++] = static_cast<uint8_t>((sixteenths >> 7) & 0x7F);
            }
            FTransport[FTransportSize++] = kContinue;
        }
        FTransportDue = true;
        FTransportAt = At;
    }
    Notify(TEngineNoteKind::Started, FNextIndex);
    PublishPosition();
}

void TRhythmEngine::ChooseStartPattern()
{
    if (FQueued >= 0) {
        // Queued while stopped: that pattern, outside the chain.
        FPattern = FQueued;
        FQueued = -1;
        FChainOn = false;
        FChainRepeat = 0;
    } else if (FChainOn) {
        StartEntry(FChainEntry);
    } else {
        FPattern = FSnap->Current();
    }
}

void TRhythmEngine::StartEntry(int Entry)
{
    FChainOn = true;
    FChainEntry = std::clamp(Entry, 0, FSnap->ChainSize() - 1);
    FChainRepeat = 1;
    FPattern = FSnap->Clamp(FSnap->ChainEntry(FChainEntry).Pattern);
}

// At a bar line: which pattern plays the bar and its loop. False when the chain has ended.
bool TRhythmEngine::NextBar()
{
    if (FQueued >= 0) {
        FPattern = FQueued;
        FQueued = -1;
        FChainOn = false;  // a pattern chosen while the chain played: chain mode ends
        FChainRepeat = 0;
        FLoop = 1;
        return true;
    }
    if (FChainPending >= 0) {
        StartEntry(FChainPending);
        FChainPending = -1;
        FLoop = 1;
        return true;
    }
    if (FChainOn && FChainRepeat > 0) {
        if (FChainRepeat < FSnap->ChainEntry(FChainEntry).Repeats) {
            ++FChainRepeat;
            ++FLoop;
            return true;
        }
        int next = FChainEntry + 1;
        if (next >= FSnap->ChainSize()) {
            if (!FSnap->ChainLoop()) return false;
            next = 0;
        }
        StartEntry(next);
        FLoop = 1;
        return true;
    }
    ++FLoop;
    return true;
}

// The snapshot changed: what plays stays, within the new bank and chain.
void TRhythmEngine::KeepInBank()
{
    FPattern = FSnap->Clamp(FPattern);
    if (FQueued >= 0) FQueued = FSnap->Clamp(FQueued);
    if (!FSnap->HasChain()) {
        FChainOn = false;
        FChainRepeat = 0;
        FChainPending = -1;
        FChainEntry = 0;
        return;
    }
    FChainEntry = std::min(FChainEntry, FSnap->ChainSize() - 1);
    if (FChainPending >= 0) FChainPending = std::min(FChainPending, FSnap->ChainSize() - 1);
}

// The first step at or after Pos (units) in the bar from FBarStart: a step of the bar, or else
// the next bar line.
void TRhythmEngine::PlaceNextStep(double Pos)
{
    const int64_t d = StepUnits(), bar = BarUnits();
    const int64_t k = (CeilTo(FBarStart, Pos, d) - FBarStart) / d;
    if (k < FSnap->StepCount(FPattern) && k * d < bar) {
        FNextIndex = static_cast<int32_t>(k);
        FNextStep = FBarStart + k * d;
    } else {
        FNextIndex = 0;  // the next bar's first step
        FNextStep = CeilTo(FBarStart, Pos, bar);
    }
}

void TRhythmEngine::EndAt(TMidiTime At, bool Pause, TEngineNoteKind Note)
{
    FEnding = false;
    if (FState == TState::Playing) {
        FAnchorPos = std::min(PosAt(std::max(At, FAnchorTime)), static_cast<double>(FNextStep));
        // Never before what was already handed out (ahead of its time, or for an earlier time
        // than a late command's): a note-off must not overtake its note-on.
        const TMidiTime end = std::max(At, FLastDue);
        if (MidiClock() && !FTransportDue) {
            const uint8_t stop = kStopMsg;
            Send(end, &stop, 1);
        }
        FTransportDue = false;
        // What sounds ends now; what has not begun yet stays unplayed.
        while (FWaitingCount != 0) {
            const TEngineMessage m = FWaiting[0].Message;
            PopWaiting();
            if ((m.Bytes[0] >> 4) == 0x8) Send(end, m.Bytes.data(), m.Size);
        }
        if (Pause) FState = TState::Paused;
    }
    if (!Pause) {
        FState = TState::Stopped;
        FAnchorPos = 0;
        FBarStart = FNextStep = FNextClock = 0;
        FNextIndex = 0;
        FWaitingCount = 0;
        FLoop = 0;
        // The queue goes; chain mode stays (one that was to begin at the next bar line too),
        // back at its first entry, as the bar is back at its first step.
        FQueued = -1;
        if (FChainPending >= 0) FChainOn = true;
        FChainPending = -1;
        FChainEntry = 0;
        FChainRepeat = 0;
    }
    Notify(Note, FNextIndex);
    PublishPosition();
}

TMidiTime TRhythmEngine::DueOf(double Pos) const
{
    const double nsPerUnit = 60e9 / (FBpm * kTicksPerBeat * kUnitsPerTick);
    return FAnchorTime + std::chrono::nanoseconds(std::llround((Pos - FAnchorPos) * nsPerUnit));
}

double TRhythmEngine::PosAt(TMidiTime T) const
{
    const double ns = static_cast<double>((T - FAnchorTime).count());
    return FAnchorPos + ns * FBpm * kTicksPerBeat * kUnitsPerTick / 60e9;
}

TMidiTime TRhythmEngine::StepTakeAt() const
{
    const std::chrono::nanoseconds early = std::min(FSnap->Early(), std::chrono::nanoseconds(std::chrono::milliseconds(kMaxHumanizeTime)));
    return DueOf(static_cast<double>(FNextStep)) - early;
}

TMidiTime TRhythmEngine::NextEventDue() const
{
    if (FState != TState::Playing) return kNever;
    if (FTransportDue) return FTransportAt;
    // Ending: the bar line itself, where playing stops, instead of a step taken ahead of it.
    TMidiTime due = FEnding ? DueOf(static_cast<double>(FNextStep)) : StepTakeAt();
    if (MidiClock() && FNextClock < FNextStep) due = std::min(due, DueOf(static_cast<double>(FNextClock)));
    if (FNextClick < FNextStep) due = std::min(due, DueOf(static_cast<double>(FNextClick)));
    if (FWaitingCount != 0) due = std::min(due, FWaiting[0].Due);
    return due;
}

void TRhythmEngine::PlayNextEvent()
{
    if (FTransportDue) {
        FTransportDue = false;
        if (FTransport[0] == kSongPosition) {
            Send(FTransportAt, FTransport.data(), 3);
            Send(FTransportAt, &FTransport[3], 1);
        } else {
            Send(FTransportAt, FTransport.data(), 1);
        }
        return;
    }
    // At equal times: a step is taken first, then the clock that falls on it, then the messages
    // in the order taken (the note-offs of the step before, then the step's own).
    const TMidiTime step = FEnding ? DueOf(static_cast<double>(FNextStep)) : StepTakeAt();
    const TMidiTime clock = MidiClock() && FNextClock < FNextStep ? DueOf(static_cast<double>(FNextClock)) : kNever;
    const TMidiTime waiting = FWaitingCount != 0 ? FWaiting[0].Due : kNever;
    const TMidiTime click = FNextClick < FNextStep ? DueOf(static_cast<double>(FNextClick)) : kNever;
    if (click < step && click < clock && click < waiting) {
        PlayClick();
    } else if (FEnding && step <= clock && step < waiting) {
        // The chain's end: what the last bar sent before its end went at its own time.
        EndAt(step, false, TEngineNoteKind::Ended);
    } else if (!FEnding && step <= clock && step <= waiting) {
        PlayStep();
    } else if (clock <= waiting) {
        Send(clock, &kTimingClock, 1);
        FNextClock += ClockSpacing();
    } else {
        const TWaiting w = FWaiting[0];
        PopWaiting();
        Send(w.Due, w.Message.Bytes.data(), w.Message.Size);
    }
}

// The beat's click, with its note-off a sixteenth later; kept in step with the beats whether it
// sounds or not, so that switching it on never plays the beats it missed.
void TRhythmEngine::PlayClick()
{
    const int64_t at = FNextClick;
    FNextClick += BeatUnits();
    if (!Click() && at >= 0) return;
    const uint32_t keys = FClickKeys.load(std::memory_order_relaxed);
    // The count-in's bars are the first bar's size, counted back from its line.
    const bool accent = (at < 0 ? -at : at - FBarStart) % BarUnits() == 0;
    const auto ch = static_cast<uint8_t>(keys >> 16 & 0x0F);
    const auto key = static_cast<uint8_t>(accent ? keys >> 8 & 0x7F : keys & 0x7F);
    const uint8_t on[3] = {static_cast<uint8_t>(0x90 | ch), key, static_cast<uint8_t>(accent ? 127 : 100)};
    Send(DueOf(static_cast<double>(at)), on, 3);
    TWaiting w;
    w.Units = w.EndUnits = at + BeatUnits() / 4;
    w.Seq = FSeqNo++;
    w.Message.Bytes = {static_cast<uint8_t>(0x80 | ch), key, kNoteOffVelocity};
    w.Message.Size = 3;
    w.Due = WaitingDue(w);
    if (FWaitingCount == FWaiting.size()) return;  // never expected: the click stays short
    FWaiting[FWaitingCount++] = w;
    std::push_heap(FWaiting.begin(), FWaiting.begin() + FWaitingCount);
}

void TRhythmEngine::PlayStep()
{
    PickUpSnapshot();
    const int32_t index = FNextIndex;
    if (index == 0) {
        // A bar line: the pattern and loop of the bar are decided now, as its first step is taken.
        if (FLoop == 0) {
            FLoop = 1;  // the run's first step
        } else if (!NextBar()) {
            FEnding = true;  // the chain has ended: playing stops at this bar line
            PublishPosition();
            return;
        }
        FBarStart = FNextStep;
        // Clocks keep in phase with the bar, whatever the last bar's size; those of the last bar
        // still to come (a step taken early) go first.
        if (FNextClock >= FBarStart) FNextClock = FBarStart;
    } else if (FLoop == 0) {
        FLoop = 1;
    }
    if (!MidiClock()) FNextClock = CeilTo(FBarStart, static_cast<double>(FNextStep + 1), ClockSpacing());
    const size_t n = FSnap->StepEvents(FPattern, FLoop, Fill(), index, FStepEvents.data());
    for (size_t i = 0; i < n; ++i) Enqueue(FStepEvents[i]);
    Notify(TEngineNoteKind::Step, index);
    // The next step of the bar, or the next bar line: Beats x 120 ticks after this bar's.
    const int64_t played = FNextStep;
    FNextStep += StepUnits();
    FNextIndex = index + 1;
    const int64_t barEnd = FBarStart + BarUnits();
    if (FNextIndex >= FSnap->StepCount(FPattern) || FNextStep >= barEnd) {
        FNextIndex = 0;
        FNextStep = barEnd;
        while (FNextStep <= played) FNextStep += BarUnits();  // the bar shrank under an edit
    }
    PublishPosition();
}

TMidiTime TRhythmEngine::WaitingDue(const TWaiting &W) const
{
    TMidiTime due = DueOf(static_cast<double>(W.Units));
    if (W.ShiftNs != 0) {
        // Humanized: kept before the note's end, and not before this run began.
        due = std::min(due + std::chrono::nanoseconds(W.ShiftNs), DueOf(static_cast<double>(W.EndUnits)) - std::chrono::microseconds(1));
        due = std::max(due, FPlayFrom);
    }
    return due;
}

void TRhythmEngine::Enqueue(const TScheduleEvent &E)
{
    TWaiting w;
    w.Units = FBarStart + E.Units;
    w.EndUnits = FBarStart + E.EndUnits;
    w.ShiftNs = static_cast<int64_t>(E.ShiftUs) * 1000;
    w.Seq = FSeqNo++;
    w.Message = MessageOf(E);
    w.Due = WaitingDue(w);
    if (FWaitingCount == FWaiting.size()) {  // never expected: early rather than lost
        const TWaiting first = FWaiting[0];
        PopWaiting();
        Send(first.Due, first.Message.Bytes.data(), first.Message.Size);
    }
    FWaiting[FWaitingCount++] = w;
    std::push_heap(FWaiting.begin(), FWaiting.begin() + FWaitingCount);
}

void TRhythmEngine::PopWaiting()
{
    std::pop_heap(FWaiting.begin(), FWaiting.begin() + FWaitingCount);
    --FWaitingCount;
}

void TRhythmEngine::Rekey()
{
    // The tempo or the anchor moved: due times follow from the positions again.
    for (size_t i = 0; i < FWaitingCount; ++i) FWaiting[i].Due = WaitingDue(FWaiting[i]);
    std::make_heap(FWaiting.begin(), FWaiting.begin() + FWaitingCount);
}

void TRhythmEngine::Send(TMidiTime Due, const uint8_t *Bytes, size_t Size)
{
    if (!FSink) return;
    FLastDue = std::max(FLastDue, Due);
    FSink->SendAt(Due, Bytes, Size);  // ahead of its time by the lead: the sink places it
}

void TRhythmEngine::PickUpSnapshot()
{
    const uint32_t head = FRetiredHead.load(std::memory_order_relaxed);
    if (head - FRetiredTail.load(std::memory_order_acquire) >= FRetired.size()) return;  // keep the old one for now
    TEngineSnapshot *next = FPending.exchange(nullptr, std::memory_order_acq_rel);
    if (!next) return;
    FRetired[head % FRetired.size()].store(FSnap, std::memory_order_relaxed);
    FRetiredHead.store(head + 1, std::memory_order_release);
    FSnap = next;
    KeepInBank();
}

void TRhythmEngine::Notify(TEngineNoteKind Kind, int32_t Step)
{
    const uint32_t head = FNoteHead.load(std::memory_order_relaxed);
    // Steps give way to answers: a slow owner misses steps, never a Started, Paused or Stopped
    // (PeekCommand holds a command until its answer has room).
    const size_t room = Kind == TEngineNoteKind::Step ? kStepNoteRoom : FNotes.size();
    if (head - FNoteTail.load(std::memory_order_acquire) < room) {
        FNotes[head % FNotes.size()] = {Kind,         Step,          static_cast<int32_t>(std::max<int64_t>(FLoop, 1)),
                                        FPattern,     ShownEntry(),  ChainRepeat(),
                                        FQueued,      FChainOn || FChainPending >= 0};
        FNoteHead.store(head + 1, std::memory_order_release);
    }
    if (FNotifyFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(FNotifyFd, &one, sizeof one);
    }
}

void TRhythmEngine::PublishPosition()
{
    const uint32_t s = FSeq.load(std::memory_order_relaxed);
    FSeq.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    FPubAnchorNs.store(FAnchorTime.time_since_epoch().count(), std::memory_order_relaxed);
    FPubAnchorPos.store(FAnchorPos, std::memory_order_relaxed);
    FPubBpm.store(FBpm, std::memory_order_relaxed);
    FPubBarStart.store(FBarStart, std::memory_order_relaxed);
    FPubNextIndex.store(FNextIndex, std::memory_order_relaxed);
    FPubLoop.store(static_cast<int32_t>(FLoop), std::memory_order_relaxed);
    FPubPlaying.store(FState == TState::Playing, std::memory_order_relaxed);
    FPubPattern.store(FPattern, std::memory_order_relaxed);
    FPubEntry.store(ShownEntry(), std::memory_order_relaxed);
    FPubRepeat.store(ChainRepeat(), std::memory_order_relaxed);
    FPubQueued.store(FQueued, std::memory_order_relaxed);
    FPubChain.store(FChainOn || FChainPending >= 0, std::memory_order_relaxed);
    FSeq.store(s + 2, std::memory_order_release);
}

}  // namespace lumo
