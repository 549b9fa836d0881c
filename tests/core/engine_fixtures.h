// SPDX-License-Identifier: GPL-3.0-or-later
// A sink that records what the engine sends, and rhythms whose steps are told apart by their notes.
#pragma once

#include "rhythmEngine.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumo::test {

struct TSent {
    TMidiTime Due;
    std::vector<uint8_t> Bytes;
};

class TRecordingSink : public TTimedMidiSink {
public:
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        std::lock_guard<std::mutex> l(FMutex);
        FSent.push_back({Due, std::vector<uint8_t>(Bytes, Bytes + Size)});
        FCalledAt.push_back(TMidiClock::now());
    }
    std::vector<TSent> Sent()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FSent;
    }
    std::vector<TMidiTime> CalledAt()
    {
        std::lock_guard<std::mutex> l(FMutex);
        return FCalledAt;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> l(FMutex);
        FSent.clear();
        FCalledAt.clear();
    }

private:
    std::mutex FMutex;
    std::vector<TSent> FSent;
    std::vector<TMidiTime> FCalledAt;
};

// Step k of the bar plays note 36 + k (channel 10, loudness 8): its note-on names the step.
inline TRhythmList NumberedSteps(int Beats, int Steps)
{
    TRhythmList list;
    auto add = [&](uint8_t e, uint8_t d1, uint8_t d2, int32_t t) {
        auto ev = std::make_unique<TLumoMidiEvent>();
        ev->SetEvent(e);
        ev->SetData1(d1);
        ev->SetData2(d2);
        ev->SetStartTime(t);
        list.emplace_back(StartTimeKey(t), std::move(ev));
    };
    const int32_t d = StepLength(Steps);
    add(0xC9, 0, 0, 0);
    for (int k = 0; k < Beats * Steps; ++k) {
        add(0xB9, 7, 127, k * d);
        add(0x99, static_cast<uint8_t>(36 + k), 80, k * d);
        add(0x89, static_cast<uint8_t>(36 + k), 64, (k + 1) * d);
    }
    return list;
}

inline std::unique_ptr<TEngineSnapshot> NumberedSnapshot(int Beats, int Steps)
{
    return std::make_unique<TEngineSnapshot>(NumberedSteps(Beats, Steps), Beats, Steps);
}

// Milliseconds after Origin, to a microsecond, and the bytes in hex: "125.000 99 25 50".
inline std::string Describe(const TSent &s, TMidiTime Origin)
{
    char b[64];
    int n = std::snprintf(b, sizeof b, "%.3f", std::chrono::duration<double, std::milli>(s.Due - Origin).count());
    for (uint8_t v : s.Bytes) n += std::snprintf(b + n, sizeof b - n, " %02X", v);
    return b;
}

}  // namespace lumo::test
