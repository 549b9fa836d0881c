// SPDX-License-Identifier: GPL-3.0-or-later
// Remote control over OSC: the messages read (a table), then the server driven by a liblo client
// as a tablet or a script would, with the player behind it and no window.
#include "mididev/loopback_fixture.h"
#include "oscServer.h"

#include <gtest/gtest.h>
#include <lo/lo.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

using namespace lumo;

namespace {
// The number is held as a double whichever tag is given, so one table can feed the same value as
// an integer or as a float and show that the reader looks at both.
TOscArgument I(double v) { return {'i', v, {}}; }
TOscArgument F(double v) { return {'f', v, {}}; }
TOscArgument S(const std::string &t) { return {'s', 0, t}; }
}  // namespace

TEST(RemoteCommands, MessagesAreReadOrRefusedWithASentence)
{
    struct Case {
        std::string path;
        std::vector<TOscArgument> args;
        std::string want;  // "=kind numbers|path", or the start of the error
    };
    // Flattens either outcome to one line of text, so a command and a refusal can share a column.
    // Kind 8 with numbers 2 and 1 becomes "=8 2 1", while an error is returned as it stands,
    // without the "=".
    auto show = [](const std::variant<TRemoteCommand, std::string> &r) {
        if (const auto *e = std::get_if<std::string>(&r)) return *e;
        const TRemoteCommand &c = std::get<TRemoteCommand>(r);
        // The kind appears as its enumerator's number, so reordering or inserting kinds changes
        // what the table must expect.
        std::string s = "=" + std::to_string(static_cast<int>(c.Kind));
        for (int n : c.Numbers) s += " " + std::to_string(n);
        if (!c.Path.empty()) s += "|" + c.Path;
        return s;
    };
    // Rounding depends on the command: tempo 99.6 is taken as 100, but pattern 2.5 is refused,
    // while 3.0 passes as 3. The missing, surplus and wrongly typed arguments each have their own
    // sentence.
    const std::vector<Case> cases = {
        {"/batuka/start", {}, "=0"},
        {"/batuka/tempo", {I(120)}, "=4 120"},
        {"/batuka/tempo", {F(99.6f)}, "=4 100"},  // a fader's tempo is rounded
        {"/batuka/tempo", {F(29.4f)}, "/batuka/tempo: BPM must be a whole number from 30 to 240."},
        {"/batuka/tempo", {}, "/batuka/tempo takes BPM."},
        {"/batuka/tempo", {S("fast")}, "/batuka/tempo: BPM must be a number."},
        {"/batuka/pattern", {F(3)}, "=5 3"},
        {"/batuka/pattern", {F(2.5)}, "/batuka/pattern: the pattern must be a whole number from 1 to 16."},
        {"/batuka/pattern", {I(17)}, "/batuka/pattern: the pattern must be a whole number from 1 to 16."},
        {"/batuka/mute", {I(2), F(1)}, "=8 2 1"},
        {"/batuka/mute", {I(2), I(2)}, "/batuka/mute: on or off must be a whole number from 0 to 1."},
        {"/batuka/step", {I(1), I(2), I(3), I(100)}, "=9 1 2 3 100"},
        {"/batuka/step", {I(1), I(2), I(65), I(100)}, "/batuka/step: the step must be"},
        {"/batuka/step", {I(1), I(2), I(3)}, "/batuka/step takes the pattern, the row, the step, the velocity."},
        {"/batuka/open", {S("/tmp/a.batuka")}, "=10|/tmp/a.batuka"},
        {"/batuka/open", {}, "/batuka/open takes a path."},
        {"/batuka/save", {}, "=11"},
        {"/batuka/save", {S("/tmp/b.batuka")}, "=11|/tmp/b.batuka"},
        {"/batuka/save", {I(1)}, "/batuka/save: the path must be a text."},
        {"/batuka/start", {I(1)}, "/batuka/start takes no arguments."},
        {"/batuka/explode", {}, "There is no command /batuka/explode."},
        {"/batukastart", {}, "There is no command /batukastart."},
        {"/other/start", {}, "There is no command /other/start."},
    };
    for (const Case &c : cases) {
        const std::string got = show(ReadRemoteCommand(c.path, c.args));
        // Only as much of the result as the expectation holds is compared, which lets the step 65
        // case leave out the end of its sentence.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path << " gave " << got;
    }
}

