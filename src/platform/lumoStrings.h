// SPDX-License-Identifier: GPL-3.0-or-later
// The program's numbered texts and their loader. Every lookup goes through one replaceable
// routine, so a translation can take all of them over at once. Pure C++.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lumo {

// Numbers of the program's own texts.
enum : uint32_t {
    SNewRhythmQuestion = 65200,  ///< "Are you want create a new rhythm?"
    SRhythmTrack = 65238,        ///< "Rhythm Track"
    SMsgDlgConfirm = 65300,      ///< "Confirm": title of the confirmation box
    SMsgDlgYes = 65301,          ///< "&Yes"
    SMsgDlgCancel = 65302,       ///< "Cancel"
    SMsgDlgError = 65303,        ///< "Error": title of the standard error report
    SMsgDlgOK = 65304,           ///< "OK"
    SWaveFileFilter = 65400,     ///< "Wave Audio File (*.wav)": the Export dialog's audio type
    SRenderRateRange = 65401,    ///< "The sample rate %1 Hz is outside %2..%3 Hz."
    SRenderLoopsRange = 65402,   ///< "The number of loops %1 is outside 1..%2."
    SSoundFontMissing = 65403,   ///< "The SoundFont \"%1\" does not exist."
    SSoundFontUnusable = 65404,  ///< "The SoundFont \"%1\" cannot be loaded."
    SSynthNotCreated = 65405,    ///< "The synthesizer cannot be created."
    SWaveTooLong = 65406,        ///< "The audio is too long for a WAV file."
    SRenderTooLong = 65407,      ///< "The render would last %1 minutes, longer than the %2 minutes a render may last."
    SRenderTooManyEvents = 65408,  ///< "The render would send %1 MIDI messages, more than the %2 a render may send."
    SLossAccents = 65410,        ///< what a .rhy cannot keep: "accents"
    SLossMute = 65411,           ///< "muted rows"
    SLossProbability = 65412,    ///< "probabilities"
    SLossConditions = 65413,     ///< "conditions"
    SLossRatchets = 65414,       ///< "ratchets"
    SLossSwing = 65415,          ///< "swing"
    SLossHumanize = 65416,       ///< "humanize"
    SLossSeed = 65417,           ///< "seed"
    SLossPatterns = 65418,       ///< "the other patterns"
    SLossChain = 65419,          ///< "the chain"
    SLossRowLengths = 65420,     ///< "row lengths"
    SChainMissing = 65421,       ///< "The rhythm has no chain to export."
    SLossKeys = 65422,           ///< "the sounds of rows on notes outside the General MIDI drum keys (35-81)"
    SDamagedKeptAs = 65320,      ///< "The damaged file was kept as %1."
    SDamagedNotKept = 65321,     ///< "The damaged file could not be kept aside: %1"
    SExitSaveFailed = 65322,     ///< the question when the exit save fails
    SSaveAs = 65323,             ///< "Save As..."
    SEndWithoutSaving = 65324,   ///< "End Without Saving"
    SRescuedAs = 65325,          ///< where the rhythm went when the last end could not save it
    // The grid's steps: tooltip lines, menu entries and key actions.
    SStepOff = 65500,            ///< "Step %1: off"
    SStepVelocity = 65501,       ///< "Step %1: velocity %2"
    SStepProbability = 65502,    ///< "Plays with a probability of %1 %."
    SStepRatio = 65503,          ///< "Plays only in loop %1 of every %2."
    SStepFirst = 65504,          ///< "Plays only in the first loop."
    SStepNotFirst = 65505,       ///< "Plays in every loop but the first."
    SStepFill = 65506,           ///< "Plays only while Fill is on."
    SStepNotFill = 65507,        ///< "Plays only while Fill is off."
    SStepRatchet = 65508,        ///< "Plays %1 notes in the step."
    SRowMuted = 65509,           ///< "The row is muted."
    SMenuGhost = 65510,          ///< "Ghost"
    SMenuNormal = 65511,         ///< "Normal"
    SMenuAccent = 65512,         ///< "Accent"
    SMenuLouder = 65513,         ///< "Louder"
    SMenuSofter = 65514,         ///< "Softer"
    SMenuVelocity = 65515,       ///< "Velocity:"
    SMenuProbability = 65516,    ///< "Probability"
    SMenuCondition = 65517,      ///< "Condition"
    SMenuRatchet = 65518,        ///< "Ratchet"
    SMenuMuteRow = 65519,        ///< "Mute Row"
    SMenuClearStep = 65520,      ///< "Clear Step"
    SCondAlways = 65521,         ///< "Every Loop"
    SCondRatio = 65522,          ///< "Loop %1 of Every %2"
    SCondFirst = 65523,          ///< "First Loop Only"
    SCondNotFirst = 65524,       ///< "All but the First Loop"
    SCondFill = 65525,           ///< "Only with Fill"
    SCondNotFill = 65526,        ///< "Only without Fill"
    SRatchetSingle = 65527,      ///< "Single Note"
    SRatchetNotes = 65528,       ///< "%1 Notes"
    SOtherValue = 65529,         ///< "Other:"
    SNextProbability = 65530,    ///< "Next Probability"
    SNextCondition = 65531,      ///< "Next Condition"
    SNextRatchet = 65532,        ///< "Next Ratchet"
    SMuteHint = 65533,           ///< "Mute this row (M)"
    // Rhythm files in the window.
    SBatukaFilter = 65540,       ///< "Batuka Rhythm (*.batuka)"
    SRhythmFilesFilter = 65541,  ///< "Rhythm Files (*.batuka *.rhy)"
    SRhyLossQuestion = 65542,    ///< "A .rhy file cannot keep: %1."
    SRhyLossChoice = 65545,      ///< "Save the rhythm as a Batuka rhythm instead, as %1?"
    SSaveNatively = 65543,       ///< "Save as Batuka Rhythm"
    SSaveRhyAnyway = 65544,      ///< "Save as .rhy Without It"
    SReplaceFileQuestion = 65546,  ///< "%1 already exists. Replace it?"
    SNoUpdateAddress = 65326,    ///< "This build has no update address.": the About box without one
};

// The text of Id in the string table itself; empty for an unknown number.
std::string StringTableText(uint32_t Id);

using TResStringLookup = std::function<std::string(uint32_t Id)>;

// The loader every caller uses: the installed lookup routine, or the table itself.
std::string LoadResourceString(uint32_t Id);
// Installs another lookup routine (empty restores the plain table). Not thread-safe: the
// user-interface thread alone swaps it, from window creation and destruction.
void SetResStringLookup(TResStringLookup Lookup);
bool ResStringLookupInstalled();

}  // namespace lumo
