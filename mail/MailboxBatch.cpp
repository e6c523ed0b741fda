// One lock and one flush per mailbox for a batch of messages.
#include "mail/MailboxBatch.h"

#include <chrono>
#include <utility>

namespace tarvex {

std::string MailboxBatch::Append(const std::string& directory, int sourceFd, time_t now,
                                 const MailboxLockPolicy& policy, bool& interrupted,
                                 std::string_view traceFields) {
    interrupted = false;
    auto it = held_.find(directory);
    if (it == held_.end()) {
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
        interrupted = held->file.Interrupted();
        if (!error.empty()) return error;
        it = held_.emplace(directory, std::move(held)).first;
    }
    it->second->messages.insert(current_);
    return it->second->file.Append(sourceFd, now, traceFields);
}

void MailboxBatch::CommitHeld() {
    for (auto& [directory, held] : held_) {
        ++flushes_;
        if (std::string error = held->file.Sync(); !error.empty()) {
            result_.notDurable.insert(held->messages.begin(), held->messages.end());
            result_.errors.push_back(held->file.MailboxPath() + ": " + error);
        }
        held->file.Unlock();
    }
    held_.clear();
}

MailboxBatch::Result MailboxBatch::Commit() {
    CommitHeld();
    return std::exchange(result_, {});
}

}  // namespace tarvex
