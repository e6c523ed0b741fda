// The engine's threads: a joinable pthread with a chosen stack size, and the
// pool that runs the nodes' data threads.  A data thread outlives its node:
// once the node has closed, the thread waits for the next node, so that a
// new connection pays neither for a thread's creation nor for the caches its
// callbacks build per thread (store connections and their statements).
// Not for use outside net/.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "net/NetNode.h"

namespace tarvex::detail {

// A joinable pthread with a small stack; async signals are blocked in it, so
// that they reach the program's main thread.
class NetThread {
  public:
    NetThread() = default;
    NetThread(const NetThread&) = delete;
    NetThread& operator=(const NetThread&) = delete;
    ~NetThread() { Join(); }

    bool Start(std::function<void()> body, std::size_t stackBytes = kNetThreadStackBytes);
    void Join();
    // Lets a thread that does not end go on alone.
    void Detach();
    bool IsCurrent() const { return started_ && pthread_equal(pthread_self(), thread_); }
    bool IsStarted() const { return started_; }

  private:
    pthread_t thread_{};
    bool started_ = false;
};

class NetThreadPool {
  public:
    // At most `maxIdle` threads wait for work, each for at most `idleLimit`.
    NetThreadPool(std::size_t maxIdle, std::chrono::milliseconds idleLimit);
    // Ends the waiting threads and joins every thread; bodies that still
    // run are waited for.
    ~NetThreadPool();
    NetThreadPool(const NetThreadPool&) = delete;
    NetThreadPool& operator=(const NetThreadPool&) = delete;

    // Runs `body` on a waiting thread (the one that waited least), else on
    // a new one; false when no thread could be started.
    bool Run(std::function<void()> body);

    std::size_t IdleCount() const;
    std::size_t ThreadCount() const;  // waiting or running a body

  private:
    struct Worker {
        NetThread thread;
        std::function<void()> body;
        std::condition_variable wake;
    };

    void Loop(std::list<Worker>::iterator self);
    // Joins the threads that have left their loop; takes the lock itself.
    void JoinRetired(std::unique_lock<std::mutex>& hold);

    const std::size_t maxIdle_;
    const std::chrono::milliseconds idleLimit_;
    mutable std::mutex lock_;
    std::condition_variable threadGone_;
    std::list<Worker> workers_;  // live threads; list nodes keep their address when moved
    std::list<Worker> retired_;  // left their loop, to be joined
    std::vector<Worker*> idle_;  // most recently idle last
    bool stopping_ = false;
};

}  // namespace tarvex::detail
