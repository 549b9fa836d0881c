// SPDX-License-Identifier: GPL-3.0-or-later
// Sections and keys of the settings file beside the executable, in one place.
#pragma once

namespace lumo {

inline constexpr const char *kDeviceSection = "Device";
inline constexpr const char *kDeviceInputKey = "Input";    ///< "[0][2]": the open input devices
inline constexpr const char *kDeviceOutputKey = "Output";  ///< the same for output devices
inline constexpr const char *kDeviceInputNamesKey = "InputNames";    ///< [2]"beta:out": names of the open inputs
inline constexpr const char *kDeviceOutputNamesKey = "OutputNames";  ///< the same for outputs
// The MIDNAM file of each output device that has one, by the device's name: pairs in the form of
// OutputNames, both entries of a pair under the pair's number, the device's name first and then
// the file, as in [0]"TR-8"[0]"/home/me/tr8.midnam"[1]"Pads"[1]"/home/me/pads.midnam".
inline constexpr const char *kDeviceNoteNamesKey = "NoteNames";
inline constexpr const char *kCommonSection = "Common";
inline constexpr const char *kLanguageOverrideKey = "LanguageOverride";  ///< a language file name
inline constexpr const char *kSynthSection = "Synth";
inline constexpr const char *kSoundFontKey = "SoundFont";      ///< path of a SoundFont
inline constexpr const char *kAudioDriverKey = "AudioDriver";  ///< pulseaudio, alsa, jack, ...
inline constexpr const char *kMidiClockKey = "MidiClock";  ///< 1: send MIDI clock and transport messages
inline constexpr const char *kUpdateSection = "Update";
inline constexpr const char *kDescriptorUrlKey = "DescriptorUrl";  ///< the update descriptor's address
inline constexpr const char *kWebsiteKey = "Website";              ///< the maker's web site
inline constexpr const char *kPlaySection = "Play";
inline constexpr const char *kRecordOffsetKey = "RecordOffset";  ///< ms taken off a recorded note's time stamp
inline constexpr const char *kCountInKey = "CountIn";            ///< bars of clicks before recording from stopped, 0..2
inline constexpr const char *kClickKeysKey = "ClickKeys";        ///< the metronome's keys: the beat's, the bar's first
inline constexpr const char *kSyncSection = "Sync";
inline constexpr const char *kJackTransportKey = "JackTransport";  ///< 1: follow the JACK transport
inline constexpr const char *kJackTimebaseKey = "JackTimebase";    ///< 1: be the JACK timebase master
inline constexpr const char *kLinkKey = "Link";                    ///< 1: join the Ableton Link session
inline constexpr const char *kMidiClockInKey = "MidiClockIn";  ///< 1: follow MIDI clock and transport input
inline constexpr const char *kMidiStartStopInKey = "MidiStartStopIn";  ///< 1: of that input, Start/Stop only
inline constexpr const char *kRemoteSection = "Remote";  ///< OscPort (0: off), OscHost (127.0.0.1 when empty)
inline constexpr const char *kOscPortKey = "OscPort";
inline constexpr const char *kOscHostKey = "OscHost";
inline constexpr const char *kControlSection = "Control";  ///< StartStop=note:10:36, ... MuteRow8=cc:1:20
inline constexpr const char *kThruKey = "Thru";  ///< 1: notes from the inputs go on to the outputs
inline constexpr const char *kPatternChannelKey = "PatternChannel";  ///< 1..16: its Program Change n picks pattern n + 1; 0: none

}  // namespace lumo
