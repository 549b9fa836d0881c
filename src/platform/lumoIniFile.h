// SPDX-License-Identifier: GPL-3.0-or-later
// Initialisation files: sections and key=value lines. Section and key names match without
// regard to case, blanks around keys and values are dropped, values are cut to 2047
// characters. Reads UTF-8 (with or without BOM), UTF-16LE with BOM, else Latin-1; writes UTF-8.
// Writing replaces one key and keeps every other line and section. Pure C++.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo {

constexpr size_t kMaxIniValue = 2047;  ///< characters of a value as delivered

class TIniFile {
public:
    TIniFile() = default;
    explicit TIniFile(std::string FileName);  ///< reads the file if it exists; throws EFileError when it cannot be read

    const std::string &FileName() const { return FFileName; }
    void LoadFromBytes(const std::vector<uint8_t> &Bytes);
    std::string ReadString(const std::string &Section, const std::string &Key, const std::string &Default) const;
    bool SectionExists(const std::string &Section) const;
    void WriteString(const std::string &Section, const std::string &Key, const std::string &Value);
    std::string Text() const;  ///< the file as it would be written
    void UpdateFile() const;   ///< writes through a temporary file and a rename; throws EFileError

    const std::vector<std::string> &Lines() const { return FLines; }

private:
    std::string FFileName;
    std::vector<std::string> FLines;  // UTF-8, without line ends
};

// One section's entries, indexed once: each lookup is a hash lookup instead of a scan of the
// file, and answers as TIniFile::ReadString does (first entry wins, names without case).
class TIniSection {
public:
    TIniSection() = default;
    TIniSection(const TIniFile &File, const std::string &Section);
    std::string ReadString(const std::string &Key, const std::string &Default) const;
    size_t Count() const { return FValues.size(); }

private:
    std::unordered_map<std::string, std::string> FValues;  // key folded to lower case -> value as delivered
};

// Decodes file bytes by the rules above into UTF-8.
std::string DecodeTextFile(const std::vector<uint8_t> &Bytes);
std::string TrimBlanks(const std::string &s);

}  // namespace lumo
