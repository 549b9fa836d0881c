// SPDX-License-Identifier: GPL-3.0-or-later
// Note names from MIDNAM files: the shipped General MIDI file, documents as other programs write
// them, and damaged or hostile ones, each refused with a reason.
#include "noteNameMap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace lumo;
namespace fs = std::filesystem;

namespace {
using TEntries = std::vector<std::pair<int, std::string>>;

// Feeds MIDNAM documents to ReadMidnam as text and to ReadMidnamFile as files, and checks the one
// result type both return. A good document gives a Map and an empty Error; a refused one gives no
// Map and an Error that says why. Small builders make documents that sit exactly on a limit or one
// past it, so that the tests fix the limits for depth, number of notes and size from both sides.
// The good and the damaged documents are tables of cases run by one loop each.
std::string Nested(int Levels, const std::string &Inside)
{
    std::string s;
    for (int i = 0; i < Levels; ++i) s += "<Box>";
    s += Inside;
    for (int i = 0; i < Levels; ++i) s += "</Box>";
    return s;
}

// The root and the list make two levels, the Note a third: so the Note sits at Levels + 3.
std::string NoteAtDepth(int Depth)
{
    // For depth 64 this asks for 61 boxes: the root, 61 boxes, the list and the Note make 64
    // levels. Depth must be at least 3.
    return "<MIDINameDocument>" + Nested(Depth - 3, R"(<NoteNameList Name="Deep"><Note Number="1" Name="One"/></NoteNameList>)") +
           "</MIDINameDocument>";
}

std::string ManyNotes(int Count)
{
    std::string s = R"(<MIDINameDocument><NoteNameList Name="Many">)";
    // The remainder keeps numbers within 0-127 for counts above 128, so that such a document can
    // be refused for its count but not for a bad number.
    for (int i = 0; i < Count; ++i) s += "<Note Number=\"" + std::to_string(i % 128) + "\" Name=\"N\"/>";
    return s + "</NoteNameList></MIDINameDocument>";
}
}  // namespace

TEST(NoteNames, TheShippedFileHoldsTheGeneralMidiNames)
{
    const TNoteNameMap gm = GeneralMidiNoteNames();
    const TEntries entries = gm.Entries();
    // Notes 35 to 81 without a gap: 81 - 35 + 1 = 47.
    ASSERT_EQ(entries.size(), 47u);
    EXPECT_EQ(entries.front(), (std::pair<int, std::string>{35, "Acoustic Bass Drum"}));
    EXPECT_EQ(entries.back(), (std::pair<int, std::string>{81, "Open Triangle"}));

    const TNoteNameRead read = ReadMidnamFile(BATUKA_MIDNAM_DIR "/General_MIDI_Percussion.midnam");
    ASSERT_TRUE(read.Map) << read.Error;
    EXPECT_EQ(read.Error, "");
    EXPECT_EQ(read.Map->Name, "General MIDI Percussion");
    // The built-in names and the shipped file must agree entry for entry, so a change to one needs
    // the same change in the other.
    EXPECT_EQ(read.Map->Entries(), entries);
}

