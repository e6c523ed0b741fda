"""Local delivery through the real server: a message to local users, an
alias, a forward to a remote address and an unknown user; the sender gets a
report for the unknown one only, and the forward goes out through DNS."""

from mailserver import HOST, MailServerTestCase

ZONE = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2"]


class LocalDelivery(MailServerTestCase):
    zone = ZONE
    users = ("ann", "bob")
    # The unknown user is taken at RCPT and reported on afterwards.
    settings = [("SmtpReceiver", "RejectUnknownRecipients", 0)]

    def setUp(self):
        super().setUp()
        self.server.ctl("user", "add", HOST, "sales", "--alias-to", "bob")
        self.server.ctl("user", "add", HOST, "joe", "--forward-to", "joe@remote.test")

    def test_users_alias_forward_and_unknown(self):
        peer = self.peer("127.0.0.2")
        text = "Subject: hello\r\n\r\nfor everyone\r\n"
        self.server.send("ann@localhost", ["bob@localhost", "sales@localhost", "joe@localhost",
                                           "nobody@localhost"], text)
        self.wait(lambda: len(self.server.mailbox("bob")) == 2 and self.server.mailbox("ann"), what="delivery")
        for message in self.server.mailbox("bob"):
            self.assertIn(b"Subject: hello", message)
            self.assertIn(b"for everyone", message)
        self.wait(lambda: peer.messages, what="the forward")
        self.assertEqual(peer.messages[0].rcpt_tos, ["joe@remote.test"])
        self.assertIn(b"for everyone", peer.messages[0].data)

        reports = self.server.mailbox("ann")
        self.assertEqual(len(reports), 1)
        report = reports[0].decode()
        self.assertIn("From: postmaster@localhost", report)
        self.assertIn("Final-Recipient: rfc822;nobody@localhost", report)
        self.assertIn("Status: 5.1.1 (Local part specifies unknown account)", report)
        self.assertIn("Action: failed", report)
        self.assertIn("Content-Type: multipart/report; report-type=delivery-status;", report)
        self.wait(lambda: not self.server.queue(), what="an empty queue")
