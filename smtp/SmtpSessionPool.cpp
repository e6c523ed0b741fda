// The waiting client connections, oldest first.
#include "smtp/SmtpSessionPool.h"

#include <algorithm>
#include <limits>

#include "mail/MxMailEvents.h"

namespace tarvex {

// Matches jobs to open connections by entry, with raw connection pointers in waiting_ and busy_
// and owned jobs in parked_. Place tries busy connections, then waiting ones, and otherwise parks
// the job or leaves it to the caller. Offer moves a connection from busy to waiting, or straight
// to a parked job, while Withdraw drops it and hands on or returns the jobs left behind. One
// non-recursive mutex guards these lists, so connection calls made from here must not call back
// into the pool.
SmtpSessionPool::~SmtpSessionPool() = default;

// Deadlines already set stay as they are; a lower maxWaiting trims the waiting list only at the
// next accepted Offer.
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
    // A refused connection keeps its busy row until Withdraw. The zero test on maxWaiting also
    // keeps the loop below from calling front() on an empty list.
    if (closed_ || carried >= limits_.messagesPerConnection || limits_.idleMs == 0 || limits_.maxWaiting == 0)
        return false;
    std::erase_if(busy_, [&](const Busy& b) { return b.connection == &connection; });
    // A successor parked for the entry is its next job, without a wait.
    for (auto parked = parked_.begin(); parked != parked_.end(); ++parked) {
        if (parked->entry != entry) continue;
        if (!connection.TakeJob(parked->job)) break;
        parked_.erase(parked);
        busy_.push_back({entry, &connection});
        return true;
    }
    // A loop, since the limit may have dropped: with three waiting and maxWaiting now 1, all three
    // are released before this one is added.
    while (waiting_.size() >= limits_.maxWaiting) {
        waiting_.front().connection->Release();
        waiting_.erase(waiting_.begin());
    }
    waiting_.push_back({entry, &connection, nowMs + limits_.idleMs});
    return true;
}

std::vector<std::unique_ptr<MxEvent_SendMessage>> SmtpSessionPool::Withdraw(
    SmtpReusableConnection& connection) {
    std::lock_guard hold(lock_);
    // Copied out because the rows that hold it are erased next; it stays empty for a connection
    // the pool does not list.
    std::string entry;
    for (const Waiting& w : waiting_)
        if (w.connection == &connection) entry = w.entry;
    for (const Busy& b : busy_)
        if (b.connection == &connection) entry = b.entry;
    // Must precede HandLocked, which could otherwise give a job back to the connection that is
    // leaving.
    std::erase_if(waiting_, [&](const Waiting& w) { return w.connection == &connection; });
    std::erase_if(busy_, [&](const Busy& b) { return b.connection == &connection; });
    std::vector<std::unique_ptr<MxEvent_SendMessage>> orphans;
    const auto open = [&] {
        return std::any_of(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.entry == entry; }) ||
               std::any_of(waiting_.begin(), waiting_.end(),
                           [&](const Waiting& w) { return w.entry == entry; });
    };
    if (entry.empty()) return orphans;
    // A connection that waits there takes what waited for this one.
    for (auto parked = parked_.begin(); parked != parked_.end();) {
        if (parked->entry == entry && HandLocked(entry, parked->job)) {
            parked = parked_.erase(parked);
            continue;
        }
        ++parked;
    }
    // Evaluated only now, because HandLocked also drops waiting connections that refuse a job.
    if (open()) return orphans;
    for (auto parked = parked_.begin(); parked != parked_.end();) {
        if (parked->entry != entry) {
            ++parked;
            continue;
        }
        orphans.push_back(std::move(parked->job));
        parked = parked_.erase(parked);
    }
    return orphans;
}

void SmtpSessionPool::AddBusy(const std::string& entry, SmtpReusableConnection& connection) {
    std::lock_guard hold(lock_);
    if (!closed_) busy_.push_back({entry, &connection});
}

bool SmtpSessionPool::Place(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job) {
    std::lock_guard hold(lock_);
    // The oldest job waiting for the entry goes first.
    if (auto oldest = FindParked(entry); oldest != parked_.end()) {
        // With A, B parked and C arriving, the swap takes A out and the rotation leaves B, C. The
        // caller may therefore get A back on false, while C stays parked.
        std::swap(job, oldest->job);
        std::rotate(oldest, oldest + 1, parked_.end());
    }
    // With maxWaiting 2, an ordinary job whose entry has the only busy connection is returned to
    // the caller; with two busy, counted over all entries, it is parked.
    size_t busyHere = 0;
    for (const Busy& busy : busy_) {
        if (busy.entry != entry) continue;
        ++busyHere;
        if (busy.connection->TakeSuccessor(job, limits_.messagesPerConnection)) return true;
    }
    if (HandLocked(entry, job)) return true;
    // Every connection allowed is in a transaction, and one of them there:
    // the job waits for it rather than open one more.
    if (closed_ || busyHere == 0 || (!job->successor && busy_.size() < limits_.maxWaiting)) return false;
    // The front restores A, B, C, keeping each entry's jobs oldest first, as FindParked expects.
    parked_.insert(parked_.begin(), Parked{entry, std::move(job)});
    return true;
}

std::unique_ptr<MxEvent_SendMessage> SmtpSessionPool::TakeParked(const std::string& entry) {
    std::lock_guard hold(lock_);
    auto oldest = FindParked(entry);
    if (oldest == parked_.end()) return nullptr;
    std::unique_ptr<MxEvent_SendMessage> job = std::move(oldest->job);
    parked_.erase(oldest);
    return job;
}

std::vector<SmtpSessionPool::Parked>::iterator SmtpSessionPool::FindParked(const std::string& entry) {
    return std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.entry == entry; });
}

// Walks backwards by index, so erasing a row leaves those still to be visited in place.
bool SmtpSessionPool::HandLocked(const std::string& entry, std::unique_ptr<MxEvent_SendMessage>& job) {
    for (size_t i = waiting_.size(); i-- > 0;) {
        if (waiting_[i].entry != entry) continue;
        SmtpReusableConnection* connection = waiting_[i].connection;
        // Taken or closing, it waits no more.
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
        if (connection->TakeJob(job)) {
            busy_.push_back({entry, connection});
            return true;
        }
    }
    return false;
}

uint32_t SmtpSessionPool::Expire(uint64_t nowMs) {
    std::lock_guard hold(lock_);
    // This start value caps the minimum, so the narrowing cast at the end loses nothing.
    uint64_t next = std::numeric_limits<uint32_t>::max();
    std::erase_if(waiting_, [&](const Waiting& w) {
        // A wait begun at 5000 with idleMs 1000 ends at 6000 inclusive; at 5400 it yields 600.
        if (w.untilMs <= nowMs) {
            w.connection->Release();
            return true;
        }
        next = std::min(next, w.untilMs - nowMs);
        return false;
    });
    return static_cast<uint32_t>(next);
}

void SmtpSessionPool::Close() {
    std::lock_guard hold(lock_);
    // From here Offer and Place return false and AddBusy does nothing. Busy connections are
    // forgotten without a Release.
    closed_ = true;
    for (const Waiting& w : waiting_) w.connection->Release();
    waiting_.clear();
    busy_.clear();
    // The server stops: a job not begun is not answered.
    parked_.clear();
}

size_t SmtpSessionPool::GetWaitingCount() {
    std::lock_guard hold(lock_);
    return waiting_.size();
}

}  // namespace tarvex
