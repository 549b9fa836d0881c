// SPDX-License-Identifier: GPL-3.0-or-later
#include "fAbout.h"
#include "lumoApp.h"
#include "qt_test_support.h"
#include "versionRecord.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

using namespace lumo;

namespace {
// A small HTTP server on 127.0.0.1: each path answers with a status and a body; "/silent"
// accepts the connection and never answers; "/trickle" sends one byte every 100 ms for ever;
// a path starting "/nolength" sends its body without a length, as a stream.
class HttpServer : public QTcpServer {
public:
    // Maps a path to its status and body; a path not listed gets a 404 with the body "not here".
    std::map<QString, std::pair<int, QByteArray>> routes;
    // Raised before the path is looked at, so silent and 404 answers count too.
    int requests = 0;
    HttpServer()
    {
        // Port 0 lets the system pick a free one; Url reads back which it was.
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket *s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const QByteArray req = s->readAll();
                    // The request line "GET /one HTTP/1.1" splits at its spaces, and the second
                    // part is the path.
                    const QString path = QString::fromLatin1(req.split(' ').value(1));
                    ++requests;
                    if (path == "/silent") return;
                    if (path == "/trickle") {
                        // Sends no length and leaves the root element open, so the client has to
                        // expect more.
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n<FileLists>");
                        // The timer is the socket's child and stops with it.
                        auto *t = new QTimer(s);
                        // A space is allowed inside an element, so the trickle itself never makes
                        // the XML malformed.
                        connect(t, &QTimer::timeout, s, [s] { s->write(" "); });
                        t->start(100);
                        return;
                    }
                    const auto it = routes.find(path);
                    const int status = it == routes.end() ? 404 : it->second.first;
                    const QByteArray body = it == routes.end() ? QByteArray("not here") : it->second.second;
                    // Without a length the client learns the body's end only from the connection
                    // closing.
                    const QByteArray length = path.startsWith("/nolength") ? QByteArray() : "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                    s->write("HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Not Found") +
                             "\r\nContent-Type: text/xml\r\n" + length + "Connection: close\r\n\r\n" + body);
                    // Closes only after the pending bytes have been written, so the answer is not
                    // cut.
                    s->disconnectFromHost();
                });
            }
        });
    }
    QString Url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path); }
};

// The box's addresses as a user or a distribution gives them: through the settings file.
TUpdateSettings FromSettings(const QString &url, const QString &website = QString())
{
    // One folder serves the whole run, and each call overwrites the same file in it.
    static QTemporaryDir dir;
    const QString path = dir.filePath("batuka.ini");
    QFile f(path);
    // EXPECT, as gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // An empty website leaves the key out altogether instead of writing an empty value.
    f.write("[Update]\nDescriptorUrl=" + url.toUtf8() + "\n" + (website.isEmpty() ? "" : "Website=" + website.toUtf8() + "\n"));
    // Closing flushes the text to disk before it is read back by path.
    f.close();
    return ReadUpdateSettings(path);
}

QByteArray Descriptor(const QByteArray &nodes) { return "<?xml version=\"1.0\"?>\n<FileLists>" + nodes + "</FileLists>"; }

// Presses Update and waits for the answer; returns the errors reported.
QStringList Check(TfrmAbout &box)
{
    // Drops errors left by earlier checks, so the list returned belongs to this press alone.
    ReportedErrors().clear();
    box.BitBtn2->click();
    // The press may leave no fetch running, so the disabled button is tested only while one does.
    if (box.Fetching()) {
        EXPECT_FALSE(box.BitBtn2->isEnabled());  // disabled while it waits
    }
    // Waits at most 500 times 10 ms, about five seconds. qWait runs the event loop, which the box
    // and the server in this same thread both need to get anywhere.
    for (int i = 0; i < 500 && box.Fetching(); ++i) QTest::qWait(10);
    EXPECT_TRUE(box.BitBtn2->isEnabled());
    return ReportedErrors();
}
}  // namespace

