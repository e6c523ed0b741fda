// The mailbox appends of one batch of incoming messages: each mailbox is
// locked at the first message of the batch that goes to it, takes the
// batch's later messages under the same lock, and is flushed once, when
// the batch is committed; only then may the batch's incoming files go.
// A mailbox whose lock another program holds is waited for only after the
// mailboxes held so far were committed, so no lock is held while waiting.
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
        // The messages (by BeginMessage id) of which an append may not be
        // durable: a mailbox they went to could not be flushed.
        std::set<size_t> notDurable;
        std::vector<std::string> errors;  // "<mailbox>: <error text>"
    };

    MailboxBatch() = default;
    MailboxBatch(const MailboxBatch&) = delete;
    MailboxBatch& operator=(const MailboxBatch&) = delete;
    // Commits what was not committed.
    ~MailboxBatch() { Commit(); }

    // The appends from now on belong to message `id`.
    void BeginMessage(size_t id) { current_ = id; }
    // Appends the rest of `sourceFd` as one message to the mailbox in
    // `directory`, after `traceFields` (MailboxFile::Append).  Empty text, or
    // the error text; `interrupted` when the server's stop ended a lock wait.
    std::string Append(const std::string& directory, int sourceFd, time_t now,
                       const MailboxLockPolicy& policy, bool& interrupted, std::string_view traceFields = {});
    // Flushes every mailbox of the batch once and releases its lock.
    Result Commit();

    // fdatasync calls of this batch's mailboxes so far.
    uint64_t FlushCount() const { return flushes_; }

  private:
    struct Held {
        MailboxFile file;
        std::set<size_t> messages;
    };
    void CommitHeld();

    std::map<std::string, std::unique_ptr<Held>> held_;
    Result result_;
    size_t current_ = 0;
    uint64_t flushes_ = 0;
};

}  // namespace tarvex
