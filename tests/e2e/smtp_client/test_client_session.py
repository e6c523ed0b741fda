"""The client session and the SMTP sender end to end: send jobs given to the
test server's outgoing queue go to remote hosts on port 25 of loopback
addresses (a namespace of our own holds the port), played by aiosmtpd
(tests/peers/smtp_peer.py) that accepts, refuses at each stage, drops the
connection, greets in several lines or without ESMTP, and answers ETRN.
"""

import itertools
import os
import socket
import sys
import threading
import time
import unittest

from mailserver import wait_until
from smtp_testserver import SmtpServerTestCase, SmtpTestServer
from tarvexlib import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from peers.smtp_peer import SmtpPeer  # noqa: E402

TEXT = b"Subject: test\r\n\r\nfirst line\r\n"
_ids = itertools.count(1)


class ClientTestCase(SmtpServerTestCase, unittest.TestCase):
    def peer(self, host="127.0.0.1", **settings):
        """An aiosmtpd host on port 25 of `host`, stopped when the test ends."""
        return SmtpPeer.for_test(self, host, **settings)

    def send(self, rcpts=("r1@remote.test",), destination="127.0.0.1(mx.remote.test)", body=TEXT,
             sender="ann@example.test", commands=()):
        job = next(_ids)
        self.server.send_job(job, sender, rcpts, destination, body, commands)
        result = self.server.wait_result(job)
        self.assertIsNotNone(result, f"no answer to job {job}")
        return result

    def assertSent(self, result, done):
        self.assertEqual((result["answer"], sorted(result["done"])), ("SentMessage", sorted(done)), result)

    def assertNotSent(self, result, fatal, temporary):
        self.assertEqual((result["answer"], result["fatal"], result["temporary"]),
                         ("NotSentMessage", fatal, temporary), result)
        self.assertEqual((result["done"], result["pending"]), ([], []), result)


class Delivery(ClientTestCase):
    def test_a_message_to_every_recipient_with_its_text_as_it_was(self):
        peer = self.peer(greeting=["220-peer.test ESMTP first line", "220 second line"])
        body = (b"Subject: dots\r\n\r\n.leading\r\n.\r\n..two\r\nbare lf\n.\nlong " + b"y" * 5000 +
                b"\r\nlast")
        result = self.send(["r1@remote.test", "r2@remote.test"], body=body, sender="ann")
        self.assertSent(result, ["r1@remote.test", "r2@remote.test"])
        self.assertEqual((result["remoteHost"], result["remoteAddress"]), ("mx.remote.test", "127.0.0.1"))
        self.assertTrue(peer.wait_for_messages(1))
        message = peer.messages[0]
        self.assertEqual((message.mail_from, message.rcpt_tos), ("ann@example.test", ["r1@remote.test",
                                                                                      "r2@remote.test"]))
        # Line ends become CR LF, a last line gets one, nothing is cut.
        self.assertEqual(message.data, body.replace(b"\n.\n", b"\r\n.\r\n") + b"\r\n")
        self.assertEqual(peer.commands[:4], ["EHLO example.test", "MAIL FROM:<ann@example.test>",
                                             "RCPT TO:<r1@remote.test>", "RCPT TO:<r2@remote.test>"])
        # The connection waits a moment for another message, then quits.
        self.assertTrue(wait_until(lambda: peer.commands[-1] == "QUIT", 5), peer.commands)

    def test_a_greeting_without_esmtp_gets_helo(self):
        peer = self.peer(greeting=["220 peer.test plain SMTP"])
        self.assertSent(self.send(), ["r1@remote.test"])
        self.assertEqual(peer.commands[0], "HELO example.test")

    def test_ehlo_refused_as_unknown_falls_back_to_helo(self):
        peer = self.peer(greeting=["220 peer.test ESMTP"], replies={"EHLO": "502 5.5.1 no EHLO here"})
        self.assertSent(self.send(), ["r1@remote.test"])
        self.assertEqual(peer.commands[:2], ["EHLO example.test", "HELO example.test"])

    def test_a_large_message_streams_whole(self):
        peer = self.peer()
        body = b"Subject: large\r\n\r\n" + b"".join(b"%07d " % i + b"z" * 70 + b"\r\n" for i in range(40000))
        started = time.monotonic()
        self.assertSent(self.send(body=body), ["r1@remote.test"])
        self.assertLess(time.monotonic() - started, 20)
        self.assertTrue(peer.wait_for_messages(1))
        self.assertEqual(peer.messages[0].data, body)


