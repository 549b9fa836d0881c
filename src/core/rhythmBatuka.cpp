// SPDX-License-Identifier: GPL-3.0-or-later
// The native rhythm file (one JSON object), telling the two formats apart, and what a .rhy
// cannot keep. The JSON reader is a small strict one of our own: the core builds without Qt.
#include "rhythmCore.h"

#include "lumoFiles.h"
#include "lumoStrings.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace lumo {

// ---- conditions -------------------------------------------------------------------------------

std::string ConditionText(const TStepCondition &C)
{
    // Always gives an empty string, which ParseCondition refuses, so the text form alone can't
    // carry it; PutSteps writes a JSON null for that kind instead. The other kinds give text that
    // ParseCondition reads back, as long as a ratio keeps to 1 <= A <= B <= 8.
    switch (C.Kind) {
    case TConditionKind::Always: return {};
    case TConditionKind::Ratio: return std::to_string(C.A) + ":" + std::to_string(C.B);
    case TConditionKind::First: return "first";
    case TConditionKind::NotFirst: return "!first";
    case TConditionKind::Fill: return "fill";
    case TConditionKind::NotFill: return "!fill";
    }
    // Reached only when Kind holds a value outside the enumerators; it then reads as having no
    // condition.
    return {};
}

// Turns a condition's text into C and says whether it was understood. Matching is exact: case
// counts, blanks are not skipped, and an empty text is refused.
bool ParseCondition(const std::string &Text, TStepCondition &C)
{
    // The result is built in a local, so C keeps its old value when the text is refused.
    TStepCondition c;
    if (Text == "first") c.Kind = TConditionKind::First;
    else if (Text == "!first") c.Kind = TConditionKind::NotFirst;
    else if (Text == "fill") c.Kind = TConditionKind::Fill;
    else if (Text == "!fill") c.Kind = TConditionKind::NotFill;
    else if (Text.size() == 3 && Text[1] == ':' && Text[0] >= '1' && Text[0] <= '8' && Text[2] >= '1' && Text[2] <= '8' &&
             Text[0] <= Text[2]) {
        // Both characters are known to be single digits 1..8 here, and comparing them as
        // characters orders them like the numbers: "2:4" gives A = 2 and B = 4, while "3:2" was
        // refused because the third loop of two never comes.
        c.Kind = TConditionKind::Ratio;
        c.A = static_cast<uint8_t>(Text[0] - '0');
        c.B = static_cast<uint8_t>(Text[2] - '0');
    } else {
        return false;
    }
    C = c;
    return true;
}

// Tells whether a step with condition C sounds in the given loop. Loop counts from 1, so the first
// time through is 1, not 0.
bool ConditionHolds(const TStepCondition &C, int64_t Loop, bool Fill)
{
    switch (C.Kind) {
    case TConditionKind::Always: return true;
    // The loop is folded into 1..B and compared with A. For 2:4, loop 6 gives (6 - 1) % 4 + 1 = 2
    // and holds, as loops 2 and 10 do. The test for B = 0 must come first, as it keeps the
    // remainder from dividing by zero; such a ratio never holds.
    case TConditionKind::Ratio: return C.B != 0 && (Loop - 1) % C.B + 1 == C.A;
    case TConditionKind::First: return Loop == 1;
    case TConditionKind::NotFirst: return Loop > 1;
    case TConditionKind::Fill: return Fill;
    case TConditionKind::NotFill: return !Fill;
    }
    return true;
}

// ---- a strict JSON reader ---------------------------------------------------------------------

namespace {

// One parsed value and everything below it. Which fields mean something depends on Type; arrays
// and objects share Items, and an object's Items[i] belongs to Keys[i], so the two vectors must
// grow together. Int may be used only when Whole is set.
struct TJson {
    enum class TType : uint8_t { Null, Bool, Number, String, Array, Object };
    TType Type = TType::Null;
    bool Bool = false;
    bool Whole = false;  ///< a number without fraction or exponent that fits Int
    int64_t Int = 0;
    std::string Text;  ///< a string's value, or a number as written
    std::vector<TJson> Items;
    std::vector<std::string> Keys;  ///< an object's, beside Items
    // Looks a field up by walking the keys; null means it is absent, which differs from a field
    // present with the value null. The pointer leads into this value's own Items and lasts only
    // while the tree is alive and unchanged.
    const TJson *Find(const char *Key) const
    {
        for (size_t i = 0; i < Keys.size(); ++i)
            if (Keys[i] == Key) return &Items[i];
        return nullptr;
    }
};

// A type of its own lets DecodeBatukaBank catch syntax errors alone and add the file name, which
// the reader doesn't know. Other exceptions pass through it untouched.
class EJsonSyntax : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A recursive descent reader over a byte range. P is the next byte to read and moves forward
// through the methods below; the first error throws, so no half-read tree reaches the caller. The
// bytes are not copied and must outlive the reader.
class TJsonReader {
public:
    TJsonReader(const uint8_t *Data, size_t Size) : P(Data), End(Data + Size), Begin(Data) {}

    // Reads exactly one value, with blanks allowed around it, and refuses anything left over. The
    // value may be of any type here; that it is an object is checked by TBatukaDecoder::Decode.
    TJson Document()
    {
        // A byte-order mark is skipped but still counted in error positions, because Fail measures
        // from Begin. FirstNonBlank skips the same mark, so format detection and parsing agree on
        // such files.
        if (End - P >= 3 && P[0] == 0xEF && P[1] == 0xBB && P[2] == 0xBF) P += 3;
        Blank();
        TJson v = Value(0);
        Blank();
        if (P != End) Fail("something follows the object");
        return v;
    }

private:
    // Value calls itself for each level, so this bounds the use of the call stack on input such as
    // a long run of '['. The root has depth 0, so a value at depth 32 is read and one at depth 33
    // is refused.
    static constexpr int kMaxDepth = 32;
    const uint8_t *P, *End, *Begin;

