// SPDX-License-Identifier: GPL-3.0-or-later
// The bank in files and exports: version 1 read as one pattern, version 2 written and read back,
// its refusals, rows of their own length, exports of a pattern or of the chain, the starter rhythm.
#include "rhythm_fixtures.h"
#include "lumoFiles.h"
#include "lumoMidiFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace lumo;

namespace {
std::vector<uint8_t> Bytes(const std::string &S) { return {S.begin(), S.end()}; }

std::string RefusalOf(const std::string &Text)
{
    try {
        // The path is only a name for the message; the content comes from Text and no such file is
        // opened.
        DecodeBatukaBank(Bytes(Text), "/tmp/bad.batuka");
    } catch (const ERhythmFileError &e) {
        return e.what();
    }
    // None of the expected messages occurs in this text, so a file that was wrongly accepted fails
    // the search for its refusal. An exception of another type is not caught here and fails the
    // test by itself.
    return "(accepted)";
}

// One row of Key, Beats x 4 steps, Marks at kNoteOnVelocity.
TRhythmData Pattern(int Beats, std::initializer_list<int> Marks, const std::string &Name = {})
{
    TRhythmData d;
    // Count and the size of Rows have to agree, and both are set to one here. Marks are step
    // numbers in the whole bar, so step 8 opens the third beat.
    d.Count = 1;
    d.Beats = Beats;
    d.Steps = 4;
    d.Speed = 120;
    d.Name = Name;
    d.Rows.assign(1, TRhythmRow{});
    d.Rows[0].Key = 36;  // key 36
    for (int k : Marks) d.Rows[0].Velocity[k] = kNoteOnVelocity;
    return d;
}

// A note-on reduced to what the tests compare, its absolute tick and its key. The comparison
// operator lets whole vectors be checked at once, and the stream operators below make a failed
// check print "240:36" instead of raw bytes.
struct TNote {
    int32_t Tick;
    uint8_t Key;
    bool operator==(const TNote &) const = default;
};
struct TMeter {
    int32_t Tick;
    int Beats;
    bool operator==(const TMeter &) const = default;
};
std::ostream &operator<<(std::ostream &o, const TNote &n) { return o << n.Tick << ":" << int(n.Key); }
std::ostream &operator<<(std::ostream &o, const TMeter &m) { return o << m.Tick << ":" << m.Beats << "/4"; }

// A Standard MIDI File read back by the project's reader: its note-ons, time signatures after the
// opening ones, and its length.
struct TReadBack {
    std::vector<TNote> Notes;
    std::vector<TMeter> Meters;
    int32_t Length = 0;
};
// Walks the first track once, collecting notes and time signatures in file order. Ticks are
// absolute, so a note in the second bar of 4 beats has 480 added to its place in the bar.
TReadBack ReadBack(const std::vector<uint8_t> &File)
{
    TLumoMidiFile f;
    f.ReadFile(File.data(), File.size());
    TReadBack r;
    const TMyMidiTrack *t = f.GetTrack(0);
    bool opening = true;  // the meta events before the first channel message
    for (int i = 0; i < t->TrackEventCount(); ++i) {
        const TLumoMidiEvent *e = t->GetEvent(i);
        if (e->Event() != 0xFF) opening = false;
        // A note-on with velocity 0 means a note-off in MIDI and is not counted as a note.
        if ((e->Event() & 0xF0) == 0x90 && e->Data2() > 0) r.Notes.push_back({e->StartTime(), e->Data1()});
        // Meta event 0x58 is a time signature and its first data byte is the number of beats.
        // Those before the first channel message are skipped, so a file of one bar size gives an
        // empty list.
        if (e->Event() == 0xFF && e->Data1() == 0x58 && !opening)
            r.Meters.push_back({e->StartTime(), static_cast<uint8_t>(e->Letter().at(0))});
    }
    r.Length = f.MidiLength();
    return r;
}

// A bank with three patterns of different sizes, every groove feature, names that need escaping,
// rows shorter than the bar and a chain that stops.
TRhythmBank FullBank()
{
    TRhythmBank b;
    TRhythmData g = Grooved();
    // Quotes, a backslash and a tab must be escaped in the file, while the accented letters and
    // the emoji are written as they are.
    g.Name = "Bossa \"Nova\" \\ Ça va? 🥁\ttab";
    g.Rows[0].Length = 3;
    TRhythmData two = g;
    two.Name = std::string(40, 'x');
    // 8 beats of 8 steps make 64 steps. The velocity at step 63 is thus on the last step of the
    // bar, and a length of 63 is the longest that is still shorter than the bar.
    two.Beats = 8;
    two.Steps = 8;
    two.Rows[1].Velocity[63] = 127;
    two.Rows[1].Length = 63;
    TRhythmData three = g;
    three.Name.clear();
    three.Beats = 3;
    three.Steps = 1;
    three.Rows[0].Length = 1;
    // This pattern was copied from one of 8 steps and now has 3. The marks left on steps 3 and up
    // would not be written, so without resetting them to their defaults the bank read back could
    // not equal this one.
    for (TRhythmRow &r : three.Rows)  // a file keeps the bar's steps only
        for (int k = 3; k < kMaxSteps; ++k) r.Velocity[k] = 0, r.Probability[k] = 100, r.Condition[k] = {}, r.Ratchet[k] = 1;
    b.Patterns = {g, two, three};
    // Patterns count from 0 in memory and from 1 in the file, here and in the chain's entries.
    // Entry {2, 99} is written as pattern 3 with 99 repeats.
    b.Current = 1;
    b.HasChain = true;
    b.Chain.Entries = {{2, 99}, {0, 1}, {1, 5}, {2, 1}};
    b.Chain.Loop = false;
    return b;
}

// A valid version-2 file with one pattern; the refusals below edit it.
std::string V2(const std::string &Kit = "[{\"key\": 36, \"loudness\": 8}]",
               const std::string &Patterns = "[{\"beats\": 1, \"stepsPerBeat\": 2, \"rows\": [{\"steps\": [80, 0]}]}]",
               const std::string &Rest = "")
{
    // In version 2 the key and loudness of a row stand once in the kit, and the patterns hold only
    // the steps. Rest goes in before the closing brace, so it has to begin with its own comma.
    return "{\"format\": \"batuka-rhythm\", \"version\": 2, \"tempo\": 120, \"kit\": " + Kit + ", \"patterns\": " + Patterns + Rest + "}";
}
}  // namespace

