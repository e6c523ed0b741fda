"""The IMAP and POP3 siblings end to end (tests/e2e/mailaccess*): an install
tree with Tarvex_Gui, tarvexctl and the siblings (Tarvex_MailAccess with its
login helpers), whose store is made by tarvexctl (host "localhost", root and
postmaster, the test's users) and whose programs all run as an unprivileged
user, as the systemd unit runs Tarvex (Dovecot runs no mail session as
root).  Dovecot itself is the machine's package, run by the siblings as a
private instance of the tree.

    class Reading(SiblingsTestCase):
        def test_it(self):
            self.tree.send("root@localhost", "Subject: x\\r\\n\\r\\nhi\\r\\n")
            with self.imap() as imap: ...
"""

import glob
import grp
import imaplib
import os
import poplib
import pwd
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import unittest

from tarvexlib import InstallRoot, free_loopback_ports, wait_until

HOST = "localhost"
PASSWORD = "E2e-Secret-1"
USER = "nobody"
PROGRAMS = ("Tarvex_Gui", "tarvexctl", "Tarvex_MailAccess")
DOVECOT = "/usr/sbin/dovecot"


def unavailable():
    """Why the scenario cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to run the programs as an unprivileged user"
    if not os.access(DOVECOT, os.X_OK):
        return "Dovecot is not installed (dovecot-core, dovecot-imapd, dovecot-pop3d)"
    return None


def make_certificate(directory):
    """A self-signed certificate for "localhost" (openssl), as cert.pem and key.pem."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-keyout", os.path.join(directory, "key.pem"),
                    "-out", os.path.join(directory, "cert.pem")], check=True, capture_output=True)


