// SPDX-License-Identifier: GPL-3.0-or-later
#include "rhythmPlayer.h"

#include "clockFollow.h"
#include "linkFollow.h"
#include "linkSession.h"
#include "stepRecord.h"
#include "lumoIniFile.h"
#include "lumoStrings.h"
#include "settingsKeys.h"
#include "transportFollow.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <set>
#include <tuple>
#include <sys/eventfd.h>
#include <unistd.h>

namespace lumo {

// What another thread has for the owner's.
struct TRhythmPlayer::TEvent {
    // Which fields count depends on Kind: Control uses Action, Down and At; Note uses At, Number
    // and Bpm; Tempo uses Bpm; Program and Song use Number; Learned and ClockLost need no more
    // than the kind itself. Events are built by position, so a new field belongs at the end.
    enum class TKind : uint8_t { Control, Learned, Tempo, ClockLost, Program, Song, Note } Kind = TKind::Control;
    TControlAction Action = TControlAction::StartStop;
    bool Down = true;
    TMidiTime At{};
    int Bpm = 0;     ///< Tempo; Note: the velocity
    int Number = 0;  ///< Program, Song: the message's number 0..127; Note: the key
};

namespace {
// The closing bracket belongs to the mark: a search for "[1]" in "[11][12]" finds nothing, so
// numbers that share digits are not mixed up.
std::string DeviceMark(int i) { return "[" + std::to_string(i) + "]"; }
// A missing key reads as "0", and so does any text other than a lone 1 between blanks; "yes" or
// "01" is off.
bool IsOne(const TIniFile &Ini, const char *Section, const char *Key)
{
    return TrimBlanks(Ini.ReadString(Section, Key, "0")) == "1";
}
// [Control] PatternChannel: 0..16, anything else the default.
int PatternChannelOf(const std::string &Value)
{
    // from_chars stops at the first character that is no digit, so the end pointer is checked too:
    // "10" gives 10, while "10x" and "17" give the default.
    int channel = 0;
    const auto [end, ec] = std::from_chars(Value.data(), Value.data() + Value.size(), channel);
    if (Value.empty() || ec != std::errc() || end != Value.data() + Value.size() || channel < 0 || channel > 16)
        return kDefaultPatternChannel;
    return channel;
}
}  // namespace

// Writes the devices one after another as a number in brackets and a quoted name, a quote inside
// the name doubled: device 2 named A"B becomes [2]"A""B". ParseDeviceNames reads this form back,
// so the two must change together.
std::string DeviceNamesValue(const std::vector<std::pair<int, std::string>> &Devices)
{
    std::string v;
    for (const auto &[i, name] : Devices) {
        v += i == kAbsentDevice ? std::string("[-]\"") : "[" + std::to_string(i) + "]\"";
        for (char c : name) v += c == '"' ? std::string("\"\"") : std::string(1, c);
        v += '"';
    }
    return v;
}

// Reads what DeviceNamesValue wrote and forgives damage: an entry with a bad head is passed over
// and the search goes on at the next bracket, while a name without its closing quote ends the
// reading and keeps the entries before it.
std::vector<std::pair<int, std::string>> ParseDeviceNames(const std::string &Value)
{
    std::vector<std::pair<int, std::string>> out;
    size_t p = 0;
    const size_t n = Value.size();
    while (p < n) {
        const size_t open = Value.find('[', p);
        if (open == std::string::npos) break;
        size_t q = open + 1;
        int index = 0, digits = 0;
        // The minus counts as one digit so that it passes the check below. Numbers end after six
        // digits, which keeps index from overflowing; a seventh digit stands where the bracket
        // should be, and the entry is refused.
        if (q < n && Value[q] == '-') index = kAbsentDevice, digits = 1, ++q;
        else
            while (q < n && Value[q] >= '0' && Value[q] <= '9' && digits < 6) index = index * 10 + (Value[q++] - '0'), ++digits;
        if (!digits || q + 1 >= n || Value[q] != ']' || Value[q + 1] != '"') {
            // Goes on just behind this bracket, not behind what was looked at, so that a good
            // entry starting a few characters later is still found.
            p = open + 1;
            continue;
        }
        q += 2;
        std::string name;
        bool closed = false;
        while (q < n) {
            if (Value[q] == '"') {
                // Two quotes in a row are one quote of the name; a single one ends it. So "A""B"
                // is read as A"B.
                if (q + 1 < n && Value[q + 1] == '"') {
                    name += '"';
                    q += 2;
                    continue;
                }
                closed = true;
                ++q;
                break;
            }
            name += Value[q++];
        }
        if (!closed) break;
        out.emplace_back(index, name);
        // The next search starts after the closing quote, so brackets inside a name are not taken
        // for the head of another entry.
        p = q;
    }
    return out;
}

// Connects the model, the engine and the devices. The engine gets its sink, the bank and the tempo
// here, before input is listened to; from then on the model's listener keeps it up to date.
TRhythmPlayer::TRhythmPlayer(TRhythmModel &Model)
    : FModel(Model), FDevices(std::make_unique<TLumoMidiDevices>()), FControls(std::make_shared<TMidiControls>())
{
    // Non-blocking, so that Process can read it when nothing was posted and go on to the engine's
    // notes.
    FEventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FOutput = &FDevices->TimedSink();
    FEngine.SetSink(FOutput);
    FListener = FModel.Listen([this](const TRhythmChange &What) { RhythmChanged(What); });
    Publish();
    FEngine.SetTempo(FModel.Data().Speed, FEngine.Now());
    // Pads and controls are taken on the input thread (so that their notes go no further) and
    // applied on the owner's.
    FDevices->SetOnMidiInControl([this, controls = FControls](int32_t, uint8_t Event, uint8_t Data1, uint8_t Data2, TMidiTime At) {
        // This runs on the input thread. The callback holds its own share of the controls, and
        // what it learns goes to the owner through Post; it does not touch the model or the
        // engine.
        const TControlHit hit = controls->Feed(Event, Data1, Data2);
        // In MIDI a note-on with velocity 0 is a note-off, so it is not recorded. The flag is the
        // atomic copy of FRecording, which belongs to the owner's thread. The velocity travels in
        // Bpm and the key in Number.
        if (!hit.Consumed && (Event & 0xF0) == 0x90 && Data2 > 0 && FRecordingIn.load(std::memory_order_relaxed))
            Post({TEvent::TKind::Note, {}, true, At, Data2, Data1});
        if (hit.Fired) Post({TEvent::TKind::Control, hit.Action, hit.Down, At, 0});
        if (hit.Learned) Post({TEvent::TKind::Learned});
        if (hit.Program >= 0) Post({TEvent::TKind::Program, {}, true, At, 0, hit.Program});
        if (hit.Song >= 0) Post({TEvent::TKind::Song, {}, true, At, 0, hit.Song});
        return hit.Consumed;
    });
}

// The order matters: first the input callbacks go, which use this object, then the followers, then
// the engine stops and lets go of its sink, and then the devices that may own that sink. The event
// descriptor is closed last because the callbacks and followers write to it.
TRhythmPlayer::~TRhythmPlayer()
{
    FDevices->SetOnMidiInControl({});
    FDevices->SetOnMidiInClock({});
    FLinkFollow.reset();  // their threads command the engine and post here
    FLink.reset();
    FTransportFollow.reset();
    FClockFollow.reset();
    FEngine.Stop(FEngine.Now());
    FEngine.SetSink(nullptr);  // the Stop's note-offs go out first
    FModel.Unlisten(FListener);
    FDevices.reset();
    if (FEventFd >= 0) ::close(FEventFd);
}

// ---- playing ---------------------------------------------------------------------------------

void TRhythmPlayer::Start()
{
    // Pressing start again while playing does nothing; from Paused it goes through to the engine.
    if (FState == TPlayerState::Playing) return;
    if (LinkLeads()) {
        // The session plays, and the follower starts the player with it on its bar line.
        FLink->RequestStart(FModel.Data().Beats);
        FLinkFollow->Restart();
        // The state is not set here and no own command is counted: the engine's Started note, when
        // the follower starts it, sets Playing in DrainEngine.
        return;
    }
    // One reading of the clock serves both calls, so the tempo holds from the very moment playing
    // starts.
    const TMidiTime now = FEngine.Now();
    if (OwnTempoLeads()) FEngine.SetTempo(FModel.Data().Speed, now);
    FEngine.Start(now);
    // Counts commands whose note has not come back yet. DrainEngine takes one off for a Started,
    // Paused or Stopped note; until the count is zero, older notes may not overwrite the state set
    // here.
    ++FOwnCommands;
    SetState(TPlayerState::Playing);
}

// Works from Playing and is ignored otherwise. Recording, the loop number and the queue are left
// as they are, unlike in Stop.
void TRhythmPlayer::Pause()
{
    if (FState != TPlayerState::Playing) return;
    FEngine.Pause(FEngine.Now());
    ++FOwnCommands;
    if (LinkLeads()) FLink->RequestStop();
    SetState(TPlayerState::Paused);
}

// Has no check of the state, so it also ends a pause. Recording ends with it, and the pattern
// fields are cleared at once instead of when the engine's note arrives.
void TRhythmPlayer::Stop()
{
    // The engine ends the notes of the last step played at this moment.
    FEngine.Stop(FEngine.Now());
    ++FOwnCommands;
    if (LinkLeads()) FLink->RequestStop();
    SetRecording(false);
    FLoop = 0;
    SetState(TPlayerState::Stopped);
    // Nothing plays, and the queue is gone; chain mode stays.
    TellPatternState([&] {
        FPlaying = FQueued = FChainEntry = -1;
        FChainRepeat = 0;
    });
}

// Turning it on also sets the player going when it is not playing; turning it off leaves the
// playing alone. OnRecording is called before playing starts.
void TRhythmPlayer::SetRecording(bool On)
{
    if (On == FRecording) return;
    FRecording = On;
    // The input thread reads this copy to decide whether notes are worth posting; RecordNote
    // checks again on the owner's thread, since a note may arrive there after recording ended.
    FRecordingIn.store(On, std::memory_order_relaxed);
    if (OnRecording) OnRecording(On);
    if (!On || FState == TPlayerState::Playing) return;
    // When another tempo leads, or playing goes on from a pause, there is no count-in: Start does
    // what it does for the user.
    if (!OwnTempoLeads() || FState == TPlayerState::Paused) {
        Start();
        return;
    }
    // From stopped: the count-in's clicks, then the bar from its first step.
    const TMidiTime now = FEngine.Now();
    // The tempo is set first so that the count-in already runs at it. The count is in beats: 2
    // bars of 4 beats make 8 clicks, and FCountIn 0 makes none.
    FEngine.SetTempo(FModel.Data().Speed, now);
    FEngine.StartAfterCountIn(now, FCountIn * FModel.Data().Beats);
    ++FOwnCommands;
    SetState(TPlayerState::Playing);
}

// While held, the rows whose keys are played are marked in FEraseRows by RecordNote, and
// EraseAtStep clears their steps as they pass. Letting go forgets the marks, so the next hold
// starts with no row.
void TRhythmPlayer::SetErase(bool Held)
{
    FEraseHeld = Held;
    if (!Held) FEraseRows = 0;
}

void TRhythmPlayer::SetMetronome(bool On)
{
    if (On == FMetronome) return;
    FMetronome = On;
    UpdateClick();
    if (OnMetronome) OnMetronome(On);
}

void TRhythmPlayer::UpdateClick() { FEngine.SetClick(FMetronome, FClickBeat, FClickAccent, FChannel); }

// Turns a played note into a step of the current pattern: the time gives the place, the key gives
// the row, and the louder of the old and the new velocity stays. While erase is held it marks the
// row instead.
void TRhythmPlayer::RecordNote(uint8_t Key, uint8_t Velocity, TMidiTime At)
{
    if (!FRecording || FState != TPlayerState::Playing) return;
    // The offset moves the note back in time: with 20 ms, a note that came at 1000 ms is placed as
    // if it came at 980 ms. A negative offset moves it later.
    const TEnginePosition p = FEngine.Position(At - std::chrono::milliseconds(FRecordOffsetMs));
    // The click comes back when an output is wired to an input: its keys on a beat are its own.
    if (FMetronome && (Key == FClickBeat || Key == FClickAccent)) {
        // The lower limit of 1 keeps the division sound when the position has no tempo.
        const double msPerTick = 60000.0 / std::max(p.Bpm, 1.0) / kTicksPerBeat;
        // fmod keeps the sign of its first argument, and a place before the bar is negative;
        // adding a beat and taking the rest again gives a value from 0 up to, but not including,
        // one beat.
        const double fromBeat = std::fmod(std::fmod(p.BarTicks, kTicksPerBeat) + kTicksPerBeat, kTicksPerBeat);
        // The distance is to the nearer beat, before or after. At 120 a beat lasts 500 ms: a click
        // key 490 ms after a beat is 10 ms from the next one and is dropped, one at 250 ms is
        // recorded.
        if (std::min(fromBeat, kTicksPerBeat - fromBeat) * msPerTick < 15) return;
    }
    const TRhythmData &d = FModel.Data();
    // The first row that already plays the key wins. Failing that, the first row without a key is
    // taken, and newRow notes that the key has yet to be given to it.
    int row = -1;
    for (int r = 0; r < FModel.RowCount() && row < 0; ++r)
        if (RowKey(d.Rows[static_cast<size_t>(r)]) == Key) row = r;
    bool newRow = false;
    for (int r = 0; r < FModel.RowCount() && row < 0; ++r)
        if (RowKey(d.Rows[static_cast<size_t>(r)]) < 0) row = r, newRow = true;
    if (row < 0) {
        if (OnStatus) OnStatus("No row plays the note %1, and none is free: it was not recorded.", std::to_string(Key));
        return;
    }
    if (FEraseHeld) {
        // A free row does not play this key, so there is nothing in it to erase. Bit 0 stands for
        // row 0, bit 2 for row 2, as EraseAtStep reads them.
        if (!newRow) FEraseRows |= static_cast<uint8_t>(1u << row);
        return;
    }
    const int step = RecordedStep(d, row, p.BarTicks, p.Loop);
    if (step < 0) return;  // in the count-in
    const int pattern = FModel.Current();
    // A quieter or equal hit leaves the step alone and makes no edit: over a stored 100 an 80 is
    // dropped and a 110 is written.
    if (!newRow && d.Rows[static_cast<size_t>(row)].Velocity[static_cast<size_t>(step)] >= Velocity) return;
    // The row's key and the step's velocity are set within one change, so a single edit covers
    // both.
    ChangeRhythm("Record", [this, pattern, row, step, Key, Velocity, newRow] {
        if (newRow) FModel.SetRowKey(row, Key);
        FModel.SetPatternStepVelocity(pattern, row, step, Velocity);
    });
}

// Called for the engine's Step notes while they are drained. It empties the step just played in
// the rows marked since erase was pressed.
void TRhythmPlayer::EraseAtStep(const TEngineNote &Note)
{
    if (!FEraseHeld || !FEraseRows) return;
    const TRhythmData &d = FModel.Data();
    // Counts steps from the start of playing, not of the bar, because a row may have a length of
    // its own. With 4 beats of 4 steps, loop 3 and step 5 give 2 * 16 + 5 = 37; in a row of 12
    // steps that is step 1. Loop 0 is counted like loop 1.
    const int64_t s = (std::max<int64_t>(Note.Loop, 1) - 1) * d.Beats * d.Steps + Note.Step;
    const int pattern = FModel.Current();
    for (int r = 0; r < FModel.RowCount(); ++r) {
        if (!(FEraseRows >> r & 1)) continue;
        const int k = static_cast<int>(s % RowLength(d, r));
        // An empty step makes no edit; otherwise a held erase would add one for each step passed.
        if (d.Rows[static_cast<size_t>(r)].Velocity[static_cast<size_t>(k)] == 0) continue;
        ChangeRhythm("Erase", [this, pattern, r, k] { FModel.SetPatternStepVelocity(pattern, r, k, 0); });
    }
}

void TRhythmPlayer::StartStop()
{
    if (Playing()) Stop();
    else Start();
}

// Sets the fields without telling anyone: OnState is called from DrainEngine, in order with the
// steps. The step shown is forgotten on a stop but kept through a pause.
void TRhythmPlayer::SetState(TPlayerState Value)
{
    FState = Value;
    if (Value == TPlayerState::Stopped) FStep = -1;
}

// Sources have their own bits, so letting go of the pad does not end a fill that another source
// still holds. OnFill is called when the result as a whole changes, not when a second source
// joins.
void TRhythmPlayer::SetFill(TFillSource Source, bool On)
{
    const bool was = Fill();
    if (On) FFillSources |= static_cast<uint8_t>(Source);
    else FFillSources &= static_cast<uint8_t>(~static_cast<uint8_t>(Source));
    FEngine.SetFill(Fill());
    if (Fill() != was && OnFill) OnFill(Fill());
}

// Null goes back to the devices' own sink. The sink is kept as a plain pointer and not owned, so
// the caller must keep it alive until it is replaced or this player is gone: the destructor still
// sends a Stop through it.
void TRhythmPlayer::SetOutput(TTimedMidiSink *Sink)
{
    FOutput = Sink ? Sink : &FDevices->TimedSink();
    FEngine.SetSink(FOutput);
}

// ---- patterns --------------------------------------------------------------------------------

template <typename F> void TRhythmPlayer::TellPatternState(F Change)
{
    // Compares the pattern fields before and after the change, so several of them changing
    // together make one call of OnPatternState, and a change to the same values makes none.
    const auto before = std::make_tuple(FPlaying, FQueued, FChainMode, FChainEntry, FChainRepeat);
    Change();
    if (std::make_tuple(FPlaying, FQueued, FChainMode, FChainEntry, FChainRepeat) != before && OnPatternState) OnPatternState();
}

// Stopped, the pattern becomes the current one at once and chain mode ends, as Start would
// otherwise play the chain. Playing or paused, it is queued in the engine, and the grid moves when
// the engine's notes say it plays.
void TRhythmPlayer::ChoosePattern(int P)
{
    if (P < 0 || P >= FModel.PatternCount()) return;
    TellPatternState([&] {
        if (FState == TPlayerState::Stopped) {
            if (FChainMode) {
                FEngine.SetChain(false);
                ++FOwnPatternCommands;
                FChainMode = false;
            }
            FModel.SetCurrent(P);
            return;
        }
        const int queued = P == FPlaying ? -1 : P;  // the playing one again: it plays on
        FEngine.QueuePattern(queued);
        // Until the engine's Pattern note answers, TakePatternNote leaves the queue and chain mode
        // as set here, so that an older note does not make the choice flicker back.
        ++FOwnPatternCommands;
        FQueued = queued;
    });
}

// Turning it on needs a chain with entries; without one the call does nothing. Turning it off is
// possible without a chain.
void TRhythmPlayer::SetChainMode(bool On, int FromEntry)
{
    const TRhythmBank &bank = FModel.Bank();
    const int entries = bank.HasChain ? static_cast<int>(bank.Chain.Entries.size()) : 0;
    if (On && entries == 0) return;
    // An entry out of range goes to the nearest end: entry 9 of a chain of 4 becomes 3, a negative
    // one 0.
    const int from = On ? std::clamp(FromEntry, 0, entries - 1) : 0;
    const int shown = On ? bank.Chain.Entries[static_cast<size_t>(from)].Pattern : -1;
    TellPatternState([&] {
        FEngine.SetChain(On, from);
        ++FOwnPatternCommands;
        FChainMode = On;
        // The chain now decides what comes next, so a pattern queued by hand is dropped.
        if (On) FQueued = -1;
    });
    // Stopped: the grid shows what Start plays first.
    if (On && FState == TPlayerState::Stopped) FModel.SetCurrent(shown);
}

void TRhythmPlayer::StepPattern(int By)
{
    const int count = FModel.PatternCount();
    // Steps on from the queued pattern first, so that quick presses add up: while 2 plays, two
    // presses of next queue 3 and then 4.
    const int from = FQueued >= 0 ? FQueued : FPlaying >= 0 ? FPlaying : FModel.Current();
    // The remainder of a negative number is negative in C++, hence the added count: with 4
    // patterns, one back from 0 is (-1 + 4) % 4 = 3.
    ChoosePattern(((from + By) % count + count) % count);
}

// What a note of the engine says about the patterns. What plays is taken while no Start, Pause or
// Stop of ours is on its way (a note from before it would undo what it said at once); the queue
// and chain mode while no pattern command of ours is either.
void TRhythmPlayer::TakePatternNote(const TEngineNote &Note)
{
    TellPatternState([&] {
        if (Note.Kind == TEngineNoteKind::Pattern) {
            // This comes before the check of the counters below, so the note that answers our last
            // command is itself believed; after two quick commands the first answer still leaves
            // the count at 1 and is passed over.
            if (FOwnPatternCommands > 0) --FOwnPatternCommands;
        } else if (FOwnCommands == 0) {
            const bool stopped = Note.Kind == TEngineNoteKind::Stopped || Note.Kind == TEngineNoteKind::Ended;
            FPlaying = stopped ? -1 : Note.Pattern;
            FChainEntry = stopped ? -1 : Note.ChainEntry;
            FChainRepeat = stopped ? 0 : Note.Repeat;
        }
        if (FOwnPatternCommands == 0 && FOwnCommands == 0) {
            FQueued = Note.Queued;
            FChainMode = Note.Chain;
        }
    });
    // The grid shows what plays. A change of the model that is no choice: nothing is queued.
    if (FPlaying >= 0 && FPlaying != FModel.Current() && FPlaying < FModel.PatternCount()) FModel.SetCurrent(FPlaying);
}

// ---- the rhythm ------------------------------------------------------------------------------

void TRhythmPlayer::RhythmChanged(const TRhythmChange &What)
{
    Publish();
    // Other parts leave the tempo alone, so editing a step does not send it to the engine or to
    // the session again.
    if (What.Part == TRhythmPart::Tempo || What.Part == TRhythmPart::All) {
        // A followed tempo leads; the own one plays again when following ends. In a Link
        // session the rhythm's tempo is the session's, for every peer.
        if (OwnTempoLeads()) FEngine.SetTempo(FModel.Data().Speed, FEngine.Now());
        else if (LinkLeads()) FLink->SetTempo(FModel.Data().Speed);
    }
    UpdateShape();
}

void TRhythmPlayer::Publish()
{
    // What the engine plays follows every change, from its next step on: the whole bank.
    FEngine.Publish(std::make_unique<TEngineSnapshot>(FModel.Bank(), FChannel));
}

// Tells the running followers and the JACK timebase the measure they count in. The followers get
// the rhythm's own tempo, the timebase the one shown, which may be a followed one.
void TRhythmPlayer::UpdateShape()
{
    const TRhythmData &d = FModel.Data();
    if (FTransportFollow) FTransportFollow->SetShape(d.Beats, d.Steps, d.Speed);
    if (FClockFollow) FClockFollow->SetShape(d.Beats, d.Steps, d.Speed);
    if (FLinkFollow) FLinkFollow->SetShape(d.Beats, d.Steps, d.Speed);
    if (FOptions.JackTimebaseMaster) MidiService().SetTimebaseShape(ShownTempo(), d.Beats);
}

void TRhythmPlayer::Tap(TMidiTime At)
{
    // The tap tempo returns nothing until it has a value to give, and then the rhythm is not
    // touched. The result is written as an edit, like a tempo set by hand.
    if (const auto bpm = FTapTempo.Tap(At, kMinSpeed, kMaxSpeed)) ChangeRhythm("Tempo", [this, b = *bpm] { FModel.SetTempo(b); });
}

// Changes that come from playing, pads and taps go through here. With Edit set, its owner runs the
// change under the name What; without it the change is made directly.
void TRhythmPlayer::ChangeRhythm(const char *What, const std::function<void()> &Change)
{
    if (Edit) Edit(What, Change);
    else Change();
}

// ---- options -----------------------------------------------------------------------------------

void TRhythmPlayer::SetOptions(const TPlayerOptions &Value)
{
    // Compared before FOptions is replaced, since claiming the timebase is done on a change and
    // not at each call.
    const bool timebase = Value.JackTimebaseMaster != FOptions.JackTimebaseMaster;
    FOptions = Value;
    FEngine.SetMidiClock(Value.SendMidiClock);
    if (timebase) {
        // UpdateShape looks at the new FOptions, so the beats and tempo are handed over before the
        // role of master is asked for.
        UpdateShape();
        FTimebaseTold = false;
        if (!MidiService().SetTimebaseMaster(Value.JackTimebaseMaster) && OnStatus)
            OnStatus("Batuka cannot be the JACK timebase master: there is no JACK server, or another program is the master.", "");
    }
    FDevices->SetMidiThru(Value.Thru);
    if (Value.Link && !TLinkSession::Available() && OnStatus) OnStatus("This Batuka was built without Ableton Link.", "");
    UpdateFollowers();
}

// Following by itself is not leading: the transport has to be valid, or the clock running.
// Otherwise the Link session may lead although the other options are on.
bool TRhythmPlayer::OtherFollowerLeads() const
{
    return (FTransportFollow && MidiService().Transport().Valid) || (FClockFollow && FClockFollow->Running());
}

size_t TRhythmPlayer::LinkPeers() const { return FLink ? FLink->Peers() : 0; }

// Brings the followers in line with FOptions: creates what is missing, ends what is no longer
// wanted, and leaves the rest running. A follower ends before the target it points to, and the
// Link follower before its session.
void TRhythmPlayer::UpdateFollowers()
{
    const bool wasFollowing = FollowingJackTransport() || FollowingMidiClock() || FollowingLink();
    // The Link follower asks whether the others lead: it goes while they change.
    const bool link = FOptions.Link && TLinkSession::Available();
    // True when the option and the existence of its follower differ, that is, when the code below
    // is about to create or end one of them.
    const bool othersChange = FOptions.FollowJackTransport != (FTransportFollow != nullptr) ||
                              FOptions.FollowMidiClock != (FClockFollow != nullptr);
    if (FLinkFollow && (!link || othersChange)) FLinkFollow.reset();
    if (!link && FLink) {
        FLinkTarget.reset();
        FLink.reset();
    }
    if (FOptions.FollowJackTransport && !FTransportFollow) {
        FTransportTarget = std::make_unique<TEngineFollowTarget>(FEngine);
        // The master's tempo is shown in whole beats per minute, posted only when that changes.
        auto shown = std::make_shared<long>(0);
        FTransportFollow = std::make_unique<TTransportFollowThread>([] { return MidiService().Transport(); }, FTransportTarget.get(),
                                                                    [this, shown](const TFollowAction &a) {
                                                                        if (a.Kind != TFollowKind::Tempo || std::lround(a.Shown) == *shown) return;
                                                                        *shown = std::lround(a.Shown);
                                                                        Post({TEvent::TKind::Tempo, {}, true, {}, static_cast<int>(*shown)});
                                                                    });
    } else if (!FOptions.FollowJackTransport && FTransportFollow) {
        FTransportFollow.reset();
        FTransportTarget.reset();
    }
    if (FOptions.FollowMidiClock && !FClockFollow) {
        FClockTarget = std::make_unique<TEngineFollowTarget>(FEngine);
        auto shown = std::make_shared<long>(0);
        auto onAction = [this, shown](const TFollowAction &a) {
            // A lost clock is reported to the owner as its own event; the tempo last shown is not
            // changed by it.
            if (a.Kind == TFollowKind::Lost) {
                Post({TEvent::TKind::ClockLost});
                return;
            }
            // Tempos are compared as whole numbers: 119.8 and 120.3 both give 120, so a wavering
            // clock does not flood the owner with events.
            if (a.Kind != TFollowKind::Place || std::lround(a.Shown) == *shown) return;
            *shown = std::lround(a.Shown);
            Post({TEvent::TKind::Tempo, {}, true, {}, static_cast<int>(*shown)});
        };
        // The JACK transport, when followed and there, leads.
        auto yield = [this] { return FTransportFollow != nullptr && MidiService().Transport().Valid; };
        FClockFollow = std::make_unique<TClockFollowThread>(FClockTarget.get(), onAction, yield);
        // The input callback holds this plain pointer, which is why the callback is taken away
        // before the follower when following ends.
        TClockFollowThread *follow = FClockFollow.get();
        FDevices->SetOnMidiInClock([follow](int32_t, uint8_t Status, uint8_t Data1, uint8_t Data2, TMidiTime At) {
            follow->Receive(Status, Data1, Data2, At);
        });
    } else if (!FOptions.FollowMidiClock && FClockFollow) {
        FDevices->SetOnMidiInClock({});  // no input reaches the follower after this
        FClockFollow.reset();
        FClockTarget.reset();
    }
    // Set on each pass, not just at creation, so that changing this option alone reaches a clock
    // follower that is already running.
    if (FClockFollow) FClockFollow->SetStartStopOnly(FOptions.StartStopOnly);
    if (link && !FLinkFollow) {
        // The session may still be there when the follower was ended just because the other
        // followers changed; it is then kept, and this program does not leave it in between.
        if (!FLink) FLink = std::make_unique<TLinkSession>(FModel.Data().Speed);
        FLinkTarget = std::make_unique<TEngineFollowTarget>(FEngine);
        TLinkSession *session = FLink.get();
        FLinkFollow = std::make_unique<TLinkFollowThread>(
            [session](int Quantum) { return session->Look(Quantum); }, FLinkTarget.get(), TLinkFollowThread::TOnAction{},
            [this] { return OtherFollowerLeads(); },
            [this](double Bpm) {
                // Clamped before rounding, so the number posted lies in the rhythm's range
                // whatever tempo the session has.
                const long bpm = std::lround(std::clamp(Bpm, double(kMinSpeed), double(kMaxSpeed)));
                Post({TEvent::TKind::Tempo, {}, true, {}, static_cast<int>(bpm)});
            });
    }
    UpdateShape();
    // Needed when following has just ended: the engine still has the followed tempo. If another
    // follower still leads, its tempo stays.
    if (wasFollowing && OwnTempoLeads()) {
        // The rhythm's own tempo plays and shows again.
        FFollowedTempo = 0;
        FEngine.SetTempo(FModel.Data().Speed, FEngine.Now());
        if (OnTempoShown) OnTempoShown(FModel.Data().Speed);
    }
}

// Reads the settings, opens the chosen devices and applies the options. A problem in reading is
// kept until the end, so the player is usable with what was read and defaults for the rest; then
// it is thrown, and the caller must expect that.
void TRhythmPlayer::LoadSettings(const std::string &Path)
{
    // Counted before absent devices are added below, so the search by number does not run over
    // those additions.
    const int inputCount = static_cast<int>(FDevices->MidiInputList().size());
    const int outputCount = static_cast<int>(FDevices->MidiOutputList().size());
    std::string input = "[0]", output = "[0]", inputNames, outputNames;
    TPlayerOptions options;
    std::string problem;
    try {
        const TIniFile ini(Path);
        input = TrimBlanks(ini.ReadString(kDeviceSection, kDeviceInputKey, "[0]"));
        output = TrimBlanks(ini.ReadString(kDeviceSection, kDeviceOutputKey, "[0]"));
        inputNames = ini.ReadString(kDeviceSection, kDeviceInputNamesKey, "");
        outputNames = ini.ReadString(kDeviceSection, kDeviceOutputNamesKey, "");
        options.FollowJackTransport = IsOne(ini, kSyncSection, kJackTransportKey);
        options.JackTimebaseMaster = IsOne(ini, kSyncSection, kJackTimebaseKey);
        options.Link = IsOne(ini, kSyncSection, kLinkKey);
        // What cannot be read keeps the default.
        const auto number = [&](const char *Key, int Default, int Min, int Max) {
            // The whole text must be a number in the range: for the record offset "-20" is taken,
            // while "20ms" and "1500" give 0.
            const std::string v = TrimBlanks(ini.ReadString(kPlaySection, Key, ""));
            int n = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            return ec == std::errc() && end == v.data() + v.size() && n >= Min && n <= Max ? n : Default;
        };
        FRecordOffsetMs = number(kRecordOffsetKey, 0, -1000, 1000);
        FCountIn = number(kCountInKey, 1, 0, 2);
        const std::string keys = TrimBlanks(ini.ReadString(kPlaySection, kClickKeysKey, "76,77"));
        int beat = 0, accent = 0;
        const char *comma = static_cast<const char *>(std::memchr(keys.data(), ',', keys.size()));
        if (comma) {
            const auto a = std::from_chars(keys.data(), comma, beat);
            const auto b = std::from_chars(comma + 1, keys.data() + keys.size(), accent);
            // The two keys are taken together or not at all: "76,200" or "76" leaves both as they
            // were.
            if (a.ec == std::errc() && a.ptr == comma && b.ec == std::errc() && b.ptr == keys.data() + keys.size() && beat >= 0 &&
                beat <= 127 && accent >= 0 && accent <= 127) {
                FClickBeat = static_cast<uint8_t>(beat);
                FClickAccent = static_cast<uint8_t>(accent);
            }
        }
        UpdateClick();
        options.SendMidiClock = IsOne(ini, kSyncSection, kMidiClockKey);
        options.FollowMidiClock = IsOne(ini, kSyncSection, kMidiClockInKey);
        options.StartStopOnly = IsOne(ini, kSyncSection, kMidiStartStopInKey);
        options.Thru = IsOne(ini, kControlSection, kThruKey);
        FControls->SetPatternChannel(
            PatternChannelOf(TrimBlanks(ini.ReadString(kControlSection, kPatternChannelKey, std::to_string(kDefaultPatternChannel)))));
        // A binding that cannot be read is left unbound: the user sees it empty and learns it again.
        for (int a = 0; a < kControlActionCount; ++a) {
            const auto action = static_cast<TControlAction>(a);
            FControls->Bind(action, ParseBinding(TrimBlanks(ini.ReadString(kControlSection, ControlKey(action), ""))).value_or(TControlBinding{}));
        }
    } catch (const std::exception &e) {
        problem = e.what();  // an unreadable settings file: the defaults, and the reason
    }
    // A device is found by its name first: the places of ports change from run to run. By its
    // number only where no name was kept (settings written before names were). A name whose
    // number an older version has since unmarked is no longer chosen; an absent device has a
    // name and no number.
    auto chosen = [&](bool in, const std::string &value, const std::string &names, int count) {
        // result holds places in the present lists, named the numbers from the settings whose
        // names were kept; the two can differ. As a set, result opens a device once even if a name
        // and a number both lead to it.
        std::set<int> result, named;
        for (const auto &[i, name] : ParseDeviceNames(names)) {
            if (i != kAbsentDevice) {
                if (value.find(DeviceMark(i)) == std::string::npos) continue;
                named.insert(i);
            }
            int32_t at = in ? FDevices->FindMidiIn(name) : FDevices->FindMidiOut(name);
            // A device that is not plugged in gets an entry of its own, so it stays chosen and
            // WriteSettings can write its name again.
            if (at < 0) at = in ? FDevices->AddAbsentMidiIn(name) : FDevices->AddAbsentMidiOut(name);
            result.insert(at);
        }
        // Numbers with a name are skipped: if the device kept as [2] is now found at 4, then 4 is
        // opened and whatever sits at 2 is not.
        for (int i = 0; i < count; ++i)
            if (!named.count(i) && value.find(DeviceMark(i)) != std::string::npos) result.insert(i);
        return result;
    };
    for (int i : chosen(true, input, inputNames, inputCount)) FDevices->OpenMidiIn(i);
    for (int i : chosen(false, output, outputNames, outputCount)) FDevices->OpenMidiOut(i);
    ++FDevicesRevision;
    // The devices are open by now; from here the followers start and thru is set.
    SetOptions(options);
    if (!problem.empty()) throw std::runtime_error(problem);
}

void TRhythmPlayer::WriteSettings(const std::string &Path) const
{
    // A device that is not there now is kept by its name only: a number would make an older
    // version open whatever device has that number now.
    auto collect = [](const TMidiDeviceList &devices, auto opened, std::string &marks, std::vector<std::pair<int, std::string>> &names) {
        // For an opened device 0 named A and an opened but absent one named B, marks becomes [0]
        // and the names value [0]"A"[-]"B"; LoadSettings then finds both by name.
        for (int i = 0; i < static_cast<int>(devices.size()); ++i) {
            if (!opened(i)) continue;
            if (devices[i].Present) marks += DeviceMark(i);
            names.emplace_back(devices[i].Present ? i : kAbsentDevice, devices[i].Name);
        }
    };
    std::string input, output;
    std::vector<std::pair<int, std::string>> inputNames, outputNames;
    collect(FDevices->MidiInputList(), [this](int i) { return FDevices->InputOpened(i); }, input, inputNames);
    collect(FDevices->MidiOutputList(), [this](int i) { return FDevices->OutputOpened(i); }, output, outputNames);
    TIniFile ini(Path);
    ini.WriteString(kDeviceSection, kDeviceInputKey, input);
    ini.WriteString(kDeviceSection, kDeviceOutputKey, output);
    ini.WriteString(kSyncSection, kJackTransportKey, FOptions.FollowJackTransport ? "1" : "0");
    ini.WriteString(kSyncSection, kJackTimebaseKey, FOptions.JackTimebaseMaster ? "1" : "0");
    ini.WriteString(kSyncSection, kLinkKey, FOptions.Link ? "1" : "0");
    ini.WriteString(kPlaySection, kRecordOffsetKey, std::to_string(FRecordOffsetMs));
    ini.WriteString(kPlaySection, kCountInKey, std::to_string(FCountIn));
    ini.WriteString(kPlaySection, kClickKeysKey, std::to_string(FClickBeat) + "," + std::to_string(FClickAccent));
    ini.WriteString(kDeviceSection, kDeviceInputNamesKey, DeviceNamesValue(inputNames));
    ini.WriteString(kDeviceSection, kDeviceOutputNamesKey, DeviceNamesValue(outputNames));
    ini.WriteString(kSyncSection, kMidiClockKey, FOptions.SendMidiClock ? "1" : "0");
    ini.WriteString(kSyncSection, kMidiClockInKey, FOptions.FollowMidiClock ? "1" : "0");
    ini.WriteString(kSyncSection, kMidiStartStopInKey, FOptions.StartStopOnly ? "1" : "0");
    for (int a = 0; a < kControlActionCount; ++a) {
        const auto action = static_cast<TControlAction>(a);
        ini.WriteString(kControlSection, ControlKey(action), BindingValue(FControls->Binding(action)));
    }
    ini.WriteString(kControlSection, kThruKey, FOptions.Thru ? "1" : "0");
    ini.WriteString(kControlSection, kPatternChannelKey, std::to_string(FControls->PatternChannel()));
    ini.UpdateFile();
}

// The revision tells whoever keeps a copy of the lists that the choice changed; OnSettingsEdited
// follows the device call, so the settings written from it already contain the new choice.
void TRhythmPlayer::ChooseInput(int32_t Index, bool On)
{
    if (On) FDevices->OpenMidiIn(Index);
    else FDevices->CloseMidiIn(Index);
    ++FDevicesRevision;
    if (OnSettingsEdited) OnSettingsEdited();
}

void TRhythmPlayer::ChooseOutput(int32_t Index, bool On)
{
    if (On) FDevices->OpenMidiOut(Index);
    else FDevices->CloseMidiOut(Index);
    ++FDevicesRevision;
    if (OnSettingsEdited) OnSettingsEdited();
}

// Does not report edited settings, unlike ChooseInput and ChooseOutput. WriteSettings keeps the
// devices that are open, so a choice to be kept has to be written before this.
void TRhythmPlayer::CloseDevices()
{
    FDevices->CloseMidiIn();
    FDevices->CloseMidiOut();
}

// ---- the owner's loop --------------------------------------------------------------------------

std::vector<int> TRhythmPlayer::WatchFds() const { return {FEngine.NotifyFd(), FEventFd}; }

// Called from the input and follower threads. The event is in the list before the descriptor is
// written, so the owner, once woken, finds it there.
void TRhythmPlayer::Post(TEvent Event)
{
    {
        std::lock_guard<std::mutex> l(FEventLock);
        FEvents.push_back(Event);
    }
    // An eventfd takes exactly eight bytes and adds them to its counter, so several posts before
    // the owner wakes become one wake-up.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FEventFd, &one, sizeof one);
}

// Run by the owner when one of the WatchFds is ready. Posted events are applied first, then the
// engine's notes are taken.
void TRhythmPlayer::Process()
{
    uint64_t count;
    // Reading resets the counter, and it comes before the list is taken: an event posted in
    // between makes the descriptor ready again and is not left lying. In the other order its
    // wake-up could be lost.
    [[maybe_unused]] ssize_t n = ::read(FEventFd, &count, sizeof count);
    std::vector<TEvent> events;
    {
        std::lock_guard<std::mutex> l(FEventLock);
        // Swapping keeps the lock short and lets Apply run without it, so a Post made meanwhile
        // does not wait for the work or lock twice.
        events.swap(FEvents);
    }
    for (const TEvent &e : events) Apply(e);
    DrainEngine();
}

// To be called from time to time. True means the device lists changed and should be read again;
// the timebase message does not affect the result.
bool TRhythmPlayer::Poll()
{
    // Another program became the timebase master: ours yields, and says so once.
    if (FOptions.JackTimebaseMaster && !FTimebaseTold && MidiService().TimebaseTaken()) {
        FTimebaseTold = true;
        if (OnStatus) OnStatus("Another program became the JACK timebase master; Batuka let it be.", "");
    }
    if (!FDevices->PollDevices()) return false;
    ++FDevicesRevision;
    return true;
}

void TRhythmPlayer::Apply(const TEvent &Event)
{
    switch (Event.Kind) {
    case TEvent::TKind::Control: ApplyControl(Event.Action, Event.Down, Event.At); break;
    case TEvent::TKind::Learned:
        if (OnSettingsEdited) OnSettingsEdited();
        break;
    case TEvent::TKind::Tempo:
        // Shown, not written back: a followed tempo is no edit of the rhythm.
        if (OwnTempoLeads()) break;  // a late one
        // Kept apart from the model's Speed, so the rhythm's own tempo is still there when
        // following ends and UpdateFollowers sets this back to 0.
        FFollowedTempo = std::clamp(Event.Bpm, kMinSpeed, kMaxSpeed);
        UpdateShape();
        if (OnTempoShown) OnTempoShown(FFollowedTempo);
        break;
    case TEvent::TKind::ClockLost:
        if (OnStatus) OnStatus("The MIDI clock stopped arriving; playing stopped.", "");
        break;
    case TEvent::TKind::Note: RecordNote(static_cast<uint8_t>(Event.Number), static_cast<uint8_t>(Event.Bpm), Event.At); break;
    case TEvent::TKind::Program: ChoosePattern(Event.Number); break;  // beyond the bank: nothing
    case TEvent::TKind::Song: {
        // Song n: the chain from entry n + 1; without a chain or such an entry, nothing.
        const TRhythmBank &bank = FModel.Bank();
        if (bank.HasChain && Event.Number < static_cast<int>(bank.Chain.Entries.size())) SetChainMode(true, Event.Number);
        break;
    }
    }
}

void TRhythmPlayer::ApplyControl(TControlAction Action, bool Down, TMidiTime At)
{
    // The step goes from the tempo on show, not the stored one: while 126 is followed and the
    // rhythm has 120, up writes 127.
    const int tempo = ShownTempo();
    switch (Action) {
    case TControlAction::StartStop: StartStop(); break;
    case TControlAction::Pause: Pause(); break;
    case TControlAction::Tap:
        Tap(At);  // the pad's own moment, not when this thread came to it
        break;
    // Fill and Erase last as long as the pad is held, so they pass Down on; the other actions do
    // not look at it.
    case TControlAction::Fill: SetFill(TFillSource::Pad, Down); break;
    case TControlAction::TempoUp:
        ChangeRhythm("Tempo", [this, tempo] { FModel.SetTempo(std::min(tempo + 1, kMaxSpeed)); });
        break;
    case TControlAction::TempoDown:
        ChangeRhythm("Tempo", [this, tempo] { FModel.SetTempo(std::max(tempo - 1, kMinSpeed)); });
        break;
    case TControlAction::NextPattern: StepPattern(1); break;
    case TControlAction::PreviousPattern: StepPattern(-1); break;
    case TControlAction::ChainOnOff: SetChainMode(!FChainMode); break;
    case TControlAction::Record: SetRecording(!FRecording); break;
    case TControlAction::Erase: SetErase(Down); break;
    default: {
        // The remaining actions are taken as row mutes in a row from MuteRow1, which gives row 0;
        // one beyond the rows does nothing. New actions need a case of their own above, or a place
        // where this sum still holds.
        const int row = static_cast<int>(Action) - static_cast<int>(TControlAction::MuteRow1);
        if (row < FModel.RowCount()) ChangeRhythm("Mute", [this, row] { FModel.SetRowMute(row, !FModel.Data().Rows[row].Mute); });
        break;
    }
    }
}

// Takes the engine's notes in the order they happened and brings the fields in line before the
// callbacks are called.
void TRhythmPlayer::DrainEngine()
{
    FEngine.Drain([this](const TEngineNote &n) {
        switch (n.Kind) {
        case TEngineNoteKind::Step:
            if (n.Loop != FLoop) {
                FLoop = n.Loop;
                if (OnLoop) OnLoop(FLoop);
            }
            // Comes before the erasing and OnStep: it may change the current pattern, and both
            // must work on the pattern this step belongs to.
            TakePatternNote(n);
            FStep = n.Step;
            EraseAtStep(n);
            if (OnStep) OnStep(n.Step);
            break;
        case TEngineNoteKind::Pattern: TakePatternNote(n); break;
        case TEngineNoteKind::Ended:
            // The chain played its last entry and playing stopped on its own. A command of ours
            // still on its way is newer and says what the state is.
            if (FOwnCommands == 0) {
                FLoop = 0;
                SetState(TPlayerState::Stopped);
            }
            TakePatternNote(n);
            // Told even when a newer command of ours has already set another state; that command's
            // own note follows and tells the later one.
            if (OnState) OnState(TPlayerState::Stopped);
            break;
        case TEngineNoteKind::Started:
        case TEngineNoteKind::Paused:
        case TEngineNoteKind::Stopped:
        {
            const TPlayerState state = n.Kind == TEngineNoteKind::Started ? TPlayerState::Playing
                                       : n.Kind == TEngineNoteKind::Paused ? TPlayerState::Paused
                                                                            : TPlayerState::Stopped;
            // Our own commands set the state at once (a later one may already be queued); the
            // others (a followed transport) set it now. Either way it is told now, in its place
            // among the steps, so that nothing played before it is shown after it.
            if (FOwnCommands > 0) --FOwnCommands;
            else {
                if (state == TPlayerState::Stopped) FLoop = 0;
                SetState(state);
            }
            // After the count above, so that the note answering our last command finds it at zero
            // and its pattern, queue and chain mode are taken.
            TakePatternNote(n);
            if (OnState) OnState(state);
            break;
        }
        }
    });
}

}  // namespace lumo
