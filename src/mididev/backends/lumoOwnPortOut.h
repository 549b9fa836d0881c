// SPDX-License-Identifier: GPL-3.0-or-later
// The output devices of JACK and the ALSA sequencer: a port of another program, reached through
// our own `out` port while the device is open (a connection, a subscription). What the device
// plays goes out through our port; the backend places timed messages. Pure C++.
#pragma once

#include "lumoMidiService.h"

#include <memory>
#include <string>

namespace lumo {

template <class TBackend> class TOwnPortOut : public TMidiOutDevice {
public:
    TOwnPortOut(std::shared_ptr<TBackend> Backend, std::string Name) : FBackend(std::move(Backend)), FName(std::move(Name)) {}
    std::string Name() const override { return FName; }
    bool ViaOwnPort() const override { return true; }
    uint32_t Open() override
    {
        FProblem = {};
        const uint32_t rc = Connect(FProblem);
        FOpen = rc == MMSYSERR_NOERROR;
        return rc;
    }
    void Close() override
    {
        if (!FOpen) return;
        Disconnect();
        FOpen = false;
    }
    uint32_t Reset() override
    {
        for (uint8_t c = 0; c < 16; ++c) {
            const uint8_t off[3] = {static_cast<uint8_t>(0xB0 | c), 123, 0};  // all notes off
            FBackend->OwnSend(off, 3);
        }
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        const TShortBytes m = UnpackShort(Packed);
        FBackend->OwnSend(m.Bytes, m.Size);
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        FBackend->OwnSend(Data, Size);
        return MMSYSERR_NOERROR;
    }
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override { FBackend->OwnSendAt(Due, Bytes, Size); }
    // The backend's failure (its server ended) before the device's own problem.
    TMidiProblem LastProblem() const override
    {
        TMidiProblem failure = FBackend->Failure();
        return failure.Reason.empty() ? FProblem : failure;
    }

protected:
    virtual uint32_t Connect(TMidiProblem &Problem) = 0;  ///< our `out` port to this one
    virtual void Disconnect() = 0;                        ///< what was sent before still arrives

    std::shared_ptr<TBackend> FBackend;

private:
    std::string FName;
    TMidiProblem FProblem;
    bool FOpen = false;
};

}  // namespace lumo