// A version-1 file is one pattern: the same data, draws and bytes as before, and it stays so
// through a version-2 file.
TEST(BankFile, Version1ReadsAsOnePatternAndPlaysAsBefore)
{
    const TRhythmData old = Grooved();
    // Written out by hand instead of encoded, so the version-1 reader is tested against fixed
    // text. A null in "condition" is a step without a condition, and a null key is a row without
    // an instrument.
    const std::string v1 = "{\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 2, \"stepsPerBeat\": 4, \"tempo\": 100, "
                           "\"swing\": 66, \"humanize\": {\"time\": 7, \"velocity\": 12}, \"seed\": 4000000000, \"rows\": ["
                           "{\"key\": 36, \"loudness\": 6, \"steps\": [127, 0, 40, 0, 80, 0, 1, 0], "
                           "\"probability\": [100, 100, 50, 100, 100, 100, 100, 100], "
                           "\"condition\": [null, null, null, null, \"2:4\", null, \"!fill\", null], \"ratchet\": [3, 1, 1, 1, 1, 1, 1, 1]}, "
                           "{\"key\": null, \"loudness\": 8, \"mute\": true, \"steps\": [0, 0, 0, 0, 0, 0, 0, 100], "
                           "\"condition\": [null, null, null, null, null, null, null, \"first\"]}]}";
    const TRhythmBank bank = DecodeBatukaBank(Bytes(v1), "v1.batuka");
    ASSERT_EQ(bank.Patterns.size(), 1u);
    EXPECT_EQ(bank.Current, 0);
    EXPECT_FALSE(bank.HasChain);
    EXPECT_EQ(bank.Pattern(), old);
    const std::string v2 = EncodeBatukaFile(bank);
    const TRhythmBank converted = DecodeBatukaBank(Bytes(v2), "v2.batuka");
    // Nothing may be lost or added by moving the rhythm to version 2, or the export hashed below
    // would differ.
    EXPECT_EQ(converted, bank);
    // Eight loops cover the 2:4 condition, the first loop and every probability draw: the bytes
    // (their FNV-1a hash) that the version-1 rhythm always exported.
    const std::vector<uint8_t> now = EncodeBarsExport(converted, PatternBars(converted, 0, 8), 10, "Rhythm Track", "x.mid");
    uint64_t hash = 1469598103934665603ull;
    // Each byte is mixed in by an exclusive-or and a multiplication that wraps at 64 bits, so the
    // result depends on the order of the bytes and not only on their values.
    for (uint8_t c : now) hash = (hash ^ c) * 1099511628211ull;
    EXPECT_EQ(now.size(), 550u);
    EXPECT_EQ(hash, 0x176968ce15a9830aull);
    // The export of a single rhythm and the export of a list of bars must agree byte for byte; the
    // first is made here from the rhythm that never went through a file.
    EXPECT_EQ(EncodeRhythmExport(old, 10, 8, "Rhythm Track", "x.mid"), now);
    EXPECT_EQ(ReadBack(now).Meters, std::vector<TMeter>{});
}

