// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoMidiLoopback.h"

namespace lumo {

// --- Loopback -------------------------------------------------------------------------------

std::vector<TLoopbackBus::Sent> TLoopbackBus::Take()
{
    std::lock_guard<std::mutex> lock(Mutex);
    // Swapping under the lock empties the log in the same step that reads it, so a message sent
    // meanwhile lands in this batch or the next, never in both or neither.
    std::vector<Sent> out;
    out.swap(Log);
    return out;
}

// Takes effect at the output's next Open; one already open stays open. An index outside the sized
// range is ignored.
void TLoopbackBus::FailOpen(int OutputDevice, bool Fail)
{
    std::lock_guard<std::mutex> lock(Mutex);
    if (OutputDevice >= 0 && static_cast<size_t>(OutputDevice) < OpenFails.size()) OpenFails[OutputDevice] = Fail;
}

namespace {
// The first byte picks the path: 0xF0 goes to SysEx whole, anything else is packed as a short
// message. The empty check must come first, because Message[0] is read next.
void Deliver(TMidiInputSink *Sink, const std::vector<uint8_t> &Message)
{
    if (!Sink || Message.empty()) return;
    if (Message[0] == 0xF0) Sink->SysEx(Message.data(), Message.size());
    else Sink->ShortMessage(PackShort(Message.data(), Message.size()));
}
}  // namespace

void TLoopbackBus::Inject(int InputDevice, const std::vector<uint8_t> &Message)
{
    // Taken before Mutex, as in TLoopIn's Open and Close; the opposite order in one place could
    // deadlock. It is recursive because a sink may answer by sending to an echoing output, which
    // comes back here on the same thread.
    std::lock_guard<std::recursive_mutex> input(InputLock);
    TMidiInputSink *sink = nullptr;
    {
        // Held only to look up the sink. Were it still held during Deliver, a sink that sends to
        // an output would block on this non-recursive mutex in Record.
        std::lock_guard<std::mutex> lock(Mutex);
        if (InputDevice < 0 || static_cast<size_t>(InputDevice) >= Sinks.size()) return;
        sink = Sinks[InputDevice];
    }
    Deliver(sink, Message);
}

namespace {
class TLoopOut : public TMidiOutDevice {
public:
    TLoopOut(std::shared_ptr<TLoopbackBus> Bus, int Index, bool Echo) : FBus(std::move(Bus)), FIndex(Index), FEcho(Echo) {}
    std::string Name() const override { return "Loopback Out " + std::to_string(FIndex); }
    bool HasVolume() const override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        return FBus->HasVolume[FIndex];
    }
    uint32_t Open() override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        // Returns before SetOpen, so messages sent after a refused first Open count as sent while
        // closed.
        if (FBus->OpenFails[FIndex]) return MMSYSERR_ALLOCATED;
        SetOpen(true);
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        SetOpen(false);
    }
    uint32_t Reset() override
    {
        // Goes through Record, so a reset of a closed output is counted too. It is not echoed.
        Record({0xFF, 0xFF, 0xFF}, false);  // marks the reset in the log
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        const TShortBytes s = UnpackShort(Packed);
        std::vector<uint8_t> m(s.Bytes, s.Bytes + 3);
        Record(m, false);
        // Echo comes after Record has released the mutex that Inject needs, and so the message is
        // logged ahead of any reply. With 2 inputs, output 2 finds no sink and its echo is
        // dropped.
        if (FEcho) FBus->Inject(FIndex, m);
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        std::vector<uint8_t> m(Data, Data + Size);
        Record(m, true);
        if (FEcho) FBus->Inject(FIndex, m);
        return MMSYSERR_NOERROR;
    }
    // Logs at once with the due time instead of waiting for it, and does not echo. Since this is
    // noexcept, a failed allocation ends the program.
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        // Test-only: recording may allocate.
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        // Called directly because the lock is already held; Record would lock it a second time.
        CountIfClosed();
        FBus->Log.push_back({FIndex, std::vector<uint8_t>(Bytes, Bytes + Size), false, true, Due});
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        v = FBus->Volume[FIndex];
        return MMSYSERR_NOERROR;
    }
    uint32_t SetVolume(uint32_t v) override
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Volume[FIndex] = v;
        return MMSYSERR_NOERROR;
    }