class SiblingTree(InstallRoot):
    """The install tree; every program runs as USER."""

    def __init__(self, users=(), certificate=None):
        super().__init__(PROGRAMS)
        self.uid = pwd.getpwnam(USER).pw_uid
        self.gid = grp.getgrgid(pwd.getpwnam(USER).pw_gid).gr_gid
        for folder in ("", "bin", "lib", "var"):
            os.chown(self.path(folder), self.uid, self.gid)
        self.smtp_port, *ports = free_loopback_ports(5)
        self.ports = dict(zip(("ImapPort", "ImapsPort", "Pop3Port", "Pop3sPort"), ports))
        self.ctl_ok("init", "--host", HOST, "--port", str(self.smtp_port), "--ip", "127.0.0.1",
                    "--dns", "127.0.0.1", "--password", PASSWORD)
        for user in users:
            self.ctl_ok("user", "add", HOST, user, "--password", PASSWORD)
        for key, port in self.ports.items():
            self.set("Tarvex-Imap" if key.startswith("Imap") else "Tarvex-Pop3", key, port)
        self.set("Main", "TraceLoggingLevel", 5)
        if certificate:
            os.makedirs(self.path("var", "tls"))
            for name in ("cert.pem", "key.pem"):
                shutil.copy(os.path.join(certificate, name), self.path("var", "tls", name))
                os.chown(self.path("var", "tls", name), self.uid, self.gid)
            self.set("SmtpReceiver", "TlsCertificateFile", "var/tls/cert.pem")
            self.set("SmtpReceiver", "TlsKeyFile", "var/tls/key.pem")
        self.servers = {}

    def as_user(self, kwargs):
        kwargs.update(user=self.uid, group=self.gid, extra_groups=[])
        return kwargs

    def run(self, program, *args, input=None, timeout=30, env=None):
        return subprocess.run([self.path("bin", program), *args], input=input, capture_output=True, text=True,
                              timeout=timeout, env=env or self.env, cwd=self.path("bin"),
                              **self.as_user({}))

    def start(self, program, *args, **kwargs):
        return super().start(program, *args, **self.as_user(kwargs))

    def cleanup(self):
        # Every server is asked first, so that their stops overlap.
        # A second SIGTERM would end a stopping server at once.
        for process in self._processes:
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
        for process in self._processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        super().cleanup()

    def start_server(self, name):
        """Starts "smtp", "imap" or "pop3" in the background and waits until it listens."""
        with open(self.path("var", f"{name}-output.txt"), "ab") as output:
            if name == "smtp":
                process = self.start("Tarvex_Gui", stdout=output, stderr=subprocess.STDOUT)
                port = self.smtp_port
            else:
                process = self.start("Tarvex_MailAccess", name, stdout=output, stderr=subprocess.STDOUT)
                port = self.ports["ImapPort" if name == "imap" else "Pop3Port"]
        if not wait_until(lambda: process.poll() is not None or self.listening(port), 20):
            raise AssertionError(f"{name} did not start listening:\n" + self.log(name)[-3000:])
        if process.poll() is not None:
            raise AssertionError(f"{name} ended with {process.returncode}:\n" + self.log(name)[-3000:])
        self.servers[name] = process
        return process

    @staticmethod
    def listening(port):
        try:
            with socket.create_connection(("127.0.0.1", port), 0.5) as s:
                s.recv(512)
            return True
        except OSError:
            return False

    def log(self, name):
        """A server's log, its backups (by their numbers) first."""
        file = {"smtp": "maillog.txt", "imap": "imaplog.txt", "pop3": "pop3log.txt"}[name]
        text = ""
        for path in sorted(glob.glob(self.path("bin", file[:-4] + ".[0-9][0-9][0-9]"))) + [self.path("bin", file)]:
            try:
                with open(path, errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def dovecot_processes(self):
        """Pids of the processes that run Dovecot's programs for this tree."""
        found = []
        config = self.path("var", "mailaccess").encode()
        root = self.root.encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
            except OSError:
                continue
            if config in cmdline or (b"dovecot" in cmdline and root in environ):
                found.append(int(pid))
        return found

    def presence_pid(self, channel):
        """The pid in a server's presence file, or None."""
        try:
            with open(self.path("var", "run", f"MxCtl-{channel}-Watcher")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def send(self, rcpt, data, sender="ann@localhost", source="127.0.0.1"):
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30, source_address=(source, 0)) as client:
            client.sendmail(sender, [rcpt], data if isinstance(data, bytes) else data.encode())


class SiblingsTestCase(unittest.TestCase):
    """A fresh tree per test (self.tree) with the SMTP server and both
    siblings running (`servers`)."""

    users = ("ann",)
    servers = ("smtp", "imap", "pop3")
    certificate = None

    @classmethod
    def setUpClass(cls):
        reason = unavailable()
        if reason:
            raise unittest.SkipTest(reason)

    def setUp(self):
        self.tree = SiblingTree(self.users, self.certificate)
        self.addCleanup(self.tree.cleanup)
        for name in self.servers:
            self.tree.start_server(name)

    def imap(self, source="127.0.0.1", tls=False):
        cls = imaplib.IMAP4_SSL if tls else imaplib.IMAP4
        port = self.tree.ports["ImapsPort" if tls else "ImapPort"]
        kwargs = {"ssl_context": insecure_context()} if tls else {}
        if source == "127.0.0.1":
            return cls("127.0.0.1", port, timeout=30, **kwargs)
        return SourcedImap(source, port)

    def pop3(self, source="127.0.0.1", tls=False):
        port = self.tree.ports["Pop3sPort" if tls else "Pop3Port"]
        if tls:
            return poplib.POP3_SSL("127.0.0.1", port, timeout=30, context=insecure_context())
        return SourcedPop3(source, port)

    def wait(self, condition, timeout=20.0, what="the condition"):
        value = wait_until(condition, timeout)
        if not value:
            self.fail(f"{what} did not come true within {timeout} s")
        return value


def insecure_context():
    """TLS to the test's own self-signed certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class SourcedImap(imaplib.IMAP4):
    """An IMAP client whose connection comes from a given loopback address."""

    def __init__(self, source, port):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=30)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


class SourcedPop3(poplib.POP3):
    """A POP3 client whose connection comes from a given loopback address."""

    def __init__(self, source, port):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=30)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))
