"""The limits of a public server and the orderly stop, end to end against the
test server: "MaxMessageSize", "MaxSessions", "IdleTimeout", clients that
vanish in the middle of a message (also with their FIN right behind their
last bytes), and a stop while sessions run.
"""

import smtplib
import time
import unittest

from smtp_server.test_server_session import raw
from smtp_testserver import HOST, SmtpServerTestCase, SmtpTestServer


def open_transaction(test, server, rcpt="root@example.test"):
    """A raw client that has sent DATA and had its 354."""
    client = raw(test, server.port)
    client.line()
    client.send(f"HELO client.example.net\r\nMAIL FROM:<ann@sender.test>\r\nRCPT TO:<{rcpt}>\r\nDATA\r\n".encode())
    test.assertEqual(client.replies(4)[-1][:3], "354")
    return client


def wait_until(condition, timeout=10):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class MessageSize(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "MaxMessageSize", 20000)]

    def test_a_message_over_the_limit_is_refused_after_its_end(self):
        files = self.server.queue_files()
        with smtplib.SMTP("127.0.0.1", self.server.port, timeout=10) as client:
            client.ehlo("client.example.net")
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                client.sendmail("ann@sender.test", ["root@example.test"], b"x" * 100 + b"\r\n" * 15000)
            self.assertEqual(refused.exception.smtp_code, 552)
            self.assertEqual(refused.exception.smtp_error, b"Message exceeds fixed maximum message size")
            # The session goes on, and a message within the limit is taken.
            self.assertEqual(client.sendmail("ann@sender.test", ["root@example.test"], b"small\r\n"), {})
        self.assertEqual(len(self.server.received()), 1)
        self.assertEqual(self.server.queue_files(), files + [self.server.received()[0].path.rsplit("/", 1)[1]])

    def test_a_client_that_vanishes_in_the_middle_leaves_no_file(self):
        files = self.server.queue_files()
        client = open_transaction(self, self.server)
        # Within the size limit: a message over it is dropped at once, and
        # its partial file with it.
        client.send(b"text\r\n" * 1500)
        self.assertTrue(wait_until(lambda: self.server.partial_files()))
        client.close()
        self.assertTrue(wait_until(lambda: self.server.queue_files() == files and not self.server.partial_files()),
                        self.server.queue_files() + self.server.partial_files())


class VanishingClient(SmtpServerTestCase, unittest.TestCase):
    # Far from the idle limit: only the close itself can end the session soon.
    settings = [("SmtpReceiver", "IdleTimeout", 60)]

    def test_a_client_that_vanishes_right_after_its_last_bytes_leaves_no_file_at_once(self):
        files = self.server.queue_files()
        ended = self.server.log().count("Connection terminated.")
        client = open_transaction(self, self.server)
        client.send(b"text\r\n" * 20000)
        client.close()  # the FIN right behind the last bytes, while the server still reads
        self.assertTrue(wait_until(lambda: self.server.log().count("Connection terminated.") > ended, timeout=1),
                        "the session did not see its client go")
        self.assertEqual(self.server.queue_files(), files)


class Sessions(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "MaxSessions", 3)]

    def test_a_connection_over_the_limit_gets_421(self):
        clients = [raw(self, self.server.port) for _ in range(3)]
        for client in clients:
            self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        over = raw(self, self.server.port)
        self.assertEqual(over.line(), f"421 {HOST} Too many connections, try again later")
        self.assertTrue(over.closed())
        clients[0].send(b"QUIT\r\n")
        self.assertTrue(clients[0].closed())
        # A place is free again once the session has ended.
        self.assertTrue(wait_until(lambda: raw(self, self.server.port).line().startswith("220")),
                        "no session after one ended")


class IdleLimit(SmtpServerTestCase, unittest.TestCase):
    settings = [("SmtpReceiver", "IdleTimeout", 1)]

    def test_a_silent_client_is_closed_after_the_idle_limit(self):
        client = raw(self, self.server.port)
        self.assertEqual(client.line(), f"220 {HOST} ESMTP Service Ready")
        started = time.monotonic()
        self.assertEqual(client.line(), f"421 {HOST} Timeout, closing connection")
        self.assertTrue(client.closed())
        self.assertLess(time.monotonic() - started, 5)


class StopWhileSessionsRun(unittest.TestCase):
    def test_every_session_gets_421_and_nothing_half_received_stays(self):
        server = SmtpTestServer()
        self.addCleanup(server.cleanup)
        server.start()
        idle = raw(self, server.port)
        idle.line()
        idle.send(b"EHLO client.example.net\r\n")
        idle.line()
        sending = open_transaction(self, server)
        sending.send(b"text\r\n" * 20000)
        self.assertTrue(wait_until(lambda: server.partial_files()))
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5)
        for client in (idle, sending):
            self.assertEqual(client.line(), "421 Server shutting down")
            self.assertTrue(client.closed())
        self.assertEqual(server.received(), [])
        self.assertEqual(server.queue_files(), [])
        log = server.log()
        self.assertIn("Waiting for SMTP remote nodes to terminate.", log)
        self.assertIn("All SMTP nodes terminated.", log)
        # The port can be bound again at once, connections in TIME_WAIT or not.
        again = SmtpTestServer(port=server.port)
        self.addCleanup(again.cleanup)
        again.start()
        self.assertEqual(again.stop(), 0)


if __name__ == "__main__":
    unittest.main()
