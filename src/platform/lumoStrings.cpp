// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoStrings.h"

#include <map>

namespace lumo {

namespace {
// Built on the first call, so texts can be asked for even while other static objects are still
// being set up. Callers get a reference to the one table and cannot change it.
const std::map<uint32_t, std::string> &Table()
{
    // The texts are stored as patterns: %1, %2 and %3 stay in them for the caller to fill, so
    // SRenderLoopsRange comes back with both of its marks still in place. Each identifier needs a
    // single entry, because a map built from a list keeps the first of two equal keys and drops
    // the later one without notice.
    static const std::map<uint32_t, std::string> table = {
        {SNewRhythmQuestion, "Are you want create a new rhythm?"},
        {SRhythmTrack, "Rhythm Track"},
        {SMsgDlgConfirm, "Confirm"},
        {SMsgDlgYes, "&Yes"},
        {SMsgDlgCancel, "Cancel"},
        {SMsgDlgError, "Error"},
        {SMsgDlgOK, "OK"},
        {SWaveFileFilter, "Wave Audio File (*.wav)"},
        {SRenderRateRange, "The sample rate %1 Hz is outside %2..%3 Hz."},
        {SRenderLoopsRange, "The number of loops %1 is outside 1..%2."},
        {SSoundFontMissing, "The SoundFont \"%1\" does not exist."},
        {SSoundFontUnusable, "The SoundFont \"%1\" cannot be loaded."},
        {SSynthNotCreated, "The synthesizer cannot be created."},
        {SWaveTooLong, "The audio is too long for a WAV file."},
        {SRenderTooLong, "The render would last %1 minutes, longer than the %2 minutes a render may last."},
        {SRenderTooManyEvents, "The render would send %1 MIDI messages, more than the %2 a render may send."},
        {SLossAccents, "accents"},
        {SLossMute, "muted rows"},
        {SLossProbability, "probabilities"},
        {SLossConditions, "conditions"},
        {SLossRatchets, "ratchets"},
        {SLossSwing, "swing"},
        {SLossHumanize, "humanize"},
        {SLossSeed, "seed"},
        {SLossPatterns, "the other patterns"},
        {SLossChain, "the chain"},
        {SLossRowLengths, "row lengths"},
        {SChainMissing, "The rhythm has no chain to export."},
        {SLossKeys, "the sounds of rows on notes outside the General MIDI drum keys (35-81)"},
        {SDamagedKeptAs, "The damaged file was kept as %1."},
        {SDamagedNotKept, "The damaged file could not be kept aside: %1"},
        {SExitSaveFailed, "The rhythm could not be saved. Save it under another name, or end without saving it?"},
        {SSaveAs, "Save As..."},
        {SEndWithoutSaving, "End Without Saving"},
        {SRescuedAs, "The rhythm could not be saved when Batuka last ended. It was kept as %1."},
        {SStepOff, "Step %1: off"},
        {SStepVelocity, "Step %1: velocity %2"},
        {SStepProbability, "Plays with a probability of %1 %."},
        {SStepRatio, "Plays only in loop %1 of every %2."},
        {SStepFirst, "Plays only in the first loop."},
        {SStepNotFirst, "Plays in every loop but the first."},
        {SStepFill, "Plays only while Fill is on."},
        {SStepNotFill, "Plays only while Fill is off."},
        {SStepRatchet, "Plays %1 notes in the step."},
        {SRowMuted, "The row is muted."},
        {SMenuGhost, "Ghost"},
        {SMenuNormal, "Normal"},
        {SMenuAccent, "Accent"},
        {SMenuLouder, "Louder"},
        {SMenuSofter, "Softer"},
        {SMenuVelocity, "Velocity:"},
        {SMenuProbability, "Probability"},
        {SMenuCondition, "Condition"},
        {SMenuRatchet, "Ratchet"},
        {SMenuMuteRow, "Mute Row"},
        {SMenuClearStep, "Clear Step"},
        {SCondAlways, "Every Loop"},
        {SCondRatio, "Loop %1 of Every %2"},
        {SCondFirst, "First Loop Only"},
        {SCondNotFirst, "All but the First Loop"},
        {SCondFill, "Only with Fill"},
        {SCondNotFill, "Only without Fill"},
        {SRatchetSingle, "Single Note"},
        {SRatchetNotes, "%1 Notes"},
        {SOtherValue, "Other:"},
        {SNextProbability, "Next Probability"},
        {SNextCondition, "Next Condition"},
        {SNextRatchet, "Next Ratchet"},
        {SMuteHint, "Mute this row (M)"},
        {SBatukaFilter, "Batuka Rhythm (*.batuka)"},
        {SRhythmFilesFilter, "Rhythm Files (*.batuka *.rhy)"},
        {SRhyLossQuestion, "A .rhy file cannot keep: %1."},
        {SRhyLossChoice, "Save the rhythm as a Batuka rhythm instead, as %1?"},
        {SSaveNatively, "Save as Batuka Rhythm"},
        {SSaveRhyAnyway, "Save as .rhy Without It"},
        {SReplaceFileQuestion, "%1 already exists. Replace it?"},
        {SNoUpdateAddress, "This build has no update address."},
    };
    return table;
}

// Holds the one replaceable lookup, empty until SetResStringLookup fills it. The reference lets
// that function assign through it and the others test it.
TResStringLookup &Lookup()
{
    static TResStringLookup lookup;
    return lookup;
}
}  // namespace

// Reads the built-in table and never the installed lookup, so a lookup can itself call this for
// the original text without running in a circle.
std::string StringTableText(uint32_t Id)
{
    const auto it = Table().find(Id);
    // An unknown identifier gives an empty string rather than an error.
    return it == Table().end() ? std::string() : it->second;
}

std::string LoadResourceString(uint32_t Id)
{
    const auto &lookup = Lookup();
    // An installed lookup has the last word: if it returns an empty string, the table is not tried
    // after it. With none installed, SMsgDlgOK gives "OK" from the table.
    return lookup ? lookup(Id) : StringTableText(Id);
}

// Passing an empty function brings the built-in table back. No lock is taken, so call it while no
// other thread is loading texts. Strings fetched earlier are copies and do not change.
void SetResStringLookup(TResStringLookup L) { Lookup() = std::move(L); }
// Tells only whether a function is held; it does not call it.
bool ResStringLookupInstalled() { return static_cast<bool>(Lookup()); }

}  // namespace lumo
