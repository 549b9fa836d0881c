// SPDX-License-Identifier: GPL-3.0-or-later
#include "remoteControl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace lumo {

std::string JsonString(const std::string &Text)
{
    std::string out = "\"";
    for (const char ch : Text) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control character
        // below 0x20.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string CheckRemoteSavePath(const std::string &Path, TRhythmFormat &As)
{
    // Compares backwards from the last character and lowers only Path's side, so Ext must be in
    // lower case: "/a/B.RHY" matches ".rhy". The length test keeps the backward walk inside Path.
    auto endsWith = [&](const std::string &Ext) {
        if (Path.size() <= Ext.size()) return false;
        return std::equal(Ext.rbegin(), Ext.rend(), Path.rbegin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    };
    if (Path.empty() || Path[0] != '/') return "The path " + Path + " is not absolute.";
    // As is written before the disk is looked at, so it counts only when the returned sentence is
    // empty.
    if (endsWith(kBatukaExtension)) As = TRhythmFormat::Batuka;
    else if (endsWith(kRhyExtension)) As = TRhythmFormat::Rhy;
    else return "A rhythm is saved only under a name ending in .batuka or .rhy.";
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return {};  // a new file
    if (!S_ISREG(st.st_mode)) return Path + " is not a file.";
    try {
        (void)ReadRhythmBank(Path);
    } catch (const std::exception &) {
        return Path + " holds something else than a rhythm: it is not replaced.";
    }
    return {};
}

// Numbers are taken by position with no check of their count or lower bound: the command must have
// the shape and ranges that ReadRemoteCommand promises. Limits that depend on the rhythm are
// tested before the player is touched. The player counts from 0, hence the - 1.
std::string TRemoteControl::Apply(const TRemoteCommand &C, TMidiTime At)
{
    TRhythmModel &model = FPlayer.Model();
    const std::vector<int> &n = C.Numbers;
    switch (C.Kind) {
    case TRemoteKind::Start: FPlayer.Start(); break;
    case TRemoteKind::Stop: FPlayer.Stop(); break;
    case TRemoteKind::Pause: FPlayer.Pause(); break;
    case TRemoteKind::Tap: FPlayer.Tap(At); break;
    case TRemoteKind::Tempo: FPlayer.ChangeRhythm("Tempo", [&] { model.SetTempo(n[0]); }); break;
    case TRemoteKind::Pattern:
        if (n[0] > model.PatternCount()) return "There is no pattern " + std::to_string(n[0]) + ".";
        FPlayer.ChoosePattern(n[0] - 1);  // queued while playing, as a pad would
        break;
    case TRemoteKind::Chain:
        // Only switching the chain on needs one; switching it off is accepted for a rhythm without
        // a chain.
        if (n[0] && !model.Bank().HasChain) return "The rhythm has no chain.";
        FPlayer.SetChainMode(n[0] != 0);
        break;
    case TRemoteKind::Fill: FPlayer.SetFill(TFillSource::Remote, n[0] != 0); break;
    case TRemoteKind::Mute:
        if (n[0] > model.RowCount()) return "There is no row " + std::to_string(n[0]) + ".";
        FPlayer.ChangeRhythm("Mute", [&] { model.SetRowMute(n[0] - 1, n[1] != 0); });
        break;
    case TRemoteKind::Step: {
        if (n[0] > model.PatternCount()) return "There is no pattern " + std::to_string(n[0]) + ".";
        if (n[1] > model.RowCount()) return "There is no row " + std::to_string(n[1]) + ".";
        // Indexing is valid only after the pattern check above. A pattern of 4 beats with 4 steps
        // has 16, so step 17 is refused here although the message may name up to 64.
        const TRhythmData &p = model.Bank().Patterns[static_cast<size_t>(n[0] - 1)];
        if (n[2] > p.Beats * p.Steps) return "Pattern " + std::to_string(n[0]) + " has " + std::to_string(p.Beats * p.Steps) + " steps.";
        FPlayer.ChangeRhythm("Step", [&] { model.SetPatternStepVelocity(n[0] - 1, n[1] - 1, n[2] - 1, n[3]); });
        break;
    }
    // Calling an empty std::function would throw, so an owner that set no callback gets a sentence
    // instead.
    case TRemoteKind::Open: return Open ? Open(C.Path) : "Opening is not possible here.";
    case TRemoteKind::Save: return Save ? Save(C.Path) : "Saving is not possible here.";
    case TRemoteKind::Status:
    case TRemoteKind::Subscribe:
    case TRemoteKind::Unsubscribe: break;  // the server's to answer
    }
    return {};
}

std::string TRemoteControl::Status() const
{
    const TRhythmModel &model = FPlayer.Model();
    const TRhythmBank &bank = model.Bank();
    // A negative value stands for "none" and becomes null. Callers test for it before adding 1, or
    // -1 would be shown as 0.
    auto number = [](int v) { return v < 0 ? std::string("null") : std::to_string(v); };
    const TPlayerState state = FPlayer.State();
    // When no pattern is reported as playing, the model's current one is shown.
    const int pattern = FPlayer.PlayingPattern() >= 0 ? FPlayer.PlayingPattern() : model.Current();
    std::string s = "{\"playing\": ";
    s += state == TPlayerState::Playing ? "true" : "false";
    s += ", \"state\": ";
    s += state == TPlayerState::Playing ? "\"playing\"" : state == TPlayerState::Paused ? "\"paused\"" : "\"stopped\"";
    s += ", \"pattern\": " + number(pattern + 1);
    s += ", \"queued\": " + number(FPlayer.QueuedPattern() < 0 ? -1 : FPlayer.QueuedPattern() + 1);
    s += ", \"chain\": {\"on\": ";
    s += FPlayer.ChainMode() ? "true" : "false";
    s += ", \"entry\": " + number(FPlayer.ChainEntry() < 0 ? -1 : FPlayer.ChainEntry() + 1);
    // The repeat is passed on without adding 1, unlike the entry.
    s += ", \"repeat\": " + number(FPlayer.ChainEntry() < 0 ? -1 : FPlayer.ChainRepeat());
    s += ", \"loop\": ";
    s += bank.HasChain && bank.Chain.Loop ? "true" : "false";
    s += ", \"entries\": " + std::to_string(bank.HasChain ? bank.Chain.Entries.size() : 0) + "}";
    s += ", \"step\": " + number(FPlayer.Step() < 0 ? -1 : FPlayer.Step() + 1);
    s += ", \"tempo\": " + std::to_string(FPlayer.ShownTempo());
    s += ", \"fill\": ";
    s += FPlayer.Fill() ? "true" : "false";
    s += ", \"patterns\": [";
    for (size_t i = 0; i < bank.Patterns.size(); ++i) s += (i ? ", " : "") + JsonString(bank.Patterns[i].Name);
    return s + "]}";
}

}  // namespace lumo
