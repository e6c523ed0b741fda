"""The SMTP test server of the end-to-end tests (build/tests/tarvex_smtp_test_server):
the real SMTP receiver and sender on the real application shell, with test
modules for the incoming queue, the DNS module and the outgoing queue, in a
scratch install root with a store made by tarvexctl (host "example.test",
users root and postmaster).  How the test modules take jobs and record what
they are given is described in smtp/tests/SmtpTestServer.cpp.
"""

import contextlib
import os
import shutil
import subprocess
import time

import tarvexlib

TEST_SERVER = os.path.join(tarvexlib.BUILD_DIR, "tests", "tarvex_smtp_test_server")
HOST = "example.test"
PASSWORD = "test-password"


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            out.append({"\\": "\\", "t": "\t", "r": "\r", "n": "\n"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


class Received:
    """A message the incoming queue was given: its file, envelope and body (bytes)."""

    def __init__(self, line):
        fields = [unescape(f) for f in line.rstrip("\n").split("\t")]
        self.path, self.sender, self.rcpts = fields[0], fields[1], fields[2:]
        with open(self.path, "rb") as f:
            content = f.read()
        # The file: envelope lines, an empty line, then the message text.
        self.body = content.split(b"\r\n\r\n", 1)[1]

    def __repr__(self):
        return f"Received({self.sender!r} -> {self.rcpts!r}, {len(self.body)} bytes)"


PLAIN_DIALOGUE = [("SmtpReceiver", "EsmtpExtensions", 0), ("SmtpReceiver", "RejectUnknownRecipients", 0)]


def listening(port):
    """True when a TCP socket listens on the port (read from /proc, so no session is opened)."""
    wanted = f":{port:04X}"
    for table in ("/proc/net/tcp",):
        with open(table) as f:
            for row in f.readlines()[1:]:
                parts = row.split()
                if parts[1].endswith(wanted) and parts[3] == "0A":
                    return True
    return False


class SmtpTestServer:
    """One test server.

        server = SmtpTestServer(settings=[("SmtpReceiver", "SmtpMaxRcpts", 2)]).start()
        ... smtplib.SMTP("127.0.0.1", server.port) ...
        server.received()       # [Received], in arrival order
        server.send_job(1, "ann@example.test", ["bob@remote.test"], "127.0.0.1(mx.remote.test)", b"text")
        server.wait_result(1)   # {"answer": "SentMessage", "done": [...], "failed": [(rcpt, reply)], ...}
        server.stop()           # SIGTERM; the exit status
    """

    def __init__(self, settings=(), port=None):
        self.tree = tarvexlib.InstallRoot(("tarvexctl",))
        self.process = None
        try:
            server = self.tree.path("bin", "tarvex_smtp_test_server")
            try:
                os.link(TEST_SERVER, server)
            except OSError:
                shutil.copy2(TEST_SERVER, server)
            self.dir = self.tree.path("var", "test")
            os.makedirs(self.dir)
            self.port = port or tarvexlib.free_loopback_port()
            self.ctl("init", "--host", HOST, "--ip", "127.0.0.1", "--port", str(self.port), "--dns", "127.0.0.1",
                     "--password", PASSWORD)
            # The plain dialogue unless a test asks for the extensions or the
            # recipient check (tests/e2e/standards has them).
            for section, key, value in list(PLAIN_DIALOGUE) + list(settings):
                self.set(section, key, value)
        except BaseException:
            self.tree.cleanup()
            raise

    def ctl(self, *args):
        done = self.tree.ctl(*args)
        if done.returncode != 0:
            raise RuntimeError(f"tarvexctl {' '.join(args)}: {done.stdout}{done.stderr}")
        return done.stdout

    def set(self, section, key, value):
        if isinstance(value, int):
            self.ctl("config", "set", section, key, str(value), "--int")
        else:
            self.ctl("config", "set", section, key, value)

    def start(self, wait=True):
        """Starts the server; with `wait`, returns once its port listens (raises if it ends first)."""
        self.output = self.tree.path("var", "server.out")
        env = dict(self.tree.env, TARVEX_TEST_DIR=self.dir)
        with open(self.output, "w") as out:
            self.process = self.tree.start("tarvex_smtp_test_server", env=env, stdout=out,
                                           stderr=subprocess.STDOUT)
        if wait:
            end = time.monotonic() + 20
            while not listening(self.port):
                if self.process.poll() is not None:
                    raise RuntimeError(f"the test server ended ({self.process.returncode}): {self.said()}")
                if time.monotonic() > end:
                    raise RuntimeError("the test server did not listen within 20 s")
                time.sleep(0.01)
        return self

    def said(self):
        with open(self.output, errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def stop(self, timeout=30):
        """SIGTERM and the exit status (None when it was not started)."""
        if not self.process:
            return None
        code = self.tree.stop(self.process, timeout=timeout)
        return code

    def cleanup(self):
        self.tree.cleanup()

    # What the modules recorded.
    def received(self):
        try:
            with open(os.path.join(self.dir, "received.log")) as f:
                return [Received(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_received(self, count, timeout=10):
        end = time.monotonic() + timeout
        while len(self.received()) < count and time.monotonic() < end:
            time.sleep(0.01)
        return self.received()

    def queue_files(self):
        """The names in the incoming queue directory (finished and unfinished messages)."""
        try:
            return sorted(os.listdir(self.tree.path("out")))
        except FileNotFoundError:
            return []

    def partial_files(self):
        """The files of receptions not finished: temporary names in the incoming directory, and the
        unnamed files (O_TMPFILE) there that the server holds open."""
        out = self.tree.path("out")
        partial = [n for n in self.queue_files() if n.startswith("temp_inmsg_")]
        fds = f"/proc/{self.process.pid}/fd" if self.process else None
        try:
            for fd in os.listdir(fds) if fds else []:
                with contextlib.suppress(OSError):
                    target = os.readlink(os.path.join(fds, fd))
                    if target.startswith(out + "/#"):
                        partial.append(target)
        except OSError:
            pass
        return partial

    def log(self):
        try:
            with open(self.tree.path("bin", "maillog.txt"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, timeout=10):
        end = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > end:
                return False
            time.sleep(0.01)
        return True

    def set_dns(self, table):
        """The DNS module's answers: {name: address or "timeout"}."""
        with open(os.path.join(self.dir, "dns.txt"), "w") as f:
            for name, answer in table.items():
                f.write(f"{name} {answer}\n")

    def dns_asked(self):
        try:
            with open(os.path.join(self.dir, "dns.log")) as f:
                return [line.strip() for line in f]
        except FileNotFoundError:
            return []

    # Send jobs.
    def send_job(self, job_id, sender="", rcpts=(), destination="", body=b"", commands=()):
        lines = [f"id {job_id}", f"sender {sender}", f"destination {destination}"]
        lines += [f"rcpt {r}" for r in rcpts] + [f"command {c}" for c in commands] + ["body"]
        jobs = os.path.join(self.dir, "jobs")
        temporary = os.path.join(jobs, f"{job_id}.tmp")
        with open(temporary, "wb") as f:
            f.write(("\n".join(lines) + "\n").encode() + body)
        os.rename(temporary, os.path.join(jobs, f"{job_id}.job"))

    def wait_result(self, job_id, timeout=30):
        """The answer to a job: answer, fatal, temporary, errorText, sessionLog, remoteHost,
        remoteAddress, and the recipient lists done, pending, failed and deferred
        (the last two as (recipient, reply) pairs); None when none came in time."""
        path = os.path.join(self.dir, "results", str(job_id))
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                return None
            time.sleep(0.01)
        result = {"done": [], "pending": [], "failed": [], "deferred": []}
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition(" ")
                if key in ("failed", "deferred"):
                    rcpt, _, reason = value.partition("\t")
                    result[key].append((unescape(rcpt), unescape(reason)))
                elif key in ("done", "pending"):
                    result[key].append(unescape(value))
                elif key in ("fatal", "temporary"):
                    result[key] = value == "1"
                else:
                    result[key] = unescape(value)
        return result


class SmtpServerTestCase:
    """Mixin: a test server per class (`settings`), started before the tests and stopped after."""

    settings = ()

    @classmethod
    def setUpClass(cls):
        cls.server = SmtpTestServer(cls.settings).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
