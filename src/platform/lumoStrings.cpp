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
        {SDamagedKeptAs, "The damaged file was kept as %1."},
        {SDamagedNotKept, "The damaged file could not be kept aside: %1"},
        {SExitSaveFailed, "The rhythm could not be saved. Save it under another name, or end without saving it?"},
        {SSaveAs, "Save As..."},
        {SEndWithoutSaving, "End Without Saving"},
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
