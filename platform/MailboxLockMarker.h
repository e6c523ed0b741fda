// The content of mailbox lock files ("INBOX.lock"), shared with the other
// programs that follow the mbox dot-lock convention (IMAP servers, mail
// readers): the text "<pid>:<hostname>" of the holder, as they write and
// read it, so that a lock whose holder died on this host is known to be
// stale by every one of them.  The mail store also keeps an exclusive
// flock(2) on its own lock file while it holds it, from before the text
// exists until after the file is gone.  A lock file that names no process
// (empty, another form, another host) is a live lock for as long as it
// exists.  Lock files of an earlier form of ours ("tarvex-mailstore
// pid=<pid>\n") are still read.  Trusts nothing in the file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The content of a lock file held by process `pid` of this host.
std::string MailboxLockMarker(pid_t pid);

// The pid of this host that a lock file's whole text names; nullopt for
// anything else.
std::optional<pid_t> MailboxLockOwner(std::string_view content);

// Whether the lock file open on `fd` is provably dead, so that it may be
// removed at once: it names a process of this host that no longer runs,
// and nobody holds an flock on it.  Anything else is a live lock.
bool IsAbandonedMailboxLock(int fd);

}  // namespace tarvex
