// SPDX-License-Identifier: GPL-3.0-or-later
// The writer every save goes through: links stay links, permissions stay, non-files are refused,
// and temporaries of an interrupted write are cleaned up.
#include "lumoFiles.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace lumo;
namespace fs = std::filesystem;

namespace {
struct Files : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/batuka-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string P(const std::string &name) const { return dir + "/" + name; }
    std::string Text(const std::string &name) const
    {
        const auto b = ReadWholeFile(P(name));
        return {b.begin(), b.end()};
    }
    mode_t Mode(const std::string &name) const
    {
        struct stat st {};
        ::stat(P(name).c_str(), &st);
        return st.st_mode & 07777;
    }
    std::vector<std::string> Temporaries() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(dir))
            if (e.path().filename().string().rfind(".batuka-", 0) == 0) out.push_back(e.path());
        return out;
    }
};
}  // namespace

TEST_F(Files, ALinkStaysALinkAndItsTargetIsWritten)
{
    fs::create_directory(P("synced"));
    WriteFileAtomic(P("synced/batuka.ini"), "old");
    ::chmod(P("synced/batuka.ini").c_str(), 0640);
    // Relative, absolute and chained links, as a user keeps files in a synced folder.
    fs::create_symlink("synced/batuka.ini", P("relative.ini"));
    fs::create_symlink(P("relative.ini"), P("chain.ini"));
    for (const char *name : {"relative.ini", "chain.ini"}) {
        WriteFileAtomic(P(name), std::string("new through ") + name);
        EXPECT_TRUE(fs::is_symlink(P(name))) << name;
        EXPECT_EQ(Text("synced/batuka.ini"), std::string("new through ") + name);
        EXPECT_EQ(Mode("synced/batuka.ini"), 0640u) << "the target's permissions stay";
    }
    // A link to a file not there yet creates it.
    fs::create_symlink("synced/new.rhy", P("dangling.rhy"));
    WriteFileAtomic(P("dangling.rhy"), "made");
    EXPECT_TRUE(fs::is_symlink(P("dangling.rhy")));
    EXPECT_EQ(Text("synced/new.rhy"), "made");
    EXPECT_TRUE(Temporaries().empty());
}

TEST_F(Files, NewFilesTakeTheUmaskAndNonFilesAreRefused)
{
    const mode_t old = ::umask(027);
    WriteFileAtomic(P("fresh"), "x");
    ::umask(old);
    EXPECT_EQ(Mode("fresh"), 0640u);

    ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
    fs::create_directory(P("dir"));
    fs::create_symlink("/dev/null", P("null.ini"));
    fs::create_symlink("loop2", P("loop1"));
    fs::create_symlink("loop1", P("loop2"));
    struct Case { const char *name; const char *says; } cases[] = {
        {"fifo", "It is a FIFO"}, {"dir", "It is a directory"}, {"null.ini", "It is a device"}, {"loop1", "symbolic links"}};
    for (const auto &c : cases) {
        try {
            WriteFileAtomic(P(c.name), "data");
            ADD_FAILURE() << c.name << " was written";
        } catch (const EFileError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(fs::is_symlink(P("null.ini")));
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(Temporaries().empty());

    // Reading refuses them at once too (a FIFO without a writer would wait for ever).
    for (const char *name : {"fifo", "dir"}) EXPECT_THROW(ReadWholeFile(P(name)), EFileError) << name;
    EXPECT_THROW(ReadWholeFile("/dev/zero"), EFileError);
}

TEST_F(Files, LeftOverTemporariesGoButAHeldOneStays)
{
    fs::create_directory(P("target"));
    WriteFileAtomic(P("target/batuka.rhy"), "rhythm");
    fs::create_symlink("target/batuka.rhy", P("batuka.rhy"));
    WriteFileAtomic(P("batuka.ini"), "settings");
    // Two left by killed writes, one beside the settings and one beside the link's target.
    for (const char *name : {".batuka-AAAAAA", "target/.batuka-BBBBBB"}) WriteFileAtomic(P(name), "half");
    // One that a running write holds.
    const int held = ::open(P(".batuka-CCCCCC").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Names that only look alike are not ours to remove.
    WriteFileAtomic(P(".batuka-notes.txt"), "mine");

    EXPECT_EQ(RemoveLeftoverTemporaries({P("batuka.ini"), P("batuka.rhy")}), 2);
    EXPECT_FALSE(fs::exists(P(".batuka-AAAAAA")));
    EXPECT_FALSE(fs::exists(P("target/.batuka-BBBBBB")));
    EXPECT_TRUE(fs::exists(P(".batuka-CCCCCC")));
    EXPECT_TRUE(fs::exists(P(".batuka-notes.txt")));
    EXPECT_EQ(Text("batuka.rhy"), "rhythm");
    ::close(held);
    EXPECT_EQ(RemoveLeftoverTemporaries({P("batuka.ini")}), 1);
}
