// Re-entrant critical section, the thread base class, the thread timer and the safe release
// of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vyn {

// How events travel from the thread where they happen to the application: raised at once in
// that thread, queued to the main thread, or run on the main thread while the raiser waits.
enum TwsNotifyEvent { neNoSync, neAsynchronous, neSynchronous };

class TvynCriticalSectionException : public std::runtime_error {
public:
    TvynCriticalSectionException() : std::runtime_error("Critical Section Acquire Timeout!!!") {}
};

// Process-wide acquire settings: with `retries` above 0, Acquire tries retries + 1 times,
// pausing `pauseMs` before each retry and after the last failure, then throws
// TvynCriticalSectionException. The stack keeps the defaults (0 retries: wait for ever; 1 ms).
void SetCriticalSectionAcquireSettings(int retries, int pauseMs);
int CriticalSectionAcquireRetries();
int CriticalSectionAcquirePauseMs();

// A re-entrant lock: the owning thread may acquire it again, each Acquire needs a Release.
// Also usable with std::lock_guard / std::unique_lock.
class TvynCriticalSection {
public:
    TvynCriticalSection() = default;
    virtual ~TvynCriticalSection() = default;
    TvynCriticalSection(const TvynCriticalSection&) = delete;
    TvynCriticalSection& operator=(const TvynCriticalSection&) = delete;

    // @throws TvynCriticalSectionException when retries are set and all fail.
    void Acquire();
    // Leaves the lock; a release by a thread that does not own it is ignored.
    void Release();
    bool TryAcquire();
    // True when no thread owns the lock.
    bool CanFree() const;

    void lock() { Acquire(); }
    void unlock() { Release(); }
    bool try_lock() { return TryAcquire(); }

protected:
    virtual void DoEnter();
    virtual bool DoTryEnter();

private:
    std::mutex FMutex;
    std::atomic<std::thread::id> FOwner{};
    unsigned FDepth = 0;  // guarded by FMutex
};

class TvynIdThread;

namespace detail {
// The part of a thread's state that calls queued to the main thread may still reach after
// the thread object is gone.
struct ThreadShared {
    std::mutex mutex;
    std::condition_variable changed;
    TvynIdThread* owner = nullptr;
    bool terminated = false;
    bool woken = false;
    bool finished = false;
    bool alive = true;  // false once the object is being destroyed
    bool freeOnTerminate = false;
    bool deleting = false;
    int executing = 0;  // events running now, on any thread
};
}  // namespace detail

// A thread that runs Run() in cycles until asked to terminate. The thread is created on
// Start(); destroying the object stops and joins it. Derived classes call StopThread() first
// in their destructor, so that no cycle runs on a half-destroyed object.
class TvynIdThread {
public:
    TvynIdThread();
    virtual ~TvynIdThread();
    TvynIdThread(const TvynIdThread&) = delete;
    TvynIdThread& operator=(const TvynIdThread&) = delete;

    void SetDebugName(std::string name);
    std::string DebugName() const;

    void Start();
    bool Started() const { return FStarted.load(); }
    void Terminate();
    bool Terminated() const;
    // True once the thread has ended, or when it was never started.
    bool Finished() const;
    // Waits until Finished(); true when it is.
    bool WaitForFinish(std::chrono::milliseconds timeout) const;

    // True while one of the thread's events runs (on whichever thread it runs).
    bool IsExecuting() const;
    // True when called on the thread itself.
    bool IsCurrentThread() const;
    // True when one of the thread's events runs on the calling thread (which may be another,
    // such as the main thread for queued events).
    bool IsExecutingOnCurrentThread() const;

    // Asks the thread to terminate and hands it the object: it is destroyed once the thread
    // has ended and no event of it runs any more (at once when that is already so).
    void FreeOnTerminate();

protected:
    // One cycle; called again and again until the thread is terminated.
    virtual void Run() = 0;
    // An exception escaped Run(); the thread goes on with the next cycle.
    virtual void DoRunException(const std::exception& /*e*/) {}

    // Sleeps, waking early on Terminate(); false once terminated.
    bool SleepUnlessTerminated(std::chrono::milliseconds duration);
    // Sleeps until `deadline` (none: without limit), waking early on Terminate() or Wake();
    // false once terminated.
    bool SleepUntilUnlessTerminated(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Ends the thread's current or next SleepUntilUnlessTerminated at once.
    void Wake();

    // Runs `event` as an event of this thread in the given mode: here (neNoSync), queued to
    // the main thread (neAsynchronous) or on the main thread while this thread waits
    // (neSynchronous; the wait ends early when the thread is terminated). An event whose
    // turn comes after the thread was terminated or destroyed is skipped.
    void RunEvent(TwsNotifyEvent mode, std::function<void()> event);

    // Terminates, waits for running events and joins; safe to call more than once and from
    // the thread itself.
    void StopThread();

private:
    void Execute();
    static void LeaveEvent(const std::shared_ptr<detail::ThreadShared>& shared);
    static bool ShouldDelete(detail::ThreadShared& shared);

    std::shared_ptr<detail::ThreadShared> FShared;
    std::thread FThread;
    std::atomic<std::thread::id> FThreadId{};
    std::atomic<bool> FStarted{false};
    mutable std::mutex FNameMutex;
    std::string FDebugName;
};

// A timer on a thread of its own. Set Interval, NotifyEvents and the events, then enable it.
// The interval is rounded up to a multiple of 100 ms and a stop takes effect within 100 ms.
// OnTimer runs on the timer thread (neNoSync) or on the main thread (the two other modes);
// an exception from it goes to OnException in the same place, or, without OnException, is
// dropped (neAsynchronous: re-thrown into the main thread's error handling). A disabled
// timer does not start again: free it and create another.
class TvynTimer : public TvynIdThread {
public:
    TvynTimer() = default;
    ~TvynTimer() override;

    std::function<void(TvynTimer& sender)> OnTimer;
    std::function<void(TvynTimer& sender, const std::exception& e)> OnException;

    int Interval() const { return FInterval.load(); }
    void SetInterval(int milliseconds) { FInterval.store(milliseconds); }
    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
    void SetNotifyEvents(TwsNotifyEvent mode) { FNotifyEvents.store(mode); }

    bool Enabled() const { return Started() && !Terminated(); }
    // @throws std::logic_error when enabling a timer that was stopped.
    void SetEnabled(bool enabled);

protected:
    void Run() override;
    void DoRunException(const std::exception& e) override;

private:
    void Fire(TwsNotifyEvent mode);
    void ReportException(const std::exception& e);

    std::atomic<int> FInterval{60000};
    std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

// Releases a thread safely. From another thread, while none of its events runs: asks it to
// terminate, waits up to about one second for it to end, then destroys it (destruction joins).
// From the thread itself or while one of its events runs: the thread destroys itself once
// it has ended. Either way the reference is cleared at once.
template <class T>
void FreeThreadSafely(std::unique_ptr<T>& ref) {
    static_assert(std::is_base_of_v<TvynIdThread, T>);
    if (!ref) return;
    if (!ref->IsCurrentThread() && !ref->IsExecuting()) {
        if (!ref->Terminated()) {
            ref->Terminate();
            ref->WaitForFinish(std::chrono::milliseconds(1001));
        }
        ref.reset();
    } else {
        ref.release()->FreeOnTerminate();
    }
}

}  // namespace vyn