TEST(About, TitleShowsTheVersionRecord)
{
    EXPECT_EQ(GetExeFileVersion(), "2.0.1.2");
    EXPECT_EQ(GetFileVersion("/bin/sh"), "");  // no record
    EXPECT_EQ(GetFileVersion("/nonexistent"), "");
    TfrmAbout box(nullptr, FromSettings("http://127.0.0.1:1/files/Sonavo.xml", "https://example.org/"));
    EXPECT_EQ(box.windowTitle(), "About");
    EXPECT_EQ(box.Label1->text(), "Batuka 2.0.1.2");
    EXPECT_EQ(box.lblWebsite->text(), "https://example.org/");
    EXPECT_TRUE(box.Edit2->text().isEmpty());
    EXPECT_TRUE(box.Edit2->isReadOnly());
    // Written by hand to fill the field for the screenshot; no check runs in this test.
    box.Edit2->setText("Last Version is 2.0.2.0");
    box.show();
    box.grab().save(QCoreApplication::applicationDirPath() + "/screenshot-about.png");
}

// The project has no host of its own: the address comes from the settings file, else from the
// build, and without one the box says so and offers no check.
TEST(About, TheAddressComesFromTheSettingsElseTheBuild)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath("batuka.ini");
    const TUpdateSettings build{"http://build.example/u.xml", "http://build.example/"};
    // The file closes as f leaves the lambda, so its text is on disk before the settings are read.
    // A failed ASSERT leaves only the lambda, not the test.
    auto write = [&](const QByteArray &text) {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    };
    // An empty file with no defaults gives two empty addresses. In the last case the DescriptorUrl
    // key is present but empty and beats the build's address, while the absent Website key falls
    // back to the build's.
    struct Case { const char *name; QByteArray file; TUpdateSettings defaults; const char *url; const char *website; } cases[] = {
        {"nothing anywhere", "", {}, "", ""},
        {"the build's", "[Common]\n", build, "http://build.example/u.xml", "http://build.example/"},
        {"the setting wins", "[Update]\nDescriptorUrl=http://127.0.0.1:9/d.xml\nWebsite=http://me/\n", build, "http://127.0.0.1:9/d.xml", "http://me/"},
        {"a user switches it off", "[Update]\nDescriptorUrl=\n", build, "", "http://build.example/"},
    };
    for (const auto &c : cases) {
        write(c.file);
        const TUpdateSettings s = ReadUpdateSettings(ini, c.defaults);
        EXPECT_EQ(s.DescriptorUrl.toStdString(), c.url) << c.name;
        EXPECT_EQ(s.Website.toStdString(), c.website) << c.name;
    }
    // Without a setting, what the build was given and nothing else (no address by default).
    EXPECT_EQ(ReadUpdateSettings(dir.filePath("missing.ini")).DescriptorUrl.toStdString(), BATUKA_UPDATE_URL_OF_BUILD);

    HttpServer server;
    // Passes empty defaults outright, so the result does not depend on the address this build was
    // given.
    TfrmAbout none(nullptr, ReadUpdateSettings(dir.filePath("missing.ini"), {}));
    // A window that was never shown reports its children as not visible, so the visibility checks
    // below would pass without meaning anything.
    none.show();
    EXPECT_EQ(none.Edit2->text(), "This build has no update address.");
    EXPECT_FALSE(none.BitBtn2->isVisible());
    EXPECT_FALSE(none.BitBtn2->isEnabled());
    EXPECT_FALSE(none.lblWebsite->isVisible());
    ReportedErrors().clear();
    // Calls the handler directly, because click() does nothing on a disabled button.
    none.BitBtn2Click();
    EXPECT_FALSE(none.Fetching());
    EXPECT_TRUE(ReportedErrors().isEmpty());
    EXPECT_EQ(server.requests, 0);

    // Given one, the box checks as it always did.
    server.routes["/d.xml"] = {200, Descriptor("<FileNode><FileName>BatukaSetup.exe</FileName><Version>2.0.3.0</Version></FileNode>")};
    TfrmAbout given(nullptr, FromSettings(server.Url("/d.xml"), "http://me/"));
    given.show();
    EXPECT_TRUE(given.BitBtn2->isVisible());
    EXPECT_TRUE(given.lblWebsite->isVisible());
    EXPECT_TRUE(given.Edit2->text().isEmpty());
    EXPECT_TRUE(Check(given).isEmpty());
    EXPECT_EQ(given.Edit2->text(), "Last Version is 2.0.3.0");
    EXPECT_EQ(server.requests, 1);
}