TEST(BankFile, Version2RoundTripsAFullBank)
{
    const TRhythmBank b = FullBank();
    const std::string text = EncodeBatukaFile(b);
    EXPECT_NE(text.find("\"name\": \"Bossa \\\"Nova\\\" \\\\ Ça va? 🥁\\u0009tab\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"chain\": {\"loop\": false, \"entries\": [\n    {\"pattern\": 3, \"repeats\": 99},"), std::string::npos);
    const TRhythmBank back = DecodeBatukaBank(Bytes(text), "b.batuka");
    EXPECT_EQ(back, b);
    // Encoding what was decoded gives the same text again, so saving an opened file without
    // changes leaves it as it was.
    EXPECT_EQ(EncodeBatukaFile(back), text);
    // Through the file functions, by content, and the whole bar's length reads as the whole bar.
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-bank-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The name ends in .rhy although the first file written to it is a native one. Reading must go
    // by the content, and the ending must not decide.
    const std::string name = (dir / "bank.rhy").string();
    WriteRhythmBank(name, b, TRhythmFormat::Batuka);
    // Preset to the wrong format, so the check below can pass only if ReadRhythmBank really sets
    // it. After that read it holds Batuka, which serves the .rhy read in the same way.
    TRhythmFormat f = TRhythmFormat::Rhy;
    EXPECT_EQ(ReadRhythmBank(name, &f), b);
    EXPECT_EQ(f, TRhythmFormat::Batuka);
    WriteRhythmBank(name, b, TRhythmFormat::Rhy);
    const TRhythmBank rhy = ReadRhythmBank(name, &f);
    EXPECT_EQ(f, TRhythmFormat::Rhy);
    // A .rhy holds one pattern, the current one. Here that is the pattern of 8 x 8 steps, whose
    // last step was written with velocity 127 and comes back as a plain mark.
    ASSERT_EQ(rhy.Patterns.size(), 1u);
    EXPECT_EQ(rhy.Pattern().Beats, 8);  // the current pattern's marks
    EXPECT_EQ(rhy.Pattern().Rows[1].Velocity[63], kNoteOnVelocity);
    std::filesystem::remove_all(dir);
    const std::string whole = V2("[{\"key\": 36, \"loudness\": 8}]",
                                 "[{\"beats\": 1, \"stepsPerBeat\": 2, \"rows\": [{\"steps\": [80, 0], \"length\": 2}]}]");
    // A length of 0 in memory means the whole bar. The file's length 2 in a bar of 2 steps says
    // the same, so it is read as 0 and two ways of writing one rhythm compare equal.
    EXPECT_EQ(DecodeBatukaBank(Bytes(whole), "w.batuka").Pattern().Rows[0].Length, 0);
}

