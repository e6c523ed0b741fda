"""A full disk: the queue and the mailboxes on a 2 MB tmpfs of the test's
own.  A message accepted before the disk filled up waits, with its report,
until there is room again, and is then delivered once; a message that
does not fit is refused with a temporary 452 at its end, never answered
250 and lost; a new one is refused at MAIL while the disk stays full."""

import errno
import os
import smtplib
import subprocess
import tempfile

from faults_local.faultlib import FaultTestCase, leave_incoming, subjects
from mailserver import HOST, SEPARATOR


class DiskFull(FaultTestCase):
    users = ("ann", "bob")
    settings = FaultTestCase.settings + (("SmtpReceiver", "SmtpMinimumFreeKb", 64),)

    def setUp(self):
        # The mount is made before the server, so that it is unmounted after
        # the server has stopped (clean-ups run last first).
        self.small = tempfile.mkdtemp(prefix="tarvex-full-")
        self.addCleanup(os.rmdir, self.small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", self.small],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + mounted.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.small], check=False)
        self.queue = os.path.join(self.small, "out")
        os.makedirs(self.queue)
        self.filler = os.path.join(self.small, "filler")
        self.server = self.make_server([("Main", "BaseDir", self.small + "/"),
                                        ("IncomingQueue", "IncomingFileDirectory", self.queue),
                                        ("OutgoingQueue", "OutgoingFileDirectory", self.queue)])

    def fill(self, leave=0):
        """Fills the tmpfs, then gives `leave` bytes back."""
        fd = os.open(self.filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        if leave:
            os.truncate(self.filler, max(0, os.path.getsize(self.filler) - leave))

    def free(self):
        os.unlink(self.filler)

    def mailbox(self, user):
        try:
            with open(os.path.join(self.small, HOST, user, "INBOX"), "rb") as f:
                return [part for part in SEPARATOR.split(f.read()) if part]
        except FileNotFoundError:
            return []

    def waiting(self):
        return sorted(n for n in os.listdir(self.queue) if n.startswith("newmsg"))

    def test_accepted_mail_waits_for_room_with_its_report(self):
        # Accepted before the disk filled up: one recipient to deliver, one
        # unknown, whose report goes back to the sender.
        leave_incoming(self.queue, 1, f"bob@{HOST}", [f"ann@{HOST}", f"nobody@{HOST}"], "kept")
        self.fill()
        self.server.start()
        self.wait_log("stays queued")
        self.wait(lambda: self.server.log().count("next try in") >= 3, what="retries")
        self.assertEqual(self.waiting(), ["newmsg_1.msg"])
        self.assertEqual(self.mailbox("ann"), [])
        self.assertIn("error 28", self.server.log().lower().replace("code: ", ""))
        self.free()
        self.wait(lambda: self.mailbox("bob") and not self.waiting(), what="delivery and report")
        self.assertEqual(subjects(self.mailbox("ann")), ["kept"])
        reports = self.mailbox("bob")
        self.assertEqual(len(reports), 1)
        self.assertIn(b"Final-Recipient: rfc822;nobody@" + HOST.encode(), reports[0])

    def test_a_message_that_does_not_fit_is_refused_not_lost(self):
        self.server.start()
        self.fill(leave=200 * 1024)
        big = "Subject: big\r\n\r\n" + ("x" * 998 + "\r\n") * 400
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                client.sendmail(f"bob@{HOST}", [f"ann@{HOST}"], big)
            self.assertEqual(refused.exception.smtp_code, 452)
            self.assertIn(b"4.3.1 Insufficient system storage", refused.exception.smtp_error)
            self.assertEqual(self.waiting(), [])
            # Full to the last byte: a new message is refused before its data.
            self.fill()
            with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                client.sendmail(f"bob@{HOST}", [f"ann@{HOST}"], "Subject: small\r\n\r\nhi\r\n")
            self.assertEqual(refused.exception.smtp_code, 452)
        self.free()
        self.server.send(f"bob@{HOST}", [f"ann@{HOST}"], big)
        self.wait(lambda: subjects(self.mailbox("ann")) == ["big"] and not self.waiting(), what="delivery")
