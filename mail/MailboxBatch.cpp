// One lock and one flush per mailbox for a batch of messages.
#include "mail/MailboxBatch.h"

#include <chrono>
#include <utility>

namespace tarvex {

std::string MailboxBatch::Append(const std::string& directory, int sourceFd, time_t now,
                                 const MailboxLockPolicy& policy, AppendStatus& status,
                                 std::string_view traceFields) {
    status = {};
    auto it = held_.find(directory);
    if (it == held_.end()) {
        if (busy_.count(directory)) {
            status.temporary = true;
            return "Mailbox lock file still present, gave up waiting for it.";
        }
        auto held = std::make_unique<Held>();
        std::string error;
        if (held_.empty()) {
            error = held->file.Lock(directory, policy);
        } else {
            // Waiting while holding other mailboxes would keep their owners
            // waiting too: the held ones are committed first.
            MailboxLockPolicy once = policy;
            once.totalWait = std::chrono::milliseconds(0);
            error = held->file.Lock(directory, once);
            if (held->file.WaitedOut()) {
                CommitHeld();
                error = held->file.Lock(directory, policy);
            }
        }
        status.interrupted = held->file.Interrupted();
        if (!error.empty()) {
            status.temporary = held->file.FailureIsTemporary();
            if (held->file.WaitedOut()) busy_.insert(directory);
            return error;
        }
        it = held_.emplace(directory, std::move(held)).first;
    }
    std::string error = it->second->file.Append(sourceFd, now, traceFields);
    if (!error.empty()) {
        status.temporary = it->second->file.FailureIsTemporary();
        return error;
    }
    it->second->appends.emplace(current_, currentRcpt_);
    return error;
}

void MailboxBatch::CommitHeld() {
    for (auto& [directory, held] : held_) {
        ++flushes_;
        if (std::string error = held->file.Sync(); !error.empty()) {
            for (const auto& [id, rcpt] : held->appends) result_.notDurable[id].insert(rcpt);
            result_.errors.push_back(held->file.MailboxPath() + ": " + error);
        }
        held->file.Unlock();
    }
    held_.clear();
}

const std::string* MailboxBatch::Recall(const std::string& key) const {
    auto it = facts_.find(key);
    return it == facts_.end() ? nullptr : &it->second;
}

MailboxBatch::Result MailboxBatch::Commit() {
    CommitHeld();
    busy_.clear();
    facts_.clear();
    return std::exchange(result_, {});
}

}  // namespace tarvex
