// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory loopback device, for tests: output device i records what it gets and feeds
// input device i.
#pragma once

#include "lumoMidiService.h"

#include <mutex>
#include <vector>

namespace lumo {

class TLoopbackBus {
public:
    struct Sent {
        int Device;
        std::vector<uint8_t> Bytes;  ///< a short message as its 3 bytes, or a SysEx message
        bool Long;
        bool Timed = false;  ///< came through SendAt, with its due time
        TMidiTime Due{};
    };
    std::vector<Sent> Take();           ///< what was sent since the last call
    void FailOpen(int OutputDevice, bool Fail);
    void Inject(int InputDevice, const std::vector<uint8_t> &Message);  ///< as if received
    // Held while input is delivered and while an input opens or closes, as a backend's input
    // lock is: no input reaches a sink after its device's Close.
    std::recursive_mutex InputLock;
    // State shared with the devices.
    std::mutex Mutex;
    std::vector<Sent> Log;
    std::vector<bool> OpenFails;
    std::vector<TMidiInputSink *> Sinks;
    std::vector<bool> HasVolume;
    std::vector<uint32_t> Volume;
    std::vector<bool> OutOpen;     ///< between an output's successful Open and its Close
    int SentWhileClosed = 0;       ///< messages that reached an output outside that time
};
std::unique_ptr<TMidiOutDevice> CreateLoopbackOutDevice(std::shared_ptr<TLoopbackBus> Bus, int Index);  ///< Bus sized by the caller
std::unique_ptr<TMidiService> CreateLoopbackMidiService(int Inputs, int Outputs, std::shared_ptr<TLoopbackBus> Bus,
                                                        bool Echo = false);

}  // namespace lumo
