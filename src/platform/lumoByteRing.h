// SPDX-License-Identifier: GPL-3.0-or-later
// A ring of bytes between one writing thread and one reading thread: no lock and no allocation
// after construction, so the JACK process callback can use either end. Records written in
// pieces (a length, then the bytes) become visible to the reader all at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>

namespace lumo {

class TByteRing {
public:
    explicit TByteRing(size_t Capacity)
    {
        size_t size = 1;
        while (size < Capacity) size <<= 1;
        FData = std::make_unique<uint8_t[]>(size);
        FMask = size - 1;
    }
    TByteRing(const TByteRing &) = delete;
    TByteRing &operator=(const TByteRing &) = delete;

    // The writer's side.
    size_t WriteSpace() const
    {
        return FMask + 1 - (FWrite.load(std::memory_order_relaxed) - FRead.load(std::memory_order_acquire));
    }
    // All the pieces, or nothing when they do not fit.
    bool Write(std::initializer_list<std::span<const uint8_t>> Pieces)
    {
        size_t total = 0;
        for (const auto &p : Pieces) total += p.size();
        if (total > WriteSpace()) return false;
        size_t at = FWrite.load(std::memory_order_relaxed);
        for (const auto &p : Pieces) {
            Copy(at, p.data(), p.size());
            at += p.size();
        }
        FWrite.store(at, std::memory_order_release);
        return true;
    }

    // The reader's side.
    size_t ReadSpace() const { return FWrite.load(std::memory_order_acquire) - FRead.load(std::memory_order_relaxed); }
    bool Peek(void *To, size_t Size) const
    {
        if (Size > ReadSpace()) return false;
        CopyOut(FRead.load(std::memory_order_relaxed), static_cast<uint8_t *>(To), Size);
        return true;
    }
    bool Read(void *To, size_t Size)
    {
        if (!Peek(To, Size)) return false;
        Skip(Size);
        return true;
    }
    void Skip(size_t Size)
    {
        FRead.store(FRead.load(std::memory_order_relaxed) + std::min(Size, ReadSpace()), std::memory_order_release);
    }

private:
    void Copy(size_t At, const uint8_t *From, size_t Size)
    {
        if (Size == 0) return;
        const size_t start = At & FMask, first = std::min(Size, FMask + 1 - start);
        std::memcpy(FData.get() + start, From, first);
        std::memcpy(FData.get(), From + first, Size - first);
    }
    void CopyOut(size_t At, uint8_t *To, size_t Size) const
    {
        if (Size == 0) return;
        const size_t start = At & FMask, first = std::min(Size, FMask + 1 - start);
        std::memcpy(To, FData.get() + start, first);
        std::memcpy(To + first, FData.get(), Size - first);
    }

    std::unique_ptr<uint8_t[]> FData;
    size_t FMask = 0;
    // Counters that only grow (wrapping with size_t): their difference is the fill.
    alignas(64) std::atomic<size_t> FWrite{0};
    alignas(64) std::atomic<size_t> FRead{0};
};

// A value's bytes, for Write.
template <class T>
std::span<const uint8_t> BytesOf(const T &Value)
{
    return {reinterpret_cast<const uint8_t *>(&Value), sizeof Value};
}

}  // namespace lumo
