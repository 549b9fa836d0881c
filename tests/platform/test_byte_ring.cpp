// SPDX-License-Identifier: GPL-3.0-or-later
// The lock-free ring between the JACK process callback and the other threads.
#include "lumoByteRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

using namespace lumo;

TEST(ByteRing, RecordsWrittenInPiecesArriveWholeAcrossTheWrap)
{
    TByteRing ring(16);
    const uint8_t a[5] = {1, 2, 3, 4, 5};
    for (uint32_t round = 0; round < 10; ++round) {  // 9-byte records walk the 16 bytes round
        ASSERT_TRUE(ring.Write({BytesOf(round), {a, sizeof a}}));
        EXPECT_FALSE(ring.Write({BytesOf(round), {a, sizeof a}}));  // 7 free: all or nothing
        EXPECT_EQ(ring.ReadSpace(), 9u);
        uint32_t got = 0;
        uint8_t bytes[5] = {};
        ASSERT_TRUE(ring.Peek(&got, sizeof got));
        ASSERT_TRUE(ring.Read(&got, sizeof got));
        EXPECT_FALSE(ring.Read(bytes, 6));  // never more than is there
        ASSERT_TRUE(ring.Read(bytes, sizeof bytes));
        EXPECT_EQ(got, round);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), std::vector<uint8_t>(a, a + 5));
    }
}

// A reader on another thread sees every record whole and in order (and ThreadSanitizer sees
// the hand-over).
TEST(ByteRing, AReaderOnAnotherThreadGetsEveryRecordWhole)
{
    TByteRing ring(256);
    constexpr uint32_t kRecords = 20000;
    std::thread writer([&] {
        std::vector<uint8_t> body;
        for (uint32_t k = 0; k < kRecords;) {
            const uint32_t size = k % 37;
            body.assign(size, static_cast<uint8_t>(k));
            if (ring.Write({BytesOf(size), {body.data(), body.size()}})) ++k;
            else std::this_thread::yield();
        }
    });
    uint32_t k = 0, bad = 0;
    std::vector<uint8_t> body;
    while (k < kRecords) {
        uint32_t size = 0;
        if (!ring.Read(&size, sizeof size)) {
            std::this_thread::yield();
            continue;
        }
        body.resize(size);
        if (size != k % 37 || !ring.Read(body.data(), size)) ++bad;
        for (uint8_t b : body) bad += b != static_cast<uint8_t>(k);
        ++k;
    }
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(ring.ReadSpace(), 0u);
}
