// Hands work to the program's main thread.
//
// A program with its own event loop (the Qt window) installs a dispatcher that posts into that
// loop. Without one, a built-in queue collects the work and the main thread runs it from
// CheckSynchronize(), which tests and programs without an event loop call.
#pragma once

#include <functional>
#include <memory>

namespace vyn {

using TvynMethod = std::function<void()>;

class TvynMainThreadDispatcher {
public:
    virtual ~TvynMainThreadDispatcher() = default;
    // Runs `method` later on the main thread; may be called from any thread. An exception
    // thrown by `method` belongs to the dispatcher's own error handling.
    virtual void Post(TvynMethod method) = 0;
    virtual bool IsMainThread() const = 0;
};

// Installs the program's dispatcher; nullptr goes back to the built-in queue.
void InstallMainThreadDispatcher(std::shared_ptr<TvynMainThreadDispatcher> dispatcher);
bool MainThreadDispatcherInstalled();

// True on the main thread: the installed dispatcher's, else the thread that started the program.
bool IsMainThread();

// Queues `method` for the main thread and returns at once.
void QueueOnMainThread(TvynMethod method);

// Runs `method` on the main thread and waits for it; inline when called on the main thread.
// An exception thrown by `method` is re-thrown in the caller. Never call it while holding a
// lock that the main thread may wait for.
void RunOnMainThread(const TvynMethod& method);

// As RunOnMainThread, but stops waiting once `cancelled` returns true (polled every 10 ms)
// before the main thread has started the method, which is then skipped. Threads that the
// main thread may wait for use it, so that a stop request never deadlocks.
// @returns false when the call was cancelled.
bool RunOnMainThreadUnless(const TvynMethod& method, const std::function<bool()>& cancelled);

// Built-in queue only: waits up to `timeoutMs` for queued work, then runs everything queued,
// in order. Must be called on the main thread. An exception from a method propagates; the
// methods after it stay queued for the next call.
// @returns true when at least one method ran.
bool CheckSynchronize(int timeoutMs = 0);

}  // namespace vyn
