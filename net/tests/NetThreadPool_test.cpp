// The pool of data threads: a thread that finished its body runs the next
// one, no more than the limit wait, a thread that waited past its limit
// ends, and the pool's end waits for a body that still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "net/NetThreads.h"

namespace {

using tarvex::detail::NetThreadPool;
using namespace std::chrono_literals;

template <class Condition>
bool WaitFor(Condition condition) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms))
        if (condition()) return true;
    return condition();
}

TEST(NetThreadPoolTest, AFinishedThreadRunsTheNextBody) {
    NetThreadPool pool(2, 60s);
    std::vector<pthread_t> ran(3);
    for (pthread_t& thread : ran) {
        std::promise<void> done;
        ASSERT_TRUE(pool.Run([&] {
            thread = pthread_self();
            done.set_value();
        }));
        done.get_future().wait();
        ASSERT_TRUE(WaitFor([&] { return pool.IdleCount() == 1; }));
    }
    EXPECT_TRUE(pthread_equal(ran[0], ran[1]));
    EXPECT_TRUE(pthread_equal(ran[1], ran[2]));
    EXPECT_EQ(pool.ThreadCount(), 1u);
}

TEST(NetThreadPoolTest, AtMostTheLimitWaitAndAWaitPastTheIdleLimitEndsTheThread) {
    NetThreadPool pool(2, 200ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.Run([&] {
            ++started;
            released.wait();
        }));
    ASSERT_TRUE(WaitFor([&] { return started == 4; }));
    EXPECT_EQ(pool.ThreadCount(), 4u);
    EXPECT_EQ(pool.IdleCount(), 0u);
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return pool.ThreadCount() == 2 && pool.IdleCount() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return pool.ThreadCount() == 0; }));
    // A pool whose threads all ended starts a new one.
    std::promise<void> done;
    ASSERT_TRUE(pool.Run([&] { done.set_value(); }));
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(NetThreadPoolTest, TheEndWaitsForABodyThatStillRuns) {
    std::atomic<bool> finished{false};
    std::promise<void> entered;
    {
        NetThreadPool pool(4, 60s);
        ASSERT_TRUE(pool.Run([&] {
            entered.set_value();
            std::this_thread::sleep_for(100ms);
            finished = true;
        }));
        ASSERT_TRUE(pool.Run([] {}));
        entered.get_future().wait();
    }
    EXPECT_TRUE(finished);
}

}  // namespace