TEST(NoteNames, GoodDocumentsGiveTheirNames)
{
    // 64 characters but 67 bytes. The limit counts characters: a cut after 64 bytes would leave a
    // broken piece of the drum.
    const std::string cut = std::string(63, 'a') + "\xF0\x9F\xA5\x81";  // a drum (4 bytes) as the 64th character
    const struct Case {
        const char *What;
        // Several documents hold a trap. The second list in one has a Note numbered 999, which
        // would get the document refused if that list were read. In another, the 64th character of
        // a name is a blank, which must go as well, so that 63 characters remain.
        std::string Xml;
        // The name comes from the list, failing that from the Model, and failing that is the fixed
        // text MIDNAM. Runs of blanks and line breaks shrink to one blank, and blanks at the ends
        // go.
        std::string Name;
        // In ascending order of number, whatever the order in the document: the first case lists
        // 36 before 35. A number has one entry, and the later name replaces the earlier.
        TEntries Entries;
    } cases[] = {
        {"notes in groups and beside them",
         R"(<?xml version="1.0" encoding="UTF-8"?>
<MIDINameDocument>
  <MasterDeviceNames>
    <Manufacturer>Acme</Manufacturer>
    <Model>Beat Box</Model>
    <ChannelNameSet Name="Drums">
      <PatchBank Name="Kits"><PatchNameList><Patch Number="1" Name="Kit"><UsesNoteNameList Name="Kit Notes"/></Patch></PatchNameList></PatchBank>
      <NoteNameList Name="Kit Notes">
        <NoteGroup Name="Kicks"><Note Number="36" Name="Kick"/><Note Number="35" Name="Kick 2"/></NoteGroup>
        <Note Number="38" Name="Snare"/>
        <NoteGroup Name="Hats"><Note Number="42" Name="Hat"/></NoteGroup>
      </NoteNameList>
    </ChannelNameSet>
  </MasterDeviceNames>
</MIDINameDocument>)",
         "Kit Notes",
         {{35, "Kick 2"}, {36, "Kick"}, {38, "Snare"}, {42, "Hat"}}},
        {"attributes in either order, the lowest and highest notes",
         R"(<MIDINameDocument><NoteNameList Name="Edges"><Note Name="Low" Number="0"/><Note Number="127" Name="High"/></NoteNameList></MIDINameDocument>)",
         "Edges",
         {{0, "Low"}, {127, "High"}}},
        {"a number listed twice: the later name",
         R"(<MIDINameDocument><NoteNameList Name="Twice"><Note Number="40" Name="First"/><Note Number="40" Name="Second"/></NoteNameList></MIDINameDocument>)",
         "Twice",
         {{40, "Second"}}},
        {"blanks around and inside names and numbers, control characters",
         "<MIDINameDocument><NoteNameList Name=\"  Spaced \"><Note Number=\" 46 \" Name=\"  Open\t\tHi-Hat&#x9F;  \"/>"
         "<Note Number=\"49\" Name=\"&#x80;Crash\nCymbal\"/></NoteNameList></MIDINameDocument>",
         "Spaced",
         {{46, "Open Hi-Hat"}, {49, "Crash Cymbal"}}},
        {"long names cut to 64 characters, never inside one",
         R"(<MIDINameDocument><NoteNameList Name="Long"><Note Number="50" Name=")" + cut + R"(bbb"/></NoteNameList></MIDINameDocument>)",
         "Long",
         {{50, cut}}},
        {"a blank where a long name is cut is not kept",
         R"(<MIDINameDocument><NoteNameList Name="Long"><Note Number="51" Name=")" + std::string(63, 'c') + R"( d"/></NoteNameList></MIDINameDocument>)",
         "Long",
         {{51, std::string(63, 'c')}}},
        {"no list name: the model; notes without a name skipped; only the first list",
         R"(<MIDINameDocument><MasterDeviceNames><Model> Surdo
  Kit </Model><NoteNameList><Note Number="41" Name="Surdo Grave"/><Note Number="43" Name=""/><Note Number="45"/></NoteNameList>
<NoteNameList Name="Other"><Note Number="999" Name="Never read"/></NoteNameList></MasterDeviceNames></MIDINameDocument>)",
         "Surdo Kit",
         {{41, "Surdo Grave"}}},
        {"neither list name nor model", R"(<MIDINameDocument><NoteNameList><Note Number="60" Name="Agog&#xF4;"/></NoteNameList></MIDINameDocument>)",
         "MIDNAM",
         {{60, "Agog\xC3\xB4"}}},
        {"a DOCTYPE naming the MMA's DTD, which is not fetched",
         R"(<!DOCTYPE MIDINameDocument PUBLIC "-//MIDI Manufacturers Association//DTD MIDINameDocument 1.0//EN" "http://www.midi.org/dtds/MIDINameDocument10.dtd">
<MIDINameDocument><NoteNameList Name="Typed"><Note Number="37" Name="Rim"/></NoteNameList></MIDINameDocument>)",
         "Typed",
         {{37, "Rim"}}},
        {"a note 64 elements deep", NoteAtDepth(kMaxMidnamDepth), "Deep", {{1, "One"}}},
    };
    for (const Case &c : cases) {
        // Adds the description to failure messages, since all cases share the same checks.
        SCOPED_TRACE(c.What);
        const TNoteNameRead read = ReadMidnam(c.Xml);
        // Ends the test at the first refused document, because the checks below read through Map.
        ASSERT_TRUE(read.Map) << read.Error;
        EXPECT_EQ(read.Error, "");
        EXPECT_EQ(read.Map->Name, c.Name);
        EXPECT_EQ(read.Map->Entries(), c.Entries);
    }
}

