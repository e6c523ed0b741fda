"""The SMTP sessions of the whole server, where the module-level scenarios
of the SMTP work now run on the real program: what clients send is checked
in the mailboxes it lands in, and what the server sends to remote hosts at
the aiosmtpd peers that DNS names.  Clients from 127.0.0.1 are trusted by
default, 127.0.0.5 is not."""

import smtplib
import time

from mailserver import HOST, MailServerTestCase
from tarvexlib import RawClient

ZONE = [
    "remote MX 10 mx.remote", "mx.remote A 127.0.0.2",
    "busy MX 10 mx1.busy", "busy MX 20 mx2.busy", "mx1.busy A 127.0.0.3", "mx2.busy A 127.0.0.4",
    "etrn A 127.0.0.9",
]
LOCAL_ONLY = ("451 Request action aborted; local processing error; Only accept messages for local "
              "delivery.  If you are local, please try logging in again.")


class ServerSessions(MailServerTestCase):
    zone = ZONE
    users = ("ann",)
    # The plain dialogue, whose replies these tests read line by line.
    settings = [("SmtpReceiver", "SmtpMaxRcpts", 3), ("SmtpReceiver", "EsmtpExtensions", 0)]

    def raw(self, source="127.0.0.1"):
        client = RawClient(self.server.port, source)
        self.addCleanup(client.close)
        self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        return client

    def test_pipelined_transactions_reach_their_mailboxes(self):
        client = self.raw()
        client.send(b"EHLO client.example.net\r\nMAIL FROM:<a@sender.test>\r\nRCPT TO:<root@localhost>\r\n"
                    b"RCPT TO:<postmaster@localhost>\r\nDATA\r\n")
        self.assertEqual([r[:3] for r in client.replies(5)], ["250", "250", "250", "250", "354"])
        client.send(b"Subject: one\r\n\r\nfirst\r\n.\r\nMAIL FROM:<b@sender.test>\r\nRCPT TO:<root@localhost>\r\n"
                    b"DATA\r\nSubject: two\r\n\r\nsecond\r\n.\r\nMAIL FROM:<c@sender.test>\r\n"
                    b"RCPT TO:<ann@localhost>\r\nRSET\r\nQUIT\r\n")
        self.assertEqual([r[:3] for r in client.replies(8)], ["250", "250", "250", "354", "250", "250", "250", "250"])
        self.wait(lambda: len(self.server.mailbox("root")) == 2 and self.server.mailbox("postmaster"))
        self.assertIn(b"Subject: one", self.server.mailbox("root")[0])
        self.assertIn(b"Subject: two", self.server.mailbox("root")[1])
        time.sleep(0.3)
        self.assertEqual(self.server.mailbox("ann"), [])  # the RSET dropped it

    def test_text_arrives_as_it_was_sent(self):
        client = self.raw()
        client.send(b"HELO client.example.net\r\nMAIL FROM:<a@sender.test>\r\nRCPT TO:<root@localhost>\r\nDATA\r\n")
        client.replies(4)
        # Stuffed dots lose one dot; a dot ended by a bare LF ends nothing,
        # so the smuggled transaction stays text of this one message.
        client.send(b"Subject: dots\r\n\r\n..stuffed\r\n.\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<ann@localhost>\r\n"
                    b"DATA\r\nevil\r\n" + b"x" * 5000 + b"\r\n.\r\nQUIT\r\n")
        self.assertEqual(client.replies(2), ["250 Action okay", f"221 {HOST} SMTP Service Closing"])
        self.wait(lambda: self.server.mailbox("root"))
        message = self.server.mailbox("root")[0]
        self.assertIn(b"\r\n.stuffed\r\n", message)
        self.assertIn(b"MAIL FROM:<evil@x.test>", message)
        self.assertIn(b"x" * 5000, message)
        time.sleep(0.3)
        self.assertEqual(self.server.mailbox("ann"), [])

    def test_an_untrusted_client_delivers_locally_but_does_not_relay(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, source_address=("127.0.0.5", 0), timeout=10) as client:
            client.ehlo("[127.0.0.5]")
            self.assertEqual(client.mail("<>")[0], 250)
            code, text = client.rcpt("bob@remote.test")
            self.assertEqual(f"{code} {text.decode()}", LOCAL_ONLY)
            self.assertEqual(client.rcpt("postmaster@localhost")[0], 250)
            self.assertEqual(client.data(b"Subject: bounce\r\n\r\nfrom nobody\r\n")[0], 250)
        self.wait(lambda: self.server.mailbox("postmaster"))
        self.assertIn(b"from nobody", self.server.mailbox("postmaster")[0])

    def test_too_many_recipients(self):
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=10) as client:
            client.ehlo("client.example.net")
            client.mail("a@sender.test")
            replies = [client.rcpt(r)[0] for r in ("root@localhost", "ann@localhost", "postmaster@localhost",
                                                    "root@localhost")]
            self.assertEqual(replies, [250, 250, 250, 552])
            self.assertEqual(client.data(b"Subject: many\r\n\r\nx\r\n")[0], 250)
        self.wait(lambda: self.server.mailbox("root") and self.server.mailbox("ann") and
                  self.server.mailbox("postmaster"))


