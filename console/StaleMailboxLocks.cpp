// Stale-lock removal: the lock is opened without following links, held
// with an exclusive flock while it is judged (a live writer of ours holds
// one), and unlinked only while the name still refers to the file judged.
#include "console/StaleMailboxLocks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "console/ProcessWatch.h"
#include "console/TarvexDbCalls.h"
#include "platform/PathComponent.h"
#include "platform/UniqueFd.h"

namespace tarvex {

namespace {

// What our server's mailbox writer records in its lock file, after taking
// its flock: the single line "tarvex-mailstore pid=<pid>\n" (the format of
// the mail store's lock marker).
constexpr std::string_view kServerLockMarker = "tarvex-mailstore pid=";
constexpr std::size_t kMaxLockContent = 256;

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<pid_t> ServerLockOwner(std::string_view content) {
    if (!content.starts_with(kServerLockMarker) || !content.ends_with('\n')) return std::nullopt;
    content.remove_prefix(kServerLockMarker.size());
    content.remove_suffix(1);
    pid_t pid = 0;
    auto [end, error] = std::from_chars(content.data(), content.data() + content.size(), pid);
    if (error != std::errc() || end != content.data() + content.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool RemoveLockIfDeadServer(const std::string& lockPath) {
    UniqueFd fd(::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    struct stat held {};
    if (::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;  // a live writer of ours
    char buffer[kMaxLockContent] = {};
    ssize_t length = ::pread(fd.Get(), buffer, sizeof buffer, 0);
    if (length <= 0) return false;
    std::optional<pid_t> owner = ServerLockOwner(std::string_view(buffer, static_cast<std::size_t>(length)));
    if (!owner || ProcessRuns(*owner)) return false;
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
