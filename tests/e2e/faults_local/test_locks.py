"""Mailbox locks: a lock another program keeps on one mailbox holds up that
mailbox only; the others get their mail at once, the locked one gets it,
once, when the lock is gone, and nothing is reported for the wait.  A
lock file of the shared "<pid>:<host>" form whose process is dead is stale
and removed at once; one whose process lives is waited for; the locks of
Python's `mailbox` (a dot-lock and an fcntl lock) are honoured, and a
mailbox written by Tarvex reads back with it."""

import mailbox
import os
import socket
import subprocess
import time

from faults_local.faultlib import FaultTestCase, subjects
from mailserver import HOST


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class ForeignLocks(FaultTestCase):
    users = ("ann", "bob")

    def lock_path(self, user):
        mailbox = self.server.path(HOST, user)
        os.makedirs(mailbox, exist_ok=True)
        return os.path.join(mailbox, "INBOX.lock")

    def send_each(self, user, names):
        for name in names:
            self.server.send(f"root@{HOST}", [f"{user}@{HOST}"], f"Subject: {name}\r\n\r\nbody of {name}\r\n")

    def test_a_locked_mailbox_holds_up_only_itself(self):
        lock = self.lock_path("ann")
        with open(lock, "w"):
            pass  # names no process: a live lock for as long as it exists
        start = time.monotonic()
        self.send_each("ann", [f"a{n}" for n in range(5)])
        self.send_each("bob", [f"b{n}" for n in range(5)])
        self.server.send(f"bob@{HOST}", [f"ann@{HOST}", f"bob@{HOST}"], "Subject: both\r\n\r\nx\r\n")
        self.wait(lambda: len(self.server.mailbox("bob")) == 6, what="bob's mail")
        self.assertLess(time.monotonic() - start, 10)
        self.wait(lambda: self.server.log().count("next try in") >= 12, what="ann's mail being tried again")
        self.assertEqual(self.server.mailbox("ann"), [])
        self.assertTrue(os.path.exists(lock))

        os.unlink(lock)
        self.wait(lambda: not self.incoming(), what="an empty incoming queue")
        self.assertEqual(sorted(subjects(self.server.mailbox("ann"))), ["a0", "a1", "a2", "a3", "a4", "both"])
        # Nothing was reported: bob has his own six only.
        self.assertEqual(sorted(subjects(self.server.mailbox("bob"))), ["b0", "b1", "b2", "b3", "b4", "both"])

    def test_a_dead_holders_lock_is_stale_a_live_ones_is_not(self):
        host = socket.gethostname()
        lock = self.lock_path("ann")
        with open(lock, "w") as f:
            f.write(f"{dead_pid()}:{host}")
        self.send_each("ann", ["after-dead"])
        self.wait(lambda: subjects(self.server.mailbox("ann")) == ["after-dead"], what="delivery past a stale lock")
        # The message is in the mailbox a moment before the writer removes its own lock.
        self.wait(lambda: not os.path.exists(lock), what="the lock taken over and removed")

        with open(lock, "w") as f:
            f.write(f"{os.getpid()}:{host}")
        self.send_each("ann", ["after-live"])
        self.wait(lambda: "next try in" in self.server.log(), what="the wait for a live lock")
        self.assertEqual(subjects(self.server.mailbox("ann")), ["after-dead"])
        os.unlink(lock)
        self.wait(lambda: subjects(self.server.mailbox("ann")) == ["after-dead", "after-live"], what="delivery")

    def test_python_mailbox_locks_are_honoured(self):
        self.send_each("ann", ["first"])
        self.wait(lambda: subjects(self.server.mailbox("ann")) == ["first"], what="the first message")
        box = mailbox.mbox(self.server.path(HOST, "ann", "INBOX"), create=False)
        self.addCleanup(box.close)

        def locked():
            # Tarvex's own locks hold the reader off until its append is done.
            try:
                box.lock()
                return True
            except mailbox.ExternalClashError:
                return False

        self.wait(locked, what="the reader's lock")
        try:
            self.send_each("ann", ["second"])
            self.wait(lambda: "next try in" in self.server.log(), what="the wait for the reader's lock")
            self.assertEqual(subjects(self.server.mailbox("ann")), ["first"])
        finally:
            box.unlock()
        self.wait(lambda: subjects(self.server.mailbox("ann")) == ["first", "second"], what="delivery")
        reread = mailbox.mbox(self.server.path(HOST, "ann", "INBOX"), create=False)
        self.addCleanup(reread.close)
        self.assertEqual([m.get_payload() for m in reread], ["body of first\r\n", "body of second\r\n"])
