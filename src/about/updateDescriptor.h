// SPDX-License-Identifier: GPL-3.0-or-later
// The update descriptor: an XML document whose "FileLists" element lists the published files,
// each a "FileNode" with the children "FileName" and "Version". Read as its bytes arrive, so the
// window never waits for a whole document; Qt Core only, so it is tested and fuzzed without a
// window or a network.
//
// The XML reader decides some things by the pieces it is given (where it notices a wrong encoding,
// what it makes of markup split between two pieces), so the bytes reach it in blocks of a fixed
// size counted from the start of the document, whatever pieces the network delivers: the answer
// depends on the bytes alone.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QXmlStreamReader>

namespace lumo {

constexpr qint64 kMaxDescriptorBytes = 1024 * 1024;  ///< a descriptor is a few hundred bytes; more is refused
constexpr qsizetype kDescriptorBlock = 1024;         ///< the XML reader is given the bytes in blocks of this size

struct TUpdateResult {
    bool Matched = false;  ///< an entry of this program was found
    QString Version;       ///< the version of the last such entry
    QString Error;         ///< empty when the document was usable
};

class TUpdateDescriptorParser {
public:
    // Names: this program's names; an entry whose "FileName" contains one of them, without
    // regard to case, is this program's.
    explicit TUpdateDescriptorParser(QStringList Names);

    // Takes the next bytes; false once the document is refused, so the fetch can stop.
    bool Feed(const QByteArray &Bytes);
    // The document is complete. The result holds the entries found before an error in the
    // structure; a document that is not well-formed or too large yields none.
    TUpdateResult Finish();

private:
    void Read(const QByteArray &Block);
    void Parse();
    void StructureError(const QString &Text);
    void EndOfNode();

    QStringList FNames;
    QXmlStreamReader FXml;
    QByteArray FPending;      // arrived, short of a whole block
    qint64 FBytes = 0;
    TUpdateResult FResult;
    QString FFatal;           // not well-formed or too large
    bool FStructureBroken = false;
    bool FDone = false;       // the document element has ended
    int FDepth = 0;           // elements open
    bool FInNode = false;     // inside a "FileNode" child of the document element
    enum class Field { None, Name, Version } FField = Field::None;  // the child being read
    bool FHaveName = false, FHaveVersion = false;
    bool FNameHasElements = false, FVersionHasElements = false;
    QString FName, FVersion;
};

// The whole document at once.
TUpdateResult ParseUpdateDescriptor(const QByteArray &Xml, const QStringList &Names);

}  // namespace lumo
