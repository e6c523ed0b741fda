"""The server session end to end: Python's smtplib, swaks and raw sockets as
clients of the real SMTP receiver (the test server), in a loopback-only
namespace so that clients can come from any 127.0.0.0/8 address and no
reverse lookup leaves the machine.

Clients from 127.0.0.1 are trusted by default; 127.0.0.5 and up are not.
"""

import smtplib
import socket
import subprocess
import time
import unittest

from smtp_testserver import HOST, SmtpServerTestCase, SmtpTestServer
from tarvexlib import RawClient

TEXT = b"Subject: hello\r\n\r\nfirst line\r\nsecond line\r\n"


def connect(server, source="127.0.0.1"):
    client = smtplib.SMTP("127.0.0.1", server.port, source_address=(source, 0), timeout=10)
    return client


def raw(test, port, source="127.0.0.1"):
    """A RawClient closed when the test ends."""
    client = RawClient(port, source)
    test.addCleanup(client.close)
    return client


class Dialogue(SmtpServerTestCase, unittest.TestCase):
    """Greeting, commands, one message, the reply texts."""

    def test_a_message_is_on_disk_when_the_250_comes(self):
        with connect(self.server) as client:
            code, text = client.ehlo("client.example.net")
            self.assertEqual((code, text), (250, f"{HOST} says hello".encode()))
            before = len(self.server.received())
            refused = client.sendmail("ann@sender.test", ["root@example.test"], TEXT)
            self.assertEqual(refused, {})
            # Posted (and so complete and durable) before the reply: no wait.
            received = self.server.received()
            self.assertEqual(len(received), before + 1)
        message = received[-1]
        self.assertEqual((message.sender, message.rcpts), ("ann@sender.test", ["root@example.test"]))
        self.assertTrue(message.body.startswith(b"Received: by example.test from "), message.body[:80])
        self.assertTrue(message.body.endswith(TEXT), message.body)

    def test_greeting_and_helo(self):
        client = raw(self, self.server.port)
        self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        client.send(b"HELO\r\nHELO two names\r\nHELO bad_name!\r\nHELO client.example.net\r\nHELO again.example.net\r\n"
                    b"QUIT\r\n")
        self.assertEqual(client.replies(6), ["501 Syntax error in parameters", "501 Syntax error in parameters",
                                             "501 Syntax error in parameters", f"250 {HOST} says hello",
                                             "503 Bad sequence of commands", f"221 {HOST} SMTP Service Closing"])
        self.assertTrue(client.closed())

    def test_pipelined_commands_in_one_write(self):
        client = raw(self, self.server.port)
        client.line()
        before = len(self.server.received())
        client.send(b"EHLO client.example.net\r\nMAIL FROM:<ann@sender.test>\r\n"
                    b"RCPT TO:<root@example.test>\r\nRCPT TO:<postmaster@example.test>\r\nDATA\r\n")
        self.assertEqual([r[:3] for r in client.replies(5)], ["250", "250", "250", "250", "354"])
        client.send(b"one\r\ntwo\r\n.\r\nMAIL FROM:<bob@sender.test>\r\nRCPT TO:<root@example.test>\r\n"
                    b"DATA\r\nthree\r\n.\r\nQUIT\r\n")
        self.assertEqual([r[:3] for r in client.replies(6)], ["250", "250", "250", "354", "250", "221"])
        received = self.server.received()[before:]
        self.assertEqual([(m.sender, m.rcpts) for m in received],
                         [("ann@sender.test", ["root@example.test", "postmaster@example.test"]),
                          ("bob@sender.test", ["root@example.test"])])
        self.assertTrue(received[0].body.endswith(b"one\r\ntwo\r\n"))

    def test_commands_out_of_order_and_rset(self):
        client = raw(self, self.server.port)
        client.line()
        exchanges = [
            (b"RSET", "250 Action okay"),               # before HELO: then waits for MAIL
            (b"RCPT TO:<root@example.test>", "503 Bad sequence of commands"),
            (b"DATA", "503 Bad sequence of commands"),
            (b"MAIL FROM:<ann@sender.test>", "250 Action okay"),
            (b"MAIL FROM:<ann@sender.test>", "503 Bad sequence of commands"),
            (b"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"),  # DATA without RCPT
            (b".", "554 No valid recipients"),           # a message for nobody is not taken
            (b"FROB", "500 Syntax error"),
            (b"VRFY root", "502 Command not implmented"),
            (b"ETRN example.test", "502 Command not implmented"),
            (b"NOOP", "250 Action okay"),
            (b"MAIL FROM:<ann@sender.test>", "250 Action okay"),
            (b"RCPT TO:<root@example.test>", "250 Action okay"),
            (b"RSET", "250 Action okay"),                # drops the message
            (b"RCPT TO:<root@example.test>", "503 Bad sequence of commands"),
            (b"QUIT", f"221 {HOST} SMTP Service Closing"),
        ]
        for command, reply in exchanges:
            client.send(command + b"\r\n")
            self.assertEqual(client.line(), reply, command)

    def test_null_sender_from_a_client_without_reverse_name(self):
        # 127.0.0.5 has no name; the null reverse-path is kept as "<>" and not
        # refused by the address check.
        with connect(self.server, "127.0.0.5") as client:
            client.ehlo("[127.0.0.5]")
            self.assertEqual(client.mail("<>")[0], 250)
            self.assertEqual(client.rcpt("postmaster@example.test")[0], 250)
            self.assertEqual(client.data(TEXT)[0], 250)
        self.assertEqual(self.server.received()[-1].sender, "<>")

    def test_address_literal_in_ehlo(self):
        for greeting, code in (("[192.0.2.1]", 250), ("[300.1.1.1]", 501), ("[192.0.2]", 501)):
            with connect(self.server) as client:
                self.assertEqual(client.ehlo(greeting)[0], code, greeting)


