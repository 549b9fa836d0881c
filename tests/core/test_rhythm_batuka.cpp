// SPDX-License-Identifier: GPL-3.0-or-later
// The native rhythm file: its bytes, reading it back, telling it from a .rhy, converting both
// ways, what a .rhy cannot keep, and every refusal.
#include "rhythm_fixtures.h"
#include "lumoFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace lumo;

namespace {
// The length comes from the string itself through its iterators, with no search for a terminator,
// so text of whatever size reaches the decoder in full.
std::vector<uint8_t> Bytes(const std::string &S) { return {S.begin(), S.end()}; }

// Version 1 layout: the bar is set once for the whole file, and key, loudness and mute sit in the
// same row object as the steps. Every per-step array therefore holds 2 x 4 = 8 entries. The seed
// 4000000000 is above 2147483647, so it survives only if it is read as an unsigned 32-bit or wider
// number. The second row leaves out "probability" and "ratchet" to exercise their defaults. The
// tests expect this text to decode to exactly Grooved(), so a change here needs the same change in
// that fixture and in the version 2 text below.
const char *const kGroovedText =
    "{\n"
    "  \"format\": \"batuka-rhythm\",\n"
    "  \"version\": 1,\n"
    "  \"beats\": 2,\n"
    "  \"stepsPerBeat\": 4,\n"
    "  \"tempo\": 100,\n"
    "  \"swing\": 66,\n"
    "  \"humanize\": {\"time\": 7, \"velocity\": 12},\n"
    "  \"seed\": 4000000000,\n"
    "  \"rows\": [\n"
    "    {\"key\": 36, \"loudness\": 6, \"mute\": false, \"steps\": [127, 0, 40, 0, 80, 0, 1, 0], "
    "\"probability\": [100, 100, 50, 100, 100, 100, 100, 100], "
    "\"condition\": [null, null, null, null, \"2:4\", null, \"!fill\", null], \"ratchet\": [3, 1, 1, 1, 1, 1, 1, 1]},\n"
    "    {\"key\": null, \"loudness\": 8, \"mute\": true, \"steps\": [0, 0, 0, 0, 0, 0, 0, 100], "
    "\"condition\": [null, null, null, null, null, null, null, \"first\"]}\n"
    "  ]\n"
    "}\n";

// The same rhythm as the program writes it now: a bank of one pattern.
const char *const kGroovedBankText =
    "{\n"
    "  \"format\": \"batuka-rhythm\",\n"
    "  \"version\": 2,\n"
    "  \"tempo\": 100,\n"
    "  \"seed\": 4000000000,\n"
    "  \"kit\": [\n"
    "    {\"key\": 36, \"loudness\": 6, \"mute\": false},\n"
    "    {\"key\": null, \"loudness\": 8, \"mute\": true}\n"
    "  ],\n"
    "  \"current\": 1,\n"
    "  \"patterns\": [\n"
    "    {\"name\": \"\", \"beats\": 2, \"stepsPerBeat\": 4, \"swing\": 66, \"humanize\": {\"time\": 7, \"velocity\": 12}, "
    "\"rows\": [\n"
    "      {\"length\": 8, \"steps\": [127, 0, 40, 0, 80, 0, 1, 0], "
    "\"probability\": [100, 100, 50, 100, 100, 100, 100, 100], "
    "\"condition\": [null, null, null, null, \"2:4\", null, \"!fill\", null], \"ratchet\": [3, 1, 1, 1, 1, 1, 1, 1]},\n"
    "      {\"length\": 8, \"steps\": [0, 0, 0, 0, 0, 0, 0, 100], "
    "\"condition\": [null, null, null, null, null, null, null, \"first\"]}\n"
    "    ]}\n"
    "  ]\n"
    "}\n";

// A small valid file with Edit applied to its text: the refusal cases below.
std::string Minimal(const std::string &Rows = "[{\"key\": 36, \"loudness\": 8, \"steps\": [80, 0]}]",
                    const std::string &Head = "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, "
                                              "\"stepsPerBeat\": 2, \"tempo\": 120")
{
    // Head is pasted in before the rows without any checking, so a caller can drop, repeat or
    // spoil a field there. The defaults agree with each other: 1 beat x 2 steps per beat matches
    // the two values in "steps". A caller that changes the bar must also pass rows of the new
    // length, or the length rule refuses the text first.
    return "{" + Head + ", \"rows\": " + Rows + "}";
}

// Turns a refusal into its message so that a table of cases can search it. Only ERhythmFileError
// is caught: any other exception leaves the helper and fails the whole test, which also holds the
// decoder to that one type for bad input.
std::string RefusalOf(const std::string &Text)
{
    try {
        // The bytes come from memory; the path is given so that the message can quote it, and the
        // refusal test looks for exactly this path.
        DecodeBatukaFile(Bytes(Text), "/tmp/bad.batuka");
    } catch (const ERhythmFileError &e) {
        return e.what();
    }
    // Reached only when nothing was thrown. No expected phrase occurs in this text, so a case
    // wrongly accepted fails its search and shows up under this word.
    return "(accepted)";
}
}  // namespace