    [[noreturn]] void Fail(const std::string &What) const
    {
        throw EJsonSyntax(Format("it is not valid JSON at byte %zu: %s", static_cast<size_t>(P - Begin), What.c_str()));
    }
    void Blank()
    {
        while (P != End && (*P == ' ' || *P == '\t' || *P == '\n' || *P == '\r')) ++P;
    }
    // Skips blanks, then requires the byte C and steps over it. What is the whole error text, not
    // just the name of the character.
    void Expect(char C, const char *What)
    {
        Blank();
        if (P == End || *P != static_cast<uint8_t>(C)) Fail(What);
        ++P;
    }
    // P moves only on a full match, so the caller can try another word at the same place. What
    // follows the word isn't looked at: in "truex" the 'x' is left for the caller, which then
    // fails to find a separator or the end.
    bool Literal(const char *Word)
    {
        const size_t n = std::strlen(Word);
        if (static_cast<size_t>(End - P) < n || std::memcmp(P, Word, n) != 0) return false;
        P += n;
        return true;
    }

    // Reads the value at P and leaves P just after it. The first byte that isn't blank decides the
    // type, with no need to look further ahead.
    TJson Value(int Depth)
    {
        if (Depth > kMaxDepth) Fail(Format("nested deeper than %d", kMaxDepth));
        Blank();
        if (P == End) Fail("a value is missing");
        TJson v;
        switch (*P) {
        case '{': {
            ++P;
            v.Type = TJson::TType::Object;
            Blank();
            if (P != End && *P == '}') {
                ++P;
                return v;
            }
            for (;;) {
                Blank();
                if (P == End || *P != '"') Fail("a field name in quotes is expected");
                std::string key = String();
                // A repeated field is an error rather than a silent win of the first or the last.
                // The search runs over the keys read so far, before the value is parsed, so the
                // error points just behind the second name.
                if (std::find(v.Keys.begin(), v.Keys.end(), key) != v.Keys.end())
                    Fail("the field \"" + key + "\" appears twice");
                Expect(':', "':' is expected after a field name");
                v.Items.push_back(Value(Depth + 1));
                v.Keys.push_back(std::move(key));
                Blank();
                // After a comma the loop starts over and demands a quoted name, so a trailing
                // comma as in {"a": 1,} is refused. EncodeBatukaFile must therefore leave out the
                // comma after a last element.
                if (P != End && *P == ',') {
                    ++P;
                    continue;
                }
                Expect('}', "',' or '}' is expected");
                return v;
            }
        }
        case '[': {
            ++P;
            v.Type = TJson::TType::Array;
            Blank();
            if (P != End && *P == ']') {
                ++P;
                return v;
            }
            for (;;) {
                v.Items.push_back(Value(Depth + 1));
                Blank();
                // A comma must be followed by another value: in [1,] the ']' reaches Number, which
                // reports that a value is expected.
                if (P != End && *P == ',') {
                    ++P;
                    continue;
                }
                Expect(']', "',' or ']' is expected");
                return v;
            }
        }
        case '"':
            v.Type = TJson::TType::String;
            v.Text = String();
            return v;
        case 't':
        case 'f':
            v.Type = TJson::TType::Bool;
            if (Literal("true")) v.Bool = true;
            else if (!Literal("false")) Fail("an unknown word");
            return v;
        case 'n':
            if (!Literal("null")) Fail("an unknown word");
            return v;
        // Any other byte is taken for the start of a number; Number itself refuses what is neither
        // '-' nor a digit, so stray letters and a leading '+' end there too.
        default: Number(v); return v;
        }
    }

    // Checks the number against the JSON grammar and keeps it as written in Text. No floating
    // point is involved: a fraction or an exponent only leaves Whole false, and the decoder
    // refuses such a value where it wants an integer.
    void Number(TJson &V)
    {
        const uint8_t *start = P;
        auto digits = [&] {
            const uint8_t *d = P;
            while (P != End && *P >= '0' && *P <= '9') ++P;
            return P - d;
        };
        if (P != End && *P == '-') ++P;
        if (P == End || *P < '0' || *P > '9') Fail("a value is expected");
        // A leading zero stands alone. In "012" only the 0 is taken and the 1 is left over, which
        // the caller then refuses as a missing separator.
        if (*P == '0') ++P;
        else digits();
        bool whole = true;
        if (P != End && *P == '.') {
            ++P;
            if (digits() == 0) Fail("a digit is expected after '.'");
            whole = false;
        }
        if (P != End && (*P == 'e' || *P == 'E')) {
            ++P;
            if (P != End && (*P == '+' || *P == '-')) ++P;
            if (digits() == 0) Fail("a digit is expected in the exponent");
            whole = false;
        }
        V.Type = TJson::TType::Number;
        V.Text.assign(start, P);
        // The length includes a minus sign. Leaving here keeps Whole false while Text still holds
        // the number, so TBatukaDecoder::Value can show it in its message, and the sum below can't
        // overflow.
        if (!whole || V.Text.size() > 18) return;  // 18 digits always fit; longer is out of every range
        V.Whole = true;
        int64_t v = 0;
        for (char c : V.Text)
            if (c != '-') v = v * 10 + (c - '0');
        V.Int = V.Text[0] == '-' ? -v : v;
    }

    // Appends code point C as one to four UTF-8 bytes. U+20AC falls in the three-byte range and
    // becomes E2 82 AC: the top 4 bits, then two groups of 6. The caller passes no surrogates and
    // nothing above U+10FFFF.
    void Utf8(std::string &Out, uint32_t C)
    {
        if (C < 0x80) {
            Out += static_cast<char>(C);
        } else if (C < 0x800) {
            Out += static_cast<char>(0xC0 | (C >> 6));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else if (C < 0x10000) {
            Out += static_cast<char>(0xE0 | (C >> 12));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        } else {
            Out += static_cast<char>(0xF0 | (C >> 18));
            Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
            Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
            Out += static_cast<char>(0x80 | (C & 0x3F));
        }
    }

    // Reads exactly four hex digits of either case and leaves P behind them. It doesn't judge the
    // value; String sorts out surrogates.
    uint32_t Hex4()
    {
        if (End - P < 4) Fail("four hex digits are expected after \\u");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i, ++P) {
            const uint8_t c = *P;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else Fail("four hex digits are expected after \\u");
        }
        return v;
    }

