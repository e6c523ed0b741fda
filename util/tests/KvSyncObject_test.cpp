// The lock type (re-entrant owner-checked mutex, counting semaphore, named
// sharing, time-outs, abandoned mutexes) and the events threads wake on.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "util/KvEvent.h"
#include "util/KvSyncObject.h"

namespace {

// Runs `body` on another thread and waits for it.
template <typename F>
void OnOtherThread(F body) {
    // The join in the same statement means that `body` has finished before the caller goes on, so
    // lambdas may capture its locals by reference.
    std::thread(body).join();
}

TEST(KvSyncObjectTest, SecondThreadWaitsForTheFirst) {
    KvSyncObject lock;
    // The events fix the order: `locked` makes sure that the holder has the lock before the first
    // attempt, and `release` keeps it held until both timed attempts have failed.
    KvEvent locked, release;
    std::thread holder([&] {
        lock.Lock();
        locked.Set();
        release.Wait();
        lock.Unlock();
    });
    locked.Wait();
    KvSyncObject& shared = lock;
    EXPECT_FALSE(shared.Lock(0));
    EXPECT_EQ(shared.GetLastError(), ETIMEDOUT);
    EXPECT_FALSE(shared.Lock(20));
    EXPECT_EQ(shared.GetLastError(), ETIMEDOUT);
    release.Set();
    EXPECT_TRUE(shared.Lock());  // waits for the unlock
    // A successful lock clears the error left by the time-outs before it.
    EXPECT_EQ(shared.GetLastError(), 0);
    EXPECT_TRUE(shared.Unlock());
    holder.join();
}

// Every Lock needs its own Unlock, so after two locks and one unlock other threads are still shut
// out. That has to be tested from another thread, since the owner would simply get in again.
TEST(KvSyncObjectTest, MutexIsReentrantAndOwnerChecked) {
    KvSyncObject lock;
    ASSERT_TRUE(lock.Lock());
    ASSERT_TRUE(lock.Lock(0));
    OnOtherThread([&] {
        EXPECT_FALSE(lock.Unlock());  // not the owner
        EXPECT_EQ(lock.GetLastError(), EPERM);
    });
    EXPECT_TRUE(lock.Unlock());
    OnOtherThread([&] { EXPECT_FALSE(lock.Lock(0)); });  // still held once
    EXPECT_TRUE(lock.Unlock());
    EXPECT_FALSE(lock.Unlock());  // not held at all
    EXPECT_EQ(lock.GetLastError(), EPERM);
    OnOtherThread([&] {
        EXPECT_TRUE(lock.Lock(0));
        EXPECT_TRUE(lock.Unlock());
    });
}

// The owner's thread ends while it holds the lock. The next locker must take it over at once,
// because nobody is left who could unlock it.
TEST(KvSyncObjectTest, AbandonedMutexGoesToTheNextLocker) {
    KvSyncObject lock;
    OnOtherThread([&] { ASSERT_TRUE(lock.Lock()); });  // ends without unlocking
    EXPECT_TRUE(lock.Lock(0));
    EXPECT_TRUE(lock.Unlock());
}

TEST(KvSyncObjectTest, GuardExcludesOtherThreads) {
    KvSyncObject lock;
    long counter = 0;  // plain: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The guard unlocks when it leaves scope, once per round, so the threads
                // alternate. A single lost update would leave the total below 8 * 10000.
                KvLockGuard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// The count goes from 2 to 0 with two locks, and Unlock(3) raises it to the maximum of 3. The
// refused unlocks must not change it, which is why exactly three more locks succeed.
TEST(KvSyncObjectTest, SemaphoreCountsUpToItsMaximum) {
    KvSyncObject semaphore("", 2, 3);
    EXPECT_TRUE(semaphore.IsSemaphore());
    EXPECT_TRUE(semaphore.Lock(0));
    EXPECT_TRUE(semaphore.Lock(0));
    EXPECT_FALSE(semaphore.Lock(0));
    EXPECT_EQ(semaphore.GetLastError(), ETIMEDOUT);
    OnOtherThread([&] { EXPECT_TRUE(semaphore.Unlock(3)); });  // any thread may release
    EXPECT_FALSE(semaphore.Unlock());                          // beyond the maximum
    EXPECT_EQ(semaphore.GetLastError(), EOVERFLOW);
    EXPECT_FALSE(semaphore.Unlock(0));
    EXPECT_EQ(semaphore.GetLastError(), EINVAL);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(semaphore.Lock(0));
    EXPECT_FALSE(semaphore.Lock(0));

    KvSyncObject byInitial("", 1);  // maximum -1: the initial count
    EXPECT_TRUE(byInitial.Lock(0));
    EXPECT_TRUE(byInitial.Unlock());
    EXPECT_FALSE(byInitial.Unlock());

    // Each pair is unusable: an initial count of 0 without a maximum would allow no units at all,
    // 3 is above 2, and -2 is negative. The constructor reports this by throwing an int.
    for (auto [initial, maximum] : {std::pair{0L, -1L}, {3L, 2L}, {-2L, 5L}}) {
        EXPECT_THROW(KvSyncObject("", initial, maximum), int) << initial << "/" << maximum;
    }
}

TEST(KvSyncObjectTest, SemaphoreWakesWaiter) {
    KvSyncObject semaphore("", 0, 1);
    std::thread waiter([&] { EXPECT_TRUE(semaphore.Lock()); });
    // The unlock may come before the waiter has started to wait; the count keeps the unit for it,
    // so no further ordering is needed.
    EXPECT_TRUE(semaphore.Unlock());
    waiter.join();
    EXPECT_FALSE(semaphore.Lock(0));
}

TEST(KvSyncObjectTest, NamedObjectsShareOneState) {
    KvSyncObject first("Tarvex\\Stats");
    EXPECT_EQ(first.GetName(), "Tarvex~Stats");
    ASSERT_TRUE(first.Lock());
    // The second object is tried on another thread because the mutex is re-entrant: here it would
    // be locked again, and the test would prove nothing.
    OnOtherThread([] {
        KvSyncObject second("Tarvex~Stats");  // the same name once '\' is read as '~'
        EXPECT_FALSE(second.Lock(0));
        KvSyncObject other("Tarvex\\Other");
        EXPECT_TRUE(other.Lock(0));
        EXPECT_TRUE(other.Unlock());
    });
    EXPECT_THROW(KvSyncObject("Tarvex\\Stats", 1), int);  // the name is a mutex's
    EXPECT_TRUE(first.Unlock());

    {
        KvSyncObject a("counted", 1, 1);
        KvSyncObject b("counted", 1, 1);
        EXPECT_TRUE(a.Lock(0));
        EXPECT_FALSE(b.Lock(0));
        // The unit that `a` took is given back through `b`, since both names lead to the same
        // count.
        EXPECT_TRUE(b.Unlock());
    }
    // Shared state lasts only as long as an object uses the name. The old count was 1, so the lock
    // below would succeed if it had survived.
    KvSyncObject fresh("counted", 0, 1);  // the old one is gone: a new state
    EXPECT_FALSE(fresh.Lock(0));
}

TEST(KvEventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
    KvEvent event(true);
    EXPECT_FALSE(event.Wait(0));
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait()) ++woken;
        });
    }
    // The event stays set, so threads that reach Wait only after this call get through as well,
    // and the test need not wait for them to start.
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_TRUE(event.Wait(0));
    event.Reset();
    EXPECT_FALSE(event.Wait(10));
}

TEST(KvEventTest, AutoResetReleasesOneWaiterPerSet) {
    KvEvent event(false, true);
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));  // taken by the first wait

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (event.Wait()) ++woken;
        });
    }
    for (int i = 1; i <= 2; ++i) {
        // The next Set has to wait until a thread has used up this one: setting an event that is
        // already set adds nothing, and one wake-up would be lost.
        event.Set();
        while (woken < i) std::this_thread::yield();
    }
    // Two sets, two waiters through: the third is still waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(event.IsSet());
    // Lets the third waiter go, without which the joins would never return.
    event.Set();
    for (auto& t : waiters) t.join();
    EXPECT_FALSE(event.IsSet());
}

}  // namespace