TEST(BankFile, RefusalsNameTheField)
{
    const std::string kit = "[{\"key\": 36, \"loudness\": 8}]";
    // Extra lands between the bar size and the rows and must begin with a comma. Several rows can
    // be passed as one text, separated by commas, which is how the case with too many rows is
    // made.
    auto pattern = [](const std::string &Row, const std::string &Extra = "") {
        return "{\"beats\": 1, \"stepsPerBeat\": 2" + Extra + ", \"rows\": [" + Row + "]}";
    };
    const std::string one = pattern("{\"steps\": [80, 0]}");
    std::string seventeen = "[" + one;
    for (int i = 1; i < 17; ++i) seventeen += ", " + one;
    seventeen += "]";
    std::string entries65 = "{\"pattern\": 1, \"repeats\": 1}";
    for (int i = 1; i < 65; ++i) entries65 += ", {\"pattern\": 1, \"repeats\": 1}";
    // Gives text for the Rest of V2. It names no "loop", so a chain made with it also shows what a
    // missing "loop" is read as.
    auto chain = [](const std::string &Entries) { return ", \"chain\": {\"entries\": [" + Entries + "]}"; };
    // Each case breaks one rule, and the message must name the field by its place in the file. A
    // pattern number is refused in two ways: 17 is outside what any file may use, while 3 is
    // within 1..16 but more than the 2 patterns held. The name of 39 letters and two accented ones
    // is 41 characters. In the first case the digit 2 follows 11 characters after the start of
    // "version", and V2() has the same text up to there, so the position found in it fits.
    struct Case { std::string text; const char *says; } cases[] = {
        {V2(kit, "[" + one + "]").replace(V2().find("\"version\": 2") + 11, 1, "3"), "it is of version 3, newer than version 2"},
        {V2(kit, "[" + one + ", " + one + "]", chain("{\"pattern\": 3, \"repeats\": 1}")),
         "the field \"chain.entries[0].pattern\" is 3, but the file holds 2 patterns"},
        {V2(kit, "[" + one + "]", chain("{\"pattern\": 17, \"repeats\": 1}")), "the field \"chain.entries[0].pattern\" is 17, outside 1..16"},
        {V2(kit, "[" + pattern("{\"steps\": [80, 0]}, {\"steps\": [0, 0]}") + "]"),
         "the field \"patterns[0].rows\" holds 2 rows, but \"kit\" holds 1"},
        {V2(kit, "[" + pattern("{\"steps\": [80, 0], \"length\": 0}") + "]"), "the field \"patterns[0].rows[0].length\" is 0, outside 1..2"},
        {V2(kit, "[" + pattern("{\"steps\": [80, 0], \"length\": 3}") + "]"), "the field \"patterns[0].rows[0].length\" is 3, outside 1..2"},
        {V2(kit, "[" + one + "]", chain("{\"pattern\": 1, \"repeats\": 0}")), "the field \"chain.entries[0].repeats\" is 0, outside 1..99"},
        {V2(kit, "[" + one + "]", chain("{\"pattern\": 1, \"repeats\": 100}")), "the field \"chain.entries[0].repeats\" is 100, outside 1..99"},
        {V2(kit, "[" + one + "]", chain("")), "the field \"chain.entries\" holds 0 entries, not 1..64"},
        {V2(kit, "[" + one + "]", chain(entries65)), "the field \"chain.entries\" holds 65 entries, not 1..64"},
        {V2(kit, seventeen), "the field \"patterns\" holds 17 patterns, not 1..16"},
        {V2(kit, "[]"), "the field \"patterns\" holds 0 patterns, not 1..16"},
        {V2(kit, "[" + pattern("{\"steps\": [80, 0]}", ", \"name\": \"" + std::string(39, 'x') + "éé\"") + "]"),
         "the field \"patterns[0].name\" is longer than 40 characters"},
        {V2(kit, "[" + one + "]", ", \"current\": 2"), "the field \"current\" is 2, outside 1..1"},
        {V2(kit, "[" + one + "]", ", \"current\": 0"), "the field \"current\" is 0, outside 1..1"},
        {"{\"format\": \"batuka-rhythm\", \"version\": 2, \"tempo\": 120, \"patterns\": [" + one + "]}", "the field \"kit\" is missing"},
        {V2("[{\"key\": -1, \"loudness\": 8}]", "[" + one + "]"), "the field \"kit[0].key\" is -1, outside 0..127"},
        {V2("[{\"key\": 128, \"loudness\": 8}]", "[" + one + "]"), "the field \"kit[0].key\" is 128, outside 0..127"},
        {V2(kit, "[" + pattern("{\"steps\": [80]}") + "]"), "the field \"patterns[0].rows[0].steps\" holds 1 values"},
        {V2(kit, "[" + pattern("{\"steps\": [80, 0]}", ", \"swing\": 80") + "]"), "the field \"patterns[0].swing\" is 80, outside 50..75"},
    };
    for (const auto &c : cases) {
        const std::string what = RefusalOf(c.text);
        // The message must give both the file's name and the field at fault, so the two parts are
        // searched for separately.
        EXPECT_NE(what.find("\"/tmp/bad.batuka\" is not a usable rhythm file: "), std::string::npos) << c.text << "\n" << what;
        EXPECT_NE(what.find(c.says), std::string::npos) << c.text << "\n" << what;
    }
    // The limits themselves are taken: 16 patterns, 64 entries, 40 characters, any note of the kit's range.
    std::string sixteen = "[" + one;
    for (int i = 1; i < 16; ++i) sixteen += ", " + one;
    sixteen += "]";
    // Cutting the text after its first "}, " drops one of the 65 entries and leaves the 64
    // allowed. All limits are used in one file, so none may be refused because of another.
    const std::string most = V2("[{\"key\": 81, \"loudness\": 8}]", sixteen,
                                ", \"current\": 16" + chain(entries65.substr(entries65.find("}, ") + 3)));
    const TRhythmBank b = DecodeBatukaBank(Bytes(most), "most.batuka");
    EXPECT_EQ(b.Patterns.size(), 16u);
    EXPECT_EQ(b.Current, 15);
    EXPECT_EQ(b.Chain.Entries.size(), 64u);
    // The file does not say whether the chain loops, and it is then read as looping.
    EXPECT_TRUE(b.Chain.Loop);
    const std::string forty = V2(kit, "[" + pattern("{\"steps\": [80, 0]}", ", \"name\": \"" + std::string(38, 'x') + "éé\"") + "]");
    // The two accented letters take two bytes each, so this name is 42 bytes long but 40
    // characters. It is accepted because the limit counts characters.
    EXPECT_EQ(DecodeBatukaBank(Bytes(forty), "n.batuka").Pattern().Name, std::string(38, 'x') + "éé");
}