    // Reads a string with P on its opening quote and leaves P behind the closing one. The result
    // is valid UTF-8, because escapes are encoded by Utf8 and raw bytes are checked before they
    // are copied.
    std::string String()
    {
        ++P;  // the opening quote
        std::string out;
        for (;;) {
            if (P == End) Fail("a string is not closed");
            const uint8_t c = *P;
            if (c == '"') {
                ++P;
                return out;
            }
            if (c < 0x20) Fail("a control character in a string");
            if (c == '\\') {
                ++P;
                if (P == End) Fail("a string is not closed");
                const uint8_t e = *P++;
                switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t u = Hex4();
                    if (u >= 0xDC00 && u <= 0xDFFF) Fail("a lone low surrogate");
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (End - P < 2 || P[0] != '\\' || P[1] != 'u') Fail("a lone high surrogate");
                        P += 2;
                        const uint32_t lo = Hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) Fail("a lone high surrogate");
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    Utf8(out, u);
                    break;
                }
                // The byte was already stepped over when it was read; going back makes the error
                // position name the unknown letter.
                default: --P; Fail("an unknown escape");
                }
                continue;
            }
            // One UTF-8 sequence, checked: shortest form, no surrogates, at most U+10FFFF.
            int n;
            // The smallest code point that needs this many bytes. Here n counts the bytes after
            // the first, so the pair C0 80, which decodes to 0, is below 0x80 and is refused as a
            // longer form than needed.
            uint32_t min;
            if (c < 0x80) n = 0, min = 0;
            else if ((c & 0xE0) == 0xC0) n = 1, min = 0x80;
            else if ((c & 0xF0) == 0xE0) n = 2, min = 0x800;
            else if ((c & 0xF8) == 0xF0) n = 3, min = 0x10000;
            else Fail("a byte that is not UTF-8");
            // Must come before the loop below, which reads up to P[n] without looking at End.
            if (End - P < n + 1) Fail("a byte that is not UTF-8");
            // Drops the length marker from the first byte: the mask is 0x1F for two bytes, 0x0F
            // for three and 0x07 for four. Each following byte then adds six bits.
            uint32_t cp = n == 0 ? c : c & (0x3F >> n);
            for (int i = 1; i <= n; ++i) {
                if ((P[i] & 0xC0) != 0x80) Fail("a byte that is not UTF-8");
                cp = (cp << 6) | (P[i] & 0x3F);
            }
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) Fail("a byte that is not UTF-8");
            out.append(reinterpret_cast<const char *>(P), static_cast<size_t>(n + 1));
            P += n + 1;
        }
    }
};

// ---- the native rhythm from JSON --------------------------------------------------------------

class TBatukaDecoder {
public:
    // Keeps a reference to the name, so the string must outlive the decoder. DecodeBatukaBank
    // builds the decoder and uses it within one expression.
    TBatukaDecoder(const std::string &FileName) : FFileName(FileName) {}

    // Checks what the file claims to be before its contents, so that a foreign JSON file is
    // refused for its format and not for some missing field.
    TRhythmBank Decode(const TJson &Root)
    {
        if (Root.Type != TJson::TType::Object) Refuse("it is not a JSON object");
        const TJson *format = Root.Find("format");
        if (!format) Refuse("the field \"format\" is missing");
        if (format->Type != TJson::TType::String || format->Text != "batuka-rhythm")
            Refuse("the field \"format\" is not \"batuka-rhythm\"");
        // There is no upper limit here on purpose: a version above kBatukaVersion gets the message
        // about a newer program below instead of a plain range error.
        const int64_t version = Int(Root, "version", 1, INT64_MAX, nullptr);
        if (version > kBatukaVersion)
            Refuse(Format("it is of version %lld, newer than version %d that this program reads",
                          static_cast<long long>(version), kBatukaVersion));
        // Version 1 holds a single pattern with the key, loudness and mute in its rows; it becomes
        // a bank of one. Later versions up to kBatukaVersion share one kit between patterns.
        return version == 1 ? BankOf(DecodeVersion1(Root)) : DecodeVersion2(Root);
    }

private:
    TRhythmData DecodeVersion1(const TJson &Root)
    {
        TRhythmData d;
        d.Beats = static_cast<int>(Int(Root, "beats", 1, 8, nullptr));
        d.Steps = static_cast<int>(Int(Root, "stepsPerBeat", 1, 8, nullptr));
        d.Speed = static_cast<int32_t>(Int(Root, "tempo", 1, INT32_MAX, nullptr));
        Groove(Root, {}, d);
        const int64_t seed = kDefaultSeed;
        d.Seed = static_cast<uint32_t>(Int(Root, "seed", 0, UINT32_MAX, &seed));

        const TJson &rows = Array(Root, "rows", "rows", 1, kMaxRows, "rows");
        d.Count = static_cast<int>(rows.Items.size());
        d.Rows.assign(rows.Items.size(), TRhythmRow{});
        // Beats and Steps must be read before this. Each is in 1..8, so a bar has 1..64 steps, and
        // each per-step array in the file must have exactly this many values: 4 beats of 4 steps
        // need 16.
        const size_t n = static_cast<size_t>(d.Beats * d.Steps);
        for (size_t r = 0; r < rows.Items.size(); ++r) {
            const std::string name = Format("rows[%zu]", r);
            Kit(rows.Items[r], name, d.Rows[r], false);
            Steps(rows.Items[r], name, n, d.Rows[r]);
        }
        return d;
    }

