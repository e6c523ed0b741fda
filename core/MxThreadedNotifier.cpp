// The common module thread: start, stop with a bounded wait, and the loop
// that hands queued events to the module.
#include "core/MxThreadedNotifier.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/MxEventNotifierCore.h"
#include "core/MxExceptions.h"

namespace {
std::atomic<unsigned> stopWaitMs{MxThreadedNotifier::kStopWaitMs};
}

void MxThreadedNotifier::SetStopWaitForTesting(unsigned ms) {
    stopWaitMs = ms;
}

MxThreadedNotifier::~MxThreadedNotifier() {
    StopThread();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool MxThreadedNotifier::IsThreadActive() const {
    std::lock_guard lock(doneLock_);
    return !done_;
}

bool MxThreadedNotifier::StartThread() {
    if (thread_.joinable()) {
        if (IsRunning()) return true;
        // A thread that was stopped but not yet joined.
        std::unique_lock lock(doneLock_);
        if (!done_) return false;
        lock.unlock();
        thread_.join();
        stopTimedOut_ = false;
    }
    {
        std::lock_guard lock(doneLock_);
        done_ = false;
    }
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::thread(&MxThreadedNotifier::ThreadMain, this);
    } catch (const std::system_error&) {
        running_.store(false);
        std::lock_guard lock(doneLock_);
        done_ = true;
        return false;
    }
    return true;
}

bool MxThreadedNotifier::StopThread() {
    running_.store(false, std::memory_order_release);
    WakeQueue();
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return true;
    // A thread that outlived one full wait is not waited for again (the
    // shut-down asks twice); once it has ended it is joined.
    const unsigned waitMs = stopTimedOut_ ? 0 : stopWaitMs.load();
    std::unique_lock lock(doneLock_);
    if (doneSignal_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return done_; })) {
        lock.unlock();
        thread_.join();
        stopTimedOut_ = false;
    } else if (!std::exchange(stopTimedOut_, true)) {
        // The thread may still use this module and the others: it is left
        // joinable, never detached, and the module stays (IsThreadActive).
        lock.unlock();
        if (auto* core = MxEventNotifierCore::GetInstance())
            core->LogSafely(MxLogClass::Error, 0, GetName(),
                            fmt::format("Thread did not end within {} ms.", waitMs));
    }
    return true;
}

void MxThreadedNotifier::ThreadMain() {
    ThreadLoop();
    std::lock_guard lock(doneLock_);
    done_ = true;
    doneSignal_.notify_all();
}

void MxThreadedNotifier::ThreadLoop() {
    while (IsRunning()) {
        std::unique_ptr<MxNotifyEvent> event = WaitForEvent(kIdleWaitMs);
        if (event) HandleGuarded(event);
    }
}

void MxThreadedNotifier::HandleGuarded(std::unique_ptr<MxNotifyEvent>& event) {
    try {
        HandleQueuedEvent(event);
    } catch (const MxExceptions& e) {
        if (auto* core = MxEventNotifierCore::GetInstance())
            core->LogSafely(MxLogClass::Error, 0, GetName(), "System error: " + e.GetReportText());
    } catch (...) {
        if (auto* core = MxEventNotifierCore::GetInstance())
            core->LogSafely(MxLogClass::Error, 0, GetName(), "Unhandled exception initializing system.");
    }
}
