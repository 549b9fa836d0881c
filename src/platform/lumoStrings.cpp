#include "lumoStrings.h"

#include <map>

namespace lumo {

namespace {
const std::map<uint32_t, std::string> &Table()
{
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
        {SDamagedKeptAs, "The damaged file was kept as %1."},
        {SDamagedNotKept, "The damaged file could not be kept aside: %1"},
        {SExitSaveFailed, "The rhythm could not be saved. Save it under another name, or end without saving it?"},
        {SSaveAs, "Save As..."},
        {SEndWithoutSaving, "End Without Saving"},
        {SNoUpdateAddress, "This build has no update address."},
    };
    return table;
}

TResStringLookup &Lookup()
{
    static TResStringLookup lookup;
    return lookup;
}
}  // namespace

std::string StringTableText(uint32_t Id)
{
    const auto it = Table().find(Id);
    return it == Table().end() ? std::string() : it->second;
}

std::string LoadResourceString(uint32_t Id)
{
    const auto &lookup = Lookup();
    return lookup ? lookup(Id) : StringTableText(Id);
}

void SetResStringLookup(TResStringLookup L) { Lookup() = std::move(L); }
bool ResStringLookupInstalled() { return static_cast<bool>(Lookup()); }

}  // namespace lumo
