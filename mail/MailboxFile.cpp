// Mailbox append under the "INBOX.lock" protocol.  Our own holder also keeps
// an flock(2) on its lock file and writes our marker into it, so that a lock
// file left by a crashed server can be told from a live one; a lock file of
// any other program is never removed, however old.
#include "mail/MailboxFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "mail/MboxBodyWriter.h"
#include "mail/MessageHeaders.h"
#include "platform/AtomicFile.h"
#include "platform/MailboxLockMarker.h"
#include "platform/WriteAll.h"

namespace tarvex {

MailboxFile::LockResult MailboxFile::TryLock(int& error) {
    // The lock file appears with its marker and our flock already in place:
    // an unnamed file gets both and is then linked under the lock's name,
    // which fails like an exclusive create when the name exists.  A crash
    // can therefore never leave a lock file that looks like another
    // program's (which would be waited for, for 20 minutes).
    UniqueFd fd(::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd) {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
            WriteAll(fd.Get(), MailboxLockMarker(::getpid())) == 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, lockPath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                lock_ = std::move(fd);
                return LockResult::kTaken;
            }
            error = errno;
            if (error == EEXIST) return LockResult::kBusy;
            if (error != ENOENT && error != EPERM && error != EXDEV) return LockResult::kError;
        }
        fd.Reset();  // no /proc, or a file system that cannot link it: the plain way
    }
    fd.Reset(::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        error = errno;
        return error == EEXIST ? LockResult::kBusy : LockResult::kError;
    }
    // Nobody else can hold a lock on a file created a moment ago except a
    // stale-lock check, which holds its shared lock only briefly.  The
    // marker follows the flock, so whoever reads it finds the flock held.
    while (::flock(fd.Get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    lock_ = std::move(fd);
    // Without the marker the file is simply a lock of unknown origin, which
    // is waited for, never removed: a failed write costs nothing else.
    WriteAll(lock_.Get(), MailboxLockMarker(::getpid()));
    return LockResult::kTaken;
}

bool MailboxFile::RemoveIfStale() {
    UniqueFd fd(::open(lockPath_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno == ENOENT;  // released meanwhile: try again at once
    if (!IsAbandonedMailboxLock(fd.Get())) return false;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.Get(), &held) != 0) return false;
    if (::stat(lockPath_.c_str(), &named) != 0) return errno == ENOENT;
    if (named.st_ino != held.st_ino || named.st_dev != held.st_dev) return true;  // a new one: look again
    return ::unlink(lockPath_.c_str()) == 0 || errno == ENOENT;
}

std::string MailboxFile::OpenMailbox() {
    mailbox_.Reset(::open(mailboxPath_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!mailbox_ && errno == ENOENT) {
        mailbox_.Reset(::open(mailboxPath_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        createdMailbox_ = static_cast<bool>(mailbox_);
    }
    if (!mailbox_) return fmt::format("Unexpected error {} trying to lock mailbox file.", errno);
    off_t size = ::lseek(mailbox_.Get(), 0, SEEK_END);
    if (size < 0) return fmt::format("Unexpected error {} trying to reset mailbox file pointer.", errno);
    return {};
}

std::string MailboxFile::Lock(const std::string& directory, const MailboxLockPolicy& policy) {
    interrupted_ = waitedOut_ = false;
    directory_ = directory;
    mailboxPath_ = directory + "INBOX";
    lockPath_ = mailboxPath_ + ".lock";
    if (lockPath_.size() > kMaxLockPathLength) return "Constructed filename for mailbox too long.";

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + policy.totalWait;
    auto step = std::chrono::milliseconds(5);
    for (;;) {
        int sysError = 0;
        LockResult result = TryLock(sysError);
        if (result == LockResult::kTaken) break;
        if (result == LockResult::kError)
            return fmt::format("Unexpected error {} occured trying to lock mailbox lock file.", sysError);
        if (RemoveIfStale()) continue;
        auto now2 = Clock::now();
        if (now2 >= deadline) {
            waitedOut_ = true;
            return "Mailbox lock file still present, gave up waiting for it.";
        }
        // The holder is another process: there is no event to wait on, so
        // look again with a growing step, never past the deadline; the
        // server's stop ends the wait at once.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(step, deadline - now2));
        if (policy.stop ? policy.stop->Wait(static_cast<unsigned long>(wait.count()))
                        : (std::this_thread::sleep_for(wait), false)) {
            interrupted_ = true;
            return "Mailbox lock wait ended: the server is stopping.";
        }
        step = std::min(step * 2, policy.maxStep);
    }

    std::string error = OpenMailbox();
    if (!error.empty()) Unlock();
    return error;
}

std::string MailboxFile::Append(int sourceFd, time_t now, std::string_view traceFields) {
    std::string separator;
    if (!endsWithLine_) {
        // A crash in the middle of an earlier append can leave the file
        // without its last line end; the separator must start a line.
        const off_t size = ::lseek(mailbox_.Get(), 0, SEEK_END);
        char last = '\n';
        if (size > 0 && ::pread(mailbox_.Get(), &last, 1, size - 1) == 1 && last != '\n') separator = "\n";
    }
    separator += "From - " + FormatSeparatorDate(now) + "\n";
    separator += traceFields;
    // Separator, body and closing LF leave in as few writes as they fit.
    std::string error = MboxBodyWriter::CopyBody(sourceFd, mailbox_.Get(), separator, "\n");
    endsWithLine_ = error.empty() || WriteAll(mailbox_.Get(), "\n") == 0;
    return error;
}

namespace {
std::atomic<uint64_t> flushCalls{0};
}

uint64_t MailboxFile::FlushCalls() {
    return flushCalls.load();
}

std::string MailboxFile::Sync() {
    if (!mailbox_) return {};
    ++flushCalls;
    if (::fdatasync(mailbox_.Get()) != 0)
        return fmt::format("Unexpected error {} writing information to mailbox file.", errno);
    if (createdMailbox_) {
        if (const int e = AtomicFile::SyncDirectory(directory_); e != 0)
            return fmt::format("Unexpected error {} writing information to mailbox file.", e);
        createdMailbox_ = false;
    }
    return {};
}

void MailboxFile::Unlock() {
    mailbox_.Reset();
    if (lock_) {
        ::unlink(lockPath_.c_str());
        lock_.Reset();
    }
}

}  // namespace tarvex
