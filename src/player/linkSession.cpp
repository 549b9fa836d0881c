// SPDX-License-Identifier: GPL-3.0-or-later
#include "linkSession.h"

#ifdef BATUKA_HAVE_LINK
#include <ableton/Link.hpp>
#include <ableton/link/HostTimeFilter.hpp>
#endif

#include <algorithm>
#include <chrono>

namespace lumo {

#ifdef BATUKA_HAVE_LINK

struct TLinkSession::TImpl {
    explicit TImpl(double Bpm) : Link(Bpm), Base(TMidiClock::now()) {}
    ableton::Link Link;
    // x: our clock in µs since Base (small numbers keep the fit's sums exact enough), y: Link's.
    ableton::link::HostTimeFilter<ableton::link::platform::Clock> Filter;
    TMidiTime Base;
};

// Start/stop sync is switched on before the session is joined, so play state is shared from the
// outset.
TLinkSession::TLinkSession(double Bpm) : F(std::make_unique<TImpl>(std::clamp(Bpm, 20.0, 999.0)))
{
    F->Link.enableStartStopSync(true);
    F->Link.enable(true);
}

TLinkSession::~TLinkSession() { F->Link.enable(false); }

bool TLinkSession::Available() { return true; }

// One snapshot of the session, with every time in it tied to the same instant, now. Each call also
// feeds the filter another pair of clock readings, so it changes state.
TLinkView TLinkSession::Look(int Quantum)
{
    TLinkView v;
    const TMidiTime now = TMidiClock::now();
    const double x = std::chrono::duration<double, std::micro>(now - F->Base).count();
    const std::chrono::microseconds host = F->Filter.sampleTimeToHostTime(x);
    const auto s = F->Link.captureAppSessionState();
    v.Enabled = F->Link.isEnabled();
    v.Playing = s.isPlaying();
    v.At = now;
    // At least 1, because Link's phase is counted within a quantum of beats.
    v.Quantum = std::max(1, Quantum);
    v.Beat = s.beatAtTime(host, v.Quantum);
    v.Bpm = s.tempo();
    // Carries the start over by its distance from host: a start 5 ms after host becomes now + 5
    // ms, and a past one lies before now.
    v.StartAt = now + std::chrono::duration_cast<TMidiTime::duration>(s.timeForIsPlaying() - host);
    v.Peers = F->Link.numPeers();
    return v;
}

void TLinkSession::RequestStart(int Quantum)
{
    // Beat 0 a little ahead, so that the follower sees the start before its first step is due.
    const auto at = F->Link.clock().micros() + std::chrono::duration_cast<std::chrono::microseconds>(kLinkStartAhead);
    // The captured state is a private copy; peers learn of a change only through the commit.
    // RequestStop and SetTempo work the same way.
    auto s = F->Link.captureAppSessionState();
    s.setIsPlayingAndRequestBeatAtTime(true, at, 0, std::max(1, Quantum));
    F->Link.commitAppSessionState(s);
}

void TLinkSession::RequestStop()
{
    auto s = F->Link.captureAppSessionState();
    s.setIsPlaying(false, F->Link.clock().micros());
    F->Link.commitAppSessionState(s);
}

void TLinkSession::SetTempo(double Bpm)
{
    auto s = F->Link.captureAppSessionState();
    // The same limits as in the constructor: 10 becomes 20, 1200 becomes 999.
    s.setTempo(std::clamp(Bpm, 20.0, 999.0), F->Link.clock().micros());
    F->Link.commitAppSessionState(s);
}

size_t TLinkSession::Peers() const { return F->Link.numPeers(); }

#else

struct TLinkSession::TImpl {};
TLinkSession::TLinkSession(double) {}
TLinkSession::~TLinkSession() = default;
bool TLinkSession::Available() { return false; }
// Keeps callers free of build switches: they get a view with the time and quantum filled in and
// the rest at its defaults.
TLinkView TLinkSession::Look(int Quantum)
{
    TLinkView v;
    v.At = TMidiClock::now();
    v.Quantum = Quantum;
    return v;
}
void TLinkSession::RequestStart(int) {}
void TLinkSession::RequestStop() {}
void TLinkSession::SetTempo(double) {}
size_t TLinkSession::Peers() const { return 0; }

#endif

}  // namespace lumo