    TRhythmBank DecodeVersion2(const TJson &Root)
    {
        // Holds what the file says once for all patterns: tempo, seed, and the key, loudness and
        // mute of each row. Each pattern starts as a copy of it, so it must be complete before the
        // patterns are assigned, and Pattern only fills in the rest.
        TRhythmData shared;
        shared.Speed = static_cast<int32_t>(Int(Root, "tempo", 1, INT32_MAX, nullptr));
        const int64_t seed = kDefaultSeed;
        shared.Seed = static_cast<uint32_t>(Int(Root, "seed", 0, UINT32_MAX, &seed));
        const TJson &kit = Array(Root, "kit", "kit", 1, kMaxRows, "rows");
        shared.Count = static_cast<int>(kit.Items.size());
        shared.Rows.assign(kit.Items.size(), TRhythmRow{});
        for (size_t r = 0; r < kit.Items.size(); ++r) Kit(kit.Items[r], Format("kit[%zu]", r), shared.Rows[r], true);

        TRhythmBank bank;
        const TJson &patterns = Array(Root, "patterns", "patterns", 1, kMaxPatterns, "patterns");
        bank.Patterns.assign(patterns.Items.size(), shared);
        for (size_t i = 0; i < patterns.Items.size(); ++i) Pattern(patterns.Items[i], Format("patterns[%zu]", i), bank.Patterns[i]);
        const int64_t first = 1;
        // Pattern numbers count from 1 in the file and from 0 in memory; EncodeBatukaFile adds the
        // 1 back. Without the field the first pattern is current.
        bank.Current = static_cast<int>(Int(Root, "current", 1, static_cast<int64_t>(patterns.Items.size()), &first)) - 1;

        // The chain is optional, and HasChain records that it was there. It is read after the
        // patterns because its entries are checked against how many there are.
        if (const TJson *chain = Root.Find("chain")) {
            if (chain->Type != TJson::TType::Object) Refuse("the field \"chain\" is not an object");
            bank.HasChain = true;
            const TJson &entries = Array(*chain, "entries", "chain.entries", 1, kMaxChainEntries, "entries");
            for (size_t e = 0; e < entries.Items.size(); ++e) {
                const TJson &v = entries.Items[e];
                const std::string name = Format("chain.entries[%zu]", e);
                if (v.Type != TJson::TType::Object) Refuse("the field \"" + name + "\" is not an object");
                TChainEntry entry;
                // Two checks with two messages: first the number must be one that any bank could
                // have, then one that this file has. With 3 patterns, pattern 4 passes the first
                // only if kMaxPatterns allows it and is refused by the second.
                const int64_t p = Int(v, "pattern", 1, kMaxPatterns, nullptr, name + ".pattern");
                if (p > static_cast<int64_t>(bank.Patterns.size()))
                    Refuse(Format("the field \"%s.pattern\" is %lld, but the file holds %zu patterns", name.c_str(),
                                  static_cast<long long>(p), bank.Patterns.size()));
                entry.Pattern = static_cast<int>(p) - 1;
                entry.Repeats = static_cast<int>(Int(v, "repeats", 1, kMaxChainRepeats, nullptr, name + ".repeats"));
                bank.Chain.Entries.push_back(entry);
            }
            bank.Chain.Loop = Bool(*chain, "loop", true, "chain.loop");
        }
        return bank;
    }

    // Fills D, which already carries the shared tempo, seed and kit. Name is the path used in
    // messages, such as patterns[0].
    void Pattern(const TJson &V, const std::string &Name, TRhythmData &D)
    {
        if (V.Type != TJson::TType::Object) Refuse("the field \"" + Name + "\" is not an object");
        if (const TJson *name = V.Find("name")) {
            if (name->Type != TJson::TType::String) Refuse("the field \"" + Name + ".name\" is not a string");
            // PatternNameInRange serves as the test: if it changes the name, the name was too
            // long. The file is refused rather than the name cut quietly.
            if (PatternNameInRange(name->Text) != name->Text)
                Refuse(Format("the field \"%s.name\" is longer than %zu characters", Name.c_str(), kMaxPatternName));
            D.Name = name->Text;
        }
        D.Beats = static_cast<int>(Int(V, "beats", 1, 8, nullptr, Name + ".beats"));
        D.Steps = static_cast<int>(Int(V, "stepsPerBeat", 1, 8, nullptr, Name + ".stepsPerBeat"));
        Groove(V, Name + ".", D);
        const int m = D.Beats * D.Steps;
        // The lower limit is 0 so that a wrong number of rows, none included, is explained by
        // comparing it with the kit below. Rows match kit entries by position.
        const TJson &rows = Array(V, "rows", Name + ".rows", 0, kMaxRows, "rows");
        if (rows.Items.size() != static_cast<size_t>(D.Count))
            Refuse(Format("the field \"%s.rows\" holds %zu rows, but \"kit\" holds %d", Name.c_str(), rows.Items.size(), D.Count));
        for (size_t r = 0; r < rows.Items.size(); ++r) {
            const std::string name = Format("%s.rows[%zu]", Name.c_str(), r);
            if (rows.Items[r].Type != TJson::TType::Object) Refuse("the field \"" + name + "\" is not an object");
            Steps(rows.Items[r], name, static_cast<size_t>(m), D.Rows[r]);
            const int64_t whole = m;
            const int64_t length = Int(rows.Items[r], "length", 1, m, &whole, name + ".length");
            // In a bar of 16 steps, length 12 is stored as 12, while 16 or a missing field is
            // stored as 0. The field's upper limit is the bar itself, so a row can't be longer
            // than its bar.
            D.Rows[r].Length = length == m ? 0 : static_cast<uint8_t>(length);  // the whole bar reads as 0
        }
    }

    // Reads swing and humanize for both versions; Prefix is empty for version 1, where they sit at
    // the top level. Without a humanize object D keeps the values it came with; inside one, a
    // missing time or velocity becomes 0.
    void Groove(const TJson &V, const std::string &Prefix, TRhythmData &D)
    {
        const int64_t swing = kDefaultSwing;
        D.Swing = static_cast<int>(Int(V, "swing", kMinSwing, kMaxSwing, &swing, Prefix + "swing"));
        if (const TJson *h = V.Find("humanize")) {
            if (h->Type != TJson::TType::Object) Refuse("the field \"" + Prefix + "humanize\" is not an object");
            const int64_t zero = 0;
            D.HumanizeTime = static_cast<int>(Int(*h, "time", 0, kMaxHumanizeTime, &zero, Prefix + "humanize.time"));
            D.HumanizeVelocity = static_cast<int>(Int(*h, "velocity", 0, kMaxHumanizeVelocity, &zero, Prefix + "humanize.velocity"));
        }
    }

