"""The SMTP load generator (build/bench/smtp_loadgen) against real servers on
loopback: an aiosmtpd sink that counts what it receives and refuses chosen
recipients, and, where root may run them, a private Postfix (local delivery
to an mbox file) and Postfix's smtp-sink, the peers of the benchmarks.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

from aiosmtpd.controller import Controller

from tarvexlib import BUILD_DIR, SOURCE_DIR, free_loopback_port

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from peers import postfix  # noqa: E402

LOADGEN = os.path.join(BUILD_DIR, "bench", "smtp_loadgen")


def loadgen(*args, timeout=60):
    """Runs the generator with --json; returns (exit status, result or None, stderr)."""
    run = subprocess.run([LOADGEN, "--json", *args], capture_output=True, text=True, timeout=timeout)
    result = json.loads(run.stdout) if run.stdout.strip() else None
    return run.returncode, result, run.stderr


class CountingHandler:
    """Accepts every message; refuses recipients whose local part is "refuse"."""

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse@"):
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.messages.append((list(envelope.rcpt_tos), len(envelope.content)))
        return "250 OK"


@unittest.skipUnless(os.access(LOADGEN, os.X_OK), "smtp_loadgen is not built (CLI11 missing)")
class LoadgenAgainstAiosmtpd(unittest.TestCase):
    def setUp(self):
        self.handler = CountingHandler()
        self.port = free_loopback_port()
        self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.port)
        self.controller.start()
        self.addCleanup(self.controller.stop)
        self.server = f"127.0.0.1:{self.port}"

    def test_every_message_arrives_once_with_its_recipients(self):
        status, result, _ = loadgen("--server", self.server, "-c", "3", "-m", "20", "--per-session", "3",
                                    "-r", "2", "--to", "ok{n}@x.test", "-s", "2k")
        self.assertEqual(status, 0, result)
        self.assertEqual((result["accepted"], result["failed"], result["errors"]), (20, 0, 0))
        self.assertEqual(result["transaction_ms"]["count"], 20)
        self.assertGreaterEqual(result["sessions"], 7)  # at most three messages a session
        self.assertEqual(len(self.handler.messages), 20)
        for rcpts, size in self.handler.messages:
            self.assertEqual(rcpts, ["ok1@x.test", "ok2@x.test"])
            self.assertGreaterEqual(size, 2048)

    def test_refused_recipients_and_messages_are_counted(self):
        status, result, _ = loadgen("--server", self.server, "-c", "2", "-m", "6", "-r", "2",
                                    "--to", "ok@x.test", "--to", "refuse@x.test")
        self.assertEqual(status, 0, result)
        self.assertEqual((result["accepted"], result["rcpt_refused"]), (6, 6))
        status, result, _ = loadgen("--server", self.server, "-c", "2", "-m", "6", "--to", "refuse@x.test")
        self.assertEqual(status, 1)
        self.assertEqual((result["accepted"], result["failed"], result["errors"]), (0, 6, 0))
        self.assertIn("550", result["first_error"])
        self.assertEqual(len(self.handler.messages), 6)

    def test_messages_that_never_reach_the_mailbox_fail_the_run(self):
        with tempfile.TemporaryDirectory() as scratch:
            status, result, _ = loadgen("--server", self.server, "-m", "4", "--wait-timeout", "0.3",
                                        "--wait-mbox", os.path.join(scratch, "INBOX"))
        self.assertEqual(status, 1)
        self.assertEqual((result["accepted"], result["delivered"], result["expected"]), (4, 0, 4))
        self.assertFalse(result["complete"])

    def test_latency_counts_whole_sessions(self):
        status, result, _ = loadgen("--server", self.server, "--mode", "latency", "-m", "5")
        self.assertEqual(status, 0, result)
        self.assertEqual((result["connections"], result["size"], result["per_session"]), (1, 4096, 1))
        self.assertEqual((result["sessions"], result["session_ms"]["count"]), (5, 5))
        self.assertGreaterEqual(result["session_ms"]["p50"], result["transaction_ms"]["p50"])

    def test_idle_connections_answer_noop_and_memory_is_read(self):
        status, result, _ = loadgen("--server", self.server, "--mode", "idle", "-c", "20", "--hold", "0",
                                    "--server-pid", str(os.getpid()))
        self.assertEqual(status, 0, result)
        self.assertEqual((result["held"], result["noop_answered"], result["noop_ms"]["count"]), (20, 20, 20))
        self.assertGreaterEqual(result["processes"], 1)
        self.assertGreater(result["rss_kb"], 0)

    def test_unreachable_server_and_bad_arguments_are_clear_errors(self):
        closed = free_loopback_port()
        status, result, _ = loadgen("--server", f"127.0.0.1:{closed}", "-m", "5", "--max-errors", "3")
        self.assertEqual(status, 1)
        self.assertEqual(result["accepted"], 0)
        self.assertLessEqual(result["errors"], 3 + 8)  # the sessions already under way may still fail
        self.assertIn("Connection refused", result["first_error"])
        for args, text in ((["--size", "1x"], "not a size"),
                           (["--to", "a@x>\r\nRSET"], "angle bracket"),
                           (["--server", "127.0.0.1"], "HOST:PORT")):
            argv = ["--server", self.server, *args] if args[0] != "--server" else args
            status, _, stderr = loadgen(*argv)
            self.assertEqual(status, 2, args)
            self.assertIn(text, stderr)


@unittest.skipUnless(os.access(LOADGEN, os.X_OK), "smtp_loadgen is not built (CLI11 missing)")
class LoadgenAgainstPostfix(unittest.TestCase):
    """The benchmark peers: a private Postfix delivering to an mbox file and relaying to smtp-sink."""

    def setUp(self):
        reason = postfix.available()
        if reason:
            self.skipTest(reason)
        self.port25_before = postfix.listening(25)
        self.sink = postfix.SmtpSink(free_loopback_port())
        self.sink.start()
        self.addCleanup(self.sink.stop)
        self.postfix = postfix.PrivatePostfix(free_loopback_port(),
                                              relay={"sink.test": f"[127.0.0.1]:{self.sink.port}"})
        self.postfix.start()
        self.addCleanup(self.postfix.stop)
        self.addCleanup(self.check_port25)

    def check_port25(self):
        if not self.port25_before:
            self.assertFalse(postfix.listening(25), "something started listening on port 25")

    def test_messages_count_once_in_the_mailbox_and_at_the_sink(self):
        server = f"127.0.0.1:{self.postfix.port}"
        status, result, _ = loadgen("--server", server, "-c", "4", "-m", "12", "--to", self.postfix.address,
                                    "--wait-mbox", self.postfix.mailbox, "--wait-timeout", "60")
        self.assertEqual(status, 0, (result, self.postfix.log()[-3000:]))
        self.assertEqual((result["accepted"], result["delivered"]), (12, 12))
        self.assertGreaterEqual(result["deliver_seconds"], result["send_seconds"])
        with open(self.postfix.mailbox) as mbox:
            self.assertEqual(sum(line.startswith("From ") for line in mbox), 12)
        status, result, _ = loadgen("--server", server, "-c", "2", "-m", "8", "-s", "4k", "--pipelining",
                                    "--to", "user@sink.test", "--wait-sink", self.sink.counter_file,
                                    "--wait-timeout", "60")
        self.assertEqual(status, 0, (result, self.postfix.log()[-3000:]))
        self.assertEqual((result["delivered"], self.sink.messages()), (8, 8))
        self.assertTrue(self.postfix.queue_empty())


if __name__ == "__main__":
    unittest.main()
