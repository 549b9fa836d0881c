// SPDX-License-Identifier: GPL-3.0-or-later
// Batuka as a peer of an Ableton Link session: tempo, beat phase and start/stop shared with the
// other peers on the network. Link's timeline is read on Link's own clock; the look maps it onto
// the player's clock (steady) through Link's host-time filter, fed with the two clocks read side
// by side at every look.
//
// Threads. Look is called from one thread (the follower's); the requests from any thread.
// Without Link built in, Available() is false and a session never becomes enabled.
#pragma once

#include "linkFollow.h"

#include <cstddef>
#include <memory>

namespace lumo {

class TLinkSession {
public:
    // Joins the network's session at once, with Bpm as the tempo it proposes.
    explicit TLinkSession(double Bpm);
    ~TLinkSession();
    TLinkSession(const TLinkSession &) = delete;
    TLinkSession &operator=(const TLinkSession &) = delete;

    static bool Available();

    TLinkView Look(int Quantum);
    // Starts the session's playing a moment ahead, on beat 0 of a bar of Quantum beats (among
    // peers, quantized: at the next bar line of the session's phase).
    void RequestStart(int Quantum);
    void RequestStop();
    void SetTempo(double Bpm);
    size_t Peers() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

}  // namespace lumo
