// The byte stream a connection runs on: a connected TCP (or TLS) socket with an input buffer,
// seen from the connection's side. The TCP client implements it over the network; tests
// implement it over memory.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyn {

// A socket failure. `ConnectionLost` is true for a reset or aborted connection, after which
// the connection counts as disconnected.
class TvynSocketError : public std::runtime_error {
public:
    TvynSocketError(const std::string& message, bool connectionLost)
        : std::runtime_error(message), FConnectionLost(connectionLost) {}
    bool ConnectionLost() const { return FConnectionLost; }

private:
    bool FConnectionLost;
};

class TvynSocketIO {
public:
    virtual ~TvynSocketIO() = default;

    virtual bool Connected() const = 0;
    // Bytes received and not yet read.
    virtual std::size_t InputBufferSize() const = 0;
    // Takes at most `max` bytes from what is already received; never blocks.
    virtual std::size_t ReadInput(std::uint8_t* out, std::size_t max) = 0;
    // The same, appending to `out` (which is not filled with zeros first).
    virtual std::size_t ReadInputAppend(std::vector<std::uint8_t>& out, std::size_t max) = 0;
    // Waits up to `timeoutMs` for bytes to arrive; true when the input buffer is not empty.
    virtual bool CheckForDataOnSource(int timeoutMs) = 0;
    // Ends the current (or the next) CheckForDataOnSource wait early: writes are queued for
    // the thread that waits. Safe from any thread.
    virtual void Wake() {}
    // Writes the bytes as one burst.
    // @throws TvynSocketError
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
    // Write, giving up after `timeoutMs` when above 0 (a close frame, say, must not wait long).
    virtual void WriteWithin(std::span<const std::uint8_t> bytes, int /*timeoutMs*/) { Write(bytes); }
    // Drops unread input and unsent output.
    virtual void ClearBuffers() = 0;
    // Closes without notifying the peer. With `alreadyClosed` the socket was found closed:
    // only the disconnect is reported to whoever watches the socket.
    virtual void Disconnect(bool alreadyClosed) = 0;

    // While off, written bytes are not passed to the traffic log (the connection logs frames
    // decoded instead).
    virtual void SetSentLogging(bool /*on*/) {}

    virtual std::string PeerIP() const { return {}; }
    virtual int PeerPort() const { return 0; }
    virtual std::string LocalIP() const { return {}; }
    virtual int LocalPort() const { return 0; }
    virtual bool IsIPv6() const { return false; }
};

}  // namespace vyn
