"""What the log and the statistics of the real server hold: the server
side of an SMTP dialogue at trace level 5 (which the test servers run at),
the housekeeping tick's DNS cache scan, and the queue figures, present at 0
from the start."""

import os
import re

from mailserver import HOST, MailServerTestCase


class LogLines(MailServerTestCase):
    # The plain dialogue (one-line EHLO reply, texts without status codes).
    settings = [("SmtpReceiver", "EsmtpExtensions", 0)]

    def test_the_dialogue_and_the_housekeeping_are_in_the_log(self):
        self.server.send("ann@localhost", ["ann@localhost"], "Subject: x\r\n\r\nhello\r\n")
        self.wait(lambda: self.server.mailbox("ann"), what="delivery")
        log = self.server.log()
        # One session's lines, in order: each command, then its reply.
        session = re.search(r"SmtpReceiver: (\w{4}): In : ehlo ", log, re.I).group(1)
        lines = [line.split(f"SmtpReceiver: {session}: ", 1)[1] for line in log.splitlines()
                 if f"SmtpReceiver: {session}: " in line]
        dialogue = [line for line in lines if line.startswith(("In : ", "Out: "))]
        self.assertEqual(dialogue[0], f"Out: 220 {HOST} ESMTP Service Ready")
        self.assertEqual(dialogue[1][:10].lower(), "in : ehlo ")
        self.assertTrue(dialogue[2].startswith(f"Out: 250 {HOST}"), dialogue)
        # (smtplib writes its commands in lower case.)
        at = dialogue.index("In : mail FROM:<ann@localhost>")
        self.assertEqual(dialogue[at:at + 6], [
            "In : mail FROM:<ann@localhost>", "Out: 250 Action okay",
            "In : rcpt TO:<ann@localhost>", "Out: 250 Action okay",
            "In : data", "Out: 354 Start mail input; end with <CRLF>.<CRLF>"])
        self.assertEqual(dialogue[at + 6:at + 9], ["Out: 250 Action okay", "In : QUIT",
                                                   f"Out: 221 {HOST} SMTP Service Closing"])
        # The receiver's own lines about a command come after the command.
        rcpt = log.index(f"SmtpReceiver: {session}: In : rcpt TO:<ann@localhost>")
        self.assertGreater(log.index("Message for node 'localhost' from address '127.0.0.1'", rcpt - 1000), rcpt)
        self.assertNotIn("In : hello", lines)
        # The retry tick scans the DNS cache, between its two lines.
        self.wait(lambda: "RetryManager: Scanned for stale dns records" in self.server.log(), what="a scan")
        self.assertRegex(self.server.log(), r"<TRACE-4>: RetryManager: Scanning for stale dns records\n"
                                            r"(.*\n)*?.*<TRACE-4>: RetryManager: Scanned for stale dns records")

    def test_the_queue_figures_are_shown_at_zero_from_the_start(self):
        path = self.server.path("bin", "stats.ini")

        def read():
            try:
                with open(path, errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text if "RetryQueueByAddress" in text else None

        stats = self.wait(read, what="the statistics")
        for section, key in (("OutgoingQueue", "OutgoingQueue"), ("RetryManager", "BouncedMessage"),
                             ("RetryManager", "RetryQueue"), ("RetryManager", "RetryQueueByAddress")):
            self.assertRegex(stats, rf"\[{section}\][^\[]*\n{key}=0\r?\n", f"{section}/{key} in\n{stats}")
