"""Tarvex and a real IMAP server on one mailbox: a private Dovecot whose
INBOX is Tarvex's mailbox file (mbox, dot-lock and fcntl locks), and an
IMAP client that expunges and sets flags in a loop while Tarvex delivers.
Every message Tarvex accepted is there once, whole; every one the client
expunged is gone; the file still reads as a mailbox.  A lock that a
crashed Tarvex left ("<pid>:<host>" of a dead process) is known to
Dovecot as stale."""

import imaplib
import mailbox
import os
import socket
import subprocess
import threading
import time

from faults_local.faultlib import SCALE, FaultTestCase, subjects
from mailserver import HOST
from peers import dovecot


class DovecotOnTheSameMailbox(FaultTestCase):
    users = ("ann",)

    def setUp(self):
        reason = dovecot.available()
        if reason:
            self.skipTest(reason)
        super().setUp()
        # Dovecot serves mail as an unprivileged user: the mailbox and its
        # directory are that user's, the path to them open to it.
        for path in (self.server.path(), self.server.path(HOST)):
            os.chmod(path, 0o755)
        directory = self.server.path(HOST, "ann")
        os.makedirs(directory, exist_ok=True)
        self.inbox = os.path.join(directory, "INBOX")
        open(self.inbox, "ab").close()
        for path in (directory, self.inbox):
            os.chown(path, dovecot.NOBODY, dovecot.NOBODY)
        self.imap = dovecot.ImapPeer(self.inbox)
        self.addCleanup(self.imap.stop)
        self.imap.start()

    def send(self, name):
        self.server.send(f"root@{HOST}", [f"ann@{HOST}"], f"Subject: {name}\r\n\r\nbody of {name}\r\n")

    def client_loop(self, stop, errors):
        try:
            client = imaplib.IMAP4("127.0.0.1", self.imap.port)
            client.login("ann", dovecot.PASSWORD)
            client.select("INBOX")
            while not stop.is_set():
                typ, found = client.search(None, "SUBJECT", "junk")
                numbers = found[0].split()
                if numbers:
                    client.store(numbers[0], "+FLAGS", "\\Deleted")
                    client.expunge()
                client.store("1:*", "+FLAGS", "\\Seen")
                client.noop()
            client.logout()
        except Exception as e:  # reported by the test
            errors.append(repr(e))

    def imap_subjects(self):
        client = imaplib.IMAP4("127.0.0.1", self.imap.port)
        try:
            client.login("ann", dovecot.PASSWORD)
            client.select("INBOX")
            typ, data = client.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY.PEEK[TEXT])")
            found = {}
            parts = [item for item in data if isinstance(item, tuple)]
            for header, text in zip(parts[0::2], parts[1::2]):
                name = header[1].decode().split(":", 1)[1].strip()
                found[name] = found.get(name, 0) + 1
                self.assertEqual(text[1].replace(b"\r\n", b"\n"), f"body of {name}\n".encode(), name)
            return found
        finally:
            client.logout()

    def test_delivery_while_an_imap_client_expunges_and_flags(self):
        junk = [f"junk{n}" for n in range(10)]
        for name in junk:
            self.send(name)
        self.wait(lambda: len(self.server.mailbox("ann")) == len(junk), what="the first messages")

        stop, errors = threading.Event(), []
        client = threading.Thread(target=self.client_loop, args=(stop, errors))
        client.start()
        kept = [f"keep{n}" for n in range(20 * SCALE)]
        try:
            for name in kept:
                self.send(name)
            self.wait(lambda: not self.incoming(), timeout=60, what="every message delivered")
            self.wait(lambda: set(subjects(self.server.mailbox("ann"))) == set(kept), timeout=60,
                      what="the client's expunges")
        finally:
            stop.set()
            client.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(self.imap_subjects(), {name: 1 for name in kept})
        # The file reads as a mailbox, each message whole and once.
        box = mailbox.mbox(self.inbox, create=False)
        self.assertEqual(sorted(m["Subject"] for m in box), sorted(kept))
        box.close()
        self.assertFalse(os.path.exists(self.inbox + ".lock"))
        log = self.server.log()
        self.assertNotIn("MailStoreInterface: :", log)  # no append failed for good
        # Dovecot found nothing broken in the file (a corrupted mbox, a sync
        # of a file changed under its locks) and no lock it could not take.
        self.assertNotIn("Error", self.imap.log())
        print(f"\n{len(kept)} delivered beside the IMAP client, {log.count('next try in')} tried again",
              flush=True)

    def test_dovecot_knows_a_dead_tarvex_lock_for_stale(self):
        self.send("first")
        self.wait(lambda: len(self.server.mailbox("ann")) == 1, what="the first message")
        child = subprocess.Popen(["true"])
        child.wait()
        lock = self.inbox + ".lock"
        # The message shows a moment before the server removes its own lock.
        self.wait(lambda: not os.path.exists(lock), what="the server's lock removed")
        with open(lock, "w") as f:
            f.write(f"{child.pid}:{socket.gethostname()}")  # as a crashed server leaves it
        os.chmod(lock, 0o644)
        client = imaplib.IMAP4("127.0.0.1", self.imap.port)
        try:
            client.login("ann", dovecot.PASSWORD)
            client.select("INBOX")
            start = time.monotonic()
            client.store("1", "+FLAGS", "\\Deleted")
            self.assertEqual(client.expunge()[0], "OK")
            self.assertLess(time.monotonic() - start, 10)
        finally:
            client.logout()
        self.assertFalse(os.path.exists(lock))
        self.assertNotIn("first", subjects(self.server.mailbox("ann")))
