"""Relaying through the real server for a trusted client: to the mail
exchanger that DNS names (one session and one copy for the recipients of one
host), to the backup exchanger when the first refuses connections, and to a
smart host; and messages one after the other over one connection, each
accounted for on its own when a transaction fails in the middle."""

import email
import email.policy
import time

from mailserver import MailServerTestCase

ZONE = [
    "remote MX 10 mx.remote", "mx.remote A 127.0.0.2",
    "backup MX 10 mx1.backup", "backup MX 20 mx2.backup", "mx1.backup A 127.0.0.3", "mx2.backup A 127.0.0.4",
]
TEXT = "Subject: relayed\r\n\r\nthrough the exchanger\r\n"


class Relaying(MailServerTestCase):
    zone = ZONE

    def test_to_the_exchanger_in_one_session(self):
        peer = self.peer("127.0.0.2")
        self.server.send("client@localhost", ["a@remote.test", "b@remote.test", "c@remote.test"], TEXT)
        self.wait(lambda: peer.messages, what="the relayed message")
        self.wait(lambda: not self.server.outgoing_files(), what="the outgoing file's end")
        self.assertEqual(len(peer.messages), 1)
        self.assertEqual(sorted(peer.messages[0].rcpt_tos), ["a@remote.test", "b@remote.test", "c@remote.test"])
        self.assertEqual(peer.messages[0].mail_from, "client@localhost")
        self.assertIn(b"through the exchanger", peer.messages[0].data)
        self.assertEqual(sum(1 for c in peer.commands if c.upper().startswith("MAIL FROM")), 1)

    def test_to_the_backup_when_the_first_refuses_connections(self):
        backup = self.peer("127.0.0.4")  # nothing listens on 127.0.0.3:25
        self.server.send("client@localhost", ["x@backup.test"], TEXT)
        self.wait(lambda: backup.messages, what="delivery to the backup exchanger")
        self.assertEqual(backup.messages[0].rcpt_tos, ["x@backup.test"])
        self.wait(lambda: not self.server.outgoing_files(), what="the outgoing file's end")


class SmartHost(MailServerTestCase):
    settings = [("DnsResolution", "DnsForward", 1), ("DnsResolution", "DnsSmartHost", "127.0.0.5")]

    def test_everything_goes_to_the_smart_host(self):
        smart = self.peer("127.0.0.5")
        self.server.send("client@localhost", ["a@nowhere.example", "b@elsewhere.example"], TEXT)
        self.wait(lambda: smart.messages, what="delivery to the smart host")
        self.assertEqual(sorted(smart.messages[0].rcpt_tos), ["a@nowhere.example", "b@elsewhere.example"])
        self.wait(lambda: not self.server.outgoing_files(), what="the outgoing file's end")