class Refusals(ClientTestCase):
    def test_recipients_refused_by_first_digit(self):
        self.peer(rcpt_replies={"perm@remote.test": "550 5.1.1 no such user",
                                "odd@remote.test": "554 5.7.1 not for you",
                                "later@remote.test": "451 4.2.0 greylisted",
                                "full@remote.test": "552 5.5.3 too many recipients"})
        result = self.send(["ok@remote.test", "perm@remote.test", "later@remote.test", "odd@remote.test",
                            "full@remote.test"])
        self.assertSent(result, ["ok@remote.test"])
        self.assertEqual(result["failed"], [("perm@remote.test", "550 5.1.1 no such user"),
                                            ("odd@remote.test", "554 5.7.1 not for you")])
        # A 552 to RCPT is read as 452: for now.
        self.assertEqual(result["deferred"], [("later@remote.test", "451 4.2.0 greylisted"),
                                              ("full@remote.test", "552 5.5.3 too many recipients")])

    def test_every_recipient_refused_sends_no_data(self):
        peer = self.peer(rcpt_replies={"a@remote.test": "550 no", "b@remote.test": "553 no"})
        result = self.send(["a@remote.test", "b@remote.test"])
        self.assertNotSent(result, True, False)
        self.assertEqual(result["errorText"], "No valid recipients to send message to.")
        self.assertNotIn("DATA", peer.commands)
        peer = self.peer("127.0.0.2", rcpt_replies={"a@remote.test": "450 busy", "b@remote.test": "451 later"})
        result = self.send(["a@remote.test", "b@remote.test"], destination="127.0.0.2")
        self.assertNotSent(result, False, True)
        self.assertEqual([r for r, _ in result["deferred"]], ["a@remote.test", "b@remote.test"])
        self.assertNotIn("DATA", peer.commands)

    def test_4xx_and_5xx_at_each_stage(self):
        # (peer settings, fatal, temporary, where the two recipients end)
        cases = [
            ({"greeting": ["421 4.3.2 busy"]}, False, True, "deferred"),
            ({"greeting": ["554 5.3.2 no service"]}, True, False, "failed"),
            ({"greeting": ["220 peer.test ESMTP"], "replies": {"EHLO": "421 4.3.2 closing"}}, False, True,
             "deferred"),
            ({"greeting": ["220 peer.test ESMTP"], "replies": {"EHLO": "554 5.7.1 go away"}}, True, False,
             "failed"),
            ({"replies": {"HELO": "451 4.3.0 later"}}, False, True, "deferred"),
            ({"replies": {"MAIL": "451 4.3.0 later"}}, False, True, "deferred"),
            ({"replies": {"MAIL": "550 5.7.1 sender refused"}}, True, False, "failed"),
            ({"replies": {"MAIL": "552 5.3.4 no room"}}, True, False, "failed"),
            ({"replies": {"DATA": "451 4.3.0 later"}}, False, True, "deferred"),
            ({"replies": {"DATA": "554 5.6.0 no"}}, True, False, "failed"),
            ({"replies": {"END": "452 4.3.1 disk full"}}, False, True, "deferred"),
            ({"replies": {"END": "554 5.6.0 content refused"}}, True, False, "failed"),
            ({"drop_at": "CONNECT"}, False, True, "deferred"),
            ({"drop_at": "MAIL"}, False, True, "deferred"),
            ({"drop_at": "DATA"}, False, True, "deferred"),
            ({"drop_at": "END"}, False, True, "deferred"),
        ]
        for settings, fatal, temporary, where in cases:
            with self.subTest(settings=settings):
                peer = self.peer(**settings)
                result = self.send(["a@remote.test", "b@remote.test"])
                peer.stop()
                self.assertNotSent(result, fatal, temporary)
                self.assertEqual([r for r, _ in result[where]], ["a@remote.test", "b@remote.test"], result)
                self.assertEqual(result["failed" if where == "deferred" else "deferred"], [], result)
                self.assertNotEqual(result["errorText"], "")
                self.assertEqual(peer.messages, [])

    def test_a_refusal_after_data_names_its_reply(self):
        self.peer(replies={"END": "554 5.6.0 content refused"})
        result = self.send(["a@remote.test"])
        self.assertEqual(result["failed"], [("a@remote.test", "554 5.6.0 content refused")])
        self.assertIn(">>DATA\r\n<<354", result["sessionLog"])


