// The marker that tells our own mailbox lock files from other programs'.
// Format of a lock file "INBOX.lock" that the mail store holds: the single
// line "tarvex-mailstore pid=<pid>\n" (decimal pid of the server process),
// written after the server took an exclusive flock(2) on the file; it keeps
// the flock until it has unlinked the file.  Any other content (empty, as
// the lock-file protocol of other programs leaves it) is another program's
// lock, whose existence alone is the lock.  Trusts nothing in the file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The content of a lock file held by process `pid`.
std::string MailboxLockMarker(pid_t pid);

// The pid that a lock file's whole text names when it is our marker;
// nullopt for anything else.
std::optional<pid_t> MailboxLockOwner(std::string_view content);

// Whether the lock file open on `fd` is provably ours and dead, so that it
// may be removed at once: it holds the marker, the pid names no live
// process, and nobody holds an flock on it.  Anything else is a live lock.
bool IsAbandonedMailboxLock(int fd);

}  // namespace tarvex
