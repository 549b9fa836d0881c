// SPDX-License-Identifier: GPL-3.0-or-later
#include "remoteCommands.h"

#include "rhythmCore.h"

#include <array>
#include <cmath>

namespace lumo {

namespace {
// Checks a parsed OSC message against a table of commands and gives back either a command to carry
// out or a sentence saying what is wrong. Each table row holds a name, a kind, the numbers with
// their ranges and whether a path follows. ReadRemoteCommand finds the row, then checks the
// argument count, the numbers in order and the path, and stops at the first mistake.
constexpr const char *kPrefix = "/batuka/";

// The numbers a command takes: a name for the sentence and the range each must lie in.
struct TNumber {
    const char *Name;
    int Lo, Hi;
    bool Round = false;  ///< a fraction is rounded (a tempo from a fader), not refused
};
struct TShape {
    const char *Name;
    TRemoteKind Kind;
    std::vector<TNumber> Numbers;
    int Texts = 0;  ///< 1: a path must follow; -1: a path may follow
};

const std::vector<TShape> &Shapes()
{
    // Built on the first call and kept, so the pointer ReadRemoteCommand takes to a row stays
    // valid.
    static const std::vector<TShape> shapes = {
        {"start", TRemoteKind::Start, {}},
        {"stop", TRemoteKind::Stop, {}},
        {"pause", TRemoteKind::Pause, {}},
        {"tap", TRemoteKind::Tap, {}},
        {"tempo", TRemoteKind::Tempo, {{"BPM", kMinSpeed, kMaxSpeed, true}}},
        {"pattern", TRemoteKind::Pattern, {{"the pattern", 1, kMaxPatterns}}},
        {"chain", TRemoteKind::Chain, {{"on or off", 0, 1}}},
        {"fill", TRemoteKind::Fill, {{"on or off", 0, 1}}},
        {"mute", TRemoteKind::Mute, {{"the row", 1, kMaxRows}, {"on or off", 0, 1}}},
        {"step", TRemoteKind::Step, {{"the pattern", 1, kMaxPatterns}, {"the row", 1, kMaxRows}, {"the step", 1, kMaxSteps}, {"the velocity", 0, 127}}},
        {"open", TRemoteKind::Open, {}, 1},
        {"save", TRemoteKind::Save, {}, -1},
        {"status", TRemoteKind::Status, {}},
        {"subscribe", TRemoteKind::Subscribe, {}},
        {"unsubscribe", TRemoteKind::Unsubscribe, {}},
    };
    return shapes;
}

bool IsNumber(char Type) { return Type == 'i' || Type == 'h' || Type == 'f' || Type == 'd'; }
bool IsText(char Type) { return Type == 's' || Type == 'S'; }
}  // namespace

std::variant<TRemoteCommand, std::string> ReadRemoteCommand(const std::string &Path, const std::vector<TOscArgument> &Args)
{
    const std::string prefix = kPrefix;
    const TShape *shape = nullptr;
    if (Path.compare(0, prefix.size(), prefix) == 0)
        for (const TShape &s : Shapes())
            if (Path.compare(prefix.size(), std::string::npos, s.Name) == 0) shape = &s;
    if (!shape) return "There is no command " + Path + ".";
    const std::string name = Path;
    const size_t numbers = shape->Numbers.size();
    // The table sets both limits: step takes exactly 4 arguments, open exactly 1, save 0 or 1.
    const size_t least = numbers + (shape->Texts > 0 ? 1 : 0), most = numbers + (shape->Texts != 0 ? 1 : 0);
    if (Args.size() < least || Args.size() > most) {
        std::string want = numbers == 0 && shape->Texts == 0 ? "no arguments" : "";
        // Joins the names from the table, so mute with a wrong count answers that it takes "the
        // row, on or off".
        for (const TNumber &n : shape->Numbers) want += (want.empty() ? "" : ", ") + std::string(n.Name);
        if (shape->Texts > 0) want += "a path";
        if (shape->Texts < 0) want += "no arguments or a path";
        return name + " takes " + want + ".";
    }
    TRemoteCommand c;
    c.Kind = shape->Kind;
    for (size_t i = 0; i < numbers; ++i) {
        const TNumber &n = shape->Numbers[i];
        const TOscArgument &a = Args[i];
        if (!IsNumber(a.Type)) return name + ": " + n.Name + " must be a number.";
        // A tempo of 120.4 becomes 120 and passes, while pattern 2.5 stays as it is and is refused
        // below. Rounding comes before the range check, so a tempo just outside a limit can still
        // round onto it.
        const double v = n.Round ? std::round(a.Number) : a.Number;
        // Infinity and NaN are refused here too, so the cast to int below only sees whole numbers
        // within the range.
        if (!std::isfinite(v) || v != std::floor(v) || v < n.Lo || v > n.Hi)
            return name + ": " + n.Name + " must be a whole number from " + std::to_string(n.Lo) + " to " + std::to_string(n.Hi) + ".";
        c.Numbers.push_back(static_cast<int>(v));
    }
    // The count check lets an extra argument through only for commands that take a path, so at
    // most one is left, right after the numbers.
    if (Args.size() > numbers) {
        const TOscArgument &a = Args[numbers];
        if (!IsText(a.Type) || a.Text.empty()) return name + ": the path must be a text.";
        if (a.Text.find('\0') != std::string::npos) return name + ": the path must be a text.";
        c.Path = a.Text;
    }
    return c;
}

}  // namespace lumo
