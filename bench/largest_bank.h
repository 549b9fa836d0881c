// SPDX-License-Identifier: GPL-3.0-or-later
// The largest bank: 16 patterns of 8 rows x 64 steps using every groove feature, rows of their own
// lengths and a chain of 64 entries.
#pragma once

#include "rhythmCore.h"

#include <string>

// Derives each value from the pattern, row and step numbers, with nothing random, so repeated
// calls build the same bank. ShareKit runs once all patterns are filled, and the chain is added
// last.
inline lumo::TRhythmBank LargestBank()
{
    using namespace lumo;

    TRhythmBank b;
    b.Patterns.assign(kMaxPatterns, TRhythmData{});
    const char *conditions[] = {"1:2", "2:4", "first", "!first", "fill", "!fill", "3:8"};
    for (int p = 0; p < kMaxPatterns; ++p) {
        TRhythmData &d = b.Patterns[static_cast<size_t>(p)];
        d.Name = "Pattern \"" + std::to_string(p + 1) + "\" – groove";
        d.Beats = 8;
        d.Steps = 8;
        d.Swing = 50 + p;
        d.HumanizeTime = 20;
        d.HumanizeVelocity = 40;
        d.Seed = 12345;
        for (int r = 0; r < 8; ++r) {
            TRhythmRow &row = d.Rows[static_cast<size_t>(r)];
            row.Key = 35 + r * 5;
            row.Loudness = 8 - r % 4;
            // From 57 (r 1, p 0) down to 0 (r 7, p 15); a steeper slope would go negative and wrap
            // in the cast.
            row.Length = static_cast<uint8_t>(r == 0 ? 0 : 64 - r * 7 - p);
            for (int k = 0; k < 64; ++k) {
                row.Velocity[k] = static_cast<uint8_t>(20 + (k * 7 + r + p) % 100);
                row.Probability[k] = static_cast<uint8_t>(k % 3 == 0 ? 100 : 70);
                row.Ratchet[k] = static_cast<uint8_t>(1 + (k + p) % 4);
                // Steps 0, 5, 10 up to 60: 5 and 7 share no factor, so each row meets all seven
                // conditions.
                if (k % 5 == 0) ParseCondition(conditions[(k + r + p) % 7], row.Condition[k]);
            }
        }
    }
    ShareKit(b, 0);
    b.HasChain = true;
    // The pattern index wraps, so entry 17 names pattern 1.
    for (int e = 0; e < kMaxChainEntries; ++e) b.Chain.Entries.push_back({e % kMaxPatterns, 1 + e % kMaxChainRepeats});
    return b;
}
