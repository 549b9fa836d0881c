// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in synthesizer as output device 0: FluidSynth playing through the machine's audio
// output, so the program sounds on a machine without any MIDI hardware.
#include "lumoMidiSystem.h"
#include "lumoTimer.h"

#include "lumoFiles.h"
#include "lumoSynth.h"

#include <fluidsynth.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo {

namespace {
// Timed sends go straight to the audio thread through the engine's lock-free ring, and each
// message is played at its own sample of the synthesizer's output (TSynthEngine::Process).
//
// Opening does what can fail quickly: a missing file or one that is no SoundFont fails Open, as
// it always did, and the audio output starts. The SoundFont is read on a thread of the device's
// own, beside the window: its structure, then the drum kit's samples alone (channel 10's preset;
// a melodic channel's are read with its program change). Until then the output is silent, and
// notes sent meanwhile (timed or not) are dropped, not held, since they would sound late.
// WaitReady tells when the synthesizer plays. A SoundFont that fails only then (damaged inside)
// leaves the device silent and never ready, with the reason in LastProblem.
class TSynthOut : public TMidiOutDevice, public TSynthStatus {
public:
    explicit TSynthOut(TSynthConfig Config) : FConfig(std::move(Config)) {}
    ~TSynthOut() override { Close(); }
    std::string Name() const override { return kSynthName; }
    bool HasVolume() const override { return true; }
    uint32_t Open() override
    {
        const TSynthConfig &cfg = FConfig;
        FError.clear();
        {
            std::lock_guard<std::mutex> lock(FReadyLock);
            FProblem = {};
        }
        if (!FEngine.Prepare(cfg.SoundFont, 48000, FError)) {
            const std::string sf = SoundFontPath(cfg.SoundFont);
            std::lock_guard<std::mutex> lock(FReadyLock);
            FProblem = FileExists(sf) ? TMidiProblem{"The SoundFont %1 cannot be loaded.", sf} : TMidiProblem{"The SoundFont %1 does not exist.", sf};
            return MMSYSERR_NODRIVER;
        }
        FEngine.SetGain(kMaxGain * (FVolume & 0xFFFF) / 65535.0);
        FEngine.SetPlaying(false);
        if (!FEngine.StartAudio(cfg.AudioDriver, FError, cfg.JackName)) {
            Close();
            std::lock_guard<std::mutex> lock(FReadyLock);
            FProblem = {"The synthesizer finds no audio output (%1).", FError};
            return MMSYSERR_NODRIVER;
        }
        FLoader = std::thread([this] {
            NameThisThread("batuka-sf-load");
            if (FConfig.BeforeSamples) FConfig.BeforeSamples();
            std::string error;
            if (!FEngine.Load(error)) {
                std::lock_guard<std::mutex> lock(FReadyLock);
                FProblem = {"The SoundFont %1 cannot be loaded.", SoundFontPath(FConfig.SoundFont)};
                return;
            }
            FEngine.SelectPresets(false);
            FEngine.SetPlaying(true);
            {
                std::lock_guard<std::mutex> lock(FReadyLock);
                FReady.store(true, std::memory_order_release);
            }
            FReadyWake.notify_all();
        });
        return MMSYSERR_NOERROR;
    }
    void Close() override
    {
        if (FLoader.joinable()) FLoader.join();
        FEngine.StopAudio();
        FEngine.Destroy();
        FReady.store(false, std::memory_order_relaxed);
    }
    TMidiProblem LastProblem() const override
    {
        std::lock_guard<std::mutex> lock(FReadyLock);
        return FProblem;
    }
    void Leave() noexcept override { FEngine.StopAudio(); }
    uint32_t Reset() override
    {
        if (Ready()) FEngine.NotesOff();
        return MMSYSERR_NOERROR;
    }
    uint32_t Short(uint32_t Packed) override
    {
        if (Ready()) FEngine.Short(Packed);
        return MMSYSERR_NOERROR;
    }
    uint32_t Long(const uint8_t *Data, size_t Size) override
    {
        if (Ready()) FEngine.SysEx(Data, Size);
        return MMSYSERR_NOERROR;
    }
    void SendAt(TMidiTime Due, const uint8_t *Bytes, size_t Size) noexcept override
    {
        FEngine.QueueAt(Due, Bytes, Size);  // the audio thread lets it go while loading
    }
    uint32_t GetVolume(uint32_t &v) override
    {
        v = FVolume;
        return MMSYSERR_NOERROR;
    }
    uint32_t SetVolume(uint32_t v) override
    {
        FVolume = v;
        FEngine.SetGain(kMaxGain * (v & 0xFFFF) / 65535.0);
        return MMSYSERR_NOERROR;
    }
    bool Ready() const override { return FReady.load(std::memory_order_acquire); }
    bool WaitReady(std::chrono::milliseconds Timeout) override
    {
        std::unique_lock<std::mutex> lock(FReadyLock);
        return FReadyWake.wait_for(lock, Timeout, [this] { return Ready(); });
    }

private:
    const TSynthConfig FConfig;
    TSynthEngine FEngine;
    std::string FError;
    TMidiProblem FProblem;
    uint32_t FVolume = kStartVolume;
    std::thread FLoader;  ///< reads the samples, once per Open
    std::atomic<bool> FReady{false};
    mutable std::mutex FReadyLock;  ///< FProblem, and the wait for ready
    std::condition_variable FReadyWake;
};
}  // namespace

std::unique_ptr<TMidiOutDevice> CreateSynthDevice(const TSynthConfig &Config) { return std::make_unique<TSynthOut>(Config); }

}  // namespace lumo