// A kit may play any note: the native file keeps it and the export plays it; a .rhy keeps the
// General MIDI keys, writes the others as no instrument and says so.
TEST(BankFile, KitKeysAreAnyNoteAndARhyDropsTheOthers)
{
    TRhythmData d = Pattern(1, {0});
    d.Count = 4;
    d.Rows.resize(4);
    // 0 and 127 are the ends of the MIDI range, 35 and 81 the ends of the General MIDI drum keys.
    const int keys[] = {0, 127, 35, 81};
    // Row r is marked on step r only, so the tick of a note tells its row: 30 ticks to a step put
    // row 3 at tick 90.
    for (int r = 0; r < 4; ++r) d.Rows[r].Key = keys[r], d.Rows[r].Velocity[r] = kNoteOnVelocity;
    const std::string text = EncodeBatukaFile(BankOf(d));
    for (int k : keys) EXPECT_NE(text.find("{\"key\": " + std::to_string(k) + ","), std::string::npos) << k;
    const TRhythmBank back = DecodeBatukaBank(Bytes(text), "k.batuka");
    EXPECT_EQ(back.Pattern(), d);
    EXPECT_EQ(EncodeBatukaFile(back), text);
    const TReadBack played = ReadBack(EncodeBarsExport(back, PatternBars(back, 0, 1), 10, "Rhythm Track", "k.mid"));
    EXPECT_EQ(played.Notes, (std::vector<TNote>{{0, 0}, {30, 127}, {60, 35}, {90, 81}}));

    const std::vector<uint8_t> rhy = EncodeRhythmFile(d);
    // Reads the first four bytes of row r, lowest byte first. The rows lie kRhythmRowSize + 4
    // bytes apart. The last byte is made unsigned before the shift because the value -1 sets its
    // top bit.
    auto instrument = [&](int r) {
        const size_t at = kRhythmHeaderSize + kRhythmRowSize * static_cast<size_t>(r) + 4 * static_cast<size_t>(r);
        return static_cast<int32_t>(rhy[at] | rhy[at + 1] << 8 | rhy[at + 2] << 16 | static_cast<uint32_t>(rhy[at + 3]) << 24);
    };
    // A .rhy numbers its instruments from key 35, so key 35 is 0 and key 81 is 46. Keys 0 and 127
    // have no number there and become -1, no instrument.
    EXPECT_EQ((std::vector<int32_t>{instrument(0), instrument(1), instrument(2), instrument(3)}), (std::vector<int32_t>{-1, -1, 0, 46}));
    const TRhythmData fromRhy = DecodeRhythmFile(rhy, "k.rhy");
    EXPECT_EQ((std::vector<int>{RowKey(fromRhy.Rows[0]), RowKey(fromRhy.Rows[1]), RowKey(fromRhy.Rows[2]), RowKey(fromRhy.Rows[3])}),
              (std::vector<int>{-1, -1, 35, 81}));
    const std::string lost = "the sounds of rows on notes outside the General MIDI drum keys (35-81)";
    EXPECT_EQ(RhyLosses(back, 0), std::vector<std::string>{lost});
    // Rows without a key have no sound to lose. Only a key outside the drum keys counts as a loss,
    // and the two rows left with keys are at 35 and 81.
    d.Rows[0].Key = d.Rows[1].Key = -1;
    EXPECT_TRUE(RhyLosses(d).empty());
    // Version 1 stays what it always was: its rows hold percussion keys only.
    const std::string v1 = "{\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 1, \"tempo\": 120, "
                           "\"rows\": [{\"key\": 34, \"loudness\": 8, \"steps\": [80]}]}";
    EXPECT_NE(RefusalOf(v1).find("the field \"rows[0].key\" is 34, outside 35..81"), std::string::npos) << RefusalOf(v1);
}