class NextAddress(ClientTestCase):
    DESTINATION = "127.0.0.3(first.remote.test), 127.0.0.1(second.remote.test)"

    def test_a_refused_connect_moves_to_the_next_address(self):
        second = self.peer("127.0.0.1")
        result = self.send(["a@remote.test"], destination=self.DESTINATION)
        self.assertSent(result, ["a@remote.test"])
        self.assertEqual(result["remoteHost"], "second.remote.test")
        self.assertEqual(len(second.messages), 1)

    def test_a_temporary_failure_gives_the_next_host_every_recipient_and_the_whole_text(self):
        body = b"Subject: again\r\n\r\n" + b"line of text\r\n" * 20000
        first = self.peer("127.0.0.3", replies={"END": "451 4.3.0 try another"},
                          rcpt_replies={"b@remote.test": "450 4.2.1 later"})
        second = self.peer("127.0.0.1")
        result = self.send(["a@remote.test", "b@remote.test"], destination=self.DESTINATION, body=body)
        self.assertSent(result, ["a@remote.test", "b@remote.test"])
        self.assertEqual(first.messages, [])
        self.assertEqual(sorted(second.messages[0].rcpt_tos), ["a@remote.test", "b@remote.test"])
        self.assertEqual(second.messages[0].data, body)

    def test_the_last_address_answers_for_the_destination(self):
        for host in ("127.0.0.3", "127.0.0.1"):
            self.peer(host, greeting=["421 4.3.2 busy"])
        result = self.send(["a@remote.test"], destination=self.DESTINATION)
        self.assertNotSent(result, False, True)
        self.assertEqual(result["remoteHost"], "second.remote.test")
        self.assertEqual(result["deferred"][0][0], "a@remote.test")

    def test_a_fatal_failure_tries_no_further_address(self):
        self.peer("127.0.0.3", replies={"MAIL": "550 5.7.1 go away"})
        second = self.peer("127.0.0.1")
        result = self.send(["a@remote.test"], destination=self.DESTINATION)
        self.assertNotSent(result, True, False)
        self.assertEqual(second.commands, [])

    def test_a_refused_connect_at_the_last_address_fails_for_now(self):
        result = self.send(["a@remote.test"], destination="127.0.0.3(only.remote.test)")
        self.assertNotSent(result, False, True)
        self.assertEqual(result["errorText"], "499 Connection not established.")
        self.assertEqual(result["deferred"], [("a@remote.test", "499 Connection not established.")])

    def test_no_address_answers_at_once(self):
        result = self.send(["a@remote.test"], destination="")
        self.assertNotSent(result, False, False)
        self.assertEqual(result["deferred"][0][0], "a@remote.test")


class OneConnection(ClientTestCase):
    """Jobs for one destination, one after the other, share a connection
    (RFC 5321 section 3.3), and each is answered for its own transaction."""

    def ehlos(self, peer):
        """The connections the peer had: one greeting each."""
        return sum(1 for c in peer.commands if c[:4] in ("EHLO", "HELO"))

    def test_jobs_in_a_row_go_over_one_connection_that_quits_after_its_wait(self):
        peer = self.peer()
        rcpts = ["r1@remote.test", "r2@remote.test", "r3@remote.test"]
        for rcpt in rcpts:
            self.assertSent(self.send([rcpt], sender=f"from-{rcpt}"), [rcpt])
        self.assertTrue(peer.wait_for_messages(3))
        self.assertEqual([(m.mail_from, m.rcpt_tos) for m in peer.messages],
                         [(f"from-{r}", [r]) for r in rcpts])
        self.assertEqual(self.ehlos(peer), 1, peer.commands)
        self.assertTrue(wait_until(lambda: peer.commands[-1] == "QUIT", 5), peer.commands)
        self.assertEqual(peer.commands.count("QUIT"), 1)

    def test_a_second_transaction_that_fails_answers_for_its_job_alone(self):
        # (peer settings, the second job's answer, where its recipients end, connections)
        cases = [
            ({"replies": {"MAIL#2": "451 4.3.0 later"}}, ("NotSentMessage", False, True), "deferred", 2),
            ({"replies": {"END#2": "554 5.6.0 content refused"}}, ("NotSentMessage", True, False), "failed", 2),
            ({"drop_at": "DATA#2"}, ("NotSentMessage", False, True), "deferred", 2),
            # The host closing the waiting connection: the job goes over a new
            # one, and so does the third, which was the second on that one.
            ({"replies": {"MAIL#2": "421 4.4.2 idle too long"}}, ("SentMessage", False, False), "done", 3),
        ]
        for settings, answer, where, connections in cases:
            with self.subTest(settings=settings):
                peer = self.peer(**settings)
                self.assertSent(self.send(["a@remote.test"]), ["a@remote.test"])
                second = self.send(["b1@remote.test", "b2@remote.test"])
                self.assertEqual((second["answer"], second.get("fatal", False), second.get("temporary", False)),
                                 answer, second)
                placed = second[where] if where == "done" else [r for r, _ in second[where]]
                self.assertEqual(placed, ["b1@remote.test", "b2@remote.test"], second)
                self.assertSent(self.send(["c@remote.test"]), ["c@remote.test"])
                delivered = [m.rcpt_tos for m in peer.messages]
                expected = [["a@remote.test"], ["c@remote.test"]]
                if where == "done":
                    expected.insert(1, ["b1@remote.test", "b2@remote.test"])
                self.assertEqual(delivered, expected)
                self.assertEqual(self.ehlos(peer), connections)
                peer.stop()


