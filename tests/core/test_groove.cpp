// SPDX-License-Identifier: GPL-3.0-or-later
// What plays when: the schedule's rules as tables (swing, ratchets, conditions, probability,
// humanize, mute), the exports built from it, and the engine playing it.
#include "engine_fixtures.h"
#include "rhythm_fixtures.h"
#include "lumoFiles.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/wait.h>

using namespace lumo;
using namespace lumo::test;

namespace {
// One row (Bass Drum 1) of Beats x Steps with nothing marked.
TRhythmData OneRow(int Beats, int Steps)
{
    TRhythmData d = FourOnTheFloor();
    d.Beats = Beats;
    d.Steps = Steps;
    // Only the velocities are emptied, and velocity 0 is an unmarked step. The fixture's other
    // settings stay as they are, so a test marks a step simply by writing its velocity.
    d.Rows[0].Velocity = {};
    return d;
}

std::vector<TScheduleEvent> Step(const TRhythmData &D, int K, int64_t Loop = 1, bool Fill = false)
{
    // BuildStepSchedule writes into the caller's buffer and returns the number of events written.
    // The vector therefore starts at kMaxStepEvents and is cut to that number afterwards. The 10
    // is the MIDI channel counted from 1, which is why the statuses below end in 9, as in 0x99.
    std::vector<TScheduleEvent> out(kMaxStepEvents);
    out.resize(BuildStepSchedule(D, 10, Loop, Fill, K, out.data()));
    return out;
}

// "on@ticks" for the note-ons and "off@ticks" for the note-offs of a step, ticks with fractions.
std::string Notes(const std::vector<TScheduleEvent> &Events)
{
    std::string out;
    for (const auto &e : Events) {
        const int hi = e.Status >> 4;
        // A step also yields program and control changes (0xC9 and 0xB9). They are left out here
        // so that the expected strings hold the timing of the notes alone.
        if (hi != 0x9 && hi != 0x8) continue;
        char b[32];
        // There are 24 units to a tick, so 900 units print as 37.5. %g drops trailing zeros, so a
        // whole tick prints as "30" and the tables can be written with plain numbers.
        std::snprintf(b, sizeof b, "%s%s@%g", out.empty() ? "" : " ", hi == 0x9 ? "on" : "off", e.Units / 24.0);
        out += b;
    }
    return out;
}

std::string Minimal(const std::string &Rows)
{
    // The bar is fixed at 1 beat of 2 steps, so a row passed in needs two values in its "steps"
    // and in any other list given per step.
    return "{\"format\": \"batuka-rhythm\", \"version\": 1, \"beats\": 1, \"stepsPerBeat\": 2, \"tempo\": 120, \"rows\": " +
           Rows + "}";
}

bool Plays(const TRhythmData &D, int K, int64_t Loop, bool Fill = false)
{
    for (const auto &e : Step(D, K, Loop, Fill))
        if ((e.Status >> 4) == 0x9) return true;
    return false;
}
}  // namespace

TEST(GrooveSchedule, SwingPerStepsPerBeat)
{
    // A beat is 120 ticks and swing is the percentage of a pair of steps at which its second step
    // begins. With 4 steps a pair is 60 ticks: swing 66 gives 39.6, rounded to 40, and 51 gives
    // 30.6, rounded to 31. With 8 steps a pair is 30 ticks, and swing 75 gives 22.5, rounded up to
    // 23. The note's end does not move, so a late step is a shorter one. With 3, 5 or 7 steps the
    // beat does not divide into pairs and the step stays on the plain grid.
    struct Case { int steps, swing; const char *step1; } cases[] = {
        {1, 75, "on@120 off@240"},  // an odd number of steps per beat: no swing
        {2, 50, "on@60 off@120"},  {2, 66, "on@79 off@120"},   {2, 75, "on@90 off@120"},
        {3, 66, "on@40 off@80"},   {3, 75, "on@40 off@80"},
        {4, 50, "on@30 off@60"},   {4, 66, "on@40 off@60"},    {4, 75, "on@45 off@60"}, {4, 51, "on@31 off@60"},
        {5, 75, "on@24 off@48"},
        {6, 66, "on@26 off@40"},   {6, 75, "on@30 off@40"},
        {7, 75, "on@17 off@34"},
        {8, 66, "on@20 off@30"},   {8, 75, "on@23 off@30"},    {8, 58, "on@17 off@30"},
    };
    for (const auto &c : cases) {
        TRhythmData d = OneRow(4, c.steps);
        d.Swing = c.swing;
        // Step 0 is marked although only steps 1 and 2 are looked at. With 1 step per beat these
        // lie in later beats, which is why the row is 4 beats long.
        d.Rows[0].Velocity[0] = d.Rows[0].Velocity[1] = d.Rows[0].Velocity[2] = 80;
        const std::string what = std::to_string(c.steps) + " steps, swing " + std::to_string(c.swing);
        EXPECT_EQ(Notes(Step(d, 1)), c.step1) << what;
        // Even steps never move.
        EXPECT_EQ(Notes(Step(d, 2)), "on@" + std::to_string(2 * (120 / c.steps)) + " off@" + std::to_string(3 * (120 / c.steps))) << what;
    }
}