// An empty answer means the path may be written, and the format is then handed back through the
// second argument. Anything else is a refusal.
TEST(RemoteCommands, ASavedNameMustBeARhythmsAndReplaceOnlyARhythm)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char t[] = "/tmp/batuka-remote-XXXXXX";
    const std::string dir = ::mkdtemp(t);
    std::ofstream(dir + "/notes.txt") << "my notes";
    std::ofstream(dir + "/fake.batuka") << "my notes under a rhythm's name";
    // A real bank written by the program itself, the one existing file here that a save may
    // replace.
    WriteRhythmBank(dir + "/song.batuka", StarterRhythm(), TRhythmFormat::Batuka);
    TRhythmFormat as{};
    EXPECT_EQ(CheckRemoteSavePath(dir + "/new.batuka", as), "");
    EXPECT_EQ(as, TRhythmFormat::Batuka);
    EXPECT_EQ(CheckRemoteSavePath(dir + "/song.batuka", as), "");
    // The ending is matched whatever its case, and it alone picks the format, since no such file
    // exists yet.
    EXPECT_EQ(CheckRemoteSavePath(dir + "/NEW.RHY", as), "");
    EXPECT_EQ(as, TRhythmFormat::Rhy);
    EXPECT_NE(CheckRemoteSavePath(dir + "/notes.txt", as), "");
    // The right ending is not enough for a file that exists: its contents must be a rhythm too.
    EXPECT_NE(CheckRemoteSavePath(dir + "/fake.batuka", as), "");
    EXPECT_NE(CheckRemoteSavePath("relative.batuka", as), "");
    EXPECT_NE(CheckRemoteSavePath(dir, as), "");
    std::system(("rm -rf '" + dir + "'").c_str());
}