class ClientSessions(MailServerTestCase):
    zone = ZONE
    users = ("ann",)

    def test_a_multi_line_greeting_and_the_text_as_it_was(self):
        peer = self.peer("127.0.0.2", greeting=["220-peer.test ESMTP first line", "220 second line"])
        text = b"Subject: dots\r\n\r\n.leading\r\n..two\r\nlong " + b"y" * 5000 + b"\r\nlast\r\n"
        self.server.send("ann@localhost", ["r1@remote.test", "r2@remote.test"], text)
        self.wait(lambda: peer.messages)
        self.assertEqual(sorted(peer.messages[0].rcpt_tos), ["r1@remote.test", "r2@remote.test"])
        self.assertTrue(peer.messages[0].data.endswith(text), peer.messages[0].data[-200:])
        self.assertTrue(peer.messages[0].data.startswith(b"Received: by localhost from "))

    def test_a_greeting_without_esmtp_gets_helo(self):
        peer = self.peer("127.0.0.2", greeting=["220 plain"])
        self.server.send("ann@localhost", ["r@remote.test"], "Subject: helo\r\n\r\nx\r\n")
        self.wait(lambda: peer.messages)
        self.assertTrue(any(c.upper().startswith("HELO ") for c in peer.commands), peer.commands)

    def test_refusals_at_each_stage(self):
        # stage -> reply, and whether the sender gets a report (5xx) or the
        # message waits (4xx).
        cases = [("MAIL", "550 5.7.1 not from you", "Status: 5.0.0 ( Error with FROM response: Command Code 550"),
                 ("END", "554 5.6.0 bad content", "Status: 5.6.0 (554 bad content)"),
                 ("DATA", "451 4.3.0 later", None)]
        peer = self.peer("127.0.0.2")
        for stage, reply, status in cases:
            with self.subTest(stage=stage):
                peer.replies = {stage: reply}
                reports = len(self.server.mailbox("ann"))
                self.server.send("ann@localhost", [f"{stage.lower()}@remote.test"], "Subject: refused\r\n\r\nx\r\n")
                if status:
                    self.wait(lambda: len(self.server.mailbox("ann")) > reports, what=f"the report on {stage}")
                    report = self.server.mailbox("ann")[-1].decode()
                    self.assertIn(status, report)
                    self.assertIn(f"Final-Recipient: rfc822;{stage.lower()}@remote.test", report)
                else:
                    self.wait(lambda: f"{stage.lower()}@remote.test" in self.server.waiting().values())
                    self.assertEqual(len(self.server.mailbox("ann")), reports)
        self.assertEqual(peer.messages, [])

    def test_a_busy_first_exchanger_passes_the_message_to_the_next(self):
        busy = self.peer("127.0.0.3", greeting=["421 4.3.2 too busy"])
        second = self.peer("127.0.0.4")
        self.server.send("ann@localhost", ["a@busy.test", "b@busy.test"], "Subject: next\r\n\r\nx\r\n")
        self.wait(lambda: second.messages)
        self.assertEqual(sorted(second.messages[0].rcpt_tos), ["a@busy.test", "b@busy.test"])
        self.assertEqual(busy.messages, [])
        self.wait(lambda: not self.server.outgoing_files())


class RemoteQueueStart(MailServerTestCase):
    zone = ZONE
    settings = [("OutgoingQueue", "RemoteTimeout", 1), ("OutgoingQueue", "RemoteDestinationNode", "etrn.test"),
                ("OutgoingQueue", "RemoteNodeToStart", "localhost")]

    def test_etrn_is_sent_at_the_period(self):
        peer = self.peer("127.0.0.9")
        self.wait(lambda: sum(c == "ETRN localhost" for c in peer.commands) >= 2, what="two ETRN commands")
