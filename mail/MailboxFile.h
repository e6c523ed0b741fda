// Appends to an account's mailbox "INBOX" under the locks that the other
// mbox programs (IMAP servers, mail readers) take and honour: the dot-lock
// "INBOX.lock", created exclusively and deleted when the appends are done,
// holding "<pid>:<hostname>" (platform/MailboxLockMarker.h), then an fcntl
// write lock on the whole mailbox for the appends.  Ours also keeps an
// flock on its lock file, so that a live lock of ours is never taken for a
// stale one.  A lock of a dead process of this host is stale and removed;
// any other lock is waited for.  Format of each message:
// "From - " + 24-character date + LF, the delivery's header fields
// ("Return-Path:", "Delivered-To:"), the body (MboxBodyWriter), one LF.
// The directory comes from the mail store, built from names read out of the
// account database; the body is untrusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"
#include "util/KvEvent.h"

namespace tarvex {

struct MailboxLockPolicy {
    // Longest wait for another holder of the locks.
    std::chrono::milliseconds totalWait{240 * 5000};
    // The wait re-checks the lock file with a back-off up to this step.
    std::chrono::milliseconds maxStep{5000};
    // Set when the server stops: the wait gives up at once (Interrupted).
    KvEvent* stop = nullptr;
};

class MailboxFile {
  public:
    static constexpr size_t kMaxLockPathLength = 256;

    MailboxFile() = default;
    MailboxFile(const MailboxFile&) = delete;
    MailboxFile& operator=(const MailboxFile&) = delete;
    ~MailboxFile() { Unlock(); }

    // Locks and opens `directory` + "INBOX" (the directory ends with '/' and
    // exists).  Returns an empty text on success, else the error text; on
    // error nothing stays locked.
    std::string Lock(const std::string& directory, const MailboxLockPolicy& policy);
    // Lock failed because the policy's stop event ended the lock wait, or
    // because another holder kept the lock for the whole wait.
    bool Interrupted() const { return interrupted_; }
    bool WaitedOut() const { return waitedOut_; }
    // The last failure of Lock or Append has a passing cause (a lock held
    // elsewhere, a full disk, an I/O error...): the message may be tried
    // again later; otherwise trying again would fail the same way.
    bool FailureIsTemporary() const;
    bool IsLocked() const { return static_cast<bool>(mailbox_); }

    // Appends one message dated `now`: `traceFields` (header fields of the
    // delivery, each ended by CR LF, written as they are), then the body,
    // the rest of `sourceFd` from its current position.  After a failure the
    // mailbox is cut back to where the append began (or, if that fails, what
    // was written is ended with one LF), and takes further messages.
    std::string Append(int sourceFd, time_t now, std::string_view traceFields = {});
    // Makes every message appended so far durable.
    std::string Sync();
    // fdatasync calls on mailboxes in this process so far (for benchmarks).
    static uint64_t FlushCalls();
    // Lock files are made once in `directory` ("lock_<pid>_<n>.spare", on
    // the mailboxes' file system), each with its marker and our flock, and
    // linked under a mailbox's lock name while it is held, instead of a new
    // file per lock (a new inode costs much on ext4 without a journal);
    // empty: a new file each time.  Spares left there by an earlier run are
    // removed.  Call while no mailbox is locked (at the start).
    static void KeepLockFilesIn(const std::string& directory);
    // Closes the mailbox and deletes the lock file.
    void Unlock();

    const std::string& MailboxPath() const { return mailboxPath_; }
    const std::string& LockPath() const { return lockPath_; }

  private:
    enum class LockResult { kTaken, kBusy, kError };
    LockResult TryLock(int& error);
    // Opens the mailbox and takes its fcntl lock.
    LockResult OpenMailbox(std::string& error);
    // Removes the lock file if it is a dead lock of ours; true: try again.
    bool RemoveIfStale();
    void ReleaseLockFile();

    std::string mailboxPath_;
    std::string lockPath_;
    std::string directory_;
    UniqueFd lock_;
    std::string lockSpare_;  // the spare that lock_ is, or empty
    UniqueFd mailbox_;
    bool createdMailbox_ = false;
    // The mailbox is known to end with a line end (or to be empty).
    bool endsWithLine_ = false;
    bool interrupted_ = false;
    bool waitedOut_ = false;
    int systemError_ = 0;  // errno of the last failure, 0 for none
};

}  // namespace tarvex
