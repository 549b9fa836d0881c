// SPDX-License-Identifier: GPL-3.0-or-later
// Names of the MIDI notes 0-127 that a row can play: the General MIDI percussion names, or those
// of another drum machine read from a MIDNAM file (the MMA's "MIDINameDocument" XML, as Linux
// audio programs read it for device note names). Qt is used inside only; the interface is plain C++.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo {

constexpr int kNoteCount = 128;
constexpr size_t kMaxMidnamBytes = 4 * 1024 * 1024;  ///< real files are a few kilobytes; more is refused
constexpr int kMaxMidnamDepth = 64;                  ///< elements open at once
constexpr int kMaxMidnamNotes = 1024;                ///< Note elements in the list that is read
constexpr int kMaxNoteNameLength = 64;               ///< characters kept of a name

struct TNoteNameMap {
    std::string Name;                        ///< what the map is called (UTF-8)
    std::array<std::string, kNoteCount> Names;  ///< UTF-8; empty: the note has no name

    bool Has(int Note) const { return Note >= 0 && Note < kNoteCount && !Names[static_cast<size_t>(Note)].empty(); }
    bool operator==(const TNoteNameMap &) const = default;
    // The named notes, lowest first.
    std::vector<std::pair<int, std::string>> Entries() const;
};

// The 47 General MIDI percussion keys (35-81), named "General MIDI".
TNoteNameMap GeneralMidiNoteNames();

struct TNoteNameRead {
    std::optional<TNoteNameMap> Map;  ///< empty when the document was refused
    std::string Error;                ///< one English sentence when refused, else empty
};

// Reads the first NoteNameList of a MIDNAM document; its notes may sit in NoteGroups. The map is
// named after the list, else the first Model, else "MIDNAM". A note listed twice keeps the later
// name; a Note without a name is skipped; other lists in the document are not looked at. Names
// lose their control characters and surrounding blanks and are cut to kMaxNoteNameLength
// characters. Refused: bytes that are not well-formed XML, a root other than MIDINameDocument, a
// DOCTYPE that declares entities, no NoteNameList, a list without named notes, a Number that is
// missing, not a number or outside 0-127, and documents beyond the limits above. Nothing is fetched.
TNoteNameRead ReadMidnam(std::string_view Bytes);
// The same from a file; a file larger than kMaxMidnamBytes is refused without being read.
TNoteNameRead ReadMidnamFile(const std::string &Path);

}  // namespace lumo
