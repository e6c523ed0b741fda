"""The whole server end to end: Tarvex_Gui of this build on a fresh store
made by tarvexctl (host "localhost" with root, postmaster and the test's
users), listening on 127.0.0.1 at a free port and resolving through a
private nsd (tests/peers/nsd.py) on 127.0.0.1; remote hosts are aiosmtpd
peers (tests/peers/smtp_peer.py) on port 25 of other loopback addresses.
Scenarios using it run in a loopback-only network namespace (a file
"netns" in their folder).

    class Relay(MailServerTestCase):
        zone = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2"]     # records of "test"
        def test_it(self):
            peer = self.peer("127.0.0.2")
            self.server.send("ann@localhost", ["bob@remote.test"], "Subject: x\\r\\n\\r\\nhi\\r\\n")
            self.wait(lambda: peer.messages)
"""

import os
import re
import smtplib
import socket
import subprocess
import sys
import unittest

from tarvexlib import SOURCE_DIR, InstallRoot, free_loopback_port, wait_until

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))

HOST = "localhost"
PASSWORD = "E2e-Secret-1"
SEPARATOR = re.compile(rb"^From - [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\n", re.M)


class MailServer:
    """One Tarvex_Gui on its own install tree; the store is made at once, the
    server started with start() and stopped (SIGTERM) with stop()."""

    def __init__(self, dns_port, users=(), settings=()):
        self.tree = InstallRoot(("Tarvex_Gui", "tarvexctl"))
        self.port = free_loopback_port()
        self.process = None
        self.ctl("init", "--host", HOST, "--port", str(self.port), "--ip", "127.0.0.1", "--dns", "127.0.0.1",
                 "--password", PASSWORD)
        for user in users:
            self.ctl("user", "add", HOST, user, "--password", PASSWORD)
        defaults = [("DnsResolution", "DnsHostPort", dns_port), ("DnsResolution", "DnsRequestTimeout", 2000),
                    ("RetryManager", "TimerPeriod", 200), ("Main", "TraceLoggingLevel", 5)]
        for section, key, value in defaults + list(settings):
            self.set(section, key, value)

    def ctl(self, *args):
        return self.tree.ctl_ok(*args)

    def set(self, section, key, value):
        self.tree.set(section, key, value)

    def path(self, *parts):
        return self.tree.path(*parts)

    def start(self):
        with open(self.path("var", "output.txt"), "ab") as output:
            self.process = self.tree.start("Tarvex_Gui", stdout=output, stderr=subprocess.STDOUT)
        if not wait_until(lambda: self.process.poll() is not None or self.listening(), 20):
            raise AssertionError("Tarvex_Gui did not start listening:\n" + self.log()[-3000:])
        if self.process.poll() is not None:
            raise AssertionError(f"Tarvex_Gui ended with {self.process.returncode}:\n" + self.log()[-3000:])
        return self

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.5) as s:
                s.recv(512)
            return True
        except OSError:
            return False

    def stop(self):
        if self.process is None:
            return None
        code = self.tree.stop(self.process, timeout=40)
        self.process = None
        return code

    def cleanup(self):
        self.stop()
        self.tree.cleanup()

    def send(self, sender, rcpts, text):
        """One message over SMTP as a trusted client on 127.0.0.1."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.sendmail(sender, rcpts, text.encode() if isinstance(text, str) else text)

    def mailbox(self, user, domain=HOST):
        """The messages of an account's INBOX, each as bytes without its separator line."""
        try:
            with open(self.path(domain, user, "INBOX"), "rb") as f:
                content = f.read()
        except FileNotFoundError:
            return []
        return [part for part in SEPARATOR.split(content) if part]

    def queue(self):
        """tarvexctl queue list as {file: (age, retry, sender, pending)}."""
        rows = {}
        for line in self.ctl("queue", "list").splitlines():
            fields = line.split(None, 4) + [""] * 5
            rows[fields[0]] = tuple(fields[1:5])
        return rows

    def waiting(self):
        """The outgoing files that wait for a retry, with their pending recipients."""
        return {name: row[3] for name, row in self.queue().items() if "outgng" in name and row[1] != "-"}

    def outgoing_files(self):
        return sorted(name for name in os.listdir(self.path("out")) if "outgng" in name)

    def flush(self):
        self.ctl("queue", "flush")

    def log(self):
        try:
            with open(self.path("bin", "maillog.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class MailServerTestCase(unittest.TestCase):
    """A private nsd for the class (records of zone "test" in `zone`), a fresh
    server per test (self.server, started), peers made with self.peer()."""

    zone = []
    users = ("ann",)
    settings = ()

    @classmethod
    def setUpClass(cls):
        from peers import nsd
        reason = nsd.available()
        if reason:
            raise unittest.SkipTest(reason)
        cls.dns = nsd.Nsd({"test": cls.zone}, "127.0.0.1")
        cls.dns.start()

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()

    def setUp(self):
        self.server = self.make_server()
        self.server.start()

    def make_server(self, settings=()):
        server = MailServer(self.dns.port, self.users, list(self.settings) + list(settings))
        self.addCleanup(server.cleanup)
        return server

    def peer(self, host, **settings):
        """An aiosmtpd host on port 25 of `host`, stopped when the test ends."""
        from peers.smtp_peer import SmtpPeer
        return SmtpPeer.for_test(self, host, **settings)

    def wait(self, condition, timeout=20.0, what="the condition"):
        value = wait_until(condition, timeout)
        if not value:
            self.fail(f"{what} did not come true within {timeout} s\n" + self.server.log()[-4000:])
        return value
