// The engine's threads and the pool of data threads; see net/NetThreads.h.
#include "net/NetThreads.h"

#include "net/NetNodeRecord.h"

#include <signal.h>

#include <algorithm>
#include <memory>

namespace tarvex::detail {

namespace {

void* ThreadTrampoline(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    try {
        (*body)();
    } catch (...) {
        // A thread of the engine never takes the process down.
    }
    return nullptr;
}

}  // namespace

bool NetThread::Start(std::function<void()> body, std::size_t stackBytes) {
    if (started_) return false;
    auto heapBody = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstacksize(&attributes, stackBytes);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM})
        sigaddset(&blocked, signal);
    sigaddset(&blocked, NetWakeSignal());
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);  // the new thread inherits the mask
    const int result = ::pthread_create(&thread_, &attributes, ThreadTrampoline, heapBody.get());
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (result != 0) return false;
    heapBody.release();  // the thread owns it now
    started_ = true;
    return true;
}

void NetThread::Join() {
    if (!started_) return;
    started_ = false;
    if (pthread_equal(pthread_self(), thread_))
        ::pthread_detach(thread_);
    else
        ::pthread_join(thread_, nullptr);
}

void NetThread::Detach() {
    if (!started_) return;
    started_ = false;
    ::pthread_detach(thread_);
}

NetThreadPool::NetThreadPool(std::size_t maxIdle, std::chrono::milliseconds idleLimit)
    : maxIdle_(maxIdle), idleLimit_(idleLimit) {}

NetThreadPool::~NetThreadPool() {
    std::unique_lock hold(lock_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    // A body that still runs is about to end: the engine is destroyed only
    // when every node has gone.
    threadGone_.wait(hold, [&] { return workers_.empty(); });
    JoinRetired(hold);
}

bool NetThreadPool::Run(std::function<void()> body) {
    std::unique_lock hold(lock_);
    JoinRetired(hold);
    if (stopping_) return false;
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->body = std::move(body);
        worker->wake.notify_one();
        return true;
    }
    workers_.emplace_back();
    const auto self = std::prev(workers_.end());
    self->body = std::move(body);
    // The new thread takes the lock first thing, so it sees `self` complete.
    if (!self->thread.Start([this, self] { Loop(self); })) {
        workers_.erase(self);
        return false;
    }
    return true;
}

void NetThreadPool::Loop(std::list<Worker>::iterator self) {
    Worker& worker = *self;
    std::unique_lock hold(lock_);
    for (;;) {
        if (worker.body) {
            std::function<void()> body = std::move(worker.body);
            worker.body = nullptr;
            hold.unlock();
            try {
                body();
            } catch (...) {
                // The next body gets a sound thread all the same.
            }
            body = nullptr;  // what it holds goes before the thread waits
            hold.lock();
            if (stopping_ || idle_.size() >= maxIdle_) break;
            idle_.push_back(&worker);
        }
        // A body handed over while the pool stops still runs.
        worker.wake.wait_for(hold, idleLimit_, [&] { return worker.body || stopping_; });
        if (!worker.body) {
            idle_.erase(std::remove(idle_.begin(), idle_.end(), &worker), idle_.end());
            break;
        }
    }
    // Joined by the next Run or by the destructor; nothing of the pool is
    // touched after the lock is released on return.
    retired_.splice(retired_.end(), workers_, self);
    threadGone_.notify_all();
}

void NetThreadPool::JoinRetired(std::unique_lock<std::mutex>& hold) {
    if (retired_.empty()) return;
    std::list<Worker> done;
    done.swap(retired_);
    hold.unlock();
    done.clear();  // each NetThread joins in its destructor
    hold.lock();
}

std::size_t NetThreadPool::IdleCount() const {
    std::lock_guard hold(lock_);
    return idle_.size();
}

std::size_t NetThreadPool::ThreadCount() const {
    std::lock_guard hold(lock_);
    return workers_.size();
}

}  // namespace tarvex::detail
