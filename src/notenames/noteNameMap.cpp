// SPDX-License-Identifier: GPL-3.0-or-later
#include "noteNameMap.h"

#include "lumoFiles.h"
#include "rhythmCore.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

namespace lumo {

// Turns a MIDNAM document into a table of 128 note names, or into one sentence saying why it was
// refused. ReadMidnamFile loads the bytes under a size limit and hands them to ReadMidnam, which
// runs a single TMidnamReader over them. That reader pulls XML tokens in a loop, tracks the open
// elements on a stack and stops at the first error, so a caller gets either a map or an error.
// Text from the document passes through Clean before it reaches a name or a message. A fixed
// General MIDI table is also built here, without any parsing.
std::vector<std::pair<int, std::string>> TNoteNameMap::Entries() const
{
    std::vector<std::pair<int, std::string>> out;
    for (int n = 0; n < kNoteCount; ++n)
        if (Has(n)) out.emplace_back(n, Names[static_cast<size_t>(n)]);
    return out;
}

TNoteNameMap GeneralMidiNoteNames()
{
    TNoteNameMap map;
    map.Name = "General MIDI";
    // iData is used as an index without a range check, so each entry of PercussionKeys must lie in
    // 0-127.
    for (const LumoInstrument &key : PercussionKeys) map.Names[key.iData] = key.sName;
    return map;
}

namespace {

// Blanks (tabs and line breaks among them) become one space, other control characters go, and
// at most Limit characters are kept: a name is shown in a box and a menu, never as layout.
QString Clean(QStringView Raw, int Limit = kMaxNoteNameLength)
{
    QString out;
    // Counts code points, not UTF-16 units: a surrogate pair adds two units to out but only one
    // here.
    int kept = 0;
    bool blank = false;
    for (qsizetype i = 0; i < Raw.size() && kept < Limit; ++i) {
        char32_t c = Raw[i].unicode();
        // A valid pair is joined and its second half skipped; a lone surrogate is dropped, as it
        // has no UTF-8 form.
        if (QChar::isHighSurrogate(c) && i + 1 < Raw.size() && Raw[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(Raw[i], Raw[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(c))
            continue;
        // Tested before the control category, because tab and line feed belong to both and must
        // become a blank rather than vanish.
        if (QChar::isSpace(c)) {
            // The blank is only remembered here and written when another character follows, so
            // blanks at either end disappear: "  Low\t Tom " gives "Low Tom".
            blank = !out.isEmpty();
            continue;
        }
        if (QChar::category(c) == QChar::Other_Control) continue;
        if (blank) {
            // With Limit 4, "abc def" stops here at "abc": the blank would take the last place.
            if (kept + 1 == Limit) break;  // never end on the blank
            out += QLatin1Char(' ');
            blank = false;
            ++kept;
        }
        if (QChar::requiresSurrogates(c)) {
            out += QChar(QChar::highSurrogate(c));
            out += QChar(QChar::lowSurrogate(c));
        } else {
            out += QChar(static_cast<char16_t>(c));
        }
        ++kept;
    }
    return out;
}

QString Quoted(QStringView Raw) { return QLatin1Char('"') + Clean(Raw, 24) + QLatin1Char('"'); }

// A note number in decimal; -1 when it is not one, 1000 when it is one beyond any note.
int NoteNumber(QStringView Raw)
{
    const QStringView t = Raw.trimmed();
    if (t.isEmpty()) return -1;
    qsizetype i = t[0] == QLatin1Char('-') ? 1 : 0;
    if (i == t.size()) return -1;
    int value = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < QLatin1Char('0') || t[i] > QLatin1Char('9')) return -1;
        // The cap keeps long digit strings from overflowing: "99999" runs 9, 99, 999, 1000, 1000,
        // and no step exceeds 10009 before the cap.
        value = std::min(value * 10 + (t[i].unicode() - '0'), 1000);
    }
    // "-5" becomes 1000, so it is reported as out of range rather than as no number; "-0" is
    // simply 0.
    return t[0] == QLatin1Char('-') && value > 0 ? 1000 : value;
}

// Serves one document: Read uses up the token stream and moves FMap out, so an instance must not
// be read twice. The handlers return nothing and report failure by setting FError, which ends the
// loop in Read.
class TMidnamReader {
public:
    // QByteArray copies the bytes, so the caller's view need not outlive the constructor.
    explicit TMidnamReader(std::string_view Bytes)
        : FXml(QByteArray(Bytes.data(), static_cast<qsizetype>(Bytes.size())))
    {
    }

    TNoteNameRead Read()
    {
        while (FError.isEmpty()) {
            const QXmlStreamReader::TokenType token = FXml.readNext();
            if (token == QXmlStreamReader::Invalid) {
                NotWellFormed();
                break;
            }
            if (token == QXmlStreamReader::EndDocument) break;
            // Text of a Model may arrive in several tokens, so it is appended, up to 1024 UTF-16
            // units in total; the room left falls to 0 but never below.
            if (token == QXmlStreamReader::DTD) Doctype();
            else if (token == QXmlStreamReader::StartElement) Start();
            else if (token == QXmlStreamReader::EndElement) End();
            else if (token == QXmlStreamReader::Characters && FOpen.back() == Kind::Model) FModel += FXml.text().left(1024 - FModel.size());
        }
        // Runs before the test for named notes, so a document without a list gets the more exact
        // message.
        if (FError.isEmpty() && !FSawList) Unusable(QStringLiteral("it holds no NoteNameList"));
        if (FError.isEmpty() && FMap.Entries().empty())
            Unusable(FListName.trimmed().isEmpty() ? QStringLiteral("its NoteNameList names no notes")
                                                   : QStringLiteral("the NoteNameList %1 names no notes").arg(Quoted(FListName)));
        if (!FError.isEmpty()) return {std::nullopt, FError.toStdString()};
        // A list name made only of blanks cleans to nothing and falls through to the model.
        QString name = Clean(FListName);
        if (name.isEmpty()) name = Clean(FModel);
        FMap.Name = name.isEmpty() ? std::string("MIDNAM") : name.toStdString();
        return {std::move(FMap), {}};
    }

private:
    enum class Kind { Document, Other, List, Group, Model };

    void Unusable(const QString &Why) { FError = QStringLiteral("The MIDNAM file is not usable: %1.").arg(Why); }
    QString Line() const { return QString::number(FXml.lineNumber()); }

    void NotWellFormed()
    {
        // Qt's text may quote the document: cleaned, and filled in with the rest in one pass.
        QString why = FXml.error() == QXmlStreamReader::PrematureEndOfDocumentError ? QStringLiteral("the document ends early")
                                                                                   : Clean(FXml.errorString(), 160);
        // The sentence below goes on after this text, so its own full stop would land in the
        // middle.
        if (why.endsWith(QLatin1Char('.'))) why.chop(1);
        FError = QStringLiteral("The MIDNAM file is not well-formed XML: %1 (line %2, column %3).")
                     .arg(why, Line(), QString::number(FXml.columnNumber()));
    }

    // Entities are where a small document grows without end ("billion laughs") or reaches for
    // other files; a MIDNAM file has no use for them.
    void Doctype()
    {
        // Either sign is enough to refuse. The DOCTYPE comes before the root element, so the loop
        // ends before any content is read.
        if (!FXml.entityDeclarations().isEmpty() || FXml.text().contains(QLatin1String("<!ENTITY")))
            FError = QStringLiteral("The MIDNAM file is refused: its DOCTYPE declares entities (line %1).").arg(Line());
    }

    void Start()
    {
        // FOpen also holds the Document entry, so a size of 65 means 64 elements are open and this
        // one would be the 65th. The early returns may skip the push, because FError stops the
        // loop before the matching end tag.
        if (FOpen.size() > kMaxMidnamDepth)
            return Unusable(QStringLiteral("its elements nest deeper than %1 levels (line %2)").arg(kMaxMidnamDepth).arg(Line()));
        const QStringView name = FXml.name();
        const Kind parent = FOpen.back();
        if (parent == Kind::Document && name != QLatin1String("MIDINameDocument"))
            return Unusable(QStringLiteral("the root element is %1, not MIDINameDocument").arg(Quoted(name)));
        Kind kind = Kind::Other;
        // The first list counts wherever it sits below the root. Later ones are pushed as Other,
        // and notes under Other are ignored.
        if (name == QLatin1String("NoteNameList") && !FSawList) {
            FSawList = true;
            FListName = FXml.attributes().value(QLatin1String("Name")).toString();
            kind = Kind::List;
        } else if (parent == Kind::List || parent == Kind::Group) {
            if (name == QLatin1String("NoteGroup")) kind = Kind::Group;
            else if (name == QLatin1String("Note")) Note();
        } else if (name == QLatin1String("Model") && !FSawModel) {
            FSawModel = true;
            kind = Kind::Model;
        }
        // Pushed for every accepted element, Note included, so that each end tag pops its own
        // entry.
        FOpen.push_back(kind);
    }

    void End()
    {
        // The Document entry stays at the bottom, which keeps FOpen.back() valid at any time.
        if (FOpen.size() > 1) FOpen.pop_back();
    }

    void Note()
    {
        // Counts repeated and nameless notes too, before any other check: 1024 pass, the next one
        // is refused.
        if (++FNotes > kMaxMidnamNotes)
            return Unusable(QStringLiteral("the NoteNameList holds more than %1 notes (line %2)").arg(kMaxMidnamNotes).arg(Line()));
        const QXmlStreamAttributes attributes = FXml.attributes();
        if (!attributes.hasAttribute(QLatin1String("Number")))
            return Unusable(QStringLiteral("the Note on line %1 has no Number").arg(Line()));
        const QStringView raw = attributes.value(QLatin1String("Number"));
        const int number = NoteNumber(raw);
        if (number < 0)
            return Unusable(QStringLiteral("the Note on line %1 has the Number %2, which is not a whole number").arg(Line(), Quoted(raw)));
        if (number >= kNoteCount)
            return Unusable(QStringLiteral("the Note on line %1 has the Number %2, outside 0-127").arg(Line(), Quoted(raw)));
        // Listed again: the later name wins, as a later line of a table overrides an earlier one.
        const QString text = Clean(attributes.value(QLatin1String("Name")));
        // A repeated Number with an empty name leaves the earlier name in place.
        if (!text.isEmpty()) FMap.Names[static_cast<size_t>(number)] = text.toStdString();
    }

    QXmlStreamReader FXml;
    QString FError;
    std::vector<Kind> FOpen{Kind::Document};  // the elements open, innermost last
    // Set at the first list and the first Model and never cleared, so later ones cannot replace
    // them.
    bool FSawList = false, FSawModel = false;
    QString FListName, FModel;
    int FNotes = 0;
    TNoteNameMap FMap;
};

QString TooLarge() { return QStringLiteral("The MIDNAM file is larger than %1 bytes; it was refused.").arg(kMaxMidnamBytes); }

}  // namespace

TNoteNameRead ReadMidnam(std::string_view Bytes)
{
    // Checked before the bytes are copied for the parser; exactly kMaxMidnamBytes is still
    // accepted.
    if (Bytes.size() > kMaxMidnamBytes) return {std::nullopt, TooLarge().toStdString()};
    return TMidnamReader(Bytes).Read();
}

TNoteNameRead ReadMidnamFile(const std::string &Path)
{
    std::vector<uint8_t> bytes;
    // File errors become the Error of the result, so callers see them in the same form as a
    // refused document.
    try {
        TReadOnlyFile file(Path);
        if (file.Size() > kMaxMidnamBytes) return {std::nullopt, TooLarge().toStdString()};
        // One byte more than allowed tells a file that grew meanwhile.
        file.ReadInto(bytes, kMaxMidnamBytes + 1);
    } catch (const EFileError &e) {
        return {std::nullopt, e.what()};
    }
    // A file that grew past the limit is refused by the size check in ReadMidnam.
    return ReadMidnam(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

}  // namespace lumo