TEST(About, UpdateCheckAgainstALocalServer)
{
    HttpServer server;
    const QString base = QFileInfo(ExePath()).completeBaseName();  // this test's own executable
    const QByteArray b = base.toUtf8();
    server.routes["/one"] = {200, Descriptor("<FileNode><FileName>" + b + "Setup.exe</FileName><Version>2.0.1.3</Version></FileNode>")};
    // The last entry differs from the name only in case and has version 9; a match that minded
    // case could not give 9.
    server.routes["/two"] = {200, Descriptor("<!-- newest last --><Other/>"
                                             "<FileNode><FileName>" + b + ".zip</FileName><Version>2.0.1.3</Version></FileNode>"
                                             "text<FileNode><FileName>x" + b + "</FileName><Version>2.0.2.0</Version></FileNode>"
                                             "<FileNode><FileName>" + b.toUpper() + "</FileName><Version>9</Version></FileNode>")};
    // The application's name ("Batuka") finds the entry too, whatever the executable is called.
    server.routes["/setup"] = {200, Descriptor("<FileNode><FileName>BatukaSetup.exe</FileName><Version>2.0.3.0</Version></FileNode>")};
    // Two MiB of spaces, 2097152 bytes, is well past the cap of 1048576. The same body is served
    // with and without a length, so the cap is tested both when the size is announced and when it
    // is not.
    const QByteArray large = Descriptor("<Other/>" + QByteArray(2 * 1024 * 1024, ' '));
    server.routes["/large"] = {200, large};
    server.routes["/nolength-large"] = {200, large};
    // A match without a version is no error: the field gets the sentence with nothing after it.
    server.routes["/noversion"] = {200, Descriptor("<FileNode><FileName>" + b + "</FileName></FileNode>")};
    server.routes["/nomatch"] = {200, Descriptor("<FileNode><FileName>other.exe</FileName><Version>1</Version></FileNode>")};
    server.routes["/malformed"] = {200, "<FileLists><FileNode>"};
    server.routes["/wrongroot"] = {200, "<Files/>"};
    server.routes["/children"] = {200, Descriptor("<FileNode><FileName><b>" + b + "</b></FileName></FileNode>")};
    // The entity points at a path on this same server, so fetching it would show up in the request
    // count.
    server.routes["/entity"] = {200, "<?xml version=\"1.0\"?><!DOCTYPE FileLists [<!ENTITY ext SYSTEM \"" + server.Url("/secret").toUtf8() +
                                         "\">]><FileLists><FileNode><FileName>" + b + "</FileName><Version>&ext;</Version></FileNode></FileLists>"};

    // A null error means that nothing may be reported; otherwise exactly one error has to contain
    // the given text.
    struct Case { const char *path; const char *edit; const char *error; } cases[] = {
        {"/one", "Last Version is 2.0.1.3", nullptr},
        {"/two", "Last Version is 9", nullptr},  // names match without regard to case
        {"/setup", "Last Version is 2.0.3.0", nullptr},
        {"/large", "", "larger than 1048576 bytes"},
        {"/nolength-large", "", "larger than 1048576 bytes"},
        {"/noversion", "Last Version is ", nullptr},
        {"/nomatch", "", nullptr},
        {"/missing", "", "HTTP 404"},
        {"/malformed", "", "not well-formed"},
        {"/wrongroot", "", "\"FileLists\" is not found"},
        {"/children", "", "does not hold a single text node"},
    };
    for (const auto &c : cases) {
        TfrmAbout box(nullptr, FromSettings(server.Url(c.path)));
        box.Edit2->setText("");
        const QStringList errors = Check(box);
        EXPECT_EQ(box.Edit2->text(), c.edit) << c.path;
        if (c.error) {
            // ASSERT stops the test here, as errors[0] below needs an element to exist.
            ASSERT_EQ(errors.size(), 1) << c.path;
            EXPECT_TRUE(errors[0].contains(c.error)) << c.path << ": " << errors[0].toStdString();
        } else {
            EXPECT_TRUE(errors.isEmpty()) << c.path << ": " << errors.join("|").toStdString();
        }
    }

    // A failure keeps what an earlier check wrote; pressing again fetches again.
    TfrmAbout box(nullptr, FromSettings(server.Url("/one")));
    Check(box);
    const int before = server.requests;
    Check(box);
    EXPECT_EQ(server.requests, before + 1);
    TfrmAbout bad(nullptr, FromSettings(server.Url("/missing")));
    bad.Edit2->setText("Last Version is 2.0.1.3");
    Check(bad);
    EXPECT_EQ(bad.Edit2->text(), "Last Version is 2.0.1.3");

    // External entities are not fetched.
    const int beforeEntity = server.requests;
    // One request is the descriptor itself; a second would mean the entity had been followed.
    TfrmAbout ent(nullptr, FromSettings(server.Url("/entity")));
    Check(ent);
    EXPECT_EQ(server.requests, beforeEntity + 1);
}

