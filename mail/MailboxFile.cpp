// Mailbox append under the dot-lock "INBOX.lock" and an fcntl lock on the
// mailbox.  Our own holder also keeps an flock(2) on its lock file; a lock
// file is removed only when it names a dead process of this host and
// nobody holds its flock; any other lock file is never removed, however old.
#include "mail/MailboxFile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mail/MboxBodyWriter.h"
#include "mail/MessageFiles.h"
#include "mail/MessageHeaders.h"
#include "platform/AtomicFile.h"
#include "platform/MailboxLockMarker.h"
#include "platform/ResourceErrors.h"
#include "platform/WriteAll.h"

namespace tarvex {

namespace {

// The lock files kept for reuse (MailboxFile::KeepLockFilesIn); each is open
// with our flock held and holds our marker.
class LockSpares {
  public:
    void SetDirectory(const std::string& directory) {
        std::lock_guard hold(lock_);
        spares_.clear();
        directory_ = directory;
        if (directory_.empty()) return;
        for (const std::string& name : ListMessageFiles(directory_, "lock_*.spare"))
            ::unlink((directory_ + "/" + name).c_str());
    }
    bool Take(UniqueFd& fd, std::string& path) {
        std::string directory;
        {
            std::lock_guard hold(lock_);
            if (directory_.empty()) return false;
            if (!spares_.empty()) {
                fd = std::move(spares_.back().first);
                path = std::move(spares_.back().second);
                spares_.pop_back();
                return true;
            }
            directory = directory_;
            path =
                directory + "/lock_" + std::to_string(::getpid()) + "_" + std::to_string(++made_) + ".spare";
        }
        fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd) return false;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 ||
            WriteAll(fd.Get(), MailboxLockMarker(::getpid())) != 0) {
            ::unlink(path.c_str());
            fd.Reset();
            return false;
        }
        return true;
    }
    // Keeps at most kKept: a batch that held more mailboxes at once gives
    // the others up.
    void Give(UniqueFd fd, std::string path) {
        std::lock_guard hold(lock_);
        if (!directory_.empty() && path.starts_with(directory_ + "/") && spares_.size() < kKept)
            spares_.emplace_back(std::move(fd), std::move(path));
        else
            ::unlink(path.c_str());
    }
    // A spare that cannot be linked where the mailboxes are: none from now on.
    void Disable() {
        std::lock_guard hold(lock_);
        for (auto& spare : spares_) ::unlink(spare.second.c_str());
        spares_.clear();
        directory_.clear();
    }

  private:
    static constexpr size_t kKept = 8;
    std::mutex lock_;
    std::string directory_;
    std::vector<std::pair<UniqueFd, std::string>> spares_;
    uint64_t made_ = 0;
};

LockSpares& Spares() {
    static LockSpares spares;
    return spares;
}

}  // namespace

void MailboxFile::KeepLockFilesIn(const std::string& directory) {
    Spares().SetDirectory(directory);
}