TEST(NoteNames, DamagedDocumentsAreRefusedWithTheReason)
{
    const struct Case {
        const char *What;
        // The nested entities would grow tenfold at each step, from 10 characters for a to
        // 10000000 for g. Declaring an entity is enough for refusal: in the parameter entity case
        // the Note uses none. The line given there, 10, is the one where the DOCTYPE closes.
        std::string Xml;
        // A part of the expected message, not all of it. Number errors come in two kinds: -1 is a
        // whole number outside the range, while x and 36.5 are not whole numbers. A name of blanks
        // counts as no name, so a list of such notes is refused like an empty one.
        const char *Says;
    } cases[] = {
        {"nothing", "", "not well-formed XML: the document ends early"},
        {"truncated", R"(<MIDINameDocument><NoteNameList Name="Cut"><Note Number="36" Name="Kick"/>)", "the document ends early"},
        {"tags that do not match", R"(<MIDINameDocument><NoteNameList><Note Number="36" Name="Kick"/></MIDINameDocument>)", "not well-formed XML"},
        {"a second root", R"(<MIDINameDocument><NoteNameList><Note Number="36" Name="K"/></NoteNameList></MIDINameDocument><X/>)",
         "not well-formed XML"},
        {"another root", R"(<MIDINameDoc><NoteNameList><Note Number="36" Name="Kick"/></NoteNameList></MIDINameDoc>)",
         "the root element is \"MIDINameDoc\", not MIDINameDocument"},
        {"note 128", "<MIDINameDocument>\n<NoteNameList>\n<Note Number=\"128\" Name=\"Kick\"/></NoteNameList></MIDINameDocument>",
         "the Note on line 3 has the Number \"128\", outside 0-127"},
        {"note -1", R"(<MIDINameDocument><NoteNameList><Note Number="-1" Name="Kick"/></NoteNameList></MIDINameDocument>)", "outside 0-127"},
        {"a letter for a number", R"(<MIDINameDocument><NoteNameList><Note Number="x" Name="Kick"/></NoteNameList></MIDINameDocument>)",
         "the Number \"x\", which is not a whole number"},
        {"a fraction for a number", R"(<MIDINameDocument><NoteNameList><Note Number="36.5" Name="K"/></NoteNameList></MIDINameDocument>)",
         "not a whole number"},
        {"no number", R"(<MIDINameDocument><NoteNameList><Note Name="Kick"/></NoteNameList></MIDINameDocument>)", "has no Number"},
        {"no list", R"(<MIDINameDocument><MasterDeviceNames><Model>Empty</Model></MasterDeviceNames></MIDINameDocument>)",
         "it holds no NoteNameList"},
        {"an empty list", R"(<MIDINameDocument><NoteNameList Name="Nothing"/></MIDINameDocument>)", "the NoteNameList \"Nothing\" names no notes"},
        {"a list of nameless notes", R"(<MIDINameDocument><NoteNameList><Note Number="36" Name="  "/></NoteNameList></MIDINameDocument>)",
         "its NoteNameList names no notes"},
        {"billion laughs", R"(<?xml version="1.0"?>
<!DOCTYPE MIDINameDocument [
 <!ENTITY a "aaaaaaaaaa">
 <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
 <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
 <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
 <!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
 <!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
 <!ENTITY g "&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;">
]>
<MIDINameDocument><NoteNameList><Note Number="36" Name="&g;"/></NoteNameList></MIDINameDocument>)",
         "its DOCTYPE declares entities (line 10)"},
        {"an outside file as an entity", R"(<!DOCTYPE MIDINameDocument [<!ENTITY x SYSTEM "file:///etc/hostname">]>
<MIDINameDocument><NoteNameList><Note Number="36" Name="&x;"/></NoteNameList></MIDINameDocument>)",
         "declares entities"},
        {"a parameter entity", R"(<!DOCTYPE MIDINameDocument [<!ENTITY % p "<!ENTITY q 'x'>"> %p;]>
<MIDINameDocument><NoteNameList><Note Number="36" Name="Kick"/></NoteNameList></MIDINameDocument>)",
         "declares entities"},
        {"too deep", NoteAtDepth(kMaxMidnamDepth + 1), "deeper than 64 levels"},
        {"too many notes", ManyNotes(kMaxMidnamNotes + 1), "more than 1024 notes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.What);
        const TNoteNameRead read = ReadMidnam(c.Xml);
        EXPECT_FALSE(read.Map);
        EXPECT_NE(read.Error.find(c.Says), std::string::npos) << read.Error;
        // Searching backwards from position 0 finds the text only at the very start, so this
        // checks how the message begins.
        EXPECT_EQ(read.Error.rfind("The MIDNAM file ", 0), 0u) << read.Error;
    }
    // Exactly 1024 notes pass, against 1025 in the table. The limit counts Note elements, not
    // different numbers, of which there are at most 128 here.
    EXPECT_TRUE(ReadMidnam(ManyNotes(kMaxMidnamNotes)).Map);
}