    // An array field of Obj holding Min..Max items (What names them); refused when it is missing.
    const TJson &Array(const TJson &Obj, const char *Key, const std::string &Name, size_t Min, size_t Max, const char *What)
    {
        const TJson *a = Obj.Find(Key);
        if (!a) Refuse("the field \"" + Name + "\" is missing");
        if (a->Type != TJson::TType::Array) Refuse("the field \"" + Name + "\" is not an array");
        if (a->Items.size() < Min || a->Items.size() > Max)
            Refuse(Format("the field \"%s\" holds %zu %s, not %zu..%zu", Name.c_str(), a->Items.size(), What, Min, Max));
        return *a;
    }

    bool Bool(const TJson &Obj, const char *Key, bool Default, const std::string &Name)
    {
        const TJson *v = Obj.Find(Key);
        if (!v) return Default;
        if (v->Type != TJson::TType::Bool) Refuse("the field \"" + Name + "\" is not true or false");
        return v->Bool;
    }

private:
    const std::string &FFileName;

    [[noreturn]] void Refuse(const std::string &Why) const { RefuseRhythmFile(FFileName, Why); }

    // An integer field of Obj in Min..Max; Default when absent, or refused when there is none.
    int64_t Int(const TJson &Obj, const char *Key, int64_t Min, int64_t Max, const int64_t *Default, std::string Name = {})
    {
        // At the top level the key is already the full path, so those callers leave Name out.
        if (Name.empty()) Name = Key;
        const TJson *v = Obj.Find(Key);
        if (!v) {
            // A null Default marks the field as required. A default is returned as it is, without
            // a check against Min..Max.
            if (!Default) Refuse("the field \"" + Name + "\" is missing");
            return *Default;
        }
        return Value(*v, Name, Min, Max);
    }

    // Where a number's type, wholeness and range are checked, in that order, so that the message
    // names the first thing wrong with it.
    int64_t Value(const TJson &V, const std::string &Name, int64_t Min, int64_t Max)
    {
        if (V.Type != TJson::TType::Number)
            Refuse("the field \"" + Name + "\" is not a number");
        const std::string range = Max == INT64_MAX ? Format("%lld and above", static_cast<long long>(Min))
                                                   : Format("%lld..%lld", static_cast<long long>(Min), static_cast<long long>(Max));
        // The number is quoted as written, but cut after 24 characters so that a very long one
        // doesn't fill the message.
        const std::string shown = V.Text.size() > 24 ? V.Text.substr(0, 24) + "..." : V.Text;
        // Whole is false for two reasons that need different words. With a '.', 'e' or 'E' it
        // isn't written as an integer, so 4.0 and 1e2 are refused too; otherwise it had too many
        // digits and counts as out of range.
        if (!V.Whole) {
            const bool integral = V.Text.find_first_of(".eE") == std::string::npos;
            if (!integral) Refuse("the field \"" + Name + "\" is " + shown + ", not a whole number in " + range);
            Refuse("the field \"" + Name + "\" is " + shown + ", outside " + range);
        }
        if (V.Int < Min || V.Int > Max) Refuse("the field \"" + Name + "\" is " + shown + ", outside " + range);
        return V.Int;
    }

    // Finds one per-step array and insists on N values, so callers may index 0..N - 1 freely. Null
    // is returned only for an absent optional array and means that the row keeps its defaults.
    const TJson *StepArray(const TJson &Row, const char *Key, const std::string &RowName, size_t N, bool Required)
    {
        const TJson *a = Row.Find(Key);
        const std::string name = RowName + "." + Key;
        if (!a) {
            if (Required) Refuse("the field \"" + name + "\" is missing");
            return nullptr;
        }
        if (a->Type != TJson::TType::Array) Refuse("the field \"" + name + "\" is not an array");
        if (a->Items.size() != N)
            Refuse(Format("the field \"%s\" holds %zu values, but beats x stepsPerBeat is %zu", name.c_str(), a->Items.size(), N));
        return a;
    }

    // A row's key, loudness and mute: version 1's row (a percussion key), version 2's kit entry (any
    // note, for drum machines with their own layout).
    void Kit(const TJson &V, const std::string &Name, TRhythmRow &Row, bool AnyNote)
    {
        if (V.Type != TJson::TType::Object) Refuse("the field \"" + Name + "\" is not an object");
        const TJson *key = V.Find("key");
        if (!key) Refuse("the field \"" + Name + ".key\" is missing");
        if (key->Type == TJson::TType::Null) {
            // A null key is a row without a note, kept as -1; the encoder writes null again for a
            // negative RowKey. The field itself must be present, so leaving it out is not the same
            // as null.
            Row.Key = -1;
        } else {
            // With AnyNote false the limits are the first and last entries of PercussionKeys.
            const int first = AnyNote ? kMinKey : PercussionKeys.front().iData, last = AnyNote ? kMaxKey : PercussionKeys.back().iData;
            Row.Key = static_cast<int32_t>(Value(*key, Name + ".key", first, last));
        }
        Row.Loudness = static_cast<int32_t>(Int(V, "loudness", 1, 8, nullptr, Name + ".loudness"));
        Row.Mute = Bool(V, "mute", false, Name + ".mute");
    }