class Transparency(SmtpServerTestCase, unittest.TestCase):
    """Dot-stuffing, line ends, long lines and the end-of-data rule."""

    def data_session(self, data, source="127.0.0.1"):
        """One transaction with `data` written as it is; the reply to its end and the messages it made."""
        before = len(self.server.received())
        client = raw(self, self.server.port, source)
        client.line()
        client.send(b"HELO client.example.net\r\nMAIL FROM:<ann@sender.test>\r\nRCPT TO:<root@example.test>\r\n"
                    b"DATA\r\n")
        client.replies(4)
        client.send(data)
        reply = client.line()
        client.send(b"QUIT\r\n")
        client.line()
        client.close()
        return reply, self.server.received()[before:]

    def test_dot_stuffing_by_smtplib(self):
        text = b"Subject: dots\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n"
        with connect(self.server) as client:
            client.sendmail("ann@sender.test", ["root@example.test"], text)
        self.assertTrue(self.server.received()[-1].body.endswith(text))

    def test_dot_stuffing_and_bare_line_ends_on_the_wire(self):
        reply, received = self.data_session(b"..stuffed\r\n...two\r\nbare lf\nlast\r\n.\r\n")
        self.assertEqual(reply, "250 Action okay")
        self.assertTrue(received[0].body.endswith(b".stuffed\r\n..two\r\nbare lf\r\nlast\r\n"), received[0].body)

    def test_smuggling_attempts_are_text(self):
        # A "." ended by a bare LF, or after a line ended by one, ends
        # nothing: the smuggled transaction stays inside the one message.
        for smuggled in (b".\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<root@example.test>\r\nDATA\r\nevil\r\n",
                         b"x\n.\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<root@example.test>\r\nDATA\r\nevil\r\n",
                         b".\rMAIL FROM:<evil@x.test>\r\n"):
            with self.subTest(smuggled=smuggled):
                reply, received = self.data_session(b"text\r\n" + smuggled + b".\r\n")
                self.assertEqual(reply, "250 Action okay")
                self.assertEqual(len(received), 1)
                self.assertEqual(received[0].sender, "ann@sender.test")
                self.assertIn(b"MAIL FROM:<evil@x.test>", received[0].body)

    def test_long_lines(self):
        line = b"x" * 60000
        reply, received = self.data_session(b"short\r\n" + line + b"\r\nafter\r\n.\r\n")
        self.assertEqual(reply, "250 Action okay")
        self.assertTrue(received[0].body.endswith(b"short\r\n" + line + b"\r\nafter\r\n"))
        files = self.server.queue_files()
        for text in (b"short\r\n" + b"y" * 70000 + b"\r\nafter\r\n.\r\n", b"y" * 70000 + b"\r\n.\r\n"):
            reply, received = self.data_session(text)
            self.assertEqual((reply, received), ("500 Line too long.", []))
        self.assertEqual(self.server.queue_files(), files)

    def test_swaks_message_with_dots(self):
        body = "Subject: swaks\n\n.one dot\n.\n..\nend"
        run = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.server.port}", "--helo", "swaks.example.net",
                              "--from", "ann@sender.test", "--to", "root@example.test", "--data", body],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("<-  250 Action okay", run.stdout)
        self.assertTrue(self.server.received()[-1].body.endswith(b"\r\n.one dot\r\n.\r\n..\r\nend\r\n"))


