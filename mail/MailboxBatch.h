// The mailbox appends of one batch of incoming messages: each mailbox is
// locked at the first message of the batch that goes to it, takes the
// batch's later messages under the same lock, and is flushed once, when
// the batch is committed; only then may the batch's incoming files go.
// A mailbox whose lock another program holds is waited for only after the
// mailboxes held so far were committed, so no lock is held while waiting;
// once its wait ran out, the batch's later appends to it fail at once.
// Directories and bodies as for MailboxFile.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/MailboxFile.h"

namespace tarvex {

class MailboxBatch {
  public:
    struct Result {
        // The recipients (by BeginMessage id, then BeginRecipient name)
        // whose append may not be durable: their mailbox could not be
        // flushed.
        std::map<size_t, std::set<std::string>> notDurable;
        std::vector<std::string> errors;  // "<mailbox>: <error text>"
    };

    MailboxBatch() = default;
    MailboxBatch(const MailboxBatch&) = delete;
    MailboxBatch& operator=(const MailboxBatch&) = delete;
    // Commits what was not committed.
    ~MailboxBatch() { Commit(); }

    struct AppendStatus {
        bool interrupted = false;  // the server's stop ended a lock wait
        bool temporary = false;    // a passing cause: the append may be tried again later
    };

    // The appends from now on belong to message `id`, for recipient `rcpt`.
    void BeginMessage(size_t id) { current_ = id; }
    void BeginRecipient(std::string rcpt) { currentRcpt_ = std::move(rcpt); }
    // Appends the rest of `sourceFd` as one message to the mailbox in
    // `directory`, after `traceFields` (MailboxFile::Append).  Empty text, or
    // the error text with `status` saying why.
    std::string Append(const std::string& directory, int sourceFd, time_t now,
                       const MailboxLockPolicy& policy, AppendStatus& status,
                       std::string_view traceFields = {});
    // Flushes every mailbox of the batch once and releases its lock.
    Result Commit();

    // fdatasync calls of this batch's mailboxes so far.
    uint64_t FlushCount() const { return flushes_; }

    // Answers of the user database and the configuration, kept for the
    // rest of the batch so that its messages to the same accounts ask once
    // (a change applies from the next batch).  Callers keep only answers
    // that were found, never a failure, so a passing fault is asked again.
    // Keys and values are the callers'; Commit forgets them.
    const std::string* Recall(const std::string& key) const;
    void Remember(const std::string& key, std::string value) { facts_[key] = std::move(value); }

  private:
    struct Held {
        MailboxFile file;
        std::set<std::pair<size_t, std::string>> appends;
    };
    void CommitHeld();

    std::map<std::string, std::unique_ptr<Held>> held_;
    // Mailboxes whose lock wait ran out in this batch.
    std::set<std::string> busy_;
    Result result_;
    size_t current_ = 0;
    std::string currentRcpt_;
    uint64_t flushes_ = 0;
    std::map<std::string, std::string> facts_;
};

}  // namespace tarvex
