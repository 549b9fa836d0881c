// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoIniFile.h"

#include <gtest/gtest.h>

using namespace lumo;

namespace {
TIniFile From(const std::vector<uint8_t> &bytes)
{
    TIniFile ini;
    ini.LoadFromBytes(bytes);
    return ini;
}
// A literal handed in ends at its first zero byte, which is why the UTF-16 text further down is
// built by hand.
std::vector<uint8_t> B(const std::string &s) { return {s.begin(), s.end()}; }
}  // namespace

TEST(IniFile, NamesMatchWithoutCaseAndBlanksGo)
{
    // The literal breaks before "en" because a hex escape takes in every hex digit after it, and
    // the e would join it.
    const TIniFile ini = From(B("[Translator]\r\n  Close =  Schlie\xC3\x9F" "en  \r\nEmpty=\nA=B=C\n[Other]\nClose=x\n"));
    EXPECT_EQ(ini.ReadString("translator", "close", "?"), "Schlie\xC3\x9F" "en");
    EXPECT_EQ(ini.ReadString("Translator", "CLOSE", "?"), "Schlie\xC3\x9F" "en");
    EXPECT_EQ(ini.ReadString("Translator", "Empty", "?"), "");
    EXPECT_EQ(ini.ReadString("Translator", "A", "?"), "B=C");
    // A default loses its trailing blanks but keeps its leading one, while a value from the file
    // loses both.
    EXPECT_EQ(ini.ReadString("Translator", "Missing", " default  "), " default");
    EXPECT_EQ(ini.ReadString("Nowhere", "Close", "d"), "d");
    EXPECT_EQ(ini.ReadString("Other", "Close", "d"), "x");
}

TEST(IniFile, ValuesAreCutTo2047Characters)
{
    std::string longValue;
    for (int i = 0; i < 3000; ++i) longValue += "\xC3\xA4";  // two bytes, one character
    const TIniFile ini = From(B("[S]\nK=" + longValue + "\n"));
    // The limit counts characters: 2047 of two bytes each make 4094 bytes, and a cut at 2047 bytes
    // would split one.
    EXPECT_EQ(ini.ReadString("S", "K", "").size(), 2047u * 2);
    EXPECT_EQ(ini.ReadString("S", "none", std::string(3000, 'x')).size(), 2047u);
}

TEST(IniFile, Encodings)
{
    // UTF-8 with BOM, UTF-16LE with BOM, Latin-1.
    EXPECT_EQ(From(B("\xEF\xBB\xBF[S]\nK=\xC3\xBC\n")).ReadString("S", "K", ""), "\xC3\xBC");
    std::vector<uint8_t> u16 = {0xFF, 0xFE};
    // U+1F941 takes two 16-bit units, so the reader has to join the pair into one four-byte UTF-8
    // character.
    for (char16_t c : std::u16string(u"[S]\nK=\u00FC\u20AC\U0001F941\n")) {
        u16.push_back(static_cast<uint8_t>(c & 0xFF));
        u16.push_back(static_cast<uint8_t>(c >> 8));
    }
    EXPECT_EQ(From(u16).ReadString("S", "K", ""), "\xC3\xBC\xE2\x82\xAC\xF0\x9F\xA5\x81");
    // A lone FC byte is never valid UTF-8, so it is read as Latin-1.
    EXPECT_EQ(From(B("[S]\nK=\xFC\n")).ReadString("S", "K", ""), "\xC3\xBC");
}

TEST(IniFile, WritingReplacesOneKeyAndKeepsTheRest)
{
    TIniFile ini = From(B("; comment\n[Common]\nLanguageOverride=de_DE.lng\n\n[Device]\nInput=[0]\nOutput=[1]\n\n[Synth]\nSoundFont=x\n"));
    ini.WriteString("device", "output", "[0][2]");
    ini.WriteString("Device", "Extra", "");
    ini.WriteString("New", "Key", "v");
    // Extra goes behind the section's last key and before the blank line; matched names keep the
    // file's spelling.
    EXPECT_EQ(ini.Text(), "; comment\n[Common]\nLanguageOverride=de_DE.lng\n\n[Device]\nInput=[0]\nOutput=[0][2]\nExtra=\n\n"
                          "[Synth]\nSoundFont=x\n\n[New]\nKey=v\n");
    TIniFile empty;
    empty.WriteString("Device", "Input", "");
    EXPECT_EQ(empty.Text(), "[Device]\nInput=\n");
}

// The index a language file is read through answers exactly as a scan of the file does.
TEST(IniFile, SectionIndexAnswersAsTheScan)
{
    const TIniFile ini = From(B("[Translator]\n Close = Zu \nclose=second\n; Open=comment\nA=B=C\nEmpty=\n=blank key\n"
                                "[Other]\nOpen=elsewhere\n[translator]\nOpen=Auf\nLong=" + std::string(3000, 'x') + "\n"));
    const TIniSection index(ini, "Translator");
    // Each key is its own default, so a miss gives back the key itself, cut like any default. The
    // length 6 keeps the zero byte inside its key.
    for (const std::string &key : std::vector<std::string>{"Close", "CLOSE", " close ", "Open", "; Open", "A", "A=B", "Empty", "", "  ", "Long",
                                  "Missing", std::string("Clo\0se", 6), "Missing  "})
        EXPECT_EQ(index.ReadString(key, key), ini.ReadString("Translator", key, key)) << "key \"" << key << "\"";
    EXPECT_EQ(index.ReadString("Close", "?"), "Zu");
    // This comes from the second [translator] block: sections of the same name count as one, and
    // [Other] between them is passed over.
    EXPECT_EQ(index.ReadString("Open", "?"), "Auf");
    EXPECT_EQ(index.ReadString(std::string(3000, 'y'), std::string(3000, 'y')).size(), kMaxIniValue);
}
