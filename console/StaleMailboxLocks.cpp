// Stale-lock removal: the lock is opened without following links, judged
// by the mail store's own test of its text, and unlinked only while the
// name still refers to the file judged.
#include "console/StaleMailboxLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/TarvexDbCalls.h"
#include "platform/MailboxLockMarker.h"
#include "platform/PathComponent.h"
#include "platform/UniqueFd.h"

namespace tarvex {

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool RemoveLockIfDeadServer(const std::string& lockPath) {
    UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat held {};
    if (::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (!IsAbandonedMailboxLock(fd.Get())) return false;
    // Unlinked only while the name still refers to the file judged.
    struct stat named {};
    if (::lstat(lockPath.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        return false;
    }
    return ::unlink(lockPath.c_str()) == 0;
}

int RemoveStaleMailboxLocks(const MailboxDirectories& mailboxes) {
    int removed = 0;
    auto domains = EnumerateDomains();
    if (!domains) return 0;
    for (const std::string& domain : *domains) {
        std::string directory = mailboxes.DomainDirectory(domain);
        auto accounts = EnumerateAccounts(domain);
        if (directory.empty() || !accounts) continue;
        for (const std::string& account : *accounts) {
            if (!IsPlainPathComponent(account)) continue;
            const std::string mailbox = directory + account + "/INBOX";
            const std::string lock = mailbox + ".lock";
            if (IsRegularFile(mailbox) && IsRegularFile(lock) && RemoveLockIfDeadServer(lock)) ++removed;
        }
    }
    return removed;
}

}  // namespace tarvex
