"""Tarvex as a citizen of Internet mail, judged by real peers: the null
reverse-path kept on the wire (aiosmtpd sees it), reports sent with it, the
delivery's Return-Path and Delivered-To read by Python's mailbox module, the
EHLO reply and the enhanced codes both ways of "EsmtpExtensions", SIZE and
BODY at MAIL, 8-bit mail from a private Postfix arriving unconverted, and
unknown local users refused at RCPT."""

import mailbox
import smtplib
import sys
import time
import unittest

from mailserver import HOST, MailServerTestCase
from tarvexlib import RawClient, free_loopback_port

ZONE = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2",
        "origin MX 10 mx.origin", "mx.origin A 127.0.0.3"]
EIGHT_BIT = ("Subject: =?utf-8?q?caf=C3=A9?=\r\nMIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
             "Gr\u00fc\u00dfe aus K\u00f6ln, \u00e0 bient\u00f4t\r\n").encode()


def connect(server, source="127.0.0.1"):
    return smtplib.SMTP("127.0.0.1", server.port, source_address=(source, 0), timeout=15)


class Envelopes(MailServerTestCase):
    zone = ZONE
    users = ("ann", "bob")

    def read_mbox(self, user):
        """The account's INBOX as Python's mailbox module reads it."""
        self.wait(lambda: self.server.mailbox(user), what=f"mail for {user}")
        box = mailbox.mbox(self.server.path(HOST, user, "INBOX"), create=False)
        self.addCleanup(box.close)
        return list(box)

    def test_the_null_reverse_path_reaches_the_next_host(self):
        peer = self.peer("127.0.0.2")
        with connect(self.server) as client:
            client.sendmail("<>", ["r@remote.test"], b"Subject: notice\r\n\r\nautomatic\r\n")
        self.wait(lambda: peer.messages, what="the relayed message")
        self.assertEqual(peer.messages[0].mail_from, "<>")
        self.assertIn("MAIL FROM:<>", [c.split(" SIZE=")[0] for c in peer.commands])

    def test_a_report_leaves_with_the_null_reverse_path(self):
        peer = self.peer("127.0.0.2", rcpt_replies={"gone@remote.test": "550 5.1.1 no such user"})
        origin = self.peer("127.0.0.3")
        self.server.send("writer@origin.test", ["gone@remote.test"], "Subject: lost\r\n\r\ntext\r\n")
        self.wait(lambda: origin.messages, what="the report")
        report = origin.messages[0]
        self.assertEqual((report.mail_from, report.rcpt_tos), ("<>", ["writer@origin.test"]))
        self.assertIn(b"From: postmaster@" + HOST.encode(), report.data)
        self.assertIn(b"Status: 5.1.1", report.data)
        self.assertEqual(peer.messages, [])

    def test_delivery_adds_return_path_and_delivered_to(self):
        self.server.ctl("user", "add", HOST, "sales", "--alias-to", "bob")
        with connect(self.server) as client:
            client.sendmail("ann@sender.test", ["sales@localhost"], b"Subject: one\r\n\r\nto the alias\r\n")
            client.sendmail("<>", ["bob@localhost"], b"Subject: two\r\n\r\nfrom nobody\r\n")
        self.wait(lambda: len(self.server.mailbox("bob")) == 2, what="two messages")
        messages = self.read_mbox("bob")
        self.assertEqual([m["Subject"] for m in messages], ["one", "two"])
        self.assertEqual([m["Return-Path"] for m in messages], ["<ann@sender.test>", "<>"])
        self.assertEqual([m["Delivered-To"] for m in messages], ["bob@localhost"] * 2)
        # Return-Path is the first field, Delivered-To the second; the
        # separator line stays as it was.
        raw = self.server.mailbox("bob")[0]
        self.assertTrue(raw.startswith(b"Return-Path: <ann@sender.test>\r\nDelivered-To: bob@localhost\r\n"
                                       b"Received: by localhost from"), raw[:120])

    def test_an_unknown_local_user_is_refused_at_rcpt(self):
        origin = self.peer("127.0.0.3")
        with connect(self.server, "127.0.0.5") as client:
            client.ehlo("client.test")
            self.assertEqual(client.mail("writer@origin.test")[0], 250)
            self.assertEqual(client.rcpt("nobody@localhost"), (550, b"5.1.1 User unknown"))
            self.assertEqual(client.rcpt("bob@localhost"), (250, b"2.0.0 Action okay"))
            self.assertEqual(client.data(b"Subject: x\r\n\r\ny\r\n")[0], 250)
        self.read_mbox("bob")
        # No report for the refused one: the client was told at once.
        self.wait(lambda: not self.server.queue(), what="an empty queue")
        time.sleep(0.5)
        self.assertEqual(origin.messages, [])
        self.assertIn("Unknown local recipient <nobody@localhost>.", self.server.log())