TEST(NoteNames, FilesBeyondTheSizeCapAreRefused)
{
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char tmpl[] = "/tmp/batuka-midnam-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string doc = R"(<MIDINameDocument><NoteNameList Name="Big"><Note Number="36" Name="Kick"/></NoteNameList></MIDINameDocument>)";
    // Pads the document with line breaks after the root element, where XML allows them, so that
    // the files differ in size and not in content. Size must not be below the length of doc, as
    // the unsigned subtraction would wrap.
    const auto write = [&](const std::string &Name, size_t Size) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is returned and read.
        std::ofstream(dir + "/" + Name, std::ios::binary) << doc << std::string(Size - doc.size(), '\n');
        return dir + "/" + Name;
    };
    // A file of exactly 4194304 bytes is still read; one byte more is refused.
    const TNoteNameRead atCap = ReadMidnamFile(write("at.midnam", kMaxMidnamBytes));
    const TNoteNameRead beyond = ReadMidnamFile(write("beyond.midnam", kMaxMidnamBytes + 1));
    const TNoteNameRead missing = ReadMidnamFile(dir + "/missing.midnam");
    // Comes before the checks, since a failing ASSERT leaves the test at once and would leave the
    // directory and its large files behind.
    fs::remove_all(dir);

    ASSERT_TRUE(atCap.Map) << atCap.Error;
    EXPECT_EQ(atCap.Map->Entries(), (TEntries{{36, "Kick"}}));
    EXPECT_FALSE(beyond.Map);
    EXPECT_EQ(beyond.Error, "The MIDNAM file is larger than 4194304 bytes; it was refused.");
    EXPECT_FALSE(ReadMidnam(std::string(kMaxMidnamBytes + 1, ' ')).Map);
    EXPECT_FALSE(missing.Map);
    // A file that cannot be read gives an Error naming it.
    EXPECT_NE(missing.Error.find("missing.midnam"), std::string::npos) << missing.Error;
}
