// SPDX-License-Identifier: GPL-3.0-or-later
// The player: plays the rhythm model on the MIDI devices, follows other programs (the JACK
// transport, MIDI clock, an Ableton Link session), answers the controls played from MIDI, keeps the devices as ports come
// and go, and keeps its own settings. No window and no Qt: the main window and the options dialog
// only wire widgets to it, and a program without a window uses it alone.
//
// Threads. Everything here is called on the owner's thread, except what the devices' input
// threads and the followers' threads call back into. What they have to say (a control pressed, a
// followed tempo, a lost clock) and what the engine reports (steps, Started, Paused, Stopped)
// reaches the owner through file descriptors that become readable (WatchFds); the owner then
// calls Process on its own thread, and the callbacks run there. Poll is called a few times a
// second to follow the ports (hot-plug).
//
// Edits. The player changes the rhythm only for a control (tap, tempo up and down, a row's mute)
// and does it through Edit, which the owner may set to make each such change one undo step.
//
// Patterns. The model holds a bank of patterns; the player publishes the whole bank. While
// playing, a chosen pattern is queued and starts at the next bar line; while stopped it becomes
// the model's current pattern at once. Chain mode plays the bank's chain. Whenever the pattern
// that plays changes, the model's current pattern follows it (the grid shows what plays): that
// change of the model (TRhythmPart::Pattern) is no choice, and queues or restarts nothing.
#pragma once

#include "lumoMidiDevices.h"
#include "midiControls.h"
#include "rhythmEngine.h"
#include "rhythmModel.h"
#include "tapTempo.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo {

class TTransportFollowThread;
class TClockFollowThread;
class TLinkFollowThread;
class TLinkSession;
class TFollowTarget;

// What is set in the options, as the settings file keeps it ([Sync], [Control] Thru).
struct TPlayerOptions {
    bool FollowJackTransport = false;
    bool SendMidiClock = false;
    bool FollowMidiClock = false;
    bool StartStopOnly = false;  ///< of the followed clock, Start and Stop only
    bool Thru = false;           ///< notes from the inputs go on to the outputs
    bool JackTimebaseMaster = false;  ///< publish bar, beat and tick on the JACK transport
    bool Link = false;                ///< join the Ableton Link session
    bool operator==(const TPlayerOptions &) const = default;
};

// Who holds Fill on; it is on while any of them does.
enum class TFillSource : uint8_t { Key = 1, Latch = 2, Pad = 4, Remote = 8 };

enum class TPlayerState : uint8_t { Stopped, Playing, Paused };

// The names value of the settings file: [index]"name" for each chosen device, a quote inside a
// name doubled. Parsing skips what it cannot read.
// The index a device not there now is named under ("[-]"): it has no number of its own.
constexpr int kAbsentDevice = -1;
std::string DeviceNamesValue(const std::vector<std::pair<int, std::string>> &Devices);
std::vector<std::pair<int, std::string>> ParseDeviceNames(const std::string &Value);

class TRhythmPlayer {
public:
    // Model: the rhythm to play; it must outlive the player. The hub is the player's own.
    explicit TRhythmPlayer(TRhythmModel &Model);
    ~TRhythmPlayer();
    TRhythmPlayer(const TRhythmPlayer &) = delete;
    TRhythmPlayer &operator=(const TRhythmPlayer &) = delete;

    TRhythmModel &Model() const { return FModel; }
    TRhythmEngine &Engine() { return FEngine; }
    TLumoMidiDevices &Devices() { return *FDevices; }
    TMidiControls &Controls() { return *FControls; }

    // ---- Playing ----------------------------------------------------------------------------
    void Start();
    void Pause();
    void Stop();
    void StartStop();  ///< starts when stopped or paused, stops when playing
    TPlayerState State() const { return FState; }
    bool Playing() const { return FState == TPlayerState::Playing; }
    int32_t Loop() const { return FLoop; }
    int32_t Step() const { return FStep; }  ///< the step last played, -1 while stopped
    void SetFill(TFillSource Source, bool On);
    // A tap of tap tempo at At (its own moment, not when it is handled).
    void Tap(TMidiTime At);
    // Runs Change on the model as one edit named What (through Edit when set).
    void ChangeRhythm(const char *What, const std::function<void()> &Change);
    bool Fill() const { return FFillSources != 0; }