// A row of 3 steps in a bar of 4 plays its own cycles: over 3 loops (12 steps) its step 0 falls
// on pattern steps 0, 3, 6 and 9, in its cycles 1..4, which its condition counts.
TEST(BankExport, RowCyclesTakeTheLoopsPlaceInConditions)
{
    // A step is 30 ticks, so cycles of 3 steps start at ticks 0, 90, 180 and 270. "3:4" plays in
    // the third cycle, at 180. Counted by loops of the bar, "first" would also let the note at 90
    // through, as that is still in loop 1.
    struct Case { const char *condition; std::vector<int32_t> ticks; } cases[] = {
        {"", {0, 90, 180, 270}},
        {"1:2", {0, 180}},
        {"2:2", {90, 270}},
        {"first", {0}},
        {"!first", {90, 180, 270}},
        {"3:4", {180}},
    };
    for (const auto &c : cases) {
        TRhythmData d = Pattern(1, {0, 3});  // step 3 lies past the row's length: never plays
        d.Rows[0].Length = 3;
        ASSERT_TRUE(*c.condition == 0 || ParseCondition(c.condition, d.Rows[0].Condition[0])) << c.condition;
        // The pattern goes through a file first, so the row's length and the condition are tested
        // as they are after loading.
        const TRhythmBank b = DecodeBatukaBank(Bytes(EncodeBatukaFile(BankOf(d))), "c.batuka");
        std::vector<TNote> want;
        for (int32_t t : c.ticks) want.push_back({t, 36});
        const TReadBack r = ReadBack(EncodeBarsExport(b, PatternBars(b, 0, 3), 10, "Rhythm Track", "c.mid"));
        EXPECT_EQ(r.Notes, want) << c.condition;
        // Three bars of 120 ticks. The file keeps its full length even where the condition leaves
        // the end silent.
        EXPECT_EQ(r.Length, 360) << c.condition;
    }
}

