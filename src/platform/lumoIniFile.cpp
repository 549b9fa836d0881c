// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoIniFile.h"

#include "lumoFiles.h"

#include <string_view>


namespace lumo {

namespace {
// Appends the code point as one to four bytes. 0xE9 takes the two-byte branch: 0xE9 >> 6 is 3,
// giving 0xC3, and the low six bits 0x29 give 0xA9. Surrogates are not checked here, so the UTF-16
// decoder replaces unpaired ones before calling.
void PutUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Checks lead bytes and the continuation bytes they call for. Empty input counts as valid.
bool ValidUtf8(const uint8_t *p, size_t n)
{
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
        // byte in lead position matches no pattern and gets 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the data is refused here, before the loop below could
        // read past it.
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// ASCII letters without case, whatever the locale, up to a NUL character as the C library compares.
std::string FoldName(const std::string &s)
{
    std::string out = s.substr(0, s.find('\0'));
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameName(const std::string &a, const std::string &b) { return FoldName(a) == FoldName(b); }

// The first n characters (code points) of a UTF-8 text.
std::string CutChars(const std::string &s, size_t n)
{
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls in front of a lead byte
        // and never splits a character. With n = 2, the bytes 61 C3 A9 62 are cut at index 3.
        if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

// The default comes back like a value: cut, and without trailing blanks.
std::string DefaultAsValue(const std::string &Default)
{
    // Cutting comes first, so that blanks left at the end by the cut are removed too.
    std::string d = CutChars(Default, kMaxIniValue);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.pop_back();
    return d;
}

// Expects t already trimmed. Text after the first ']' is ignored: "[ Main ] x" names "Main". name
// is set only when the result is true.
bool IsSectionLine(const std::string &t, std::string &name)
{
    if (t.size() < 2 || t.front() != '[') return false;
    const auto close = t.find(']');
    if (close == std::string::npos) return false;
    name = TrimBlanks(t.substr(1, close - 1));
    return true;
}
}  // namespace

std::string TrimBlanks(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// Returns UTF-8 without the byte order mark. A mark decides first; otherwise text that passes as
// UTF-8 is kept as it is, and anything else is taken byte by byte as Latin-1.
std::string DecodeTextFile(const std::vector<uint8_t> &Bytes)
{
    const uint8_t *p = Bytes.data();
    const size_t n = Bytes.size();
    std::string out;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        // An odd byte at the end is dropped.
        for (size_t i = 2; i + 1 < n; i += 2) {
            uint32_t u = p[i] | (p[i + 1] << 8);
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
                const uint32_t lo = p[i + 2] | (p[i + 3] << 8);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    // Steps over the low half, on top of the loop's own step.
                    i += 2;
                } else u = 0xFFFD;
            } else if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
            PutUtf8(out, u);
        }
        return out;
    }
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        if (ValidUtf8(p + 3, n - 3)) return std::string(reinterpret_cast<const char *>(p + 3), n - 3);
        for (size_t i = 3; i < n; ++i) PutUtf8(out, p[i]);
        return out;
    }
    if (ValidUtf8(p, n)) return std::string(reinterpret_cast<const char *>(p), n);
    for (size_t i = 0; i < n; ++i) PutUtf8(out, p[i]);  // Latin-1
    return out;
}

// With no regular file at that name the object starts empty; one that exists but cannot be read
// throws EFileError.
TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName))
{
    if (FileExists(FFileName)) LoadFromBytes(ReadWholeFile(FFileName));
}

// Replaces all lines held so far. Comments and blank lines are kept as well, so that Text can give
// them back.
void TIniFile::LoadFromBytes(const std::vector<uint8_t> &Bytes)
{
    FLines.clear();
    const std::string text = DecodeTextFile(Bytes);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FLines.push_back(std::move(line));
        // A final newline adds no empty line: "a\nb\n" gives two lines, as does "a\nb".
        start = end + 1;
    }
}

bool TIniFile::SectionExists(const std::string &Section) const
{
    std::string name;
    for (const auto &l : FLines)
        if (IsSectionLine(TrimBlanks(l), name) && SameName(name, Section)) return true;
    return false;
}

