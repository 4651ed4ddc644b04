/*
 * Checks the synchronization classes. These are a re-entrant critical section with a retry limit
 * on Acquire, a thread base whose Run cycle repeats until stopped, and FreeThreadSafely, which
 * must stop and destroy a thread even when called from the thread's own event. A timer built on
 * that thread base fires OnTimer in three notify modes. The asynchronous and synchronous modes
 * hand the event to the main-thread queue, so those tests pump it through PumpUntil. In
 * synchronous mode the timer thread waits until it is pumped. Lower timing bounds are tight and
 * upper ones wide.
 */
#include "foundation/vynWebSocket_Classes_SyncObjs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "platform/vynPlatform_Thread.h"

namespace vyn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Same loop as the main-thread tests, pausing up to 5 per pump, for events that must reach the
// main thread.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds deadline = 10s) {
    const auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        CheckSynchronize(5);
    }
    return true;
}

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- critical section -----------------------------------------------------------------------

TEST(CriticalSection, ReentrantAndExclusive) {
    TvynCriticalSection cs;
    EXPECT_TRUE(cs.CanFree());
    cs.Acquire();
    cs.Acquire();
    // The owning thread re-enters at once, so the section is now held three times.
    EXPECT_TRUE(cs.TryAcquire());
    EXPECT_FALSE(cs.CanFree());
    std::thread([&] {
        EXPECT_FALSE(cs.TryAcquire());
        // After this release the section stays held, as the next checks show.
        cs.Release();  // not the owner: ignored
    }).join();
    cs.Release();
    cs.Release();
    // Three holds need three releases, and CanFree turns true only after the third.
    EXPECT_FALSE(cs.CanFree());
    cs.Release();
    EXPECT_TRUE(cs.CanFree());
    std::thread([&] {
        EXPECT_TRUE(cs.TryAcquire());
        cs.Release();
    }).join();
}

TEST(CriticalSection, CountsStayExactUnderContention) {
    TvynCriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The inner guard re-enters the same section. Without re-entrance it would
                // deadlock, and without exclusion the total would fall short of 4 × 20000 = 80000.
                std::lock_guard outer(cs);
                std::lock_guard inner(cs);
                ++counter;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 80000);
}

TEST(CriticalSection, AcquireWithRetriesTimesOut) {
    TvynCriticalSection cs;
    std::promise<void> held, done;
    std::thread owner([&] {
        cs.Acquire();
        held.set_value();
        done.get_future().wait();
        cs.Release();
    });
    held.get_future().wait();
    // With 3 retries and a 5 ms pause, Acquire tries four times and then throws, as the
    // elapsed-time check shows.
    SetCriticalSectionAcquireSettings(3, 5);
    const auto start = Clock::now();
    try {
        cs.Acquire();
        ADD_FAILURE() << "acquired a lock held by another thread";
    } catch (const TvynCriticalSectionException& e) {
        EXPECT_STREQ(e.what(), "Critical Section Acquire Timeout!!!");
        EXPECT_GE(MsSince(start), 15);  // four tries, pausing 5 ms between them and after the last
    }
    done.set_value();
    owner.join();
    cs.Acquire();  // free again: succeeds at the first try
    cs.Release();
    // The settings are set through a free function, not on cs, so the test puts them back
    // afterwards.
    SetCriticalSectionAcquireSettings(0, 1);
}

// ---- thread base and FreeThreadSafely ---------------------------------------------------------

class CountingThread : public TvynIdThread {
public:
    explicit CountingThread(std::atomic<int>* destroyed = nullptr) : FDestroyed(destroyed) {}
    // Stops the thread while the derived members still exist, so no cycle runs against a
    // half-destroyed object.
    ~CountingThread() override {
        StopThread();
        if (FDestroyed) ++*FDestroyed;
    }
    std::atomic<int> cycles{0};
    std::function<void()> onCycle;

protected:
    // Each cycle counts, runs onCycle on the thread itself in neNoSync mode, and then sleeps 5 ms
    // unless terminated.
    void Run() override {
        ++cycles;
        if (onCycle) RunEvent(neNoSync, onCycle);
        SleepUnlessTerminated(5ms);
    }

private:
    std::atomic<int>* FDestroyed;
};

