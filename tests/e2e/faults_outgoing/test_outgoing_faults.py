"""Faults on the outgoing side through the real server: a host that never
answers holds one delivery slot, never all of them; a reply that cannot be
read, or is longer than a line may be, defers the message instead of
bouncing it; an envelope of 3,000 recipients is taken in as many
transactions as the message file can hold and delivered once to each;
paths over 256 characters are refused; a queue file that cannot be loaded
is moved to the "bad" folder and reported once.  TARVEX_LONG=1 runs them
with ten times the messages and recipients."""

import os
import smtplib
import socket
import threading
import time

from mailserver import MailServerTestCase

ZONE = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2",
        "silent MX 10 mx.silent", "mx.silent A 127.0.0.7",
        "garbled MX 10 mx.garbled", "mx.garbled A 127.0.0.8",
        "long MX 10 mx.long", "mx.long A 127.0.0.9"]
TEXT = "Subject: faults\r\n\r\nbody\r\n"
SCALE = 10 if os.environ.get("TARVEX_LONG", "") not in ("", "0") else 1


class SilentHost:
    """Accepts connections on port 25 of `host` and never says a word."""

    def __init__(self, host):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 25))
        self.listener.listen(16)
        self.connections = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)
        for connection in self.connections:
            connection.close()


class Destinations(MailServerTestCase):
    zone = ZONE
    settings = [("OutgoingQueue", "MaximumOutgoingConnections", 2)]

    def test_a_silent_host_holds_one_slot_and_the_others_go_on(self):
        silent = SilentHost("127.0.0.7")
        self.addCleanup(silent.close)
        peer = self.peer("127.0.0.2")
        for n in range(3 * SCALE):
            self.server.send("ann@localhost", [f"s{n}@silent.test"], TEXT)
        for n in range(3 * SCALE):
            self.server.send("ann@localhost", [f"r{n}@remote.test"], TEXT)
        self.wait(lambda: len(peer.messages) == 3 * SCALE, timeout=15 * SCALE, what="delivery past the silent host")
        self.assertEqual(len(silent.connections), 1)

    def test_an_unreadable_or_over_long_reply_defers_the_message(self):
        for host, greeting in (("127.0.0.8", ["garbage"]), ("127.0.0.9", ["220 " + "x" * 70000])):
            self.peer(host, greeting=greeting)
        self.server.send("ann@localhost", ["a@garbled.test"], TEXT)
        self.server.send("ann@localhost", ["b@long.test"], TEXT)
        self.wait(lambda: len(self.server.waiting()) == 2, what="both messages waiting for a retry")
        self.assertEqual(sorted(self.server.waiting().values()), ["a@garbled.test", "b@long.test"])
        self.assertEqual(self.server.mailbox("ann"), [])


class Envelopes(MailServerTestCase):
    zone = ZONE
    settings = [("SmtpReceiver", "SmtpMaxRcpts", 10000)]

    def test_three_thousand_recipients_go_in_transactions_the_file_can_hold(self):
        peer = self.peer("127.0.0.2")
        rcpts = [f"user{n:05d}@remote.test" for n in range(3000 * SCALE)]
        pending, transactions = list(rcpts), 0
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=60) as client:
            while pending:
                transactions += 1
                refused = client.sendmail("ann@localhost", pending, TEXT)
                self.assertTrue(all(code == 452 and b"4.5.3" in text for code, text in refused.values()),
                                refused)
                self.assertLess(len(refused), len(pending))
                pending = list(refused)
        self.assertGreater(transactions, 1)
        self.wait(lambda: sum(len(m.rcpt_tos) for m in peer.messages) >= len(rcpts) and
                  not self.server.outgoing_files(), timeout=60 * SCALE, what="delivery to every recipient")
        delivered = [r for m in peer.messages for r in m.rcpt_tos]
        self.assertEqual(sorted(delivered), rcpts)

    def test_paths_over_256_characters_are_refused(self):
        huge = "a" * 60000 + "@remote.test"
        longest = "b" * (254 - len("@remote.test")) + "@remote.test"
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as client:
            client.ehlo()
            self.assertEqual(client.mail(huge)[0], 501)
            code, text = client.mail("ann@localhost")
            self.assertEqual(code, 250)
            self.assertEqual(client.rcpt(huge), (501, b"5.1.3 Path too long"))
            self.assertEqual(client.rcpt(longest + "x")[0], 501)
            self.assertEqual(client.rcpt(longest)[0], 250)

    def test_a_file_that_cannot_be_loaded_is_moved_aside_once(self):
        self.server.stop()
        name = "outgng_900.msg"
        with open(self.server.path("out", name), "wb") as f:
            f.write(b"From: ann@localhost\r\nTo: " + b"c" * 70000 + b"@remote.test\r\n\r\nbody\r\n")
        for _ in range(2):
            self.server.start()
            self.wait(lambda: os.path.exists(self.server.path("out", "bad", name)), what="the file moved aside")
            self.assertEqual(self.server.stop(), 0)
        self.assertNotIn(name, os.listdir(self.server.path("out")))
        self.assertEqual(self.server.log().count(f"Outgoing file {name} cannot be read as a message"), 1)