// The first match wins, and sections that repeat the name are searched too. A key present with
// nothing after '=' returns an empty string, not the default.
std::string TIniFile::ReadString(const std::string &Section, const std::string &Key, const std::string &Default) const
{
    const std::string key = TrimBlanks(Key);
    bool inSection = false;
    std::string name;
    for (const auto &l : FLines) {
        const std::string t = TrimBlanks(l);
        if (IsSectionLine(t, name)) {
            inSection = SameName(name, Section);
            continue;
        }
        if (!inSection || t.empty() || t[0] == ';') continue;
        // Only the first '=' separates, so a value may contain others.
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (SameName(TrimBlanks(t.substr(0, eq)), key)) return CutChars(TrimBlanks(t.substr(eq + 1)), kMaxIniValue);
    }
    return DefaultAsValue(Default);
}

TIniSection::TIniSection(const TIniFile &File, const std::string &Section)
{
    // The same rules as ReadString, on views of the lines: a million-line file takes a moment.
    auto trim = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
        return v;
    };
    FValues.reserve(File.Lines().size());
    bool inSection = false;
    std::string name;
    for (const auto &l : File.Lines()) {
        const std::string_view t = trim(l);
        if (t.empty()) continue;
        // The header test of IsSectionLine, repeated on the view so that only real headers are
        // copied into a string.
        if (t.front() == '[' && t.size() >= 2 && t.find(']') != std::string_view::npos) {
            IsSectionLine(std::string(t), name);
            inSection = SameName(name, Section);
            continue;
        }
        if (!inSection || t[0] == ';') continue;
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        // A repeated key keeps its first value, as in ReadString.
        auto [at, isNew] = FValues.try_emplace(FoldName(std::string(trim(t.substr(0, eq)))));
        if (isNew) at->second = CutChars(std::string(trim(t.substr(eq + 1))), kMaxIniValue);
    }
}

std::string TIniSection::ReadString(const std::string &Key, const std::string &Default) const
{
    const auto found = FValues.find(FoldName(TrimBlanks(Key)));
    return found != FValues.end() ? found->second : DefaultAsValue(Default);
}

// Changes the lines in memory only; UpdateFile saves them. Only the first section of that name is
// searched, and a new key goes there, where ReadString meets it first.
void TIniFile::WriteString(const std::string &Section, const std::string &Key, const std::string &Value)
{
    bool inSection = false;
    // The section's last non-blank line, its header included; -1 while the section has not been
    // found.
    ptrdiff_t lastInSection = -1;
    std::string name;
    for (size_t i = 0; i < FLines.size(); ++i) {
        const std::string t = TrimBlanks(FLines[i]);
        if (IsSectionLine(t, name)) {
            if (inSection) break;
            inSection = SameName(name, Section);
            if (inSection) lastInSection = static_cast<ptrdiff_t>(i);
            continue;
        }
        if (!inSection) continue;
        if (!t.empty()) lastInSection = static_cast<ptrdiff_t>(i);
        const auto eq = t.find('=');
        if (eq != std::string::npos && t[0] != ';' && SameName(TrimBlanks(t.substr(0, eq)), Key)) {
            // The key keeps the file's spelling; only the value changes.
            FLines[i] = TrimBlanks(t.substr(0, eq)) + "=" + Value;
            return;
        }
    }
    const std::string line = Key + "=" + Value;
    if (lastInSection >= 0) {
        // Goes ahead of the blank lines that end the section: in "[A]", "x=1", "", "[B]" the new
        // line lands at index 2.
        FLines.insert(FLines.begin() + lastInSection + 1, line);
        return;
    }
    // Sets the new section off with a blank line, unless the file is empty or already ends in one.
    if (!FLines.empty() && !TrimBlanks(FLines.back()).empty()) FLines.emplace_back();
    FLines.push_back("[" + Section + "]");
    FLines.push_back(line);
}

std::string TIniFile::Text() const
{
    std::string out;
    for (const auto &l : FLines) out += l + "\n";
    return out;
}

// A file read as UTF-16 or Latin-1 is saved as UTF-8, with plain newlines. Throws EFileError when
// the write fails.
void TIniFile::UpdateFile() const { WriteFileAtomic(FFileName, Text()); }

}  // namespace lumo