TEST(GrooveSchedule, RatchetsWithAndWithoutSwing)
{
    // A ratchet splits the time from the step's swung start to its unmoved end into equal notes,
    // each ending where the next begins. At swing 66 the step runs from 40 to 60, so 4 notes take
    // 5 ticks each. Without swing, 4 notes share 30 ticks at 7.5 each, which needs the fractions
    // of a tick that the units provide.
    struct Case { int swing, ratchet; const char *step1; } cases[] = {
        {50, 1, "on@30 off@60"},
        {50, 2, "on@30 off@45 on@45 off@60"},
        {50, 3, "on@30 off@40 on@40 off@50 on@50 off@60"},
        {50, 4, "on@30 off@37.5 on@37.5 off@45 on@45 off@52.5 on@52.5 off@60"},
        {75, 2, "on@45 off@52.5 on@52.5 off@60"},
        {75, 3, "on@45 off@50 on@50 off@55 on@55 off@60"},
        {66, 4, "on@40 off@45 on@45 off@50 on@50 off@55 on@55 off@60"},
    };
    for (const auto &c : cases) {
        TRhythmData d = OneRow(1, 4);
        d.Swing = c.swing;
        d.Rows[0].Velocity[1] = 90;
        d.Rows[0].Ratchet[1] = static_cast<uint8_t>(c.ratchet);
        EXPECT_EQ(Notes(Step(d, 1)), c.step1) << "swing " << c.swing << ", ratchet " << c.ratchet;
    }
    // Every note of a ratchet carries the step's velocity and its row's volume before it.
    TRhythmData d = OneRow(1, 4);
    d.Rows[0].Velocity[0] = 33;
    d.Rows[0].Loudness = 5;
    d.Rows[0].Ratchet[0] = 2;
    const auto events = Step(d, 0);
    // One program change, then a volume, a note-on and a note-off for each of the two notes: 1 + 2
    // * 3 = 7. The size is asserted because the loop below indexes up to event 6.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].Status, 0xC9);
    // Events 1 and 4 are where the two groups of three start. The volume has to come before its
    // note-on, or the note would sound at whatever volume the channel had last.
    for (int i : {1, 4}) {
        EXPECT_EQ(events[i].Status, 0xB9);
        EXPECT_EQ(events[i].Data2, 79);
        EXPECT_EQ(events[i + 1].Status, 0x99);
        EXPECT_EQ(events[i + 1].Data2, 33);
        EXPECT_EQ(events[i + 2].Status, 0x89);
        EXPECT_EQ(events[i + 2].Data2, 64);
    }
}

TEST(GrooveSchedule, EveryConditionOverLoops)
{
    // Loops 1..8: 'x' plays, '.' does not.
    struct Case { const char *condition; bool fill; const char *loops; } cases[] = {
        {"", false, "xxxxxxxx"},      {"1:1", false, "xxxxxxxx"},   {"1:2", false, "x.x.x.x."},
        {"2:2", false, ".x.x.x.x"},  {"1:3", false, "x..x..x."},   {"3:4", false, "..x...x."},
        {"4:4", true, "...x...x"},    {"8:8", false, ".......x"},   {"2:7", false, ".x......"},
        {"first", false, "x......."}, {"first", true, "x......."},  {"!first", false, ".xxxxxxx"},
        {"fill", false, "........"},  {"fill", true, "xxxxxxxx"},   {"!fill", false, "xxxxxxxx"},
        {"!fill", true, "........"},
    };
    for (const auto &c : cases) {
        TRhythmData d = OneRow(1, 1);
        d.Rows[0].Velocity[0] = 80;
        // The empty text is not parsed; it stands for the default condition, which plays in each
        // loop. ConditionText must give back the text a condition was parsed from, and the empty
        // text for the default.
        if (*c.condition) ASSERT_TRUE(ParseCondition(c.condition, d.Rows[0].Condition[0])) << c.condition;
        EXPECT_EQ(ConditionText(d.Rows[0].Condition[0]), c.condition);
        std::string got;
        // Loops count from 1. A condition "a:b" plays in loop a and in each b-th loop after it, so
        // "3:4" plays in loops 3 and 7, and "2:7" in loop 2 and next in loop 9, past the end of
        // this table.
        for (int n = 1; n <= 8; ++n) got += Plays(d, 0, n, c.fill) ? 'x' : '.';
        EXPECT_EQ(got, c.loops) << c.condition << (c.fill ? " with Fill" : "");
    }
}

