// The console's clean-up at exit: lock files ("INBOX.lock") that a crashed
// server left on the account mailboxes under the mailbox root.  A lock is
// removed only when it is provably a dead Tarvex server's: a regular file
// that nobody holds an flock on, naming the server's marker and a pid that
// no longer runs.  A lock of another mailbox program (the lock-file
// protocol: the file's existence is the lock) is never touched.  Names come
// from the store and stay single path components under the root.
#pragma once

#include <string>

#include "console/MailboxDirectories.h"

namespace tarvex {

// Removes `lockPath` if it is a dead server's lock; true when removed.
bool RemoveLockIfDeadServer(const std::string& lockPath);

// Every account of every domain: "<root><domain>/<account>/INBOX.lock",
// where the mailbox "INBOX" exists too.  Returns how many were removed.
int RemoveStaleMailboxLocks(const MailboxDirectories& mailboxes);

}  // namespace tarvex
