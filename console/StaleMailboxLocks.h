// The console's clean-up at exit: lock files ("INBOX.lock") that a crashed
// server (or another crashed mbox program) left on the account mailboxes
// under the mailbox root.  A lock is removed only when it is provably
// dead: a regular file that nobody holds an flock on, naming a process of
// this host that no longer runs ("<pid>:<host>", or the server's earlier
// marker).  A lock that names no process (the file's existence is the
// lock) is never touched.  Names come from the store and stay single path
// components under the root.
#pragma once

#include <string>

#include "console/MailboxDirectories.h"

namespace tarvex {

// Removes `lockPath` if it is a dead holder's lock; true when removed.
bool RemoveLockIfDeadServer(const std::string& lockPath);

// Every account of every domain: "<root><domain>/<account>/INBOX.lock",
// where the mailbox "INBOX" exists too.  Returns how many were removed.
int RemoveStaleMailboxLocks(const MailboxDirectories& mailboxes);

}  // namespace tarvex