// The chain: entries in order, each for its repeats, loops counted anew per entry, the whole
// chain Times over; a time signature wherever the bar size changes.
TEST(BankExport, ChainPlaysEntriesInOrderWithTimeSignatures)
{
    TRhythmBank b;
    // The first pattern's bar is 480 ticks with notes at 0 and 240, the second's is 360 ticks with
    // one note at 120.
    TRhythmData four = Pattern(4, {0, 8}), three = Pattern(3, {4});
    four.Rows[0].Condition[0] = {TConditionKind::First, 0, 0};  // only in an entry's first loop
    b.Patterns = {four, three};
    b.Patterns[1].Rows[0].Key = 38;  // key 38
    b.HasChain = true;
    b.Chain.Entries = {{0, 2}, {1, 1}, {0, 1}};
    // Each bar is a pattern and its loop within the entry. The last entry plays pattern 0 again
    // from loop 1, and so does the chain's second pass, so the step marked "first" sounds in each
    // of these bars.
    EXPECT_EQ(ChainBars(b, 2), (std::vector<TBarPlay>{{0, 1}, {0, 2}, {1, 1}, {0, 1}, {0, 1}, {0, 2}, {1, 1}, {0, 1}}));
    const TReadBack r = ReadBack(EncodeBarsExport(b, ChainBars(b, 2), 10, "Rhythm Track", "chain.mid"));
    const std::vector<TNote> notes = {{0, 36},    {240, 36},  {720, 36},  {1080, 38}, {1320, 36}, {1560, 36},
                                      {1800, 36}, {2040, 36}, {2520, 36}, {2880, 38}, {3120, 36}, {3360, 36}};
    // The bars start at 0, 480, 960 and 1320, and the second pass adds 1800. The bar at 480 is
    // loop 2 of its entry and lacks its first note, leaving only the one at 720.
    EXPECT_EQ(r.Notes, notes);
    // Nothing is written at 1800, where the second pass begins: the bar before it also had 4
    // beats.
    EXPECT_EQ(r.Meters, (std::vector<TMeter>{{960, 3}, {1320, 4}, {2760, 3}, {3120, 4}}));
    EXPECT_EQ(r.Length, 3600);

    // Starting with the smaller bar: its size from the first tick on.
    b.Chain.Entries = {{1, 1}, {0, 1}};
    EXPECT_EQ(ReadBack(EncodeBarsExport(b, ChainBars(b, 1), 10, "Rhythm Track", "c.mid")).Meters,
              (std::vector<TMeter>{{0, 3}, {360, 4}}));

    // The entries are still there, so the refusal must go by HasChain and not by an empty list.
    b.HasChain = false;
    try {
        ChainBars(b, 1);
        // Without this line the test would pass if ChainBars returned normally.
        ADD_FAILURE() << "a bank without a chain was exported as one";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "The rhythm has no chain to export.");
    }
}