    // A row's per-step arrays, of N steps.
    void Steps(const TJson &V, const std::string &Name, size_t N, TRhythmRow &Row)
    {
        // The names are built only for a refusal: a large bank holds tens of thousands of steps.
        auto item = [&](const TJson &A, const char *Key, size_t k, int64_t Min, int64_t Max) {
            const TJson &v = A.Items[k];
            // The common case is settled here without building a string. Anything else goes to
            // Value with the full name, which applies the same limits and so ends in a refusal.
            if (v.Type == TJson::TType::Number && v.Whole && v.Int >= Min && v.Int <= Max) return static_cast<uint8_t>(v.Int);
            return static_cast<uint8_t>(Value(v, Format("%s.%s[%zu]", Name.c_str(), Key, k), Min, Max));
        };
        // Only "steps" is required. A velocity of 0 is a silent step; positions from N on are not
        // touched and stay as they were in the fresh row.
        const TJson *steps = StepArray(V, "steps", Name, N, true);
        for (size_t k = 0; k < N; ++k) Row.Velocity[k] = item(*steps, "steps", k, 0, 127);
        if (const TJson *p = StepArray(V, "probability", Name, N, false))
            for (size_t k = 0; k < N; ++k) Row.Probability[k] = item(*p, "probability", k, 0, 100);
        if (const TJson *c = StepArray(V, "condition", Name, N, false))
            for (size_t k = 0; k < N; ++k) {
                const TJson &e = c->Items[k];
                // Null stands for no condition and leaves the step's entry at its default; it is
                // how PutSteps writes Always.
                if (e.Type == TJson::TType::Null) continue;
                if (e.Type != TJson::TType::String || !ParseCondition(e.Text, Row.Condition[k]))
                    Refuse("the field \"" + Format("%s.condition[%zu]", Name.c_str(), k) +
                           "\" is not null, \"A:B\" (1 <= A <= B <= 8), \"first\", \"!first\", \"fill\" or \"!fill\"");
            }
        if (const TJson *t = StepArray(V, "ratchet", Name, N, false))
            for (size_t k = 0; k < N; ++k) Row.Ratchet[k] = item(*t, "ratchet", k, 1, kMaxRatchet);
    }
};

int BarSteps(const TRhythmData &D) { return D.Beats * D.Steps; }
// The smaller of the stated count and the rows actually held, so that loops up to it stay inside
// Rows even when the two differ.
int UsedRows(const TRhythmData &D) { return std::min<int>(D.Count, static_cast<int>(D.Rows.size())); }

// Looks only at rows in use and steps inside the bar, stopping at the first hit. Values left over
// beyond the bar's end therefore don't count as something to keep.
template <typename F> bool AnyStep(const TRhythmData &D, F Pred)
{
    for (int r = 0; r < UsedRows(D); ++r)
        for (int k = 0; k < BarSteps(D); ++k)
            if (Pred(D.Rows[r], k)) return true;
    return false;
}

// Writes the first N values of A as one array field. It starts with a comma, so another field must
// already stand before it in the object; Put appends each value to the same Out.
template <typename T, typename F> void PutArray(std::string &Out, const char *Key, const TRhythmRow &Row, int N,
                                                const std::array<T, kMaxSteps> &A, F Put)
{
    (void)Row;
    Out += ", \"";
    Out += Key;
    Out += "\": [";
    for (int k = 0; k < N; ++k) {
        if (k) Out += ", ";
        Put(A[k]);
    }
    Out += "]";
}
}  // namespace

namespace {
// Where the first byte that is not blank lies, after a UTF-8 byte-order mark; Bytes.size() if none.
size_t FirstNonBlank(const std::vector<uint8_t> &Bytes)
{
    size_t i = Bytes.size() >= 3 && Bytes[0] == 0xEF && Bytes[1] == 0xBB && Bytes[2] == 0xBF ? 3 : 0;
    while (i < Bytes.size() && (Bytes[i] == ' ' || Bytes[i] == '\t' || Bytes[i] == '\n' || Bytes[i] == '\r')) ++i;
    return i;
}
}  // namespace

// Decides by content alone: a '{' as the first byte after blanks means the JSON format. An empty
// or all-blank file counts as Rhy.
TRhythmFormat RhythmFormatOf(const std::vector<uint8_t> &Bytes)
{
    const size_t i = FirstNonBlank(Bytes);
    return i < Bytes.size() && Bytes[i] == '{' ? TRhythmFormat::Batuka : TRhythmFormat::Rhy;
}

// Chooses a format from the name, without looking at any content. The extension is compared
// without regard to case, and a name with another extension or none gets the JSON format.
TRhythmFormat RhythmFormatForName(const std::string &FileName)
{
    const size_t n = std::strlen(kRhyExtension);
    const bool rhy = FileName.size() >= n && ::strcasecmp(FileName.c_str() + FileName.size() - n, kRhyExtension) == 0;
    return rhy ? TRhythmFormat::Rhy : TRhythmFormat::Batuka;
}

TRhythmBank DecodeBatukaBank(const std::vector<uint8_t> &Bytes, const std::string &FileName)
{
    // Checked before parsing, since the tree of values takes far more memory than the bytes it
    // came from.
    if (Bytes.size() > kMaxBatukaFileSize)
        RefuseRhythmFile(FileName, Format("it holds %zu bytes, more than the %zu a rhythm may hold", Bytes.size(), kMaxBatukaFileSize));
    // Declared outside the try block so that only the parsing is covered by the catch; the
    // decoder's refusals name the file themselves.
    TJson root;
    try {
        root = TJsonReader(Bytes.data(), Bytes.size()).Document();
    } catch (const EJsonSyntax &e) {
        RefuseRhythmFile(FileName, e.what());
    }
    return TBatukaDecoder(FileName).Decode(root);
}

TRhythmData DecodeBatukaFile(const std::vector<uint8_t> &Bytes, const std::string &FileName)
{
    return DecodeBatukaBank(Bytes, FileName).Pattern();
}