TEST(IdThread, StopBeforeTheFirstCycleDoesNotHang) {
    // Freeing right after Start, fifty times over, aims at the window before the first cycle. Each
    // free must return within a second and null the pointer.
    for (int i = 0; i < 50; ++i) {
        auto t = std::make_unique<CountingThread>();
        t->Start();
        const auto start = Clock::now();
        FreeThreadSafely(t);
        EXPECT_EQ(t, nullptr);
        EXPECT_LT(MsSince(start), 1000);
    }
    auto never = std::make_unique<CountingThread>();  // never started
    const auto start = Clock::now();
    FreeThreadSafely(never);
    EXPECT_LT(MsSince(start), 500);
}

TEST(IdThread, KnowsItsOwnThread) {
    CountingThread t;
    // A thread never started reports Finished.
    EXPECT_TRUE(t.Finished());  // never started
    std::atomic<bool> onItself{false};
    t.onCycle = [&] { onItself = t.IsCurrentThread() && t.IsExecuting(); };
    t.SetDebugName("Counting");
    t.Start();
    while (t.cycles < 2) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(onItself);
    EXPECT_FALSE(t.IsCurrentThread());
    EXPECT_EQ(t.DebugName(), "Counting");
}

TEST(IdThread, FreesItselfFromItsOwnEvent) {
    std::atomic<int> destroyed{0};
    auto owned = std::make_unique<CountingThread>(&destroyed);
    // The event reaches its owning pointer through ref. Freeing from inside must clear the pointer
    // at once, and the destruction comes only after the cycle returns.
    std::unique_ptr<CountingThread>* ref = &owned;
    std::atomic<bool> returnedAtOnce{false};
    owned->onCycle = [&] {
        if (*ref) {
            FreeThreadSafely(*ref);
            returnedAtOnce = (*ref == nullptr);
        }
    };
    owned->Start();
    // Allows about 2 s for that deferred destruction.
    for (int i = 0; i < 2000 && destroyed == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(returnedAtOnce);
    EXPECT_EQ(destroyed, 1);
}

// ---- timer ------------------------------------------------------------------------------------

TEST(Timer, FiresAboutEveryThreeHundredMsForTwoHundredFifty) {
    TvynTimer timer;
    std::mutex m;
    std::vector<Clock::time_point> fired;
    timer.SetInterval(250);
    timer.OnTimer = [&](TvynTimer& sender) {
        EXPECT_EQ(&sender, &timer);
        std::lock_guard lock(m);
        fired.push_back(Clock::now());
    };
    // The start time is taken before enabling, so the first firing's delay is measured from the
    // enable.
    const auto start = Clock::now();
    timer.SetEnabled(true);
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard lock(m);
            // Stops waiting after four firings or after about 3 s.
            if (fired.size() >= 4) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    timer.SetEnabled(false);
    std::lock_guard lock(m);
    ASSERT_GE(fired.size(), 4u);
    // The 250 ms interval is slept in 100 ms steps: never less than 300 ms apart.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(fired[0] - start).count(), 295);
    for (std::size_t i = 1; i < fired.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(fired[i] - fired[i - 1]).count();
        EXPECT_GE(gap, 295);
        EXPECT_LE(gap, 1500);  // wide: shared machines and sanitizers
    }
}

TEST(Timer, StopTakesEffectWithinOneHundredMsAndNothingFiresAfter) {
    TvynTimer timer;
    std::atomic<int> count{0};
    timer.SetInterval(100);
    timer.OnTimer = [&](TvynTimer&) { ++count; };
    timer.SetEnabled(true);
    while (count < 2) std::this_thread::sleep_for(1ms);
    // Once disabled, the thread must finish within 100 ms, nothing may fire in the next 300 ms,
    // and a stopped timer cannot be enabled again.
    timer.SetEnabled(false);
    const int atStop = count;
    EXPECT_TRUE(timer.WaitForFinish(100ms));
    EXPECT_FALSE(timer.Enabled());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count, atStop);
    EXPECT_THROW(timer.SetEnabled(true), std::logic_error);
}

TEST(Timer, AsynchronousEventsRunOnTheMainThread) {
    TvynTimer timer;
    std::atomic<int> count{0};
    std::atomic<bool> onMain{true};
    timer.SetInterval(100);
    timer.SetNotifyEvents(neAsynchronous);
    timer.OnTimer = [&](TvynTimer& t) {
        // The event runs on the main thread while the timer still reports IsExecuting.
        onMain = onMain && IsMainThread() && t.IsExecuting();
        ++count;
    };
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return count >= 2; }));
    EXPECT_TRUE(onMain);
    timer.SetEnabled(false);
    timer.WaitForFinish(1s);
    const int atStop = count;
    CheckSynchronize(300);  // events queued before the stop are dropped
    EXPECT_EQ(count, atStop);
}

