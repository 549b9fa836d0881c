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
    SDamagedKeptAs = 65320,      ///< "The damaged file was kept as %1."
    SDamagedNotKept = 65321,     ///< "The damaged file could not be kept aside: %1"
    SExitSaveFailed = 65322,     ///< the question when the exit save fails
    SSaveAs = 65323,             ///< "Save As..."
    SEndWithoutSaving = 65324,   ///< "End Without Saving"
    SNoUpdateAddress = 65500,    ///< "This build has no update address.": the About box without one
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