class Extensions(MailServerTestCase):
    zone = ZONE
    users = ("bob",)
    settings = [("SmtpReceiver", "MaxMessageSize", 100000)]

    def test_ehlo_lists_the_extensions(self):
        with connect(self.server) as client:
            code, text = client.ehlo("client.test")
            self.assertEqual(code, 250)
            self.assertEqual(text.decode().splitlines(),
                             [f"{HOST} says hello", "SIZE 100000", "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES"])
            self.assertEqual(client.noop(), (250, b"2.0.0 Action okay"))
            self.assertEqual(client.docmd("VRFY bob"), (502, b"5.5.1 Command not implmented"))

    def test_size_and_body_at_mail(self):
        cases = [
            ("SIZE=100000", 250, b"2.0.0 Action okay"),
            ("SIZE=100001", 552, b"5.3.4 Message size exceeds fixed maximum message size"),
            ("SIZE=1e9", 501, b"5.5.4 Syntax error in parameters"),
            ("BODY=8BITMIME SIZE=40", 250, b"2.0.0 Action okay"),
            ("BODY=7BIT", 250, b"2.0.0 Action okay"),
            ("BODY=BINARYMIME", 555, b"5.5.4 Unsupported parameter"),
            ("SMTPUTF8", 555, b"5.5.4 Unsupported parameter"),
        ]
        with connect(self.server) as client:
            client.ehlo("client.test")
            for options, code, text in cases:
                self.assertEqual(client.docmd(f"MAIL FROM:<ann@sender.test> {options}"), (code, text), options)
                client.rset()
            client.mail("ann@sender.test")
            self.assertEqual(client.docmd("RCPT TO:<bob@localhost> NOTIFY=NEVER"),
                             (555, b"5.5.4 Unsupported parameter"))

    def test_8bit_mail_keeps_its_body_type_on_the_way_out(self):
        # A greeting that names ESMTP gets EHLO; aiosmtpd offers 8BITMIME and SIZE.
        peer = self.peer("127.0.0.2", greeting=["220 peer.test ESMTP"])
        with connect(self.server) as client:
            client.sendmail("ann@localhost", ["r@remote.test"], EIGHT_BIT, mail_options=["BODY=8BITMIME"])
            client.sendmail("ann@localhost", ["s@remote.test"], b"Subject: plain\r\n\r\nascii\r\n")
        self.wait(lambda: len(peer.messages) == 2, what="two relayed messages")
        mails = sorted(c for c in peer.commands if c.startswith("MAIL FROM"))
        self.assertEqual(len(mails), 2)
        self.assertRegex(mails[0], r"^MAIL FROM:<ann@localhost> BODY=8BITMIME SIZE=\d+$")
        self.assertRegex(mails[1], r"^MAIL FROM:<ann@localhost> SIZE=\d+$")
        message = next(m for m in peer.messages if m.rcpt_tos == ["r@remote.test"])
        self.assertIn(EIGHT_BIT.split(b"\r\n\r\n", 1)[1], message.data)


class PlainDialogue(MailServerTestCase):
    """With "EsmtpExtensions" 0 and "RejectUnknownRecipients" 0: the one-line
    EHLO reply, no codes, parameters not looked at, unknown users taken."""
    zone = ZONE
    users = ("bob",)
    settings = [("SmtpReceiver", "EsmtpExtensions", 0), ("SmtpReceiver", "RejectUnknownRecipients", 0)]

    def test_the_one_line_reply_and_the_plain_texts(self):
        client = RawClient(self.server.port)
        self.addCleanup(client.close)
        self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        client.send(b"EHLO client.test\r\nMAIL FROM:<ann@sender.test> SIZE=999999999 BODY=BINARYMIME\r\n"
                    b"RCPT TO:<nobody@localhost>\r\nQUIT\r\n")
        self.assertEqual(client.replies(4), [f"250 {HOST} says hello", "250 Action okay", "250 Action okay",
                                             f"221 {HOST} SMTP Service Closing"])

    def test_mail_to_the_next_host_carries_the_path_alone(self):
        peer = self.peer("127.0.0.2", greeting=["220 peer.test ESMTP"])
        with connect(self.server) as client:
            client.sendmail("ann@localhost", ["r@remote.test"], EIGHT_BIT, mail_options=["BODY=8BITMIME"])
        self.wait(lambda: peer.messages, what="the relayed message")
        self.assertIn("MAIL FROM:<ann@localhost>", peer.commands)


class PostfixRelay(MailServerTestCase):
    """A private Postfix relays 8-bit mail for "localhost" into Tarvex."""
    zone = ZONE
    users = ("bob",)

    def relay_through_postfix(self, server):
        from peers import postfix
        reason = postfix.available()
        if reason:
            self.skipTest(reason)
        relay = postfix.PrivatePostfix(free_loopback_port(), relay={HOST: f"[127.0.0.1]:{server.port}"})
        relay.start()
        self.addCleanup(relay.stop)
        with smtplib.SMTP(relay.host, relay.port, timeout=15) as client:
            client.sendmail("ann@bench.test", ["bob@localhost"], EIGHT_BIT, mail_options=["BODY=8BITMIME"])
        self.wait(lambda: server.mailbox("bob"), timeout=30, what="the message relayed by Postfix")
        self.assertTrue(relay.queue_empty(), relay.log()[-2000:])
        return server.mailbox("bob")[0]

    def test_8bit_mail_arrives_unconverted(self):
        stored = self.relay_through_postfix(self.server)
        self.assertIn(EIGHT_BIT.split(b"\r\n\r\n", 1)[1], stored)
        self.assertIn(b"Content-Transfer-Encoding: 8bit", stored)
        self.assertIn(b"Return-Path: <ann@bench.test>", stored)

    def test_without_8bitmime_postfix_converts_it(self):
        # What the extension prevents: Postfix must downgrade to a host that
        # does not offer 8BITMIME.
        self.server.stop()
        plain = self.make_server([("SmtpReceiver", "EsmtpExtensions", 0)])
        plain.start()
        stored = self.relay_through_postfix(plain)
        self.assertNotIn(EIGHT_BIT.split(b"\r\n\r\n", 1)[1], stored)
        self.assertIn(b"Content-Transfer-Encoding: quoted-printable", stored)


if __name__ == "__main__":
    sys.exit(unittest.main())
