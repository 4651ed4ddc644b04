/*
 * Checks the main-thread call queue. Worker threads either queue methods with QueueOnMainThread or
 * block in RunOnMainThread. The main thread runs them whenever it calls CheckSynchronize. The
 * tests expect first-in first-out order, exceptions carried back to the waiting caller, skipped
 * cancelled calls, and work routed to an installed dispatcher in place of the built-in queue.
 * Every test assumes the test runner's thread is the one the library treats as main.
 */
#include "platform/vynPlatform_Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vyn {
namespace {

using namespace std::chrono_literals;

// Pumps the built-in queue until `done` or a generous deadline.
template <class Pred>
bool PumpUntil(Pred done, std::chrono::milliseconds deadline = 10s) {
    // The deadline is checked before each pump, so a condition that never comes true fails the
    // test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        CheckSynchronize(10);
    }
    return true;
}

TEST(MainThread, QueuedMethodsRunInOrderOnTheMainThread) {
    ASSERT_TRUE(IsMainThread());
    std::vector<int> order;
    std::thread worker([&] {
        EXPECT_FALSE(IsMainThread());
        for (int i = 0; i < 3; ++i) QueueOnMainThread([&order, i] { order.push_back(i); });
    });
    // Joining first means all three are queued. One CheckSynchronize(0) must run them in order and
    // return true, and the next must return false with nothing left.
    worker.join();
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(CheckSynchronize(0));
}

TEST(MainThread, RunOnMainThreadWaitsAndPropagatesExceptions) {
    std::thread::id ranOn;
    auto result = std::async(std::launch::async, [&] {
        RunOnMainThread([&] { ranOn = std::this_thread::get_id(); });
        RunOnMainThread([] { throw std::runtime_error("boom"); });
    });
    // The worker stays blocked inside RunOnMainThread until this thread pumps, so waiting on the
    // future without pumping would deadlock.
    ASSERT_TRUE(PumpUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // The exception thrown on the main thread is rethrown in the worker's RunOnMainThread and
    // comes out of get.
    EXPECT_THROW(result.get(), std::runtime_error);

    bool inline_ran = false;
    RunOnMainThread([&] { inline_ran = true; });  // on the main thread: at once
    EXPECT_TRUE(inline_ran);
}

TEST(MainThread, CancelledCallIsSkipped) {
    std::atomic<bool> cancel{false};
    bool ran = false;
    auto result = std::async(std::launch::async, [&] {
        return RunOnMainThreadUnless([&] { ran = true; }, [&] { return cancel.load(); });
    });
    // Cancel may be set before or after the call is queued. Either way the call must return false,
    // and pumping must not run the method.
    cancel = true;
    EXPECT_FALSE(result.get());
    CheckSynchronize(0);
    EXPECT_FALSE(ran);
}

TEST(MainThread, ExceptionFromAQueuedMethodLeavesTheRestQueued) {
    int ran = 0;
    QueueOnMainThread([] { throw std::runtime_error("first"); });
    QueueOnMainThread([&] { ++ran; });
    // CheckSynchronize rethrows the first method's exception and stops there, leaving the second
    // queued for the next call.
    EXPECT_THROW(CheckSynchronize(0), std::runtime_error);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(CheckSynchronize(0));
    EXPECT_EQ(ran, 1);
}

TEST(MainThread, InstalledDispatcherReceivesTheWork) {
    struct Recorder : TvynMainThreadDispatcher {
        std::vector<TvynMethod> posted;
        void Post(TvynMethod m) override { posted.push_back(std::move(m)); }
        bool IsMainThread() const override { return false; }
    };
    auto recorder = std::make_shared<Recorder>();
    // While installed, the dispatcher's Post takes queued work and its IsMainThread answers for
    // the library, so this thread no longer counts as main.
    InstallMainThreadDispatcher(recorder);
    EXPECT_TRUE(MainThreadDispatcherInstalled());
    EXPECT_FALSE(IsMainThread());
    int ran = 0;
    QueueOnMainThread([&] { ++ran; });
    InstallMainThreadDispatcher(nullptr);
    EXPECT_FALSE(MainThreadDispatcherInstalled());
    ASSERT_EQ(recorder->posted.size(), 1u);
    recorder->posted[0]();
    EXPECT_EQ(ran, 1);
    // With no dispatcher, pumping from a thread that is not main is a logic_error.
    std::thread([] { EXPECT_THROW(CheckSynchronize(0), std::logic_error); }).join();
}

}  // namespace
}  // namespace vyn
