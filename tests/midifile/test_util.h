// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lumoMidiCommon.h"

#include <gtest/gtest.h>

#include <memory>

#include <cstdint>
#include <string>
#include <vector>

// Compares byte strings and names the first offset where they differ.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t> &actual, const std::vector<uint8_t> &expected)
{
    const size_t n = std::min(actual.size(), expected.size());
    // The common part is compared before the sizes, so a missing or extra byte in the middle is
    // reported where the bytes first go apart, not merely as a difference in length.
    for (size_t i = 0; i < n; ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "first difference at offset " << i << ": got 0x" << std::hex
                                                 << int(actual[i]) << ", expected 0x" << int(expected[i]);
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "sizes differ: got " << actual.size() << ", expected " << expected.size();
    return ::testing::AssertionSuccess();
}

inline std::vector<uint8_t> Hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    // Anything that is not a hex digit is dropped, so blanks may stand anywhere, even inside a
    // byte.
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    // Takes the digits in pairs; an odd digit at the end is ignored.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// An event with status, data bytes and delta time.
inline std::unique_ptr<lumo::TLumoMidiEvent> Ev(uint8_t status, uint8_t d1, uint8_t d2, int32_t delta = 0)
{
    // The start time is not set here: PutEvent works it out, or the test sets it. For status 0xFF,
    // d1 is the meta type.
    auto e = std::make_unique<lumo::TLumoMidiEvent>();
    e->SetEvent(status);
    e->SetData1(d1);
    e->SetData2(d2);
    e->SetDeltaTime(delta);
    return e;
}
