"""Retries through the real server: a host that answers 4xx makes the
message wait until it is due (here: `tarvexctl queue flush`), a refused
recipient is reported once while the others are delivered and nobody gets a
copy twice, a restart loses nothing and repeats nothing, and a message's age
(its file's time, set back) brings the delay report after a day and the
failure report after seven."""

import os
import time

from mailserver import MailServerTestCase

ZONE = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2", "other MX 10 mx.other", "mx.other A 127.0.0.6"]
TEXT = "Subject: retried\r\n\r\nwaits if it must\r\n"
DAY = 86400


class Retries(MailServerTestCase):
    zone = ZONE

    def test_a_host_answering_4xx_gets_the_message_when_it_is_due(self):
        peer = self.peer("127.0.0.2", replies={"MAIL": "451 4.3.0 try later"})
        self.server.send("ann@localhost", ["a@remote.test"], TEXT)
        self.wait(self.server.waiting, what="the message waiting for a retry")
        self.assertEqual(list(self.server.waiting().values()), ["a@remote.test"])
        self.assertEqual(peer.messages, [])
        peer.replies = {}
        self.server.flush()
        self.wait(lambda: peer.messages, what="delivery when due")
        self.wait(lambda: not self.server.outgoing_files(), what="the outgoing file's end")
        self.assertEqual(self.server.mailbox("ann"), [])

    def test_a_refused_recipient_is_reported_once_and_nobody_gets_two_copies(self):
        peer = self.peer("127.0.0.2", rcpt_replies={"bad@remote.test": "550 5.1.1 no such user",
                                                    "later@remote.test": "452 4.2.2 mailbox full"})
        self.server.send("ann@localhost", ["good@remote.test", "bad@remote.test", "later@remote.test"], TEXT)
        self.wait(lambda: peer.messages and self.server.mailbox("ann") and self.server.waiting(),
                  what="the first round")
        self.assertEqual(peer.messages[0].rcpt_tos, ["good@remote.test"])
        report = self.server.mailbox("ann")[0].decode()
        self.assertIn("Final-Recipient: rfc822;bad@remote.test", report)
        self.assertIn("Status: 5.1.1 (550 no such user)", report)
        self.assertNotIn("good@remote.test", report.split("Content-type: message/rfc822")[0])
        self.assertEqual(list(self.server.waiting().values()), ["later@remote.test"])

        peer.rcpt_replies = {}
        self.server.flush()
        self.wait(lambda: len(peer.messages) == 2 and not self.server.outgoing_files(), what="the second round")
        self.assertEqual(peer.messages[1].rcpt_tos, ["later@remote.test"])
        time.sleep(0.5)
        self.assertEqual(len(peer.messages), 2)
        self.assertEqual(len(self.server.mailbox("ann")), 1)

    def test_a_restart_loses_nothing_and_repeats_nothing(self):
        remote = self.peer("127.0.0.2", replies={"MAIL": "421 4.3.2 shutting down"})
        other = self.peer("127.0.0.6")
        self.server.send("ann@localhost", ["a@remote.test", "b@other.test"], TEXT)
        self.wait(lambda: other.messages and self.server.waiting(), what="the first round")
        self.assertEqual(self.server.stop(), 0)
        # The queue as the files show it while the server is down.
        self.assertEqual([row[3] for row in self.server.queue().values()], ["a@remote.test"])
        remote.replies = {}
        self.server.start()
        self.wait(lambda: remote.messages and not self.server.outgoing_files(), what="delivery after the restart")
        self.assertEqual(remote.messages[0].rcpt_tos, ["a@remote.test"])
        time.sleep(0.5)
        self.assertEqual([m.rcpt_tos for m in other.messages], [["b@other.test"]])
        self.assertEqual(self.server.mailbox("ann"), [])


class Age(MailServerTestCase):
    """Messages left in the queue by an earlier run, their files' times set back."""

    zone = ZONE

    def leave(self, name, age, rcpts=("a@remote.test",)):
        self.server.stop()
        path = self.server.path("out", name)
        with open(path, "wb") as f:
            f.write(("From: ann@localhost\r\n" + "".join(f"To: {r}\r\n" for r in rcpts) +
                     "\r\nSubject: old news\r\n\r\nfrom long ago\r\n").encode())
        when = time.time() - age
        os.utime(path, (when, when))
        self.server.start()

    def test_one_day_brings_the_delay_report_and_a_mark_on_the_file(self):
        self.peer("127.0.0.2", replies={"MAIL": "451 4.3.0 try later"})
        self.leave("outgng_90.msg", DAY + 3600, ["a@remote.test", "b@remote.test"])
        self.wait(lambda: self.server.mailbox("ann"), what="the delay report")
        report = self.server.mailbox("ann")[0].decode()
        self.assertIn("Status: 4.4.1 (Have retried for 1 day.)", report)
        self.assertIn("Action: delayed", report)
        self.assertIn("Will-Retry-Until: ", report)
        self.assertIn("Final-Recipient: rfc822;b@remote.test", report)
        self.assertIn("Subject: old news", report)
        self.assertEqual(self.server.outgoing_files(), ["_outgng_90.msg"])

    def test_seven_days_bring_the_failure_report_and_the_end_of_the_file(self):
        self.peer("127.0.0.2", replies={"MAIL": "451 4.3.0 try later"})
        # The "_" says the delay report was sent in an earlier run.
        self.leave("_outgng_91.msg", 8 * DAY)
        self.wait(lambda: "_outgng_91.msg" in self.server.waiting(), what="the message waiting for its last attempt")
        self.assertEqual(self.server.mailbox("ann"), [])
        self.server.flush()
        self.wait(lambda: self.server.mailbox("ann") and not self.server.outgoing_files(), what="the expiry")
        report = self.server.mailbox("ann")[0].decode()
        self.assertIn("Status: 5.4.1 (Exceeded retry timeout.)", report)
        self.assertIn("Action: failed", report)
        self.assertIn("Message has expired, exceed retry timeout.", report)
