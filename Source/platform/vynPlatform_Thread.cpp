/*
 * Routes work to the main thread, either through a dispatcher the program installs or through a
 * built-in queue that the main thread drains from CheckSynchronize. Current reads the installed
 * dispatcher under gDispatcherMutex and hands back a shared_ptr copy, so the dispatcher stays
 * alive for the call even if another thread replaces it meanwhile; without one it falls back to
 * the process-lifetime BuiltInQueue. Producers append to that queue under its mutex and signal its
 * condition variable, and Pump runs the entries in order. RunOnMainThreadUnless wraps the method
 * in a closure that shares a PendingCall with the waiting thread, and their shared mutex decides
 * whether the method runs or the waiter gives up.
 */
#include "platform/vynPlatform_Thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vyn {
namespace {

// The thread that runs static initialisation is the program's main thread.
const std::thread::id gMainThreadId = std::this_thread::get_id();

class BuiltInQueue final : public TvynMainThreadDispatcher {
public:
    void Post(TvynMethod method) override {
        {
            std::lock_guard lock(FMutex);
            FQueue.push_back(std::move(method));
        }
        // The notification is sent after the lock is released, so a woken Pump does not block at
        // once on the mutex that Post still holds.
        FReady.notify_one();
    }

    bool IsMainThread() const override { return std::this_thread::get_id() == gMainThreadId; }

    bool Pump(int timeoutMs) {
        std::unique_lock lock(FMutex);
        // A timeout of 0 or below never waits and runs only what is queued now. The predicate
        // absorbs spurious wakeups and ends the wait as soon as anything is queued.
        if (timeoutMs > 0) {
            FReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !FQueue.empty(); });
        }
        bool ran = false;
        while (!FQueue.empty()) {
            TvynMethod method = std::move(FQueue.front());
            FQueue.pop_front();
            // The lock is dropped while the method runs, so that it, or another thread, can Post
            // without deadlocking. Because the loop re-checks the queue, work posted by a running
            // method also runs in this same Pump. If the method throws, the lock is already
            // released and the remaining entries stay queued.
            lock.unlock();
            ran = true;
            method();
            lock.lock();
        }
        return ran;
    }

private:
    std::mutex FMutex;
    std::condition_variable FReady;
    std::deque<TvynMethod> FQueue;
};

std::mutex gDispatcherMutex;
std::shared_ptr<TvynMainThreadDispatcher> gInstalled;

// Never destroyed: a thread freed while it waited for the main thread may still post here
// while static destructors run at exit.
BuiltInQueue& BuiltIn() {
    static BuiltInQueue* const queue = new BuiltInQueue;
    return *queue;
}

TvynMainThreadDispatcher& Current(std::shared_ptr<TvynMainThreadDispatcher>& keepAlive) {
    std::lock_guard lock(gDispatcherMutex);
    // The copy taken here keeps the installed dispatcher alive after the lock is released, even if
    // InstallMainThreadDispatcher swaps it concurrently.
    keepAlive = gInstalled;
    if (keepAlive) return *keepAlive;
    return BuiltIn();
}

// Completion state of one call handed to the main thread; shared by the waiter and the call.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
};

}  // namespace

void InstallMainThreadDispatcher(std::shared_ptr<TvynMainThreadDispatcher> dispatcher) {
    std::lock_guard lock(gDispatcherMutex);
    gInstalled = std::move(dispatcher);
}

bool MainThreadDispatcherInstalled() {
    std::lock_guard lock(gDispatcherMutex);
    return gInstalled != nullptr;
}

bool IsMainThread() {
    std::shared_ptr<TvynMainThreadDispatcher> keep;
    return Current(keep).IsMainThread();
}

void QueueOnMainThread(TvynMethod method) {
    std::shared_ptr<TvynMainThreadDispatcher> keep;
    Current(keep).Post(std::move(method));
}

bool RunOnMainThreadUnless(const TvynMethod& method, const std::function<bool()>& cancelled) {
    std::shared_ptr<TvynMainThreadDispatcher> keep;
    TvynMainThreadDispatcher& dispatcher = Current(keep);
    // The method runs inline here, because waiting would otherwise depend on a queue that only
    // this same thread drains.
    if (dispatcher.IsMainThread()) {
        method();
        return true;
    }
    // A shared_ptr is used because, after a cancellation, the posted closure outlives this frame
    // and still reads the state.
    auto call = std::make_shared<PendingCall>();
    dispatcher.Post([call, method] {
        {
            std::lock_guard lock(call->mutex);
            if (call->cancelled) return;
            call->started = true;
        }
        try {
            method();
        } catch (...) {
            // error is written outside the lock. The waiter reads it only after seeing done set
            // under the lock, which orders the write before the read.
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->done = true;
        }
        call->done_cv.notify_all();
    });
    std::unique_lock lock(call->mutex);
    while (!call->done) {
        // Cancellation counts only before the method has started; once it has started, the waiter
        // stays until it is done. A null cancelled, as RunOnMainThread passes, never cancels.
        // cancelled() is called with call->mutex held.
        if (!call->started && cancelled && cancelled()) {
            call->cancelled = true;
            return false;
        }
        // The timed wait wakes every 10 ms, so cancelled is polled even when no notification
        // comes.
        call->done_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (call->error) std::rethrow_exception(call->error);
    return true;
}

void RunOnMainThread(const TvynMethod& method) { RunOnMainThreadUnless(method, nullptr); }

bool CheckSynchronize(int timeoutMs) {
    // This is checked against the thread that ran static initialisation, even when a dispatcher is
    // installed.
    if (!BuiltIn().IsMainThread()) {
        throw std::logic_error("CheckSynchronize must be called on the main thread");
    }
    return BuiltIn().Pump(timeoutMs);
}

}  // namespace vyn