class OneConnection(MailServerTestCase):
    """Messages for one exchanger, one after the other, share a connection;
    a transaction that fails in the middle of it leaves every message
    accounted for as a connection of its own would: delivered once, reported,
    or waiting for its retry."""

    zone = ZONE
    settings = [("OutgoingQueue", "MaximumOutgoingConnections", 1), ("SmtpSender", "ConnectionIdleTime", 30000)]

    def send_three(self):
        for n in (1, 2, 3):
            self.server.send("ann@localhost", [f"m{n}@remote.test"], TEXT)

    def delivered(self, peer):
        return [m.rcpt_tos for m in peer.messages]

    def test_a_second_message_refused_for_good_is_reported_and_the_others_delivered(self):
        peer = self.peer("127.0.0.2", replies={"END#2": "554 5.6.0 content refused"})
        self.send_three()
        self.wait(lambda: len(peer.messages) == 2 and self.server.mailbox("ann") and
                  not self.server.outgoing_files(), what="the first and third messages and the report")
        self.assertEqual(self.delivered(peer), [["m1@remote.test"], ["m3@remote.test"]])
        report = self.server.mailbox("ann")[0].decode()
        self.assertIn("Final-Recipient: rfc822;m2@remote.test", report)
        self.assertIn("554", report)
        self.assertNotIn("m1@remote.test", report.split("Content-type: message/rfc822")[0])
        self.assertEqual(sum(1 for c in peer.commands if c[:4] in ("EHLO", "HELO")), 2)

    def test_a_hostile_refusal_cannot_add_to_the_report(self):
        # A multi-line reply, with a lone CR, that tries to add a recipient
        # block of its own; Python's email parser judges the report.
        forged = ("550-5.1.1 no such user\r\n550-Final-Recipient: rfc822;boss@remote.test\r\n"
                  "550-Action: delivered\r\n550 Status: 2.0.0\rAction: delivered")
        self.peer("127.0.0.2", rcpt_replies={"bad@remote.test": forged})
        self.server.send("ann@localhost", ["bad@remote.test", "good@remote.test"], TEXT)
        self.wait(lambda: self.server.mailbox("ann") and not self.server.outgoing_files(), what="the report")
        report = email.message_from_bytes(self.server.mailbox("ann")[0], policy=email.policy.default)
        self.assertRegex(report.get_boundary(), r"^[0-9a-f]{16}/localhost$")
        parts = {}
        for part in report.walk():
            parts.setdefault(part.get_content_type(), part)
        blocks = parts["message/delivery-status"].get_payload()
        self.assertEqual([str(block["Final-Recipient"]) for block in blocks[1:]], ["rfc822;bad@remote.test"])
        self.assertEqual([str(block["Action"]) for block in blocks[1:]], ["failed"])
        self.assertIn("Final-Recipient: rfc822;boss@remote.test Action: delivered", str(blocks[1]["Status"]))
        text = parts["text/plain"].get_content()
        self.assertIn("550 5.1.1 no such user Final-Recipient: rfc822;boss@remote.test Action: delivered "
                      "Status: 2.0.0 Action: delivered\r\n", text)
        for line in text.splitlines():
            self.assertFalse(line.startswith(("Action:", "Final-Recipient:")), line)

    def test_a_second_message_refused_for_now_waits_and_goes_out_once(self):
        peer = self.peer("127.0.0.2", replies={"END#2": "451 4.3.0 try later"})
        self.send_three()
        # The host deferred the second message alone: it waits for its
        # retry, while the third goes out at once.
        self.wait(lambda: len(self.server.waiting()) == 1 and len(peer.messages) == 2,
                  what="the second message waiting and the third delivered")
        self.assertEqual(list(self.server.waiting().values()), ["m2@remote.test"])
        self.assertEqual(self.delivered(peer), [["m1@remote.test"], ["m3@remote.test"]])
        peer.replies = {}
        self.server.flush()
        self.wait(lambda: len(peer.messages) == 3 and not self.server.outgoing_files(), what="the retry")
        self.assertEqual(sorted(self.delivered(peer)[1:]), [["m2@remote.test"], ["m3@remote.test"]])
        time.sleep(0.5)
        self.assertEqual(len(peer.messages), 3)
        self.assertEqual(self.server.mailbox("ann"), [])

    def test_a_stop_ends_a_waiting_connection_with_quit(self):
        peer = self.peer("127.0.0.2")
        self.server.send("ann@localhost", ["m1@remote.test"], TEXT)
        self.wait(lambda: peer.messages and not self.server.outgoing_files(), what="the delivery")
        started = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(peer.commands[-1], "QUIT")


class Pipelining(MailServerTestCase):
    """The next message for an exchanger follows the one in delivery there on
    its connection: to a host that offers PIPELINING its MAIL, RCPT and DATA
    come with the final "." of the one before (RFC 2920); to one that does
    not, one command at a time, each after the reply before it."""

    zone = ZONE
    settings = [("OutgoingQueue", "MaximumOutgoingConnections", 1), ("SmtpSender", "ConnectionIdleTime", 30000)]

    def relay(self, peer, count=6):
        rcpts = [f"m{n}@remote.test" for n in range(count)]
        for rcpt in rcpts:
            self.server.send("ann@localhost", [rcpt], TEXT)
        self.wait(lambda: len(peer.messages) >= count, what="every relayed message")
        self.wait(lambda: not self.server.outgoing_files(), what="the outgoing files' end")
        self.assertEqual(sorted(m.rcpt_tos[0] for m in peer.messages), rcpts)  # each once
        self.assertEqual(sum(1 for c in peer.commands if c.upper().startswith("MAIL FROM")), count)

    def test_the_next_transaction_comes_with_the_final_dot_to_a_host_that_pipelines(self):
        peer = self.peer("127.0.0.2", greeting=["220 peer.test ESMTP"], pipelining=True, end_delay=0.2)
        self.relay(peer)
        self.assertIn(".", peer.early, (peer.early, peer.commands))

    def test_a_host_without_pipelining_gets_one_command_at_a_time(self):
        peer = self.peer("127.0.0.2", greeting=["220 peer.test ESMTP"], end_delay=0.2)
        self.relay(peer)
        self.assertEqual(peer.early, [])
