"""Hostile clients against the test server: text that would forge log lines,
the log's own permissions, NUL bytes in a message, one address that takes
every session, and a client that trickles its command a byte at a time.

Clients from 127.0.0.1 are trusted by default; 127.0.0.5 and up are not.
"""

import os
import stat
import time
import unittest

from smtp_server.test_limits import open_transaction, wait_until
from smtp_server.test_server_session import raw
from smtp_testserver import HOST, SmtpServerTestCase


class LogForgery(SmtpServerTestCase, unittest.TestCase):
    def test_control_bytes_of_a_client_cannot_forge_lines_or_reach_the_terminal(self):
        client = raw(self, self.server.port, "127.0.0.5")
        client.line()
        forged = b"2027-01-04 12:00:00 <ERROR-0>: Main: forged"
        client.send(b"HELO a\r" + forged + b"\x1b[2J\x00\x07 b\r\n")
        self.assertEqual(client.line(), "501 Syntax error in parameters")
        client.send(b"QUIT\r\n")
        self.assertTrue(client.closed())
        self.assertTrue(self.server.wait_log("Connection terminated."))
        with open(self.server.tree.path("bin", "maillog.txt"), "rb") as f:
            log = f.read()
        self.assertIn(b"not 'a\\r" + forged + b"\\x1b[2J\\x00\\x07 b'", log)
        # Every line is the server's own: CR LF ends only, no control byte.
        for line in log.split(b"\r\n")[:-1]:
            self.assertFalse(line.startswith(forged), line)
            self.assertFalse(any(b < 0x20 or b == 0x7F for b in line), line)

    def test_the_log_is_the_server_users_alone(self):
        mode = stat.S_IMODE(os.stat(self.server.tree.path("bin", "maillog.txt")).st_mode)
        self.assertEqual(mode, 0o600, oct(mode))


class NulBytes(SmtpServerTestCase, unittest.TestCase):
    def test_a_message_with_a_nul_byte_is_refused_and_its_file_dropped(self):
        files = self.server.queue_files()
        before = len(self.server.received())
        client = open_transaction(self, self.server)
        client.send(b"Subject: x\r\n\r\nhalf\x00.\r\nrest\r\n" + b"more\r\n" * 100 + b".\r\n")
        self.assertEqual(client.line(), "554 5.6.0 Message contains NUL characters")
        # The session goes on; nothing of the message is kept.
        client.send(b"NOOP\r\n")
        self.assertEqual(client.line(), "250 Action okay")
        self.assertEqual(len(self.server.received()), before)
        self.assertEqual(self.server.queue_files(), files)


class SessionsPerAddress(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "MaxSessionsPerAddress", 2)]

    def test_one_address_gets_no_more_than_its_share(self):
        first = [raw(self, self.server.port, "127.0.0.5") for _ in range(2)]
        for client in first:
            self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        over = raw(self, self.server.port, "127.0.0.5")
        self.assertEqual(over.line(), "421 4.7.0 Too many connections from your address")
        self.assertTrue(over.closed())
        # Another address, and a trusted one however many, are not held back.
        self.assertEqual(raw(self, self.server.port, "127.0.0.6").line(), f"220 {HOST} ESMTP Service Ready")
        trusted = [raw(self, self.server.port) for _ in range(3)]
        for client in trusted:
            self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        # A place is free again once a session of that address has ended.
        first[0].send(b"QUIT\r\n")
        self.assertTrue(first[0].closed())
        self.assertTrue(wait_until(lambda: raw(self, self.server.port, "127.0.0.5").line().startswith("220")),
                        "no session after one ended")


class Trickle(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "IdleTimeout", 2)]

    def test_the_idle_limit_holds_per_command_not_per_byte(self):
        client = raw(self, self.server.port, "127.0.0.5")
        self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        client.sock.settimeout(0.2)
        started = time.monotonic()
        answer = b""
        # A byte every 0.2 s, a command without end: within the limit at
        # every byte, over it for the command.
        while time.monotonic() - started < 6 and not answer:
            try:
                client.send(b"N")
                answer = client.sock.recv(1000)
            except TimeoutError:
                continue
            except (BrokenPipeError, ConnectionResetError):
                break
        self.assertEqual(answer, f"421 {HOST} Timeout, closing connection\r\n".encode())
        self.assertLess(time.monotonic() - started, 4)


if __name__ == "__main__":
    unittest.main()
