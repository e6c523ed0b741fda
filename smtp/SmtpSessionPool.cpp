// The waiting client connections, oldest first.
#include "smtp/SmtpSessionPool.h"

#include <algorithm>
#include <limits>

namespace tarvex {

// Keeps idle client connections in a vector ordered by when they began to wait, so the front is
// the oldest and a search from the back finds the most recent. Offer adds an entry; Hand,
// Withdraw, Expire and Close remove them. One mutex guards the list, limits and closed flag and
// stays held during TakeJob and Release, so neither may call back into the pool.
void SmtpSessionPool::SetLimits(Limits limits) {
    std::lock_guard hold(lock_);
    limits_ = limits;
}

SmtpSessionPool::Limits SmtpSessionPool::GetLimits() {
    std::lock_guard hold(lock_);
    return limits_;
}

bool SmtpSessionPool::Offer(const std::string& entry, SmtpReusableConnection& connection, int carried,
                            uint64_t nowMs) {
    std::lock_guard hold(lock_);
    // A zero maxWaiting must be refused here, or the loop below would call front() on an empty
    // vector.
    if (closed_ || carried >= limits_.messagesPerConnection || limits_.idleMs == 0 || limits_.maxWaiting == 0)
        return false;
    // Loops because SetLimits may have lowered the bound: with five waiting and a limit of 2, four
    // are released before the new one joins.
    while (waiting_.size() >= limits_.maxWaiting) {
        waiting_.front().connection->Release();
        waiting_.erase(waiting_.begin());
    }
    waiting_.push_back({entry, &connection, nowMs + limits_.idleMs});
    return true;
}

void SmtpSessionPool::Withdraw(SmtpReusableConnection& connection) {
    std::lock_guard hold(lock_);
    std::erase_if(waiting_, [&](const Waiting& w) { return w.connection == &connection; });
}

bool SmtpSessionPool::Hand(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job) {
    std::lock_guard hold(lock_);
    for (size_t i = waiting_.size(); i-- > 0;) {
        if (waiting_[i].entry != entry) continue;
        SmtpReusableConnection* connection = waiting_[i].connection;
        // Taken or closing, it waits no more.
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        // On refusal the job is still the caller's and the search goes on; the erase moved only
        // entries already visited.
        if (connection->TakeJob(job)) return true;
    }
    return false;
}

uint32_t SmtpSessionPool::Expire(uint64_t nowMs) {
    std::lock_guard hold(lock_);
    uint64_t next = std::numeric_limits<uint32_t>::max();
    std::erase_if(waiting_, [&](const Waiting& w) {
        if (w.untilMs <= nowMs) {
            w.connection->Release();
            return true;
        }
        // Cannot wrap, as expired entries returned above.
        next = std::min(next, w.untilMs - nowMs);
        return false;
    });
    return static_cast<uint32_t>(next);
}

void SmtpSessionPool::Close() {
    std::lock_guard hold(lock_);
    closed_ = true;
    for (const Waiting& w : waiting_) w.connection->Release();
    waiting_.clear();
}

size_t SmtpSessionPool::GetWaitingCount() {
    std::lock_guard hold(lock_);
    return waiting_.size();
}

}  // namespace tarvex
