// Mailbox lock file content: writing it and recognising a dead holder.
#include "platform/MailboxLockMarker.h"

#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace tarvex {
namespace {
constexpr std::string_view kOldPrefix = "tarvex-mailstore pid=";

bool ProcessAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<pid_t> ParsePid(std::string_view text) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}
}  // namespace

std::string MailboxLockMarker(pid_t pid) {
    return std::to_string(pid) + ":" + HostName();
}

std::optional<pid_t> MailboxLockOwner(std::string_view text) {
    if (text.starts_with(kOldPrefix)) {
        if (!text.ends_with('\n')) return std::nullopt;
        return ParsePid(text.substr(kOldPrefix.size(), text.size() - kOldPrefix.size() - 1));
    }
    // "pid:host", perhaps ended by one line feed; the host must be ours,
    // or the pid says nothing about a process here.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host = HostName();
    if (host.empty() || text.substr(colon + 1) != host) return std::nullopt;
    return ParsePid(text.substr(0, colon));
}

bool IsAbandonedMailboxLock(int fd) {
    // A live writer of ours holds the flock from before the text exists
    // until after the file is gone: whoever holds it, the lock is live.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
    char buffer[512];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    ::flock(fd, LOCK_UN);
    if (n <= 0 || static_cast<size_t>(n) == sizeof buffer) return false;
    const std::optional<pid_t> owner = MailboxLockOwner(std::string_view(buffer, static_cast<size_t>(n)));
    return owner && !ProcessAlive(*owner);
}

}  // namespace tarvex