    // ---- Patterns (0-based; the user counts from 1) -------------------------------------------
    // While playing or paused: queues P for the next bar line (choosing the playing pattern again
    // cancels the queue); while stopped: P becomes the model's current pattern at once (and chain
    // mode ends). A pattern the bank does not hold is ignored.
    void ChoosePattern(int P);
    // Chain mode on from entry FromEntry (while playing: from the next bar line; while stopped: the
    // next Start begins with it, and the model shows its pattern), or off. On is ignored without a
    // chain; FromEntry is kept within it.
    void SetChainMode(bool On, int FromEntry = 0);
    int PlayingPattern() const { return FPlaying; }  ///< -1 while stopped
    int QueuedPattern() const { return FQueued; }    ///< the pattern that starts at the next bar line, -1 for none
    bool ChainMode() const { return FChainMode; }
    int ChainEntry() const { return FChainEntry; }   ///< the entry playing, -1 outside chain mode or stopped
    int ChainRepeat() const { return FChainRepeat; } ///< its repeat playing, from 1; 0 when ChainEntry is -1
    // Where the engine sends the rhythm: the hub's timed sink unless a test says otherwise (null:
    // back to the hub).
    void SetOutput(TTimedMidiSink *Sink);
    uint8_t Channel() const { return FChannel; }
    // The tempo that plays: the followed one while following leads, else the rhythm's own.
    int ShownTempo() const { return FFollowedTempo > 0 ? FFollowedTempo : FModel.Data().Speed; }

    // ---- Recording from pads -------------------------------------------------------------------
    // Record on: every note-on from the inputs (that no control takes) goes into the current
    // pattern, at the step its own time stamp (less RecordOffset ms) falls on, until Record goes
    // off or Stop. Turned on while stopped, playing begins after a count-in of CountIn bars (when
    // no follower leads; one that leads starts playing as it does). A note that no row has takes
    // the first row without a sound, else it is left out and said. A step that has a note keeps the
    // louder one. Each note is an edit through Edit; OnRecording tells when a pass begins and ends,
    // so that the owner can make the pass one undo step.
    void SetRecording(bool On);
    bool Recording() const { return FRecording; }
    // Held (the Erase control, or a key of the window's): a pad hit clears its row's steps of the
    // current pattern as the playhead passes them, until let go.
    void SetErase(bool Held);
    bool Erasing() const { return FEraseHeld; }
    // The click on every beat while playing; never part of the rhythm.
    void SetMetronome(bool On);
    bool Metronome() const { return FMetronome; }
    int CountInBars() const { return FCountIn; }
    int RecordOffsetMs() const { return FRecordOffsetMs; }
    std::function<void(bool On)> OnRecording;
    std::function<void(bool On)> OnMetronome;

    // ---- Options and settings -----------------------------------------------------------------
    const TPlayerOptions &Options() const { return FOptions; }
    void SetOptions(const TPlayerOptions &Value);
    bool FollowingJackTransport() const { return FTransportFollow != nullptr; }
    bool FollowingMidiClock() const { return FClockFollow != nullptr; }
    // In the Link session. It leads unless the JACK transport (followed and there) or a running
    // MIDI clock does: then Start, Stop and the tempo are the player's own business again.
    // Leading, Start asks the session to play (the player starts with it, on its bar line),
    // Stop and Pause stop the session too, and the rhythm's tempo changes the session's.
    bool FollowingLink() const { return FLinkFollow != nullptr; }
    size_t LinkPeers() const;
    // Reads [Device] (opening the chosen devices: by name first, by number where no name was
    // kept), [Sync], [Play] and [Control] of the settings file at Path. An unreadable file leaves the
    // defaults (device 0 chosen) and throws its reason once they stand.
    void LoadSettings(const std::string &Path);
    // Writes them back; every other line of the file stays.
    void WriteSettings(const std::string &Path) const;
    // Chooses a device (opens it) or lets it go (closes it).
    void ChooseInput(int32_t Index, bool On);
    void ChooseOutput(int32_t Index, bool On);
    void CloseDevices();  ///< every chosen device closed, still chosen in the settings

    // ---- The owner's loop ---------------------------------------------------------------------
    std::vector<int> WatchFds() const;
    void Process();
    // Follows the ports; true when the device lists changed.
    bool Poll();
    // Goes up whenever the device lists or the choices change: for a view to know when to look.
    uint64_t DevicesRevision() const { return FDevicesRevision; }

