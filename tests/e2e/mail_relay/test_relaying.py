"""Relaying through the real server for a trusted client: to the mail
exchanger that DNS names (one session and one copy for the recipients of one
host), to the backup exchanger when the first refuses connections, and to a
smart host."""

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
