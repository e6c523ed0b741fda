"""The user database held busy by another process (the registry's SQLite
locks held): a message waiting for a local mailbox is
not routed out as if its domain were remote, nor reported as if its user
did not exist; it waits until the store answers again, and is then
delivered into its mailbox."""

import os
import subprocess
import sys

from faults_local.faultlib import FaultTestCase, subjects
from mailserver import HOST

# Another process that holds the registry's WAL locks (what a connection in
# the middle of a recovery or checkpoint holds): every read of the store
# fails with SQLITE_PROTOCOL after SQLite's own retries (about 10 s).
HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1] + "-shm", os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 8, 120)
print("held", flush=True)
sys.stdin.read()
"""


class StoreBusy(FaultTestCase):
    users = ("ann",)

    def hold_store(self):
        """Another process holding the registry's locks, until release()."""
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.server.tree.registry],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def release():
            if holder.poll() is None:
                holder.stdin.close()
                holder.wait(10)
                holder.stdout.close()

        self.addCleanup(release)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        return release

    def test_a_busy_store_defers_instead_of_routing_out(self):
        mailbox = self.server.path(HOST, "ann")
        os.makedirs(mailbox, exist_ok=True)
        lock = os.path.join(mailbox, "INBOX.lock")
        with open(lock, "w"):
            pass  # the message waits for this lock first
        self.server.send("sender@remote.test", [f"ann@{HOST}"], "Subject: waits\r\n\r\nhi\r\n")
        self.wait_log("next try in")
        release = self.hold_store()
        os.unlink(lock)
        # Each try now finds the store busy (after its busy time-out).
        self.wait_log("Error getting description field for domain 'localhost'", timeout=30)
        self.wait(lambda: self.server.log().count("next try in") >= 2, timeout=30, what="a deferral")
        self.assert_no_outgoing()
        release()
        self.wait(lambda: self.server.mailbox("ann") and not self.incoming(), timeout=30, what="the delivery")
        self.assertEqual(subjects(self.server.mailbox("ann")), ["waits"])
        self.assert_no_outgoing()
