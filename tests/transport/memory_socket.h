// A socket over memory: the test pushes the peer's bytes and reads back what was written.
#pragma once

#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "platform/vynPlatform_Socket.h"
#include "platform/vynPlatform_Types.h"

namespace vyn::test {

// A TvynSocketIO with no network behind it. Push feeds bytes that ReadInput later returns, and
// each Write call is kept as one entry in Written, so tests see the writes burst by burst.
class MemorySocket : public TvynSocketIO {
public:
    // Appends to the input. Reads consume from the front, so pushed bytes are read in order.
    void Push(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(FMutex);
        FInput.insert(FInput.end(), bytes.begin(), bytes.end());
    }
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
    // When set, Write throws a TvynSocketError before it records anything.
    bool FailWrites = false;

    bool Connected() const override { return FConnected; }
    std::size_t InputBufferSize() const override {
        std::lock_guard lock(FMutex);
        return FInput.size();
    }
    // Copies at most max bytes and removes them from the input; it returns 0 when nothing is
    // pending.
    std::size_t ReadInput(std::uint8_t* out, std::size_t max) override {
        std::lock_guard lock(FMutex);
        const std::size_t n = std::min(max, FInput.size());
        std::copy_n(FInput.begin(), n, out);
        FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    // Ignores the timeout and answers at once from the buffer.
    bool CheckForDataOnSource(int) override { return InputBufferSize() > 0; }
    void Write(std::span<const std::uint8_t> bytes) override {
        if (FailWrites) throw TvynSocketError("Connection reset by peer", true);
        std::lock_guard lock(FMutex);
        FWritten.emplace_back(bytes.begin(), bytes.end());
    }
    // Drops only unread input; Written is kept.
    void ClearBuffers() override {
        std::lock_guard lock(FMutex);
        FInput.clear();
    }
    // Marks the socket as disconnected and counts the call; pending input is left in place.
    void Disconnect(bool) override {
        FConnected = false;
        ++FDisconnects;
    }

private:
    mutable std::mutex FMutex;
    std::deque<std::uint8_t> FInput;
    std::vector<TBytes> FWritten;
    bool FConnected = true;
    int FDisconnects = 0;
};

}  // namespace vyn::test