private:
    // Under the bus's mutex; an output made without a place in OutOpen is not watched.
    void SetOpen(bool Open)
    {
        if (static_cast<size_t>(FIndex) < FBus->OutOpen.size()) FBus->OutOpen[FIndex] = Open;
    }
    void CountIfClosed()
    {
        if (static_cast<size_t>(FIndex) < FBus->OutOpen.size() && !FBus->OutOpen[FIndex]) ++FBus->SentWhileClosed;
    }
    void Record(std::vector<uint8_t> Bytes, bool Long)
    {
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        CountIfClosed();
        // Timed and Due keep their defaults, which tells these entries from those of SendAt.
        FBus->Log.push_back({FIndex, std::move(Bytes), Long});
    }
    std::shared_ptr<TLoopbackBus> FBus;
    int FIndex;
    bool FEcho;
};

class TLoopIn : public TMidiInDevice {
public:
    TLoopIn(std::shared_ptr<TLoopbackBus> Bus, int Index) : FBus(std::move(Bus)), FIndex(Index) {}
    std::string Name() const override { return "Loopback In " + std::to_string(FIndex); }
    uint32_t Open(TMidiInputSink *Sink) override
    {
        std::lock_guard<std::recursive_mutex> input(FBus->InputLock);
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Sinks[FIndex] = Sink;
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        // Waits for a delivery running on another thread, so the caller may destroy the sink once
        // Close returns.
        std::lock_guard<std::recursive_mutex> input(FBus->InputLock);
        std::lock_guard<std::mutex> lock(FBus->Mutex);
        FBus->Sinks[FIndex] = nullptr;
    }

private:
    std::shared_ptr<TLoopbackBus> FBus;
    int FIndex;
};
}  // namespace

// Without echo the output never touches Sinks. OpenFails, HasVolume and Volume must reach past
// Index before the methods that use them are called, as those do not check the range.
std::unique_ptr<TMidiOutDevice> CreateLoopbackOutDevice(std::shared_ptr<TLoopbackBus> Bus, int Index)
{
    return std::make_unique<TLoopOut>(std::move(Bus), Index, false);
}

std::unique_ptr<TMidiService> CreateLoopbackMidiService(int Inputs, int Outputs, std::shared_ptr<TLoopbackBus> Bus, bool Echo)
{
    {
        // Sizes the bus before any device exists, since devices index these vectors directly.
        // Reusing a bus resets all this state but keeps Log, so call Take first for a fresh
        // record.
        std::lock_guard<std::mutex> lock(Bus->Mutex);
        Bus->Sinks.assign(static_cast<size_t>(Inputs), nullptr);
        Bus->OpenFails.assign(static_cast<size_t>(Outputs), false);
        Bus->HasVolume.assign(static_cast<size_t>(Outputs), false);
        Bus->Volume.assign(static_cast<size_t>(Outputs), 0xFFFFFFFFu);
        Bus->OutOpen.assign(static_cast<size_t>(Outputs), false);
        Bus->SentWhileClosed = 0;
    }
    std::vector<std::unique_ptr<TMidiInDevice>> ins;
    std::vector<std::unique_ptr<TMidiOutDevice>> outs;
    for (int i = 0; i < Inputs; ++i) ins.push_back(std::make_unique<TLoopIn>(Bus, i));
    for (int i = 0; i < Outputs; ++i) outs.push_back(std::make_unique<TLoopOut>(Bus, i, Echo));
    return std::make_unique<TMidiService>(std::move(ins), std::move(outs));
}

}  // namespace lumo