    // Callbacks, on the owner's thread; each may be empty.
    std::function<void(int32_t Step)> OnStep;
    std::function<void(int32_t Loop)> OnLoop;
    // Playing started, paused or stopped, by a command or by itself (a followed transport): told
    // when the engine did it, in its place among the steps.
    std::function<void(TPlayerState State)> OnState;
    // A followed tempo to show, or the own one again when following ends (the rhythm's own tempo
    // changing is the model's news, not this).
    std::function<void(int Bpm)> OnTempoShown;
    std::function<void(bool On)> OnFill;
    // Any of PlayingPattern, QueuedPattern, ChainMode, ChainEntry and ChainRepeat changed.
    std::function<void()> OnPatternState;
    // Something worth a line in the status bar, in English (the owner translates it).
    std::function<void(const std::string &Text, const std::string &Detail)> OnStatus;
    // A device chosen or let go, or a control learned: the settings differ from what was saved.
    std::function<void()> OnSettingsEdited;
    // A control changed the rhythm: the owner runs Change (on the model) as one edit named What.
    std::function<void(const char *What, const std::function<void()> &Change)> Edit;

private:
    struct TEvent;
    void Post(TEvent Event);
    void Apply(const TEvent &Event);
    void ApplyControl(TControlAction Action, bool Down, TMidiTime At);
    void RhythmChanged(const TRhythmChange &What);
    void Publish();
    void UpdateFollowers();
    bool OtherFollowerLeads() const;  ///< any thread while the Link follower lives
    bool LinkLeads() const { return FLinkFollow && !OtherFollowerLeads(); }
    bool OwnTempoLeads() const { return !FollowingJackTransport() && !FollowingMidiClock() && !FollowingLink(); }
    void UpdateShape();
    void DrainEngine();
    void TakePatternNote(const TEngineNote &Note);
    void SetState(TPlayerState Value);
    // Runs Change, then tells OnPatternState if the pattern state differs from before.
    template <typename F> void TellPatternState(F Change);
    void StepPattern(int By);
    void RecordNote(uint8_t Key, uint8_t Velocity, TMidiTime At);
    void EraseAtStep(const TEngineNote &Note);
    void UpdateClick();

    TRhythmModel &FModel;
    std::unique_ptr<TLumoMidiDevices> FDevices;
    std::shared_ptr<TMidiControls> FControls;
    TRhythmEngine FEngine;
    TTimedMidiSink *FOutput = nullptr;
    uint8_t FChannel = 10;
    TPlayerOptions FOptions;
    TPlayerState FState = TPlayerState::Stopped;
    int FOwnCommands = 0;  ///< transport commands whose notifications are still to come
    int32_t FLoop = 0;
    int32_t FStep = -1;
    uint8_t FFillSources = 0;
    int FPlaying = -1, FQueued = -1, FChainEntry = -1, FChainRepeat = 0;
    bool FChainMode = false;
    int FOwnPatternCommands = 0;  ///< QueuePattern and SetChain whose answers are still to come
    int FFollowedTempo = 0;  ///< shown while following; 0: the own tempo
    bool FTimebaseTold = false;  ///< that another program took the timebase over
    TTapTempo FTapTempo;
    bool FRecording = false, FMetronome = false, FEraseHeld = false;
    std::atomic<bool> FRecordingIn{false};  ///< read by the input threads
    uint8_t FEraseRows = 0;                  ///< rows whose pads were hit while Erase is held
    int FRecordOffsetMs = 0, FCountIn = 1;
    uint8_t FClickBeat = 76, FClickAccent = 77;
    int FListener = -1;
    uint64_t FDevicesRevision = 0;

    std::unique_ptr<TFollowTarget> FTransportTarget, FClockTarget;
    std::unique_ptr<TTransportFollowThread> FTransportFollow;
    std::unique_ptr<TClockFollowThread> FClockFollow;
    std::unique_ptr<TLinkSession> FLink;
    std::unique_ptr<TFollowTarget> FLinkTarget;
    std::unique_ptr<TLinkFollowThread> FLinkFollow;  ///< while it lives, the other followers stay as they are

    // From the other threads to the owner's.
    int FEventFd = -1;
    std::mutex FEventLock;  ///< never taken by the engine thread
    std::vector<TEvent> FEvents;
};

}  // namespace lumo
