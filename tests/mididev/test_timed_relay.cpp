// SPDX-License-Identifier: GPL-3.0-or-later
// The relay between the engine's thread and an output's own thread.
#include "lumoTimedRelay.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace lumo;

// Every message pushed on one thread is handled on the relay's own, once, in order, with its due
// time and bytes; what no short message is never gets through.
TEST(TimedRelay, HandsEveryMessageOnInOrderOnItsOwnThread)
{
    constexpr int kCount = 3000;
    const TMidiTime t0 = TMidiClock::now();
    std::vector<std::string> got;
    std::thread::id handledOn;
    std::atomic<int> handled{0};
    TTimedRelay relay([&](const TTimedMessage &m) {
        got.push_back(std::to_string((m.Due - t0).count()) + ":" + std::to_string(m.Size) + ":" + std::to_string(m.Bytes[1]));
        handledOn = std::this_thread::get_id();
        ++handled;
    });
    const uint8_t tooLong[4] = {0x90, 1, 2, 3};
    EXPECT_FALSE(relay.Push(t0, tooLong, 4));
    EXPECT_FALSE(relay.Push(t0, tooLong, 0));
    std::thread engine([&] {
        for (int k = 0; k < kCount; ++k) {
            const uint8_t m[3] = {0x90, static_cast<uint8_t>(k & 0x7F), 1};
            for (int tries = 0; !relay.Push(t0 + std::chrono::nanoseconds(k), m, k % 2 ? 3 : 2) && tries < 1000000; ++tries)
                std::this_thread::yield();  // full: wait for the relay's thread
        }
    });
    engine.join();
    for (int i = 0; i < 100 && handled < kCount; ++i) relay.Flush();
    ASSERT_EQ(handled.load(), kCount);
    for (int k = 0; k < kCount; ++k)
        ASSERT_EQ(got[k], std::to_string(k) + ":" + std::to_string(k % 2 ? 3 : 2) + ":" + std::to_string(k & 0x7F)) << k;
    EXPECT_NE(handledOn, std::this_thread::get_id());
    EXPECT_NE(handledOn, std::thread::id());
}