TEST(BatukaFile, WritesReadableStableText)
{
    // Version 1 reads; version 2 is written, and reads back the same.
    const TRhythmData old = DecodeBatukaFile(Bytes(kGroovedText), "g.batuka");
    EXPECT_EQ(old, Grooved());
    // The comparison is exact, so the order of the fields, the spacing, the line breaks and the
    // leaving out of default arrays are all part of what is held fixed.
    EXPECT_EQ(EncodeBatukaFile(Grooved()), kGroovedBankText);
    const TRhythmData back = DecodeBatukaFile(Bytes(kGroovedBankText), "g.batuka");
    EXPECT_EQ(back, Grooved());
    // Writing what was just read gives the same text again, so opening and saving an unchanged
    // rhythm leaves its content as it was.
    EXPECT_EQ(EncodeBatukaFile(back), kGroovedBankText);
}

TEST(BatukaFile, ReadsBothFormatsByContentNotByName)
{
    // The process id keeps two test processes running at once from writing into, or removing, each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-fmt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The names are crossed on purpose: the native rhythm goes under .rhy and the old format under
    // .batuka. A reader that trusted the extension would pick the wrong decoder for both.
    const std::string a = (dir / "native.rhy").string(), b = (dir / "old.batuka").string();
    WriteRhythmFile(a, Grooved(), TRhythmFormat::Batuka);
    WriteRhythmFile(b, FourOnTheFloor(), TRhythmFormat::Rhy);
    TRhythmFormat fa, fb;
    EXPECT_EQ(ReadRhythmFile(a, &fa), Grooved());
    EXPECT_EQ(ReadRhythmFile(b, &fb), FourOnTheFloor());
    EXPECT_EQ(fa, TRhythmFormat::Batuka);
    EXPECT_EQ(fb, TRhythmFormat::Rhy);
    // Blank lines and a byte-order mark before the object are still the native format.
    EXPECT_EQ(RhythmFormatOf(Bytes("\xEF\xBB\xBF \n\t{")), TRhythmFormat::Batuka);
    // Here only the name counts, and the upper-case extension must match as well.
    EXPECT_EQ(RhythmFormatForName("a.RHY"), TRhythmFormat::Rhy);
    EXPECT_EQ(RhythmFormatForName("a.batuka"), TRhythmFormat::Batuka);
    // Larger than a rhythm can be: refused before it is read.
    std::string big = Minimal();
    // The blanks go in at index 1, just after the opening brace, so the text is still valid JSON
    // and still starts like a native file. Only its size, kMaxBatukaFileSize plus the length of
    // the small file, is left as a reason to refuse it.
    big.insert(1, kMaxBatukaFileSize, ' ');
    // This replaces the .rhy content written to the same path above, so the checks that read it
    // have to come first.
    WriteFileAtomic(b, big);
    try {
        ReadRhythmFile(b);
        // Records the failure without leaving the test, so the directory is still removed at the
        // end.
        ADD_FAILURE() << "a file of " << big.size() << " bytes was read";
    } catch (const ERhythmFileError &e) {
        EXPECT_NE(std::string(e.what()).find("more than the 1048576 a rhythm may hold"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(dir);
}

// A native file opens whatever blanks come before its object, and however many: told apart by
// its first byte that is not blank, from the bytes and from the file alike.
TEST(BatukaFile, LeadingBlanksOpen)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-blank-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "blank.batuka").string();
    const std::string bom = "\xEF\xBB\xBF";
    // The lengths 63, 64 and 65 put the brace at offsets 63, 64 and 65, around the end of a
    // 64-byte look-ahead, and 5000 and 100000 put it far past one. A reader that judged the format
    // from a short fixed prefix would fail on the longer cases. All of them stay well below the
    // size limit, so size cannot be why one is refused.
    const std::string cases[] = {
        "", " ", "\t", "\n", "\r\n", " \t\r\n", bom, bom + "\n  ",
        std::string(63, ' '), std::string(64, '\n'), std::string(65, '\t'), std::string(5000, ' '),
        bom + std::string(100000, '\r'),
    };
    for (const std::string &lead : cases) {
        SCOPED_TRACE(testing::Message() << lead.size() << " bytes before the object");
        const std::string text = lead + kGroovedText;
        EXPECT_EQ(RhythmFormatOf(Bytes(text)), TRhythmFormat::Batuka);
        WriteFileAtomic(path, text);
        // Given a value at once, so that the comparison below never reads an unset variable if the
        // reader leaves it alone.
        TRhythmFormat found{};
        // The try sits inside the loop, so a lead that throws is recorded and the remaining ones
        // are still tested.
        try {
            EXPECT_EQ(ReadRhythmFile(path, &found), Grooved());
            EXPECT_EQ(found, TRhythmFormat::Batuka);
        } catch (const std::exception &e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Other bytes first are not the native format.
    for (const std::string &other : {std::string("x{"), std::string("\v{"), std::string("\0{"), std::string("  "), std::string()})
        EXPECT_EQ(RhythmFormatOf(Bytes(other)), TRhythmFormat::Rhy) << other.size();
    std::filesystem::remove_all(dir);
}

// .rhy -> native keeps everything; native -> .rhy keeps every mark (at the normal velocity) and
// says what it drops.
TEST(BatukaFile, ConvertsBothWaysAndNamesTheLosses)
{
    const TRhythmData plain = FourOnTheFloor();
    const TRhythmData native = DecodeBatukaFile(Bytes(EncodeBatukaFile(plain)), "p.batuka");
    EXPECT_EQ(native, plain);
    // Compares the encoded .rhy bytes too, so the trip through the native format cannot change
    // what is exported.
    EXPECT_EQ(EncodeRhythmFile(native), EncodeRhythmFile(plain));
    EXPECT_TRUE(HasOnlyDefaults(DecodeRhythmFile(EncodeRhythmFile(plain), "p.rhy")));

    const TRhythmData g = Grooved();
    const TRhythmData rhy = DecodeRhythmFile(EncodeRhythmFile(g), "g.rhy");
    for (int k = 0; k < 8; ++k) {
        // A .rhy keeps only whether a step sounds. The first row's 127, 40, 80 and 1 all come back
        // as kNoteOnVelocity, the quietest included, and each 0 stays 0.
        EXPECT_EQ(rhy.Rows[0].Velocity[k], g.Rows[0].Velocity[k] ? kNoteOnVelocity : 0) << k;
        EXPECT_EQ(rhy.Rows[1].Velocity[k], g.Rows[1].Velocity[k] ? kNoteOnVelocity : 0) << k;
    }
    EXPECT_TRUE(HasOnlyDefaults(rhy));
    EXPECT_FALSE(HasOnlyDefaults(g));

    // Each edit changes one thing in a fresh plain rhythm. The losses are compared as a whole
    // vector, so their order counts, and the "all" case fixes it. Accent and ghost share one name
    // because louder and softer than normal are lost alike. The two "beyond" cases expect no loss:
    // step index 4 lies past the fixture's bar, and the pushed row is not covered by Count, which
    // the edit leaves alone. Data outside the active steps and rows must therefore be ignored.
    struct Case { const char *name; void (*edit)(TRhythmData &); std::vector<std::string> losses; } cases[] = {
        {"defaults", [](TRhythmData &) {}, {}},
        {"accent", [](TRhythmData &d) { d.Rows[0].Velocity[1] = 120; }, {"accents"}},
        {"ghost", [](TRhythmData &d) { d.Rows[0].Velocity[1] = 30; }, {"accents"}},
        {"mute", [](TRhythmData &d) { d.Rows[0].Mute = true; }, {"muted rows"}},
        {"probability", [](TRhythmData &d) { d.Rows[0].Probability[3] = 0; }, {"probabilities"}},
        {"condition", [](TRhythmData &d) { d.Rows[0].Condition[0].Kind = TConditionKind::Fill; }, {"conditions"}},
        {"ratchet", [](TRhythmData &d) { d.Rows[0].Ratchet[2] = 2; }, {"ratchets"}},
        {"swing", [](TRhythmData &d) { d.Swing = 51; }, {"swing"}},
        {"humanize", [](TRhythmData &d) { d.HumanizeVelocity = 1; }, {"humanize"}},
        {"seed", [](TRhythmData &d) { d.Seed = 0; }, {"seed"}},
        {"beyond the bar", [](TRhythmData &d) { d.Rows[0].Velocity[4] = 9, d.Rows[0].Ratchet[4] = 4; }, {}},
        {"beyond the rows", [](TRhythmData &d) { d.Rows.push_back(TRhythmRow{}), d.Rows[1].Mute = true; }, {}},
        {"all", [](TRhythmData &d) { d = Grooved(); },
         {"accents", "muted rows", "probabilities", "conditions", "ratchets", "swing", "humanize", "seed"}},
    };
    for (const auto &c : cases) {
        // Built anew on each turn so that one case's edit does not leak into the next.
        TRhythmData d = FourOnTheFloor();
        c.edit(d);
        EXPECT_EQ(RhyLosses(d), c.losses) << c.name;
        // Ties the two functions together: a rhythm has only defaults exactly when the list of
        // losses is empty. A new field has to be added to both.
        EXPECT_EQ(HasOnlyDefaults(d), c.losses.empty()) << c.name;
    }
}

TEST(BatukaFile, DefaultsAndUnknownFields)
{
    // The unknown fields "colour" and "comment" are skipped, yet their values must still parse,
    // down to the exponent, the nested array and the surrogate pair. The known values sit on the
    // edge of their ranges: key 81, loudness 1, tempo 1 and velocity 127 are all accepted.
    const TRhythmData d = DecodeBatukaFile(
        Bytes(Minimal("[{\"key\": 81, \"loudness\": 1, \"steps\": [0, 127], \"colour\": \"red\"}]",
                      "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, "
                      "\"tempo\": 1, \"comment\": {\"nested\": [1.5e3, true, null, \"\\u00e9\\ud83e\\udd41\"]}")),
        "m.batuka");
    EXPECT_EQ(d.Count, 1);
    // The file's "tempo" ends up in Speed.
    EXPECT_EQ(d.Speed, 1);
    EXPECT_EQ(d.Swing, kDefaultSwing);
    EXPECT_EQ(d.HumanizeTime, 0);
    EXPECT_EQ(d.HumanizeVelocity, 0);
    EXPECT_EQ(d.Seed, kDefaultSeed);
    EXPECT_EQ(d.Rows[0].Key, 81);
    EXPECT_FALSE(d.Rows[0].Mute);
    EXPECT_EQ(d.Rows[0].Velocity[1], 127);
    // This row has no "probability" or "ratchet" array, so its steps take the defaults.
    EXPECT_EQ(d.Rows[0].Probability[0], kDefaultProbability);
    EXPECT_EQ(d.Rows[0].Ratchet[1], kDefaultRatchet);
}

TEST(BatukaFile, EveryRefusalNamesTheFieldAndTheRule)
{
    // A complete, valid head. Cases that append one field to it have just that field to be refused
    // for.
    const std::string head = "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, \"tempo\": 120";
    // Extra goes in after "steps" inside the row, so it has to begin with its own comma.
    auto row = [](const std::string &Extra) {
        return "[{\"key\": 36, \"loudness\": 8, \"steps\": [80, 0]" + Extra + "}]";
    };
    std::string nine = "{\"key\": null, \"loudness\": 8, \"steps\": [0, 0]}";
    // One row is already there and eight are added, giving nine, one over the limit of 8.
    for (int i = 0; i < 8; ++i) nine += ", {\"key\": null, \"loudness\": 8, \"steps\": [0, 0]}";
    // Each phrase is a part of the expected message, so it must name the first rule that fails.
    // Version 3 with 99 beats expects the version message: the version is judged before fields
    // whose meaning it may change. Byte 27 is the closing brace after the stray comma, counted
    // from 0. In 01 the number ends at the 0, so the 1 stands where a comma belongs. The seed
    // 4294967296 is one above the 32-bit maximum, and the 23-digit seed must be quoted as written,
    // not wrapped or rounded.
    struct Case { std::string text; const char *says; } cases[] = {
        {"", "not valid JSON at byte 0: a value is missing"},
        {"[1]", "not a JSON object"},
        {"{\"format\": \"batuka-rhythm\",}", "not valid JSON at byte 27: a field name in quotes is expected"},
        {Minimal() + "x", "something follows the object"},
        {"{\"a\": 1, \"a\": 2}", "the field \"a\" appears twice"},
        {"{\"a\": \"\x01\"}", "a control character in a string"},
        {"{\"a\": \"\xC0\xAF\"}", "not UTF-8"},
        {"{\"a\": \"\\ud800\"}", "a lone high surrogate"},
        {"{\"a\": 01}", "',' or '}' is expected"},
        {"{\"a\": tru}", "an unknown word"},
        {"{\"a\": " + std::string(40, '[') + std::string(40, ']') + "}", "nested deeper than 32"},
        {"{\"version\": 1}", "the field \"format\" is missing"},
        {Minimal(row(""), "\"format\": \"batuka-drums\""), "the field \"format\" is not \"batuka-rhythm\""},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 3, \"beats\": 99"),
         "version 3, newer than version 2 that this program reads"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 0"), "the field \"version\" is 0, outside 1 and above"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1"), "the field \"beats\" is missing"},
        {Minimal(row(""), head + ", \"beats\": 1"), "the field \"beats\" appears twice"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 9, \"stepsPerBeat\": 2, \"tempo\": 120"),
         "the field \"beats\" is 9, outside 1..8"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 0, \"tempo\": 120"),
         "the field \"stepsPerBeat\" is 0, outside 1..8"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, \"tempo\": 0"),
         "the field \"tempo\" is 0, outside 1..2147483647"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, \"tempo\": 120.5"),
         "the field \"tempo\" is 120.5, not a whole number"},
        {Minimal(row(""), "\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, \"tempo\": \"120\""),
         "the field \"tempo\" is not a number"},
        {Minimal(row(""), head + ", \"swing\": 49"), "the field \"swing\" is 49, outside 50..75"},
        {Minimal(row(""), head + ", \"swing\": 76"), "the field \"swing\" is 76, outside 50..75"},
        {Minimal(row(""), head + ", \"humanize\": 3"), "the field \"humanize\" is not an object"},
        {Minimal(row(""), head + ", \"humanize\": {\"time\": 21}"), "the field \"humanize.time\" is 21, outside 0..20"},
        {Minimal(row(""), head + ", \"humanize\": {\"velocity\": -1}"), "the field \"humanize.velocity\" is -1, outside 0..40"},
        {Minimal(row(""), head + ", \"seed\": 4294967296"), "the field \"seed\" is 4294967296, outside 0..4294967295"},
        {Minimal(row(""), head + ", \"seed\": 99999999999999999999999"), "the field \"seed\" is 99999999999999999999999, outside"},
        {"{" + head + "}", "the field \"rows\" is missing"},
        {Minimal("{}"), "the field \"rows\" is not an array"},
        {Minimal("[]"), "the field \"rows\" holds 0 rows, not 1..8"},
        {Minimal("[" + nine + "]"), "the field \"rows\" holds 9 rows, not 1..8"},
        {Minimal("[1]"), "the field \"rows[0]\" is not an object"},
        {Minimal("[{\"loudness\": 8, \"steps\": [80, 0]}]"), "the field \"rows[0].key\" is missing"},
        {Minimal("[{\"key\": 34, \"loudness\": 8, \"steps\": [80, 0]}]"), "the field \"rows[0].key\" is 34, outside 35..81"},
        {Minimal("[{\"key\": \"36\", \"loudness\": 8, \"steps\": [80, 0]}]"), "the field \"rows[0].key\" is not a number"},
        {Minimal("[{\"key\": 82, \"loudness\": 8, \"steps\": [80, 0]}]"), "the field \"rows[0].key\" is 82, outside 35..81"},
        {Minimal("[{\"key\": 36, \"steps\": [80, 0]}]"), "the field \"rows[0].loudness\" is missing"},
        {Minimal("[{\"key\": 36, \"loudness\": 9, \"steps\": [80, 0]}]"), "the field \"rows[0].loudness\" is 9, outside 1..8"},
        {Minimal("[{\"key\": 36, \"loudness\": 8, \"mute\": 1, \"steps\": [80, 0]}]"), "the field \"rows[0].mute\" is not true or false"},
        {Minimal("[{\"key\": 36, \"loudness\": 8}]"), "the field \"rows[0].steps\" is missing"},
        {Minimal("[{\"key\": 36, \"loudness\": 8, \"steps\": [80]}]"),
         "the field \"rows[0].steps\" holds 1 values, but beats x stepsPerBeat is 2"},
        {Minimal("[{\"key\": 36, \"loudness\": 8, \"steps\": [80, 128]}]"), "the field \"rows[0].steps[1]\" is 128, outside 0..127"},
        {Minimal("[{\"key\": 36, \"loudness\": 8, \"steps\": [80, null]}]"), "the field \"rows[0].steps[1]\" is not a number"},
        {Minimal(row(", \"probability\": [100, 101]")), "the field \"rows[0].probability[1]\" is 101, outside 0..100"},
        {Minimal(row(", \"probability\": [100]")), "the field \"rows[0].probability\" holds 1 values"},
        {Minimal(row(", \"ratchet\": [0, 1]")), "the field \"rows[0].ratchet[0]\" is 0, outside 1..4"},
        {Minimal(row(", \"ratchet\": [1, 5]")), "the field \"rows[0].ratchet[1]\" is 5, outside 1..4"},
        {Minimal(row(", \"ratchet\": 1")), "the field \"rows[0].ratchet\" is not an array"},
        {Minimal(row(", \"condition\": [null, \"3:2\"]")), "the field \"rows[0].condition[1]\" is not null, \"A:B\""},
        {Minimal(row(", \"condition\": [\"0:2\", null]")), "the field \"rows[0].condition[0]\" is not null"},
        {Minimal(row(", \"condition\": [\"1:9\", null]")), "the field \"rows[0].condition[0]\" is not null"},
        {Minimal(row(", \"condition\": [\"Fill\", null]")), "the field \"rows[0].condition[0]\" is not null"},
        {Minimal(row(", \"condition\": [1, null]")), "the field \"rows[0].condition[0]\" is not null"},
    };
    for (const auto &c : cases) {
        const std::string what = RefusalOf(c.text);
        // Every refusal, whether from the JSON syntax or from a field rule, must carry this same
        // prefix with the file's path.
        EXPECT_NE(what.find("\"/tmp/bad.batuka\" is not a usable rhythm file: "), std::string::npos) << c.text << "\n" << what;
        // The case's text is printed with the message, because the cases have no names of their
        // own.
        EXPECT_NE(what.find(c.says), std::string::npos) << c.text << "\n" << what;
    }
}
