"""Descriptors: hundreds of messages left in the incoming directory by an
earlier run, a server started with a descriptor limit far below their
number.  While they wait (the mailbox they go to is locked by another
program) the server holds no more descriptors than when idle; once the
lock is gone every one is delivered, none is routed out or reported."""

import contextlib
import os
import resource
import time

from faults_local.faultlib import SCALE, FaultTestCase, leave_incoming, subjects
from mailserver import HOST


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@contextlib.contextmanager
def descriptor_limit(limit):
    """Children started inside inherit the soft limit `limit`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class Descriptors(FaultTestCase):
    users = ("ann", "bob")

    def setUp(self):
        self.server = self.make_server()

    def test_waiting_messages_hold_no_descriptor_under_a_low_limit(self):
        count = 300 * SCALE
        self.server.start()
        idle = open_descriptors(self.server.process.pid)
        self.server.stop()

        mailbox = self.server.path(HOST, "ann")
        os.makedirs(mailbox, exist_ok=True)
        lock = os.path.join(mailbox, "INBOX.lock")
        with open(lock, "w"):
            pass  # another program's lock: it names no process
        for n in range(1, count + 1):
            rcpts = [f"ann@{HOST}"] + ([f"bob@{HOST}"] if n % 2 == 0 else [])
            leave_incoming(self.server.path("out"), n, "sender@remote.test", rcpts, f"m{n}")
        # The limit: what the idle server has open, and 100 more.
        with descriptor_limit(idle + 100):
            self.server.start()
        pid = self.server.process.pid
        # Every message has been worked on once when bob has his; ann's wait.
        self.wait(lambda: len(self.server.mailbox("bob")) == count // 2, timeout=60, what="bob's messages")
        waiting = 0
        for _ in range(20):  # while they are tried again and again
            waiting = max(waiting, open_descriptors(pid))
            time.sleep(0.05)
        self.assertLessEqual(waiting, idle + 10, f"{count} waiting messages hold descriptors")

        os.unlink(lock)
        self.wait(lambda: not self.incoming(), timeout=60, what="an empty incoming queue")
        self.assertEqual(sorted(subjects(self.server.mailbox("ann"))), sorted(f"m{n}" for n in range(1, count + 1)))
        self.assertEqual(len(self.server.mailbox("bob")), count // 2)
        self.assert_no_outgoing()
        log = self.server.log()
        self.assertNotIn("Error getting description field", log)
        self.assertNotIn("Too many open files", log)
        print(f"\n{count} waiting messages: {waiting} descriptors open, {idle} when idle", flush=True)
