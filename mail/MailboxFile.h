// One append to an account's mailbox "INBOX" under the lock-file protocol
// shared with the mailbox-access servers: the lock is the existence of
// "INBOX.lock", created exclusively and deleted when the append is done.
// Ours also holds an flock and the marker of platform/MailboxLockMarker.h
// ("tarvex-mailstore pid=<pid>\n"), so that a lock left by a crashed server
// can be told from another program's live lock.
// Format: "From - " + 24-character date + LF, the body (MboxBodyWriter),
// one LF.  The directory comes from the mail store, built from names read
// out of the account database; the body is untrusted.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "platform/UniqueFd.h"
#include "util/KvEvent.h"

namespace tarvex {

struct MailboxLockPolicy {
    // Longest wait for another holder of the lock file (240 tries of 5 s).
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
    // An append that was not closed leaves what it wrote followed by one LF
    // and releases the lock.
    ~MailboxFile();

    // Locks and opens `directory` + "INBOX" (the directory ends with '/' and
    // exists) and writes the separator line dated `now`.  Returns an empty
    // text on success, else the error text; on error nothing stays locked.
    std::string Open(const std::string& directory, time_t now, const MailboxLockPolicy& policy);
    // Open failed because the policy's stop event ended the lock wait.
    bool Interrupted() const { return interrupted_; }
    // Copies the body from the current position of `sourceFd`.
    std::string AppendBody(int sourceFd);
    // Ends the message, makes it durable and releases the lock.
    std::string Close();

    const std::string& MailboxPath() const { return mailboxPath_; }
    const std::string& LockPath() const { return lockPath_; }

  private:
    enum class LockResult { kTaken, kBusy, kError };
    LockResult TryLock(int& error);
    // Removes the lock file if it is a dead lock of ours; true: try again.
    bool RemoveIfStale();
    std::string OpenMailbox();
    // Writes the closing LF, closes the mailbox and deletes the lock file.
    void Release();

    std::string mailboxPath_;
    std::string lockPath_;
    std::string directory_;
    UniqueFd lock_;
    UniqueFd mailbox_;
    bool createdMailbox_ = false;
    bool interrupted_ = false;
};

}  // namespace tarvex
