// Our mailbox lock marker: writing it and recognising a dead lock of ours.
#include "platform/MailboxLockMarker.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace tarvex {
namespace {
constexpr std::string_view kPrefix = "tarvex-mailstore pid=";

bool ProcessAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}
}  // namespace

std::string MailboxLockMarker(pid_t pid) {
    return std::string(kPrefix) + std::to_string(pid) + "\n";
}

std::optional<pid_t> MailboxLockOwner(std::string_view text) {
    if (!text.starts_with(kPrefix) || !text.ends_with('\n')) return std::nullopt;
    text.remove_prefix(kPrefix.size());
    text.remove_suffix(1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool IsAbandonedMailboxLock(int fd) {
    // A live writer of ours holds the flock from before the marker exists
    // until after the file is gone: whoever holds it, the lock is live.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    char buffer[64];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::flock(fd, LOCK_UN);
    if (n <= 0) return false;
    const std::optional<pid_t> owner = MailboxLockOwner(std::string_view(buffer, static_cast<size_t>(n)));
    return owner && !ProcessAlive(*owner);
}

}  // namespace tarvex