TEST(About, DeadServersAndClosingDuringAFetch)
{
    HttpServer server;
    // Nobody listening.
    QTcpServer probe;
    // Listening and closing again yields a port number that was just free, so that connecting to
    // it is refused.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = probe.serverPort();
    probe.close();
    TfrmAbout refused(nullptr, FromSettings(QStringLiteral("http://127.0.0.1:%1/files/Sonavo.xml").arg(closedPort)));
    const QStringList e1 = Check(refused);
    ASSERT_EQ(e1.size(), 1);
    EXPECT_TRUE(e1[0].contains("could not be fetched")) << e1[0].toStdString();

    // A server that never answers, and one that never stops trickling: the whole fetch gives up
    // with a clear message.
    for (const char *path : {"/silent", "/trickle"}) {
        TfrmAbout slow(nullptr, FromSettings(server.Url(path)));
        // Half a second is far below the five seconds Check waits. The trickle sends a byte every
        // 100 ms, so a limit on silence alone would never run out; only one on the whole fetch
        // ends it.
        slow.SetTimeout(500);
        const QStringList e2 = Check(slow);
        ASSERT_EQ(e2.size(), 1) << path;
        EXPECT_TRUE(e2[0].contains("did not answer")) << e2[0].toStdString();
    }

    // Not an HTTP address.
    TfrmAbout file(nullptr, FromSettings("file:///etc/passwd"));
    const QStringList e3 = Check(file);
    ASSERT_EQ(e3.size(), 1);
    EXPECT_TRUE(e3[0].contains("not an HTTP or HTTPS address"));

    // Closed while waiting: no crash, nothing reported.
    ReportedErrors().clear();
    // Made with new because the box deletes itself once closed; the QPointer then turns null,
    // which is what the test looks at.
    QPointer<TfrmAbout> box = new TfrmAbout(nullptr, FromSettings(server.Url("/silent")));
    box->show();
    box->BitBtn2->click();
    // Gives the request time to go out, so that the close falls in the middle of the wait.
    QTest::qWait(50);
    box->close();
    // Runs the event loop so that the closed box can be destroyed and a late report would still
    // show.
    QTest::qWait(100);
    EXPECT_TRUE(box.isNull());
    EXPECT_TRUE(ReportedErrors().isEmpty());
}

TEST(About, OneBoxAtATime)
{
    QWidget owner;
    ShowAbout(&owner);
    QPointer<TfrmAbout> first = frmAbout;
    ASSERT_TRUE(first);
    // Marks this box, so that a second ShowAbout can be seen to bring back the same one with its
    // text.
    first->Edit2->setText("kept");
    ShowAbout(&owner);
    EXPECT_EQ(frmAbout, first);
    EXPECT_EQ(frmAbout->Edit2->text(), "kept");
    first->close();
    // The box is destroyed from the event loop and not inside close(), so the loop has to run
    // before the pointers are tested.
    QTest::qWait(50);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(frmAbout.isNull());
    ShowAbout(&owner);
    // The mark is gone, so this is a new box and not the old one shown again.
    EXPECT_NE(frmAbout->Edit2->text(), "kept");
    frmAbout->close();
    // Lets the last box go before its owner leaves scope.
    QTest::qWait(50);
}