// The tool: a pattern by number, the chain, and a bank without a chain refused with the reason.
TEST(BankExport, CommandLineToolWritesAPatternOrTheChain)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-bank-tool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string tool = BATUKA_EXPORT_TOOL;
    const std::string in = (dir / "in.batuka").string(), out = (dir / "out.mid").string(), err = (dir / "err.txt").string();
    auto run = [&](const std::string &Args) {
        // The last run's output is removed first, so a comparison cannot succeed on an old file,
        // and a refused run can be checked for having written nothing.
        std::filesystem::remove(out);
        return std::system((tool + " " + Args + " '" + in + "' '" + out + "' 2>'" + err + "'").c_str());
    };
    const TRhythmBank starter = StarterRhythm();
    WriteRhythmBank(in, starter, TRhythmFormat::Batuka);
    const std::string track = "Rhythm Track";
    // The tool counts patterns from 1 and PatternBars from 0, so pattern 3 is index 2.
    EXPECT_EQ(run("--pattern 3 --loops 2"), 0);
    EXPECT_EQ(ReadWholeFile(out), EncodeBarsExport(starter, PatternBars(starter, 2, 2), 10, track, out));
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(ReadWholeFile(out), EncodeBarsExport(starter, PatternBars(starter, 0, 1), 10, track, out));
    EXPECT_EQ(run("--chain --loops 2"), 0);
    EXPECT_EQ(ReadWholeFile(out), EncodeBarsExport(starter, ChainBars(starter, 2), 10, track, out));
    // This holds as long as the starter rhythm has fewer than four patterns; adding a fourth means
    // changing this number.
    EXPECT_NE(run("--pattern 4"), 0);
    EXPECT_NE(run("--chain --pattern 1"), 0);

    WriteRhythmFile(in, FourOnTheFloor(), TRhythmFormat::Batuka);
    const int rc = run("--chain");
    // std::system returns a wait status and not the exit code. The tool must have ended by itself
    // with an error, so being killed by a signal does not count as a refusal.
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << rc;
    EXPECT_FALSE(std::filesystem::exists(out));
    const std::vector<uint8_t> said = ReadWholeFile(err);
    EXPECT_NE(std::string(said.begin(), said.end()).find("The rhythm has no chain to export."), std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(BankFile, RhyLossesOfABank)
{
    // The losses are those of writing pattern 0. A shorter row in another pattern is not listed
    // separately, since that pattern is left out as a whole. A length equal to the bar's 4 steps
    // loses nothing.
    struct Case { const char *name; void (*edit)(TRhythmBank &); std::vector<std::string> losses; } cases[] = {
        {"one pattern", [](TRhythmBank &) {}, {}},
        {"two patterns", [](TRhythmBank &b) { b.Patterns.push_back(b.Patterns[0]); }, {"the other patterns"}},
        {"a chain", [](TRhythmBank &b) { b.HasChain = true, b.Chain.Entries = {{0, 1}}; }, {"the chain"}},
        {"a shorter row", [](TRhythmBank &b) { b.Patterns[0].Rows[0].Length = 3; }, {"row lengths"}},
        {"the whole bar", [](TRhythmBank &b) { b.Patterns[0].Rows[0].Length = 4; }, {}},
        {"another pattern's row", [](TRhythmBank &b) { b.Patterns.push_back(b.Patterns[0]), b.Patterns[1].Rows[0].Length = 1; },
         {"the other patterns"}},
        {"all", [](TRhythmBank &b) {
             b.Patterns[0].Rows[0].Velocity[0] = 120, b.Patterns[0].Rows[0].Length = 2;
             b.Patterns.push_back(b.Patterns[0]), b.HasChain = true, b.Chain.Entries = {{1, 1}};
         }, {"accents", "the other patterns", "the chain", "row lengths"}},
    };
    for (const auto &c : cases) {
        TRhythmBank b = BankOf(FourOnTheFloor());
        c.edit(b);
        EXPECT_EQ(RhyLosses(b, 0), c.losses) << c.name;
        // A bank has only defaults exactly when a .rhy can keep all of it, so the two functions
        // must agree in each case. A new feature has to be added to both.
        EXPECT_EQ(HasOnlyDefaults(b), c.losses.empty()) << c.name;
    }
}

// The starter rhythm is a valid file, shares one kit, and every pattern and chain entry sounds.
TEST(BankFile, StarterRhythmIsValidAndEveryPatternSounds)
{
    const TRhythmBank s = StarterRhythm();
    // Decoding applies the file's limits, so the round trip shows both that the starter is
    // accepted and that nothing in it gets lost.
    EXPECT_EQ(DecodeBatukaBank(Bytes(EncodeBatukaFile(s)), "s.batuka"), s);
    EXPECT_GE(s.Patterns.size(), 3u);
    EXPECT_TRUE(s.HasChain);
    EXPECT_TRUE(s.Chain.Loop);
    std::vector<TScheduleEvent> events(kMaxLoopEvents);
    for (const TRhythmData &p : s.Patterns) {
        EXPECT_TRUE(SameKit(p, s.Patterns[0])) << p.Name;
        EXPECT_FALSE(p.Name.empty());
        size_t notes = 0;
        // Loop 1 without Fill is what is counted, so a pattern must have at least four notes
        // there; notes that wait for a later loop or for Fill do not help.
        const size_t n = BuildLoopSchedule(p, 10, 1, false, events.data());
        for (size_t i = 0; i < n; ++i) notes += (events[i].Status & 0xF0) == 0x90;
        EXPECT_GE(notes, 4u) << p.Name;
    }
    EXPECT_NO_THROW(ChainBars(s, 1));
}