TEST(GrooveSchedule, ProbabilityIsAFixedDrawOfSeedLoopRowAndStep)
{
    TRhythmData d = OneRow(1, 2);
    d.Rows[0].Velocity[0] = d.Rows[0].Velocity[1] = 80;
    // Sets the probability and the seed in the shared rhythm and leaves them there, so later
    // checks must set their own. The parameter Step hides the helper of the same name, which Plays
    // still calls.
    auto count = [&](int P, int Step, uint32_t Seed) {
        d.Rows[0].Probability[Step] = static_cast<uint8_t>(P);
        d.Seed = Seed;
        int n = 0;
        for (int loop = 1; loop <= 2000; ++loop) n += Plays(d, Step, loop);
        return n;
    };
    // The bounds leave room around the expected count of 2000 loops: 25 percent should give about
    // 500 and may give 420 to 580. Probabilities 0 and 100 have no such room, since they must
    // never and always play. As the draws are fixed, a count cannot differ from one run to the
    // next.
    struct Case { int p; int low, high; } cases[] = {{0, 0, 0}, {100, 2000, 2000}, {1, 5, 40}, {25, 420, 580}, {50, 900, 1100}, {90, 1730, 1870}};
    for (const auto &c : cases) {
        EXPECT_GE(count(c.p, 0, 1), c.low) << c.p;
        EXPECT_LE(count(c.p, 0, 1), c.high) << c.p;
    }
    // The same seed gives the same choices; another seed, or another step, others.
    std::string a, b, other, step1;
    // Replaces what count() left behind and gives both steps an even chance, so that a difference
    // between the strings below can come only from the seed or the step.
    d.Rows[0].Probability = FilledArray<uint8_t, kMaxSteps>(50);
    for (int loop = 1; loop <= 64; ++loop) {
        // Set again on each pass because the end of the pass changes it to 8. The two draws for a
        // and b then use identical inputs and must agree, which they would not if a draw advanced
        // some hidden state.
        d.Seed = 7;
        a += Plays(d, 0, loop) ? 'x' : '.';
        b += Plays(d, 0, loop) ? 'x' : '.';
        step1 += Plays(d, 1, loop) ? 'x' : '.';
        d.Seed = 8;
        other += Plays(d, 0, loop) ? 'x' : '.';
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_NE(a, step1);
    // The draw itself is pinned: files and exports depend on it.
    const uint32_t pinned[] = {GrooveDraw(1, 1, 0, 0, 0), GrooveDraw(1, 2, 0, 0, 0), GrooveDraw(4000000000u, 3, 7, 63, 8)};
    EXPECT_EQ(pinned[0], 0x5775264Au);
    EXPECT_EQ(pinned[1], 0xE68E6FC0u);
    // The seed 4000000000 does not fit a signed 32-bit integer, so this value also pins that the
    // seed is taken as unsigned.
    EXPECT_EQ(pinned[2], 0x050727D2u);
}

TEST(GrooveSchedule, HumanizeStaysWithinItsBounds)
{
    // The velocity spread is held inside 1..127. From 120 with a spread of 40 the range is 80 to
    // 127 instead of 160, and from 3 it is 1 to 43, because a note-on of velocity 0 would mean a
    // note-off.
    struct Case { int time, spread, velocity; int lowV, highV; } cases[] = {
        {0, 0, 80, 80, 80}, {20, 0, 80, 80, 80}, {0, 40, 80, 40, 120}, {5, 40, 120, 80, 127}, {20, 40, 3, 1, 43},
    };
    for (const auto &c : cases) {
        TRhythmData d = OneRow(1, 4);
        d.HumanizeTime = c.time;
        d.HumanizeVelocity = c.spread;
        d.Rows[0].Velocity[2] = static_cast<uint8_t>(c.velocity);
        d.Rows[0].Ratchet[2] = 2;
        // The extremes start reversed, so the first note-on seen replaces them all. If no note
        // sounded, the bounds checked below would fail.
        int minShift = INT32_MAX, maxShift = INT32_MIN, minV = 127, maxV = 0;
        for (int loop = 1; loop <= 500; ++loop) {
            for (const auto &e : Step(d, 2, loop)) {
                if ((e.Status >> 4) == 0x8) {
                    EXPECT_EQ(e.ShiftUs, 0);  // the note keeps its end
                    continue;
                }
                if ((e.Status >> 4) != 0x9) continue;
                minShift = std::min(minShift, e.ShiftUs);
                maxShift = std::max(maxShift, e.ShiftUs);
                minV = std::min<int>(minV, e.Data2);
                maxV = std::max<int>(maxV, e.Data2);
            }
        }
        const std::string what = "time " + std::to_string(c.time) + ", velocity " + std::to_string(c.spread);
        // HumanizeTime is in milliseconds and ShiftUs in microseconds. With a time of 0 this check
        // and the three after it leave only a shift of exactly 0.
        EXPECT_GE(minShift, -c.time * 1000) << what;
        EXPECT_LE(maxShift, c.time * 1000) << what;
        EXPECT_LE(minShift, -c.time * 900) << what;  // and the draws reach out near the bounds
        EXPECT_GE(maxShift, c.time * 900) << what;
        EXPECT_GE(minV, c.lowV) << what;
        EXPECT_LE(maxV, c.highV) << what;
        // The draws must come within a tenth of the spread of each end, unless the velocity range
        // cuts them off first. From 80 with a spread of 40 the lowest must be 44 or less; from 3
        // it must be 1 itself.
        EXPECT_LE(minV, std::max(c.lowV, c.velocity - c.spread * 9 / 10)) << what;
        EXPECT_GE(maxV, std::min(c.highV, c.velocity + c.spread * 9 / 10)) << what;
    }
    // A note-on moved to its end or beyond is written a tick before it.
    TScheduleEvent on{30 * 24, 60 * 24, 20000, 0x99, 36, 80};
    EXPECT_EQ(ScheduleTick(on, 120), 35);   // 20 ms at 120 bpm: 4.8 ticks
    EXPECT_EQ(ScheduleTick(on, 1000), 59);  // 40 ticks, held before the end at 60
    on.ShiftUs = -20000;
    // The same 4.8 ticks the other way: 30 - 4.8 = 25.2, rounded to 25.
    EXPECT_EQ(ScheduleTick(on, 120), 25);
}

TEST(GrooveSchedule, MutedRowsAndRowsWithoutKeyAreSilent)
{
    TRhythmData d = OneRow(1, 4);
    d.Rows[0].Velocity[0] = 80;
    EXPECT_TRUE(Plays(d, 0, 1));
    d.Rows[0].Mute = true;
    EXPECT_FALSE(Plays(d, 0, 1));
    EXPECT_EQ(Step(d, 0).size(), 1u);  // the program change alone
    // The mute is taken off again so that the missing key alone accounts for the silence checked
    // next.
    d.Rows[0].Mute = false;
    d.Rows[0].Key = -1;
    EXPECT_FALSE(Plays(d, 0, 1));
}

TEST(GrooveSchedule, DefaultsExportTodaysBytes)
{
    // The export of one loop equals the list export the golden bytes were taken from, for every
    // bar size, and a .rhy read back exports the same.
    for (int steps = 1; steps <= 8; ++steps) {
        TRhythmData d = OneRow(3, steps);
        // A .rhy keeps only whether a step is marked and reads a mark back as kNoteOnVelocity.
        // With another velocity here the comparison through EncodeRhythmFile below would fail.
        for (int k = 0; k < 3 * steps; k += 2) d.Rows[0].Velocity[k] = kNoteOnVelocity;
        d.Rows.push_back(d.Rows[0]);
        d.Rows[1].Key = 40;
        d.Rows[1].Loudness = 3;
        // Count has to follow the number of rows by hand; adding to Rows does not change it.
        d.Count = 2;
        TRhythmList list;
        BuildRhythmList(d, 10, true, list);
        const auto golden = EncodeRhythmExport(list, d.Beats, d.Speed, 10, "Rhythm Track", "x.mid");
        EXPECT_EQ(EncodeRhythmExport(d, 10, 1, "Rhythm Track", "x.mid"), golden) << steps;
        EXPECT_EQ(EncodeRhythmExport(DecodeRhythmFile(EncodeRhythmFile(d), "x.rhy"), 10, 1, "Rhythm Track", "x.mid"), golden);
    }
    const auto one = EncodeRhythmExport(FourOnTheFloor(), 10, 1, "Rhythm Track", "x.mid");
    EXPECT_EQ(one.size(), 117u);
    // Loop counts from 1 to kMaxExportLoops are accepted. These two lines try the nearest number
    // outside at each end.
    EXPECT_THROW(EncodeRhythmExport(FourOnTheFloor(), 10, 0, "Rhythm Track", "x.mid"), std::runtime_error);
    EXPECT_THROW(EncodeRhythmExport(FourOnTheFloor(), 10, kMaxExportLoops + 1, "Rhythm Track", "x.mid"), std::runtime_error);
}

// A multi-loop export read back by an independent reader: loop n's notes where the schedule of
// loop n puts them, one bar after another.
TEST(GrooveSchedule, MidoReadsAMultiLoopExport)
{
    TRhythmData d = Grooved();
    d.Rows[1].Key = 40;  // sounding, and muted
    d.Rows.push_back(d.Rows[0]);
    d.Rows[2].Mute = false;
    d.Rows[2].Key = 42;
    d.Rows[2].Velocity = {};
    d.Rows[2].Velocity[3] = 100;
    d.Rows[2].Condition[3] = {TConditionKind::Ratio, 2, 3};
    d.Count = 3;
    const auto path = (std::filesystem::temp_directory_path() / ("batuka-loops-" + std::to_string(::getpid()) + ".mid")).string();
    ExportRhythm(d, 10, 3, "Rhythm Track", path);
    // Standard error joins the output so that a reader that cannot run or fails leaves its reason
    // in the text the checks below print.
    const std::string cmd = "/usr/bin/python3 " BATUKA_MIDO_DUMP " '" + path + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buf{};
    for (size_t n; pipe && (n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
    // Closing the pipe waits for the reader to finish, so the file is removed only after it is
    // done with it.
    pipe.reset();
    std::filesystem::remove(path);

    // Expected note-ons from the schedule: tick (at the file's tempo), key, velocity.
    std::vector<std::string> expected, got;
    std::vector<TScheduleEvent> loop(kMaxLoopEvents);
    for (int n = 1; n <= 3; ++n) {
        const size_t count = BuildLoopSchedule(d, 10, n, false, loop.data());
        for (size_t i = 0; i < count; ++i)
            if (loop[i].Status == 0x99) {
                char b[64];
                // A bar of 2 beats is 240 ticks, so loop 3 starts at 480. ScheduleTick adds the
                // humanize shift, converted at the rhythm's own tempo, as the exported file must
                // have it.
                const int64_t t = (n - 1) * 240 + ScheduleTick(loop[i], d.Speed);
                std::snprintf(b, sizeof b, "0 %lld 99 %02X %02X", static_cast<long long>(t), loop[i].Data1, loop[i].Data2);
                expected.push_back(b);
            }
    }
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        if (line.find(" 99 ") != std::string::npos) got.push_back(line);
    }
    // Both lists are sorted as text, not by time. That is enough for comparing them and makes the
    // order of notes on the same tick irrelevant.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_NE(out.find("0 720 end_of_track"), std::string::npos) << out;
    EXPECT_EQ(got, expected) << out;
    // The 2:3 step sounds in loop 2 only, the muted row never; the ratchet of 3 in every loop.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &l) { return l.find(" 99 2A ") != std::string::npos; }), 1);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &l) { return l.find(" 99 28 ") != std::string::npos; }), 0);
    // Key 0x24 is 36. The ratchet of 3 alone gives 3 * 3 = 9 notes in three loops; the row's other
    // steps may add more, depending on their draws and conditions.
    EXPECT_GE(std::count_if(got.begin(), got.end(), [](const std::string &l) { return l.find(" 99 24 ") != std::string::npos; }), 9);
}

// The command-line tool reads both formats and writes by the output's name; the same rhythm and
// seed give the same bytes every time.
TEST(GrooveSchedule, ExportToolConvertsAndExportsByTheOutputsName)
{
    const auto dir = std::filesystem::temp_directory_path() / ("batuka-tool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = [&](const char *Name) { return (dir / Name).string(); };
    auto run = [&](const std::string &Args, std::string *Err = nullptr) {
        const std::string err = path("stderr.txt");
        // The shell empties stderr.txt at each run, so what is read back belongs to this run alone
        // and is empty when the tool said nothing.
        const int rc = std::system((std::string(BATUKA_EXPORT_TOOL) + " " + Args + " 2>'" + err + "'").c_str());
        if (Err) {
            const auto bytes = ReadWholeFile(err);
            Err->assign(bytes.begin(), bytes.end());
        }
        // A tool ended by a signal has no exit code. It is reported as -1, which matches none of
        // the codes expected below.
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    };
    const TRhythmData g = Grooved();
    WriteRhythmFile(path("g.batuka"), g, TRhythmFormat::Batuka);

    // .mid of 3 loops, twice: the same bytes as the export of the rhythm itself.
    ASSERT_EQ(run(path("g.batuka") + " " + path("a.mid") + " --loops 3"), 0);
    // The option may stand before the files as well as after them, and the ending is recognized in
    // capitals too.
    ASSERT_EQ(run("--loops 3 " + path("g.batuka") + " " + path("b.MID")), 0);
    EXPECT_EQ(ReadWholeFile(path("a.mid")), EncodeRhythmExport(g, 10, 3, "Rhythm Track", "a.mid"));
    EXPECT_EQ(ReadWholeFile(path("a.mid")), ReadWholeFile(path("b.MID")));
    ASSERT_EQ(run(path("g.batuka") + " " + path("one.mid")), 0);  // one loop by default
    EXPECT_EQ(ReadWholeFile(path("one.mid")), EncodeRhythmExport(g, 10, 1, "Rhythm Track", "one.mid"));

    // To .rhy: every mark kept, the losses said; back to native: the .rhy's rhythm exactly.
    std::string err;
    ASSERT_EQ(run(path("g.batuka") + " " + path("g.rhy"), &err), 0);
    // Losing marks is a notice, not a failure: the exit code is 0 and the file is written. The
    // list names what this rhythm really uses, in a fixed order.
    EXPECT_NE(err.find("cannot keep the rhythm's accents, muted rows, probabilities, conditions, ratchets, swing, humanize, seed"),
              std::string::npos) << err;
    const TRhythmData rhy = ReadRhythmFile(path("g.rhy"));
    EXPECT_EQ(rhy, DecodeRhythmFile(EncodeRhythmFile(g), "g.rhy"));
    ASSERT_EQ(run(path("g.rhy") + " " + path("back.batuka"), &err), 0);
    EXPECT_EQ(err, "");
    const auto back = ReadWholeFile(path("back.batuka"));
    EXPECT_EQ(std::string(back.begin(), back.end()), EncodeBatukaFile(rhy));
    ASSERT_EQ(run(path("g.rhy") + " " + path("again.rhy"), &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(ReadWholeFile(path("again.rhy")), ReadWholeFile(path("g.rhy")));

    // Refusals: the reason on standard error, nothing written.
    WriteFileAtomic(path("bad.batuka"), Minimal("[{\"key\": 36, \"loudness\": 8, \"steps\": [80, 0], \"ratchet\": [1, 9]}]"));
    // Exit code 2 is for options that do not fit the output's format, 1 for a rhythm or a loop
    // count that is refused. The ratchet of 9 in the bad file sits on the second step, hence the
    // index 1 in the message.
    struct Case { std::string args; int rc; const char *says; } cases[] = {
        {path("bad.batuka") + " " + path("x.mid"), 1, "the field \"rows[0].ratchet[1]\" is 9, outside 1..4"},
        {"--loops 2 " + path("g.batuka") + " " + path("x.batuka"), 2, "--loops applies to a .mid or .wav output only"},
        {"--rate 44100 " + path("g.batuka") + " " + path("x.mid"), 2, "apply to a .wav output only"},
        {"--loops 0 " + path("g.batuka") + " " + path("x.mid"), 1, "The number of loops 0 is outside 1..991."},  // as a render of it
    };
    for (const auto &c : cases) {
        EXPECT_EQ(run(c.args, &err), c.rc) << c.args;
        EXPECT_NE(err.find(c.says), std::string::npos) << c.args << "\n" << err;
        EXPECT_FALSE(std::filesystem::exists(path("x.mid")));
        EXPECT_FALSE(std::filesystem::exists(path("x.batuka")));
    }
    std::filesystem::remove_all(dir);
}
