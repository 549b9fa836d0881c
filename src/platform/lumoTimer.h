// SPDX-License-Identifier: GPL-3.0-or-later
// The millisecond tick count and the priority of the playing thread. Pure C++.
#pragma once

#include <cstdint>

namespace lumo {

// Milliseconds of the monotonic clock, wrapping at 32 bits.
uint32_t GetTickCount();

enum class TThreadPriority { RealTime, RaisedNice, Normal };
// For the calling thread, best effort and quiet: a real-time class where the system grants it,
// else a raised nice value, else nothing. Also asks for exact wake-ups (no timer slack).
TThreadPriority RaiseThreadPriority();

// Names the calling thread as top, ps and debuggers show it (at most 15 characters are kept).
void NameThisThread(const char *Name);

}  // namespace lumo