namespace {
void PutString(std::string &Out, const std::string &Text)
{
    Out += '"';
    for (const char c : Text) {
        if (c == '"' || c == '\\') {
            Out += '\\';
            // The cast matters where char is signed: without it the bytes of a UTF-8 sequence
            // would be negative, pass for control characters and be escaped one by one.
            Out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            Out += Format("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
            Out += c;
        }
    }
    Out += '"';
}

// The per-step arrays of Row over N steps, the optional ones only when they say something.
void PutSteps(std::string &Out, const TRhythmRow &Row, int N)
{
    auto num = [&](uint8_t v) { Out += std::to_string(v); };
    // "steps" is written even when all are silent, because the decoder refuses a row without it.
    // The arrays below may be left out, since their absence reads as the default.
    PutArray(Out, "steps", Row, N, Row.Velocity, num);
    auto differs = [&](const auto &A, auto Default) {
        for (int k = 0; k < N; ++k)
            if (!(A[k] == Default)) return true;
        return false;
    };
    if (differs(Row.Probability, kDefaultProbability)) PutArray(Out, "probability", Row, N, Row.Probability, num);
    if (differs(Row.Condition, TStepCondition{}))
        PutArray(Out, "condition", Row, N, Row.Condition, [&](const TStepCondition &c) {
            // ConditionText is empty for Always and an empty string would not read back, so null
            // is written.
            Out += c.Kind == TConditionKind::Always ? std::string("null") : "\"" + ConditionText(c) + "\"";
        });
    if (differs(Row.Ratchet, kDefaultRatchet)) PutArray(Out, "ratchet", Row, N, Row.Ratchet, num);
}
}  // namespace

std::string EncodeBatukaFile(const TRhythmBank &Bank)
{
    // Tempo, seed, keys, loudness and mutes are written once, from this one pattern. The bank's
    // patterns must agree on them: where another differs, its own values are not saved.
    const TRhythmData &kit = Bank.Pattern();
    const int rows = UsedRows(kit);
    std::string out;
    out.reserve(4096 * Bank.Patterns.size());
    out += "{\n";
    out += "  \"format\": \"batuka-rhythm\",\n";
    out += Format("  \"version\": %d,\n", kBatukaVersion);
    out += Format("  \"tempo\": %d,\n", kit.Speed);
    out += Format("  \"seed\": %u,\n", kit.Seed);
    out += "  \"kit\": [\n";
    for (int r = 0; r < rows; ++r) {
        const TRhythmRow &row = kit.Rows[r];
        out += "    {\"key\": ";
        out += RowKey(row) >= 0 ? std::to_string(RowKey(row)) : std::string("null");
        out += Format(", \"loudness\": %d, \"mute\": %s", row.Loudness, row.Mute ? "true" : "false");
        out += r + 1 < rows ? "},\n" : "}\n";
    }
    out += "  ],\n";
    out += Format("  \"current\": %d,\n", Bank.Current + 1);
    out += "  \"patterns\": [\n";
    for (size_t i = 0; i < Bank.Patterns.size(); ++i) {
        const TRhythmData &p = Bank.Patterns[i];
        const int n = BarSteps(p);
        out += "    {\"name\": ";
        PutString(out, PatternNameInRange(p.Name));  // what is written must read back
        out += Format(", \"beats\": %d, \"stepsPerBeat\": %d, \"swing\": %d, \"humanize\": {\"time\": %d, \"velocity\": %d}, "
                      "\"rows\": [\n",
                      p.Beats, p.Steps, p.Swing, p.HumanizeTime, p.HumanizeVelocity);
        for (int r = 0; r < rows; ++r) {
            // A pattern with fewer rows than the kit is filled up with default rows, because the
            // decoder refuses a pattern whose row count isn't the kit's.
            const TRhythmRow row = r < static_cast<int>(p.Rows.size()) ? p.Rows[r] : TRhythmRow{};
            // The length is written in full even when it covers the bar. It also is the field that
            // the leading commas of PutSteps rely on.
            out += Format("      {\"length\": %d", RowLength(p, r));
            PutSteps(out, row, n);
            out += r + 1 < rows ? "},\n" : "}\n";
        }
        out += i + 1 < Bank.Patterns.size() ? "    ]},\n" : "    ]}\n";
    }
    // The comma depends on whether a chain follows, since this reader, like JSON, allows none
    // before the closing brace.
    out += Bank.HasChain ? "  ],\n" : "  ]\n";
    if (Bank.HasChain) {
        out += Format("  \"chain\": {\"loop\": %s, \"entries\": [\n", Bank.Chain.Loop ? "true" : "false");
        for (size_t e = 0; e < Bank.Chain.Entries.size(); ++e) {
            const TChainEntry &c = Bank.Chain.Entries[e];
            // Counts from 1 in the file, as for "current"; the decoder takes the 1 off again.
            out += Format("    {\"pattern\": %d, \"repeats\": %d}", c.Pattern + 1, c.Repeats);
            out += e + 1 < Bank.Chain.Entries.size() ? ",\n" : "\n";
        }
        out += "  ]}\n";
    }
    out += "}\n";
    return out;
}

std::string EncodeBatukaFile(const TRhythmData &Data) { return EncodeBatukaFile(BankOf(Data)); }

TRhythmBank DecodeRhythmBank(const std::vector<uint8_t> &Bytes, const std::string &FileName, TRhythmFormat *Found)
{
    const TRhythmFormat f = RhythmFormatOf(Bytes);
    TRhythmBank b = f == TRhythmFormat::Batuka ? DecodeBatukaBank(Bytes, FileName) : BankOf(DecodeRhythmFile(Bytes, FileName));
    // Set only after decoding worked, so a refused file leaves the caller's value alone. Found may
    // be null.
    if (Found) *Found = f;
    return b;
}

TRhythmData DecodeRhythmBytes(const std::vector<uint8_t> &Bytes, const std::string &FileName, TRhythmFormat *Found)
{
    return DecodeRhythmBank(Bytes, FileName, Found).Pattern();
}

std::vector<uint8_t> EncodeRhythmBytes(const TRhythmBank &Bank, TRhythmFormat As)
{
    // A .rhy holds one pattern, so the bank's others and its chain are dropped here without a
    // word. RhyLosses tells beforehand what would go missing.
    if (As == TRhythmFormat::Rhy) return EncodeRhythmFile(Bank.Pattern());
    const std::string s = EncodeBatukaFile(Bank);
    return {s.begin(), s.end()};
}

std::vector<uint8_t> EncodeRhythmBytes(const TRhythmData &Data, TRhythmFormat As) { return EncodeRhythmBytes(BankOf(Data), As); }

TRhythmBank ReadRhythmBank(const std::string &FileName, TRhythmFormat *Found)
{
    // The first bytes tell the format; each has its own limit, checked before the rest is read.
    TReadOnlyFile file(FileName);
    std::vector<uint8_t> bytes;
    // ReadInto appends to bytes, which is why the later reads carry on from here instead of
    // starting over.
    file.ReadInto(bytes, std::min<uint64_t>(file.Size(), 64));
    // Blanks may come first, as many as a rhythm may hold: read on until something else shows.
    while (FirstNonBlank(bytes) == bytes.size() && bytes.size() < file.Size() && bytes.size() <= kMaxBatukaFileSize) {
        const size_t before = bytes.size();
        file.ReadInto(bytes, 4096);
        // Nothing more came although the size promised it, for instance because the file was cut
        // short meanwhile; without this the loop would never end.
        if (bytes.size() == before) break;
    }
    if (RhythmFormatOf(bytes) == TRhythmFormat::Rhy) {
        if (Found) *Found = TRhythmFormat::Rhy;
        // LoadRhythmFile gets the name and not the bytes read so far, so it does its own reading
        // and applies its own limit.
        return BankOf(LoadRhythmFile(FileName));
    }
    if (file.Size() > kMaxBatukaFileSize)
        RefuseRhythmFile(FileName, Format("it holds %llu bytes, more than the %zu a rhythm may hold",
                                          static_cast<unsigned long long>(file.Size()), kMaxBatukaFileSize));
    // One byte more than the limit is asked for in all. Should the file have grown since its size
    // was checked, that extra byte makes DecodeBatukaBank refuse it instead of parsing a cut-off
    // text.
    file.ReadInto(bytes, kMaxBatukaFileSize + 1 - bytes.size());
    TRhythmBank b = DecodeBatukaBank(bytes, FileName);
    if (Found) *Found = TRhythmFormat::Batuka;
    return b;
}

TRhythmData ReadRhythmFile(const std::string &FileName, TRhythmFormat *Found) { return ReadRhythmBank(FileName, Found).Pattern(); }

void WriteRhythmBank(const std::string &FileName, const TRhythmBank &Bank, TRhythmFormat As)
{
    // The bytes are complete before WriteFileAtomic is called, so a failure while encoding leaves
    // the file on disk as it was.
    WriteFileAtomic(FileName, EncodeRhythmBytes(Bank, As));
}

void WriteRhythmFile(const std::string &FileName, const TRhythmData &Data, TRhythmFormat As)
{
    WriteRhythmBank(FileName, BankOf(Data), As);
}

// Lists, as texts for the user, what D holds that a .rhy can't keep. The tests run in a fixed
// order and each adds at most one text, however many steps or rows are concerned; an empty list
// means that nothing is lost.
std::vector<std::string> RhyLosses(const TRhythmData &D)
{
    std::vector<std::string> out;
    auto add = [&](bool Lost, uint32_t Id) {
        if (Lost) out.push_back(LoadResourceString(Id));
    };
    // A step that is silent or at kNoteOnVelocity survives; any other loudness of a step is an
    // accent that would be lost.
    add(AnyStep(D, [](const TRhythmRow &R, int k) { return R.Velocity[k] != 0 && R.Velocity[k] != kNoteOnVelocity; }),
        SLossAccents);
    bool mute = false;
    for (int r = 0; r < UsedRows(D); ++r) mute = mute || D.Rows[r].Mute;
    add(mute, SLossMute);
    bool keys = false;
    // A row without a key loses nothing. Only a key that is set and lies outside the percussion
    // keys counts, which a version 2 kit may hold.
    for (int r = 0; r < UsedRows(D); ++r) keys = keys || (RowKey(D.Rows[r]) >= 0 && !IsPercussionKey(RowKey(D.Rows[r])));
    add(keys, SLossKeys);
    add(AnyStep(D, [](const TRhythmRow &R, int k) { return R.Probability[k] != kDefaultProbability; }), SLossProbability);
    add(AnyStep(D, [](const TRhythmRow &R, int k) { return R.Condition[k].Kind != TConditionKind::Always; }), SLossConditions);
    add(AnyStep(D, [](const TRhythmRow &R, int k) { return R.Ratchet[k] != kDefaultRatchet; }), SLossRatchets);
    add(D.Swing != kDefaultSwing, SLossSwing);
    add(D.HumanizeTime != 0 || D.HumanizeVelocity != 0, SLossHumanize);
    add(D.Seed != kDefaultSeed, SLossSeed);
    return out;
}

bool HasOnlyDefaults(const TRhythmData &Data) { return RhyLosses(Data).empty(); }

// Adds what concerns the whole bank to the losses of the one pattern that would be saved.
std::vector<std::string> RhyLosses(const TRhythmBank &Bank, int Pattern)
{
    // A number outside the bank is moved to the nearest pattern. The bank must hold at least one,
    // or the clamp would get an upper limit of -1.
    const TRhythmData &p = Bank.Patterns[static_cast<size_t>(std::clamp<int>(Pattern, 0, static_cast<int>(Bank.Patterns.size()) - 1))];
    std::vector<std::string> out = RhyLosses(p);
    if (Bank.Patterns.size() > 1) out.push_back(LoadResourceString(SLossPatterns));
    if (Bank.HasChain) out.push_back(LoadResourceString(SLossChain));
    bool shorter = false;
    // Only rows that end before the bar does count. In a bar of 16 steps a row of 12 is reported,
    // one of 16 is not.
    for (int r = 0; r < UsedRows(p); ++r) shorter = shorter || RowLength(p, r) < BarSteps(p);
    if (shorter) out.push_back(LoadResourceString(SLossRowLengths));
    return out;
}

// True only when the current pattern has no losses, the bank has no second pattern and there is no
// chain.
bool HasOnlyDefaults(const TRhythmBank &Bank) { return RhyLosses(Bank, Bank.Current).empty(); }

}  // namespace lumo