class RelayDefaults(SmtpServerTestCase, unittest.TestCase):
    """The default trusted ranges, registrations, the deny list and a block list."""

    settings = [("SmtpReceiver", "DenyIpAddresses", "127.0.0.7"),
                ("SmtpReceiver", "UseRealtimeBlackholeList", 1),
                ("SmtpReceiver", "BlackholeList", "bl.test")]
    LOCAL_ONLY = ("451 Request action aborted; local processing error; Only accept messages for local "
                  "delivery.  If you are local, please try logging in again.")
    POLICY = ("451 Request action aborted; local processing error; Message cannot be delivered due to local "
              "security policy.")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server.set_dns({"8.0.0.127.bl.test": "127.0.0.2", "9.0.0.127.bl.test": "127.0.0.3",
                            "10.0.0.127.bl.test": "timeout"})

    def rcpt_replies(self, source, rcpts):
        with connect(self.server, source) as client:
            client.ehlo("client.example.net")
            client.mail("ann@sender.test")
            replies = []
            for rcpt in rcpts:
                code, text = client.rcpt(rcpt)
                replies.append(f"{code} {text.decode()}")
            client.rset()
        return replies

    def test_trusted_and_untrusted_clients(self):
        self.assertEqual(self.rcpt_replies("127.0.0.1", ["bob@remote.test"]), ["250 Action okay"])
        self.assertEqual(self.rcpt_replies("127.0.0.5", ["bob@remote.test", "root@example.test"]),
                         [self.LOCAL_ONLY, "250 Action okay"])

    def test_a_registered_address_relays_until_its_registration_expires(self):
        self.server.ctl("ip", "register", "127.0.0.6")
        self.assertEqual(self.rcpt_replies("127.0.0.6", ["bob@remote.test"]), ["250 Action okay"])
        # Registered 901 seconds ago: expired.
        self.server.ctl("config", "set", "IpAddress", "127.0.0.6", str(int(time.time()) - 901), "--int")
        self.assertEqual(self.rcpt_replies("127.0.0.6", ["bob@remote.test"]), [self.LOCAL_ONLY])

    def test_a_banned_client_may_write_to_postmaster_only(self):
        self.assertEqual(self.rcpt_replies("127.0.0.7", ["postmaster@example.test", "root@example.test",
                                                         "bob@remote.test"]),
                         ["250 Action okay", self.POLICY, self.POLICY])
        # A banned address that registered by a login may relay.
        self.server.ctl("ip", "register", "127.0.0.7")
        try:
            self.assertEqual(self.rcpt_replies("127.0.0.7", ["bob@remote.test"]), ["250 Action okay"])
        finally:
            self.server.ctl("ip", "unregister", "127.0.0.7")

    def test_block_list_asked_once_per_session(self):
        asked = len(self.server.dns_asked())
        self.assertEqual(self.rcpt_replies("127.0.0.8", ["root@example.test", "postmaster@example.test",
                                                         "root@example.test"]),
                         [self.POLICY, "250 Action okay", self.POLICY])
        self.assertEqual(self.server.dns_asked()[asked:], ["8.0.0.127.bl.test"])
        # Another answer than 127.0.0.2, and a list that does not answer, ban nobody.
        self.assertEqual(self.rcpt_replies("127.0.0.9", ["root@example.test"]), ["250 Action okay"])
        self.assertEqual(self.rcpt_replies("127.0.0.10", ["root@example.test", "root@example.test"]),
                         ["250 Action okay", "250 Action okay"])
        self.assertEqual(self.server.dns_asked()[asked:],
                         ["8.0.0.127.bl.test", "9.0.0.127.bl.test", "10.0.0.127.bl.test"])

    def test_swaks_is_refused_relaying(self):
        run = subprocess.run(["swaks", "--server", f"127.0.0.1:{self.server.port}", "--local-interface",
                              "127.0.0.5", "--from", "ann@sender.test", "--to", "bob@remote.test"],
                             capture_output=True, text=True, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("please try logging in again.", run.stdout)


class RelayCustomList(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "LocalIpAddresses", "127.0.0.20-29;bad.pattern")]

    def rcpt(self, source):
        with connect(self.server, source) as client:
            client.ehlo("client.example.net")
            client.mail("ann@sender.test")
            return client.rcpt("bob@remote.test")[0]

    def test_the_custom_list_replaces_the_defaults(self):
        self.assertEqual(self.rcpt("127.0.0.25"), 250)
        self.assertEqual(self.rcpt("127.0.0.30"), 451)
        self.assertIn("Error adding ip address range 'bad.pattern' to local ip address list", self.server.log())


class RecipientLimit(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "SmtpMaxRcpts", 2)]

    def test_too_many_recipients(self):
        with connect(self.server) as client:
            client.ehlo("client.example.net")
            client.mail("ann@sender.test")
            replies = [client.rcpt(r) for r in ("root@example.test", "postmaster@example.test", "a@remote.test")]
            self.assertEqual(replies, [(250, b"Action okay"), (250, b"Action okay"), (552, b"Too many recipients")])
            self.assertEqual(client.data(TEXT)[0], 250)
        self.assertEqual(self.server.received()[-1].rcpts, ["root@example.test", "postmaster@example.test"])


class PortInUse(unittest.TestCase):
    def test_a_port_that_cannot_be_opened_fails_the_start(self):
        server = SmtpTestServer()
        self.addCleanup(server.cleanup)
        with socket.socket() as holder:
            holder.bind(("0.0.0.0", server.port))
            holder.listen()
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
        self.assertIn(f"Cannot open the SMTP port {server.port}: Unable to bind to port: 98 (Address already in use)",
                      server.said())


if __name__ == "__main__":
    unittest.main()
