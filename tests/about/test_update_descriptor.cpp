// SPDX-License-Identifier: GPL-3.0-or-later
// The update descriptor read without a window or a network: matching this program's entry,
// the structure's rules, the size cap, and the same result however the bytes arrive.
#include "updateDescriptor.h"

#include <gtest/gtest.h>

using namespace lumo;

namespace {
const QStringList kNames = {"Batuka", "batuka"};  // the application's name and the executable's

QByteArray Doc(const QByteArray &nodes) { return "<?xml version=\"1.0\"?>\n<FileLists>" + nodes + "</FileLists>"; }
QByteArray Node(const QByteArray &name, const QByteArray &version)
{
    return "<FileNode><FileName>" + name + "</FileName><Version>" + version + "</Version></FileNode>";
}

// Fed in pieces of one size, as a server sends it.
TUpdateResult Pieces(const QByteArray &xml, qsizetype piece)
{
    TUpdateDescriptorParser p(kNames);
    for (qsizetype at = 0; at < xml.size(); at += piece)
        if (!p.Feed(xml.mid(at, piece))) break;
    return p.Finish();
}

// A document whose root ends well, followed by markup and bytes that are not UTF-8: the XML
// reader noticed the wrong encoding or not depending on where the pieces were cut.
const QByteArray kBadEncodingAfterTheDocument = QByteArray::fromBase64(
    "PEZpbGVMaXN0cz48RmlsZU5vZGU+PEZpbGVOYW1lPkJhdHVrYVNldHVwLn5leGU8L0ZpbGVOYW1l"
    "PjxWZXJzaW9uPjIuMC4xLjM8L1ZlcnNpb24+JVs8L0ZpbGVOb2RlPjxPdGhlci8+PEZpbGVOb2Rl"
    "PjxWZXJzaW9uPjIuMzwvVmVyc2lvbj48L0ZpbGVOb2RlPjxPdGhlci8+PEZpbGVOb2RlPjxWZXJz"
    "aW9uPjIuMC4yLjA8L1ZlcnNpb24+PC9GaWxlTm9kZT4/bjExMTExMTExMTExMTExMTExMTFsZU5v"
    "ZGU+PC9GaWxlTGlzdHM+PDEiMS4wLjI8L1Zljo2Mlm9uPjwvRmlsZU5vZGU+PC9GaWxlTGlzdHM+"
    "PA==");
}  // namespace

TEST(UpdateDescriptor, FindsThisProgramsEntry)
{
    struct Case { const char *name; QByteArray xml; bool matched; const char *version; const char *error; } cases[] = {
        {"setup of the application", Doc(Node("BatukaSetup.exe", "2.0.1.3")), true, "2.0.1.3", nullptr},
        {"any case", Doc(Node("BATUKA-linux.tar.gz", "3")), true, "3", nullptr},
        {"other program", Doc(Node("Other.exe", "1")), false, "", nullptr},
        {"last match wins", Doc(Node("batuka.zip", "2.0.1.3") + Node("Batuka.exe", "2.0.2.0") + Node("x", "9")), true, "2.0.2.0", nullptr},
        {"no version", Doc("<FileNode><FileName>Batuka</FileName></FileNode>"), true, "", nullptr},
        {"first child of a name counts", Doc("<FileNode><FileName>x</FileName><FileName>Batuka</FileName><Version>1</Version></FileNode>"),
         false, "", nullptr},
        {"comments, text, CDATA and foreign elements", Doc("<!-- c --><Other><FileNode><FileName>Batuka</FileName></FileNode></Other>text"
                                                           "<FileNode><FileName><![CDATA[Batu]]>ka<!-- x --></FileName><Version>&#50;.0</Version></FileNode>"),
         true, "2.0", nullptr},
        {"names are exact", Doc("<filenode><FileName>Batuka</FileName><Version>1</Version></filenode>"), false, "", nullptr},
        {"wrong root", "<Files><FileNode><FileName>Batuka</FileName></FileNode></Files>", false, "", "\"FileLists\" is not found"},
        {"elements in a name, after a match", Doc(Node("Batuka", "1") + "<FileNode><FileName><b>Batuka</b></FileName></FileNode>" + Node("Batuka", "2")),
         true, "1", "element \"FileName\" does not hold a single text node"},
        {"elements in a version", Doc("<FileNode><FileName>Batuka</FileName><Version><v/></Version></FileNode>"), false, "",
         "element \"Version\" does not hold"},
        {"cut short", "<FileLists><FileNode>", false, "", "not well-formed"},
        {"empty", "", false, "", "not well-formed"},
        {"not XML", "HTTP error page", false, "", "not well-formed"},
        {"malformed after a match", Doc(Node("Batuka", "1")) + "<x>", false, "", "not well-formed"},
        // Whether the reader has seen the end of the bytes when the document element ends
        // depends on how they were cut: what is cut off after it does not count either way.
        {"markup cut off after the document", Doc(Node("Batuka", "1")) + "<", true, "1", nullptr},
        {"comment cut off after the document", Doc(Node("Batuka", "1")) + "<!-- a", true, "1", nullptr},
        {"wrong encoding after the document", kBadEncodingAfterTheDocument, false, "", "incorrectly encoded"},
        {"wrong encoding far after the document", Doc(Node("Batuka", "1")) + QByteArray(3000, ' ') + "<\x8e>", false, "", "not well-formed"},
        {"too large", Doc(QByteArray(kMaxDescriptorBytes, ' ')), false, "", "larger than 1048576 bytes"},
        {"entities multiplied", "<!DOCTYPE FileLists [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
                                "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                                "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                                "<FileLists><FileNode><FileName>Batuka</FileName><Version>&c;&c;&c;&c;</Version></FileNode></FileLists>",
         false, "", "not well-formed"},
    };
    for (const auto &c : cases) {
        const TUpdateResult whole = ParseUpdateDescriptor(c.xml, kNames);
        EXPECT_EQ(whole.Matched, c.matched) << c.name;
        EXPECT_EQ(whole.Version, c.version) << c.name;
        if (c.error) EXPECT_TRUE(whole.Error.contains(c.error)) << c.name << ": " << whole.Error.toStdString();
        else EXPECT_TRUE(whole.Error.isEmpty()) << c.name << ": " << whole.Error.toStdString();
        if (c.xml.size() < 4096)
            for (const qsizetype piece : {1, 2, 7, 61, 1000}) {
                const TUpdateResult piecewise = Pieces(c.xml, piece);
                EXPECT_EQ(piecewise.Matched, whole.Matched) << c.name << ", pieces of " << piece;
                EXPECT_EQ(piecewise.Version, whole.Version) << c.name << ", pieces of " << piece;
                EXPECT_EQ(piecewise.Error, whole.Error) << c.name << ", pieces of " << piece;
            }
    }
}

TEST(UpdateDescriptor, AnEmptyNameMatchesNothing)
{
    EXPECT_FALSE(ParseUpdateDescriptor(Doc(Node("Other.exe", "1")), {"", "Batuka"}).Matched);
}

TEST(UpdateDescriptor, RefusesTheFirstByteBeyondTheCap)
{
    TUpdateDescriptorParser p(kNames);
    EXPECT_TRUE(p.Feed("<FileLists>" + QByteArray(kMaxDescriptorBytes - 11, ' ')));
    EXPECT_FALSE(p.Feed(" "));  // the fetch can stop here
    EXPECT_TRUE(p.Finish().Error.contains("larger than"));
}
