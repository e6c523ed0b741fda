// Manual- and auto-reset events; see KvEvent.h.
#include "util/KvEvent.h"

#include <chrono>

// The flag under the mutex is the event itself and the condition variable only tells waiters to
// look again, so a Set before the Wait is not lost.
void KvEvent::Set() {
    {
        std::lock_guard lock(mutex_);
        if (set_) return;
        set_ = true;
    }
    if (manualReset_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

void KvEvent::Reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool KvEvent::Wait(unsigned long timeoutMs) {
    std::unique_lock lock(mutex_);
    const auto isSet = [this] { return set_; };
    if (timeoutMs == kInfinite)
        changed_.wait(lock, isSet);
    else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet))
        return false;
    // Cleared under the same lock that saw it set, so one waiter takes it.
    if (!manualReset_) set_ = false;
    return true;
}

bool KvEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return set_;
}