namespace {
// A client as a tablet app is: its own socket, sending to the server and reading the answers.
class Client {
public:
    // With no port named, liblo takes a free one, so the client cannot collide with the server or
    // with another run.
    Client() : FServer(lo_server_new_with_proto(nullptr, LO_UDP, nullptr)) {}
    ~Client()
    {
        if (FTo) lo_address_free(FTo);
        lo_server_free(FServer);
    }
    void To(int Port) { FTo = lo_address_new("127.0.0.1", std::to_string(Port).c_str()); }
    // Takes over M and frees it after sending, so pass a fresh message each time and don't touch
    // it afterwards. To must have been called first.
    void Send(const char *Path, lo_message M = nullptr)
    {
        if (!M) M = lo_message_new();
        // Sent from the client's own server socket, because that is the socket Answer reads and
        // the sender's address is where a reply can go.
        lo_send_message_from(FTo, FServer, Path, M);
        lo_message_free(M);
    }
    // The next answer: its path and its one string (empty path when none came within Ms).
    std::pair<std::string, std::string> Answer(TOscServer &Server, TRhythmPlayer &Player, int Ms = 3000)
    {
        // Nothing runs in the background: the server and the player move only inside this loop. A
        // message sent earlier waits in the server's socket until the next call.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
        while (std::chrono::steady_clock::now() < end) {
            // The wait ends after 10 ms even when nothing arrives, so the timed work in Tick still
            // gets its turn. The player's descriptors are asked for again on each pass.
            std::vector<pollfd> fds{{Server.Fd(), POLLIN, 0}, {lo_server_get_socket_fd(FServer), POLLIN, 0}};
            for (int fd : Player.WatchFds()) fds.push_back({fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 10);
            Server.Receive(TMidiClock::now());
            Server.Tick(std::chrono::steady_clock::now());
            Player.Process();
            uint8_t buf[65536];
            // The poll may have woken for another descriptor, so this read must not block. One
            // datagram is taken per call and later ones stay queued for the next Answer.
            const ssize_t n = ::recv(lo_server_get_socket_fd(FServer), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                std::string path;
                std::vector<TOscArgument> args;
                if (ParseOscMessage(buf, static_cast<size_t>(n), path, args) && args.size() == 1) return {path, args[0].Text};
                // Something came but was not a message with exactly one argument; "?" keeps it
                // apart from the silence of a timeout.
                return {path, "?"};
            }
        }
        return {};
    }

private:
    lo_server FServer;
    lo_address FTo = nullptr;
};

// The caller owns the result until it is given to Send, which frees it.
lo_message Ints(std::initializer_list<int> Values)
{
    lo_message m = lo_message_new();
    for (int v : Values) lo_message_add_int32(m, v);
    return m;
}

struct RemoteTest : LoopbackFixture {};
}  // namespace

TEST_F(RemoteTest, ATabletStartsQueuesEditsAndHearsEveryChange)
{
    TRhythmModel model(TRhythmData{});
    model.ReplaceBank(StarterRhythm());
    TRhythmPlayer player(model);
    int edits = 0;
    // The hook stands in for the window's: it has to run Change itself, or the edit would be
    // counted but never made.
    player.Edit = [&](const char *, const std::function<void()> &Change) {
        ++edits;
        Change();
    };
    TRemoteControl remote(player);
    // Port 0 leaves the choice to the system, so the client must ask Port() for the real one.
    TOscServer server(remote, "", 0);
    ASSERT_GT(server.Port(), 0);
    Client tablet;
    tablet.To(server.Port());

    tablet.Send("/batuka/status");
    auto [path, text] = tablet.Answer(server, player);
    EXPECT_EQ(path, "/batuka/status");
    EXPECT_NE(text.find("\"playing\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"patterns\": [\"Beat\""), std::string::npos) << text;

    // Unknown paths and wrong arguments are answered, and change nothing.
    tablet.Send("/batuka/explode");
    EXPECT_EQ(tablet.Answer(server, player).first, "/batuka/error");
    tablet.Send("/batuka/step", Ints({1, 1, 17, 100}));  // the starter's first pattern: 4 x 4 steps
    // Step 17 is within what the reader accepts, so this refusal comes from comparing it with the
    // pattern itself, 4 x 4 = 16 steps. Pattern 9 below likewise passes the 1 to 16 range but is
    // not in the bank.
    auto refused = tablet.Answer(server, player);
    EXPECT_EQ(refused, std::make_pair(std::string("/batuka/error"), std::string("Pattern 1 has 16 steps.")));
    tablet.Send("/batuka/pattern", Ints({9}));
    EXPECT_EQ(tablet.Answer(server, player).second, "There is no pattern 9.");
    EXPECT_EQ(edits, 0);

    // An edit in a pattern that is not shown is one edit, and only that pattern changes.
    tablet.Send("/batuka/step", Ints({2, 1, 2, 99}));
    // Sent after the step without waiting between them; the one Answer below drives the server
    // through both before the edit is checked.
    tablet.Send("/batuka/subscribe");
    EXPECT_EQ(tablet.Answer(server, player).first, "/batuka/status");
    EXPECT_EQ(edits, 1);
    // Messages count from 1 and the model from 0: pattern 2, row 1, step 2 is Patterns[1],
    // Rows[0], Velocity[1].
    EXPECT_EQ(model.Bank().Patterns[1].Rows[0].Velocity[1], 99);
    EXPECT_EQ(model.Current(), 0);

    // Floats and integers alike; a subscriber hears the tempo change and the start.
    lo_message tempo = lo_message_new();
    lo_message_add_float(tempo, 133.0f);
    tablet.Send("/batuka/tempo", tempo);
    std::string heard;
    // Other status texts may arrive first, so up to 20 answers are read until one shows the new
    // tempo. The later loops reuse heard and test it before reading, so they rely on the last text
    // not yet holding what they look for.
    for (int i = 0; i < 20 && heard.find("\"tempo\": 133") == std::string::npos; ++i) heard = tablet.Answer(server, player).second;
    EXPECT_NE(heard.find("\"tempo\": 133"), std::string::npos) << heard;
    tablet.Send("/batuka/start");
    for (int i = 0; i < 20 && heard.find("\"playing\": true") == std::string::npos; ++i) heard = tablet.Answer(server, player).second;
    EXPECT_NE(heard.find("\"playing\": true"), std::string::npos) << heard;

    // A pattern chosen while playing is queued, as a pad would queue it.
    tablet.Send("/batuka/pattern", Ints({2}));
    for (int i = 0; i < 20 && heard.find("\"queued\": 2") == std::string::npos; ++i) heard = tablet.Answer(server, player).second;
    EXPECT_NE(heard.find("\"queued\": 2"), std::string::npos) << heard;

    // Unsubscribed: silence, however much changes.
    tablet.Send("/batuka/unsubscribe");
    tablet.Send("/batuka/stop");
    // This call also makes the server handle the unsubscribe and the stop, so Playing() can be
    // checked only after it. The wait is short because silence is the expected result and always
    // uses it up.
    const auto after = tablet.Answer(server, player, 300);
    EXPECT_EQ(after.first, "") << after.second;
    EXPECT_FALSE(player.Playing());
}

// Whatever bytes come, the reader says what they are or refuses them.
TEST(RemoteCommands, DatagramsThatAreNoOscMessageAreRefused)
{
    std::string path;
    std::vector<TOscArgument> args;
    // The explicit lengths keep the zero bytes inside the text. The 20 bytes are a padded path of
    // 16 and a tag block of 4, with the promised integer absent; the 11 bytes end in a string with
    // no closing zero.
    const std::vector<std::string> bad = {"", "batuka", "#bundle\0\0\0\0\0\0\0\0\0\0\0\0", std::string("/batuka/tempo\0\0\0,i\0\0", 20),
                                          std::string("/x\0\0,s\0\0abc", 11)};
    for (const std::string &b : bad) EXPECT_FALSE(ParseOscMessage(reinterpret_cast<const uint8_t *>(b.data()), b.size(), path, args)) << b;
    // Path 16, tags 4 and a big-endian float of 4 make 24 bytes, each part padded to a multiple of
    // four.
    const std::string good("/batuka/tempo\0\0\0,f\0\0\x43\x05\0\0", 24);  // 133.0
    ASSERT_TRUE(ParseOscMessage(reinterpret_cast<const uint8_t *>(good.data()), good.size(), path, args));
    EXPECT_EQ(path, "/batuka/tempo");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].Number, 133.0);
}
