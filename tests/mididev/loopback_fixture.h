// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "lumoMidiDevices.h"
#include "lumoMidiLoopback.h"

#include <gtest/gtest.h>

// Installs a loopback MIDI service (output i feeds input i) and fresh shared ports.
struct LoopbackFixture : ::testing::Test {
    std::shared_ptr<lumo::TLoopbackBus> bus = std::make_shared<lumo::TLoopbackBus>();
    void Install(int inputs, int outputs, bool echo = true)
    {
        lumo::FreeSharedMidiPorts();
        lumo::SetMidiService(lumo::CreateLoopbackMidiService(inputs, outputs, bus, echo));
    }
    void SetUp() override { Install(3, 3); }
    void TearDown() override
    {
        lumo::FreeSharedMidiPorts();
        lumo::SetMidiService(nullptr);
    }
    // What was sent, as "device: bytes" lines.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const auto &s : bus->Take()) {
            std::string line = std::to_string(s.Device) + ":";
            for (size_t i = 0; i < s.Bytes.size() && i < 8; ++i) line += lumo::Format(" %02X", s.Bytes[i]);
            if (s.Bytes.size() > 8) line += lumo::Format(" ...(%zu)", s.Bytes.size());
            out.push_back(line);
        }
        return out;
    }
};
