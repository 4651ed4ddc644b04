/*
 * Provides a re-entrant lock with optional bounded acquire retries, a cycling thread base class
 * and a timer built on it. TvynCriticalSection tracks its owning thread and a depth over a plain
 * mutex. Each TvynIdThread keeps its flags in a shared ThreadShared block that events queued to
 * other threads also hold. That lets them skip work once the object is stopped, and lets the last
 * of Execute, LeaveEvent or FreeOnTerminate to see the thread finished delete a self-freeing
 * object. TvynTimer runs Run() as sleep-then-fire cycles and routes OnTimer exceptions according
 * to the notify mode.
 */
#include "foundation/vynWebSocket_Classes_SyncObjs.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include "platform/vynPlatform_Thread.h"

namespace vyn {

// ---- critical section -----------------------------------------------------------------------

namespace {
// Read on every Acquire, so a change applies to later acquires on every critical section in the
// process.
std::atomic<int> gAcquireRetries{0};
std::atomic<int> gAcquirePauseMs{1};
}  // namespace

void SetCriticalSectionAcquireSettings(int retries, int pauseMs) {
    gAcquireRetries.store(retries);
    gAcquirePauseMs.store(pauseMs);
}

int CriticalSectionAcquireRetries() { return gAcquireRetries.load(); }
int CriticalSectionAcquirePauseMs() { return gAcquirePauseMs.load(); }

void TvynCriticalSection::DoEnter() {
    const auto me = std::this_thread::get_id();
    // Only the owning thread can find its own id here, so a re-entry needs no mutex; FDepth is
    // touched only by the owner.
    if (FOwner.load(std::memory_order_acquire) == me) {
        ++FDepth;
        return;
    }
    FMutex.lock();
    FOwner.store(me, std::memory_order_release);
    FDepth = 1;
}

bool TvynCriticalSection::DoTryEnter() {
    const auto me = std::this_thread::get_id();
    if (FOwner.load(std::memory_order_acquire) == me) {
        ++FDepth;
        return true;
    }
    if (!FMutex.try_lock()) return false;
    FOwner.store(me, std::memory_order_release);
    FDepth = 1;
    return true;
}

// With retries 2, the first try fails, then each round sleeps before testing: failures 1 and 2
// sleep and retry, and failures 3 sleeps once more and throws. That makes three tries and three
// pauses in all.
void TvynCriticalSection::Acquire() {
    const int retries = gAcquireRetries.load();
    if (retries <= 0) {
        try {
            DoEnter();
        } catch (const std::system_error&) {
            // The system refused the lock; as documented, Acquire stays silent.
        }
        return;
    }
    if (DoTryEnter()) return;
    const auto pause = std::chrono::milliseconds(gAcquirePauseMs.load());
    for (int failures = 1;; ++failures) {
        std::this_thread::sleep_for(pause);
        if (failures >= retries + 1) throw TvynCriticalSectionException();
        if (DoTryEnter()) return;
    }
}

void TvynCriticalSection::Release() {
    // The owner check makes a release by another thread, or an extra release after depth 0, a
    // no-op.
    if (FOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
    if (--FDepth == 0) {
        // The owner is cleared before the unlock so that no other thread can lock the mutex while
        // this thread still appears as owner.
        FOwner.store(std::thread::id{}, std::memory_order_release);
        FMutex.unlock();
    }
}

bool TvynCriticalSection::TryAcquire() { return DoTryEnter(); }

bool TvynCriticalSection::CanFree() const {
    return FOwner.load(std::memory_order_acquire) == std::thread::id{};
}

// ---- thread ---------------------------------------------------------------------------------

namespace {
// The threads whose events run on this thread now, innermost last.
thread_local std::vector<const detail::ThreadShared*> tRunningEvents;
}  // namespace

TvynIdThread::TvynIdThread() : FShared(std::make_shared<detail::ThreadShared>()) { FShared->owner = this; }

TvynIdThread::~TvynIdThread() { StopThread(); }

void TvynIdThread::SetDebugName(std::string name) {
    std::lock_guard lock(FNameMutex);
    FDebugName = std::move(name);
}

std::string TvynIdThread::DebugName() const {
    std::lock_guard lock(FNameMutex);
    return FDebugName;
}

void TvynIdThread::Start() {
    if (FStarted.exchange(true)) return;
    // Held until FThread is assigned: Execute() waits for it before it may touch FThread.
    std::lock_guard lock(FShared->mutex);
    FThread = std::thread([this] { Execute(); });
}

void TvynIdThread::Terminate() {
    {
        std::lock_guard lock(FShared->mutex);
        FShared->terminated = true;
    }
    FShared->changed.notify_all();
}

bool TvynIdThread::Terminated() const {
    std::lock_guard lock(FShared->mutex);
    return FShared->terminated;
}

bool TvynIdThread::Finished() const {
    if (!FStarted.load()) return true;
    std::lock_guard lock(FShared->mutex);
    return FShared->finished;
}

bool TvynIdThread::WaitForFinish(std::chrono::milliseconds timeout) const {
    if (!FStarted.load()) return true;
    std::unique_lock lock(FShared->mutex);
    // The predicate is re-checked on each wake-up, so a spurious wake-up cannot return false
    // before the timeout.
    return FShared->changed.wait_for(lock, timeout, [this] { return FShared->finished; });
}

bool TvynIdThread::IsExecuting() const {
    std::lock_guard lock(FShared->mutex);
    return FShared->executing > 0;
}

bool TvynIdThread::IsCurrentThread() const { return FThreadId.load() == std::this_thread::get_id(); }

bool TvynIdThread::IsExecutingOnCurrentThread() const {
    return std::find(tRunningEvents.begin(), tRunningEvents.end(), FShared.get()) != tRunningEvents.end();
}

bool TvynIdThread::ShouldDelete(detail::ThreadShared& shared) {
    // The caller holds shared.mutex. The deleting flag lets exactly one of Execute, LeaveEvent and
    // FreeOnTerminate delete the object, whichever sees the last condition met first.
    if (shared.finished && shared.freeOnTerminate && shared.executing == 0 && !shared.deleting) {
        shared.deleting = true;
        return true;
    }
    return false;
}

void TvynIdThread::FreeOnTerminate() {
    bool deleteNow = false;
    {
        std::lock_guard lock(FShared->mutex);
        FShared->terminated = true;
        FShared->freeOnTerminate = true;
        // A thread that never started will never reach Execute, so it counts as finished here and
        // may be deleted at once.
        if (!FStarted.load()) FShared->finished = true;
        deleteNow = ShouldDelete(*FShared);
    }
    FShared->changed.notify_all();
    if (deleteNow) delete this;
}

bool TvynIdThread::SleepUnlessTerminated(std::chrono::milliseconds duration) {
    std::unique_lock lock(FShared->mutex);
    // wait_for returns the predicate's value, so the result is true when the full duration passed
    // without Terminate().
    return !FShared->changed.wait_for(lock, duration, [this] { return FShared->terminated; });
}

bool TvynIdThread::SleepUntilUnlessTerminated(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(FShared->mutex);
    const auto woken = [this] { return FShared->terminated || FShared->woken; };
    if (deadline) {
        FShared->changed.wait_until(lock, *deadline, woken);
    } else {
        FShared->changed.wait(lock, woken);
    }
    // Clearing the flag makes each Wake() end one sleep; a Wake() that comes before the sleep ends
    // the next one at once.
    FShared->woken = false;
    return !FShared->terminated;
}

void TvynIdThread::Wake() {
    {
        std::lock_guard lock(FShared->mutex);
        FShared->woken = true;
    }
    FShared->changed.notify_all();
}

void TvynIdThread::LeaveEvent(const std::shared_ptr<detail::ThreadShared>& shared) {
    bool deleteOwner = false;
    {
        std::lock_guard lock(shared->mutex);
        --shared->executing;
        deleteOwner = ShouldDelete(*shared);
    }
    shared->changed.notify_all();
    // The owner pointer is read from the shared block, not from a member, because the object may
    // already be gone for every other purpose.
    if (deleteOwner) delete shared->owner;
}

void TvynIdThread::RunEvent(TwsNotifyEvent mode, std::function<void()> event) {
    // Runs on whichever thread the mode chooses; holds only the shared state until it knows
    // the thread object still exists.
    auto guarded = [shared = FShared, event = std::move(event)] {
        {
            // The lambda holds its own copy of the shared pointer, so this check is possible even
            // after the thread object was destroyed; alive is cleared by StopThread.
            std::lock_guard lock(shared->mutex);
            if (!shared->alive || shared->terminated) return;
            ++shared->executing;
        }
        tRunningEvents.push_back(shared.get());
        // The destructor runs even when event() throws, so the per-thread stack and the executing
        // count always stay balanced.
        struct Leave {
            const std::shared_ptr<detail::ThreadShared>& s;
            ~Leave() {
                tRunningEvents.pop_back();
                LeaveEvent(s);
            }
        } leave{shared};
        event();
    };
    switch (mode) {
    case neNoSync: guarded(); break;
    case neAsynchronous: QueueOnMainThread(std::move(guarded)); break;
    // The event is passed with Terminated as the condition that ends the wait on the main thread.
    case neSynchronous: RunOnMainThreadUnless(guarded, [this] { return Terminated(); }); break;
    }
}

void TvynIdThread::Execute() {
    { std::lock_guard startBarrier(FShared->mutex); }
    FThreadId.store(std::this_thread::get_id());
    // Cut to 15 characters because pthread thread names are limited to 16 bytes, terminator
    // included.
    const std::string name = DebugName().substr(0, 15);
    if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
    // This local copy keeps the shared state alive after the flag below lets another thread
    // destroy the object.
    const std::shared_ptr<detail::ThreadShared> shared = FShared;
    while (!Terminated()) {
        try {
            Run();
        } catch (const std::exception& e) {
            DoRunException(e);
        } catch (...) {
            DoRunException(std::runtime_error("Unknown exception"));
        }
    }
    bool deleteSelf = false;
    {
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        deleteSelf = ShouldDelete(*shared);
    }
    shared->changed.notify_all();
    // From here on another thread may destroy this object; touch only `shared`.
    if (deleteSelf) delete this;
}

void TvynIdThread::StopThread() {
    {
        std::unique_lock lock(FShared->mutex);
        FShared->terminated = true;
        FShared->alive = false;
        FShared->changed.notify_all();
        // The wait stops the object from being torn down while one of its events still runs on
        // another thread.
        FShared->changed.wait(lock, [this] { return FShared->executing == 0; });
    }
    if (!FThread.joinable()) return;
    // Joining from the thread itself would deadlock, so a thread deleting itself from Execute
    // detaches instead.
    if (FThread.get_id() == std::this_thread::get_id()) {
        FThread.detach();
    } else {
        FThread.join();
    }
}

// ---- timer ----------------------------------------------------------------------------------

TvynTimer::~TvynTimer() { StopThread(); }

void TvynTimer::SetEnabled(bool enabled) {
    if (!enabled) {
        // Disabling a timer that never started does nothing; a second Start() would be ignored
        // anyway because of FStarted.
        if (Started()) Terminate();
        return;
    }
    if (Started() && Terminated()) throw std::logic_error("A stopped timer cannot be enabled again");
    Start();
}

void TvynTimer::Run() {
    // The interval is read afresh every cycle and slept in 100 ms steps.
    int remaining = Interval();
    do {
        if (!SleepUnlessTerminated(std::chrono::milliseconds(100))) return;
        remaining -= 100;
    } while (remaining > 0);
    const TwsNotifyEvent mode = NotifyEvents();
    RunEvent(mode, [this, mode] { Fire(mode); });
}

void TvynTimer::Fire(TwsNotifyEvent mode) {
    try {
        if (OnTimer) OnTimer(*this);
    } catch (const std::exception& e) {
        if (OnException) {
            ReportException(e);
        } else if (mode == neAsynchronous) {
            // The exception leaves the queued event; the Leave guard in RunEvent still lowers the
            // executing count.
            throw;
        }
    } catch (...) {
        if (OnException) {
            ReportException(std::runtime_error("Unknown exception"));
        } else if (mode == neAsynchronous) {
            throw;
        }
    }
}

void TvynTimer::ReportException(const std::exception& e) {
    try {
        OnException(*this, e);
    } catch (...) {
        // An exception handler that throws must not end the timer.
    }
}

void TvynTimer::DoRunException(const std::exception& e) {
    if (OnException) ReportException(e);
}

}  // namespace vyn
