// The TCP client that carries a connection: its socket and the reading thread that polls it.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "foundation/vynWebSocket_Classes_SyncObjs.h"
#include "platform/vynPlatform_TCP.h"

namespace vyn {

// Polls the socket: each cycle raises OnReadThread (queued work), waits up to 10 ms for data,
// raises OnReadMessage when data is buffered (IsExecuting set meanwhile) and checks whether the
// peer has closed. Any exception ends the thread after OnReadException.
class TvynTCPReadThread : public TvynIdThread {
public:
    explicit TvynTCPReadThread(std::shared_ptr<TvynTCPSocket> socket) : FSocket(std::move(socket)) {}
    ~TvynTCPReadThread() override { StopThread(); }

    std::function<void()> OnReadThread;
    std::function<void()> OnReadMessage;
    std::function<void(std::exception_ptr)> OnReadException;
    std::atomic<bool> ReadSocket{false};
    bool Executed() const { return FExecuted.load(); }

protected:
    void Run() override;

private:
    std::shared_ptr<TvynTCPSocket> FSocket;
    std::atomic<bool> FExecuted{false};
};

}  // namespace vyn
