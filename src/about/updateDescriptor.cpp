// SPDX-License-Identifier: GPL-3.0-or-later
#include "updateDescriptor.h"

#include <utility>

namespace lumo {

TUpdateDescriptorParser::TUpdateDescriptorParser(QStringList Names) : FNames(std::move(Names))
{
    FNames.removeAll(QString());  // an empty name would be found in every entry
}

// Bytes wait in FPending until a whole block is there. With pieces of 1500 and 700 bytes, the
// first call passes 1024 on and keeps 476; the second makes 1176, passes 1024 and keeps 152 for
// the next call or Finish.
bool TUpdateDescriptorParser::Feed(const QByteArray &Bytes)
{
    if (!FFatal.isEmpty()) return false;
    FBytes += Bytes.size();
    // Counted before parsing, so the piece that crosses the limit is not read at all; exactly
    // 1048576 bytes still pass.
    if (FBytes > kMaxDescriptorBytes) {
        FFatal = QStringLiteral("The update descriptor is larger than %1 bytes; it was refused.").arg(kMaxDescriptorBytes);
        return false;
    }
    FPending += Bytes;
    qsizetype at = 0;
    for (; FFatal.isEmpty() && FPending.size() - at >= kDescriptorBlock; at += kDescriptorBlock)
        Read(FPending.mid(at, kDescriptorBlock));
    FPending.remove(0, at);
    return FFatal.isEmpty();
}

void TUpdateDescriptorParser::Read(const QByteArray &Block)
{
    FXml.addData(Block);
    Parse();
}

TUpdateResult TUpdateDescriptorParser::Finish()
{
    if (FFatal.isEmpty()) {
        // The last, short block. The reader takes a cut-off document as waiting for more, which
        // Parse does not count as an error, so FDone has to tell whether the document element
        // closed; an empty document fails here too.
        Read(std::exchange(FPending, {}));
        if (FFatal.isEmpty() && !FDone)
            FFatal = QStringLiteral("The update descriptor is not well-formed XML: the document ends early (line %1, column %2).")
                         .arg(FXml.lineNumber())
                         .arg(FXml.columnNumber());
    }
    // A fatal error drops entries already matched, while a structure error is returned along with
    // them.
    if (!FFatal.isEmpty()) return {false, {}, FFatal};
    return FResult;
}

void TUpdateDescriptorParser::StructureError(const QString &Text)
{
    // The first one counts; entries after it are not read, as a reader of the whole tree stops.
    if (FStructureBroken) return;
    FStructureBroken = true;
    FResult.Error = Text;
}

// Runs at the closing tag because the name and version may come in either order. A match without a
// version still sets Matched, and a later matching node overwrites this one.
void TUpdateDescriptorParser::EndOfNode()
{
    if (FStructureBroken) return;
    const auto notText = [](const char *tag) {
        return QStringLiteral("The update descriptor is not usable: the element \"%1\" does not hold a single text node.").arg(QLatin1String(tag));
    };
    if (FNameHasElements) return StructureError(notText("FileName"));
    if (FVersionHasElements) return StructureError(notText("Version"));
    for (const QString &n : FNames)
        if (FName.contains(n, Qt::CaseInsensitive)) {
            FResult.Matched = true;
            FResult.Version = FVersion;
            break;
        }
}

void TUpdateDescriptorParser::Parse()
{
    while (FFatal.isEmpty()) {
        const QXmlStreamReader::TokenType token = FXml.readNext();
        if (token == QXmlStreamReader::Invalid) {
            // Not final: after the next addData the reader resumes here, and depth, field and
            // collected text carry over in members.
            if (FXml.error() == QXmlStreamReader::PrematureEndOfDocumentError) return;  // more bytes to come
            FFatal = QStringLiteral("The update descriptor is not well-formed XML: %1 (line %2, column %3).")
                         .arg(FXml.errorString())
                         .arg(FXml.lineNumber())
                         .arg(FXml.columnNumber());
            return;
        }
        if (token == QXmlStreamReader::EndDocument) continue;  // what follows may still be an error
        if (token == QXmlStreamReader::StartElement) {
            ++FDepth;
            const QStringView name = FXml.qualifiedName();
            // FDepth counts the element just opened: FileLists is 1, FileNode 2, FileName 3, and
            // anything inside that 4 or more.
            if (FDepth == 1) {
                if (name != QLatin1String("FileLists"))
                    StructureError(QStringLiteral("The update descriptor is not usable: the node \"FileLists\" is not found."));
            } else if (FDepth == 2) {
                FInNode = name == QLatin1String("FileNode");
                FHaveName = FHaveVersion = FNameHasElements = FVersionHasElements = false;
                FName.clear();
                FVersion.clear();
            } else if (FInNode && FDepth == 3) {
                // Only the first child of each name counts.
                FField = Field::None;
                // A second FileName leaves FField at None, so its text is not added to the first.
                if (name == QLatin1String("FileName") && !FHaveName) FField = Field::Name, FHaveName = true;
                else if (name == QLatin1String("Version") && !FHaveVersion) FField = Field::Version, FHaveVersion = true;
            } else if (FInNode && FDepth > 3) {
                if (FField == Field::Name) FNameHasElements = true;
                if (FField == Field::Version) FVersionHasElements = true;
            }
        } else if (token == QXmlStreamReader::EndElement) {
            // FDepth still includes the closing element here; it is lowered only below.
            if (FInNode && FDepth == 3) FField = Field::None;
            if (FInNode && FDepth == 2) {
                EndOfNode();
                FInNode = false;
            }
            // Complete once the document element ends, whether or not the reader has yet seen
            // the end of the bytes: so the answer does not hang on how they were cut into pieces.
            if (--FDepth == 0) FDone = true;
        } else if (token == QXmlStreamReader::Characters && FInNode && FDepth >= 3 && !FXml.isWhitespace()) {
            // Appended, not assigned: the reader may hand over one text in several tokens, for
            // example around a block boundary.
            if (FField == Field::Name) FName += FXml.text();
            if (FField == Field::Version) FVersion += FXml.text();
        }
    }
}

TUpdateResult ParseUpdateDescriptor(const QByteArray &Xml, const QStringList &Names)
{
    TUpdateDescriptorParser parser(Names);
    // The result can be ignored, as Finish reports a refusal from Feed.
    parser.Feed(Xml);
    return parser.Finish();
}

}  // namespace lumo