MailboxFile::LockResult MailboxFile::TryLock(int& error) {
    UniqueFd spare;
    std::string sparePath;
    if (Spares().Take(spare, sparePath)) {
        // Its time is that of this lock, as the other programs judge a
        // lock's age; the name appears with the marker and the flock held.
        ::futimens(spare.Get(), nullptr);
        if (::link(sparePath.c_str(), lockPath_.c_str()) == 0) {
            lock_ = std::move(spare);
            lockSpare_ = std::move(sparePath);
            return LockResult::kTaken;
        }
        error = errno;
        if (error == EEXIST) {
            Spares().Give(std::move(spare), std::move(sparePath));
            return LockResult::kBusy;
        }
        if (error == EXDEV || error == EPERM || error == EMLINK) {
            ::unlink(sparePath.c_str());
            Spares().Disable();
        } else if (error != ENOENT) {
            Spares().Give(std::move(spare), std::move(sparePath));
            return LockResult::kError;
        }
        // Otherwise (the spare's name gone, spares not linkable here): a new lock file.
    }
    // The lock file appears with its marker and our flock already in place:
    // an unnamed file gets both and is then linked under the lock's name,
    // which fails like an exclusive create when the name exists.  A crash
    // can therefore never leave a lock file that looks like another
    // program's (which would be waited for, for 20 minutes).
    // Readable by all: the other mbox programs read the holder's pid from it.
    UniqueFd fd(::open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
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
    fd.Reset(::open(lockPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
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

MailboxFile::LockResult MailboxFile::OpenMailbox(std::string& error) {
    mailbox_.Reset(::open(mailboxPath_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!mailbox_ && errno == ENOENT) {
        mailbox_.Reset(::open(mailboxPath_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        createdMailbox_ = static_cast<bool>(mailbox_);
    }
    if (!mailbox_) {
        systemError_ = errno;
        error = fmt::format("Unexpected error {} trying to lock mailbox file.", systemError_);
        return LockResult::kError;
    }
    // The write lock that readers and writers of the mbox convention take
    // with fcntl, on the whole file, after the dot-lock (their order).
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (::fcntl(mailbox_.Get(), F_SETLK, &whole) != 0) {
        if (errno == EINTR) continue;
        systemError_ = errno;
        mailbox_.Reset();
        if (systemError_ == EAGAIN || systemError_ == EACCES) return LockResult::kBusy;
        error = fmt::format("Unexpected error {} trying to lock mailbox file.", systemError_);
        return LockResult::kError;
    }
    off_t size = ::lseek(mailbox_.Get(), 0, SEEK_END);
    if (size < 0) {
        systemError_ = errno;
        mailbox_.Reset();
        error = fmt::format("Unexpected error {} trying to reset mailbox file pointer.", systemError_);
        return LockResult::kError;
    }
    return LockResult::kTaken;
}

bool MailboxFile::FailureIsTemporary() const {
    return waitedOut_ || IsTemporaryError(systemError_);
}

std::string MailboxFile::Lock(const std::string& directory, const MailboxLockPolicy& policy) {
    interrupted_ = waitedOut_ = false;
    systemError_ = 0;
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
        if (result == LockResult::kError) {
            systemError_ = sysError;
            return fmt::format("Unexpected error {} occured trying to lock mailbox lock file.", sysError);
        }
        if (result == LockResult::kTaken) {
            std::string error;
            result = OpenMailbox(error);
            if (result == LockResult::kTaken) return {};
            ReleaseLockFile();
            if (result == LockResult::kError) return error;
            // Another program holds the mailbox's fcntl lock: it is waited
            // for as its dot-lock would be.
        } else if (RemoveIfStale()) {
            continue;
        }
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
    const off_t start = ::lseek(mailbox_.Get(), 0, SEEK_END);
    // Separator, body and closing LF leave in as few writes as they fit.
    std::string error = MboxBodyWriter::CopyBody(sourceFd, mailbox_.Get(), separator, "\n", &systemError_);
    if (error.empty()) {
        endsWithLine_ = true;
        return error;
    }
    // The locks are ours: what this append wrote goes again, so that a
    // message tried again later is not preceded by a piece of itself.
    if (start >= 0 && ::ftruncate(mailbox_.Get(), start) == 0) return error;
    endsWithLine_ = WriteAll(mailbox_.Get(), "\n") == 0;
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
    if (::fdatasync(mailbox_.Get()) != 0) {
        systemError_ = errno;
        return fmt::format("Unexpected error {} writing information to mailbox file.", systemError_);
    }
    if (createdMailbox_) {
        if (const int e = AtomicFile::SyncDirectory(directory_); e != 0) {
            systemError_ = e;
            return fmt::format("Unexpected error {} writing information to mailbox file.", e);
        }
        createdMailbox_ = false;
    }
    return {};
}

void MailboxFile::ReleaseLockFile() {
    if (lock_) {
        ::unlink(lockPath_.c_str());
        if (lockSpare_.empty())
            lock_.Reset();
        else
            Spares().Give(std::move(lock_), std::move(lockSpare_));
        lockSpare_.clear();
    }
}

void MailboxFile::Unlock() {
    // Closing the mailbox ends its fcntl lock, before the dot-lock goes.
    mailbox_.Reset();
    ReleaseLockFile();
}

}  // namespace tarvex