class MessagesPerConnection(OneConnection):
    settings = [("SmtpSender", "MaxMessagesPerConnection", 2)]

    def test_jobs_in_a_row_go_over_one_connection_that_quits_after_its_wait(self):
        peer = self.peer()
        for rcpt in ["r1@remote.test", "r2@remote.test", "r3@remote.test"]:
            self.assertSent(self.send([rcpt]), [rcpt])
        self.assertEqual(self.ehlos(peer), 2)
        self.assertEqual(len(peer.messages), 3)

    test_a_second_transaction_that_fails_answers_for_its_job_alone = None


class Pipelining(ClientTestCase):
    """A host that offers PIPELINING gets MAIL, the RCPTs and DATA at once
    (RFC 2920), and the outcome is that of the one-by-one dialogue."""

    def test_recipients_refused_or_not_as_one_by_one(self):
        peer = self.peer(greeting=["220 peer.test ESMTP"], pipelining=True,
                         rcpt_replies={"bad@remote.test": "550 5.1.1 no such user"})
        result = self.send(["a@remote.test", "bad@remote.test", "b@remote.test"])
        self.assertSent(result, ["a@remote.test", "b@remote.test"])
        self.assertEqual(result["failed"], [("bad@remote.test", "550 5.1.1 no such user")])
        self.assertTrue(peer.wait_for_messages(1))
        self.assertEqual(peer.messages[0].rcpt_tos, ["a@remote.test", "b@remote.test"])
        self.assertEqual(peer.commands[:6], ["EHLO example.test", "MAIL FROM:<ann@example.test>",
                                             "RCPT TO:<a@remote.test>", "RCPT TO:<bad@remote.test>",
                                             "RCPT TO:<b@remote.test>", "DATA"])
        # Every recipient refused: the DATA that went with them is refused
        # too, and the job fails as it would have without it.
        peer.rcpt_replies = {"c@remote.test": "550 5.1.1 no", "d@remote.test": "553 5.1.3 bad"}
        result = self.send(["c@remote.test", "d@remote.test"])
        self.assertNotSent(result, True, False)
        self.assertEqual(result["errorText"], "No valid recipients to send message to.")
        self.assertEqual(len(peer.messages), 1)


class CommandJobs(ClientTestCase):
    def test_etrn(self):
        peer = self.peer()
        self.assertEqual(self.send(rcpts=(), commands=["ETRN remote.test"])["answer"], "SentMessage")
        self.assertIn("ETRN remote.test", peer.commands)
        peer.replies["ETRN"] = "458 4.0.0 unable to queue"
        self.assertNotSent(self.send(rcpts=(), commands=["ETRN remote.test"]), False, True)


class SilentHost:
    """A host that takes the connection and never says a word."""

    def __init__(self, host):
        self.listener = socket.create_server((host, 25))
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                self.connections.append(self.listener.accept()[0])
        except OSError:
            pass

    def close(self):
        self.listener.close()
        for connection in self.connections:
            connection.close()


class ReplyTimeLimit(ClientTestCase):
    settings = [("SmtpSender", "ReplyTimeout", 1)]

    def test_a_silent_host_fails_for_now_and_the_next_is_tried(self):
        silent = SilentHost("127.0.0.3")
        self.addCleanup(silent.close)
        second = self.peer("127.0.0.1")
        started = time.monotonic()
        result = self.send(["a@remote.test"], destination=NextAddress.DESTINATION)
        self.assertSent(result, ["a@remote.test"])
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(len(second.messages), 1)
        self.assertIn("No reply from the remote server within 1 seconds.", self.server.log())


class StopWhileSending(unittest.TestCase):
    def test_a_job_whose_session_runs_at_the_stop_is_not_answered(self):
        server = SmtpTestServer()
        self.addCleanup(server.cleanup)
        server.start()
        silent = SilentHost("127.0.0.1")
        self.addCleanup(silent.close)
        server.send_job(1, "ann@example.test", ["a@remote.test"], "127.0.0.1", TEXT)
        self.assertTrue(server.wait_log("Connection to remote node [127.0.0.1] initiated."))
        started = time.monotonic()
        self.assertEqual(server.stop(), 0)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIsNone(server.wait_result(1, timeout=0))
        self.assertIn("All SMTP nodes terminated.", server.log())


if __name__ == "__main__":
    unittest.main()
