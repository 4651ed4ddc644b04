// A socket over memory: the peer's bytes are pushed in and what was written is read back.
// Drives a connection without a network, for tests, benchmarks and fuzzing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "platform/vynPlatform_Socket.h"
#include "platform/vynPlatform_Types.h"

namespace vyn {

class TvynMemorySocket : public TvynSocketIO {
public:
    void Push(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(FMutex);
        if (FInPos > 0 && FInPos == FInput.size()) {
            FInput.clear();
            FInPos = 0;
        }
        FInput.insert(FInput.end(), bytes.begin(), bytes.end());
    }
    // Keeps written bursts only when set (benchmarks leave it off).
    bool KeepWritten = true;
    std::size_t WrittenBytes() const { return FWrittenBytes; }
    // Every burst written, in order.
    std::vector<TBytes> Written() const {
        std::lock_guard lock(FMutex);
        return FWritten;
    }
    void ClearWritten() {
        std::lock_guard lock(FMutex);
        FWritten.clear();
    }
    int Disconnects() const { return FDisconnects; }
    int Wakes() const { return FWakes; }
    bool FailWrites = false;
    // Above -1: writes succeed until this many have been made, then every one fails.
    int FailAfterWrites = -1;

    bool Connected() const override { return FConnected; }
    std::size_t InputBufferSize() const override {
        std::lock_guard lock(FMutex);
        return FInput.size() - FInPos;
    }
    std::size_t ReadInput(std::uint8_t* out, std::size_t max) override {
        std::lock_guard lock(FMutex);
        const std::size_t n = std::min(max, FInput.size() - FInPos);
        if (n > 0) std::memcpy(out, FInput.data() + FInPos, n);
        FInPos += n;
        return n;
    }
    std::size_t ReadInputAppend(std::vector<std::uint8_t>& out, std::size_t max) override {
        std::lock_guard lock(FMutex);
        const std::size_t n = std::min(max, FInput.size() - FInPos);
        out.insert(out.end(), FInput.begin() + static_cast<std::ptrdiff_t>(FInPos),
                   FInput.begin() + static_cast<std::ptrdiff_t>(FInPos + n));
        FInPos += n;
        return n;
    }
    bool CheckForDataOnSource(int) override { return InputBufferSize() > 0; }
    void Wake() override { ++FWakes; }
    void Write(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(FMutex);
        if (FailWrites || (FailAfterWrites >= 0 && FWrites >= FailAfterWrites))
            throw TvynSocketError("Connection reset by peer", true);
        ++FWrites;
        FWrittenBytes += bytes.size();
        if (KeepWritten) FWritten.emplace_back(bytes.begin(), bytes.end());
    }
    void ClearBuffers() override {
        std::lock_guard lock(FMutex);
        FInput.clear();
        FInPos = 0;
    }
    void Disconnect(bool) override {
        FConnected = false;
        ++FDisconnects;
    }

private:
    mutable std::mutex FMutex;
    TBytes FInput;
    std::size_t FInPos = 0;  // bytes of FInput already read
    std::vector<TBytes> FWritten;
    std::size_t FWrittenBytes = 0;
    bool FConnected = true;
    int FWrites = 0;
    int FDisconnects = 0;
    std::atomic<int> FWakes{0};
};

}  // namespace vyn