TEST(Timer, SynchronousEventsRunOnTheMainThreadWhileTheTimerWaits) {
    TvynTimer timer;
    std::atomic<int> count{0};
    std::atomic<bool> onMain{true};
    timer.SetInterval(100);
    timer.SetNotifyEvents(neSynchronous);
    timer.OnTimer = [&](TvynTimer&) {
        onMain = onMain && IsMainThread();
        ++count;
    };
    // Each tick blocks the timer thread until PumpUntil runs it here.
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] { return count >= 2; }));
    EXPECT_TRUE(onMain);
    // Not pumping now: the timer thread waits for the main thread; destroying it must not hang.
}

TEST(Timer, ExceptionsGoToOnExceptionInEveryMode) {
    // Every mode must pass the thrown exception to OnException and keep firing.
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        TvynTimer timer;
        std::atomic<int> errors{0}, fired{0};
        timer.SetInterval(100);
        timer.SetNotifyEvents(mode);
        timer.OnTimer = [&](TvynTimer&) {
            ++fired;
            throw std::runtime_error("tick failed");
        };
        timer.OnException = [&](TvynTimer&, const std::exception& e) {
            EXPECT_STREQ(e.what(), "tick failed");
            ++errors;
        };
        timer.SetEnabled(true);
        ASSERT_TRUE(PumpUntil([&] { return errors >= 2; })) << mode;  // the timer goes on
        EXPECT_GE(fired, 2);
    }
}

TEST(Timer, AsynchronousExceptionWithoutHandlerReachesTheMainThread) {
    TvynTimer timer;
    timer.SetInterval(100);
    timer.SetNotifyEvents(neAsynchronous);
    // With no OnException handler, the exception is rethrown from CheckSynchronize on the main
    // thread.
    timer.OnTimer = [](TvynTimer&) { throw std::runtime_error("unhandled tick"); };
    timer.SetEnabled(true);
    bool surfaced = false;
    const auto end = Clock::now() + 10s;
    while (!surfaced && Clock::now() < end) {
        try {
            CheckSynchronize(10);
        } catch (const std::runtime_error& e) {
            surfaced = std::string(e.what()) == "unhandled tick";
        }
    }
    EXPECT_TRUE(surfaced);
    timer.SetEnabled(false);
    timer.WaitForFinish(1s);
    // Events queued before the stop are dropped, so this pump runs no event and throws nothing.
    CheckSynchronize(0);
}

TEST(Timer, FreeThreadSafelyFromItsOwnEventInEveryMode) {
    for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
        auto timer = std::make_unique<TvynTimer>();
        std::atomic<int> fired{0};
        std::atomic<bool> clearedAtOnce{false};
        timer->SetInterval(100);
        timer->SetNotifyEvents(mode);
        timer->OnTimer = [&](TvynTimer&) {
            ++fired;
            // Freeing from inside its own event must clear the pointer at once in every mode.
            // After 300 more of pumping, the timer must have fired exactly once.
            FreeThreadSafely(timer);
            clearedAtOnce = timer == nullptr;
        };
        timer->SetEnabled(true);
        ASSERT_TRUE(PumpUntil([&] { return fired >= 1; })) << mode;
        CheckSynchronize(300);
        EXPECT_EQ(fired, 1) << mode;
        EXPECT_TRUE(clearedAtOnce) << mode;
    }
}

TEST(Timer, FreeThreadSafelyWhileASynchronousEventWaitsForTheMainThread) {
    auto timer = std::make_unique<TvynTimer>();
    std::atomic<int> fired{0};
    timer->SetInterval(100);
    timer->SetNotifyEvents(neSynchronous);
    timer->OnTimer = [&](TvynTimer&) { ++fired; };
    timer->SetEnabled(true);
    // No pump runs, so the synchronous tick waits on the main thread. FreeThreadSafely must not
    // wait for it, and the waiting event must never run.
    std::this_thread::sleep_for(250ms);  // the tick is now waiting for the main thread
    const auto start = Clock::now();
    FreeThreadSafely(timer);
    EXPECT_LT(MsSince(start), 1000);
    CheckSynchronize(0);
    EXPECT_EQ(fired, 0);
}

TEST(Timer, IntervalIsReadAfreshEveryCycle) {
    TvynTimer timer;
    std::atomic<int> count{0};
    timer.SetInterval(100);
    timer.OnTimer = [&](TvynTimer& t) {
        ++count;
        // The new interval is read for the next cycle, so no second firing comes within 500 ms.
        t.SetInterval(60000);  // the next cycle lasts a minute
    };
    timer.SetEnabled(true);
    while (count == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace vyn
