"""TLS and authenticated submission into the real server: STARTTLS on the
SMTP port, implicit TLS and submission on their own ports, AUTH PLAIN, LOGIN
and CRAM-MD5 against the accounts of the store, judged by swaks, openssl
s_client and Python's smtplib and ssl; the injection case; the checks of a
certificate at the start and its reload when the files change."""

import base64
import os
import shutil
import smtplib
import socket
import ssl
import subprocess
import time
import unittest

from mailserver import HOST, PASSWORD, MailServer, MailServerTestCase, wait_until
from tarvexlib import free_loopback_port
from tls.certs import PrivateCaClass

TEXT = "Subject: over TLS\r\n\r\nsecret text\r\n"


class TlsServerCase(PrivateCaClass, MailServerTestCase):
    """A server with a certificate of the class's private CA on three ports."""

    users = ("ann", "bob")

    def make_server(self, settings=()):
        self.smtps_port = free_loopback_port()
        self.submission_port = free_loopback_port()
        tls = [("SmtpReceiver", "TlsCertificateFile", self.cert), ("SmtpReceiver", "TlsKeyFile", self.key),
               ("SmtpReceiver", "SmtpsPort", self.smtps_port),
               ("SmtpReceiver", "SubmissionPort", self.submission_port)]
        server = super().make_server(tls + list(settings))
        server.ctl("user", "add", HOST, "ann-alias", "--alias-to", "ann")
        return server

    def client_context(self):
        context = ssl.create_default_context(cafile=self.ca.cert)
        return context

    def swaks(self, *args):
        return subprocess.run(["swaks", "--server", "127.0.0.1", "--to", f"ann@{HOST}", "--from", f"ann@{HOST}",
                               "--tls-ca-path", self.ca.cert, "--tls-verify", "--tls-sni", HOST, *args],
                              capture_output=True, text=True, timeout=60)


class Submission(TlsServerCase):

    def test_swaks_with_each_mechanism_on_each_port(self):
        cases = [
            (["--port", str(self.server.port), "-tls"], "PLAIN"),
            (["--port", str(self.submission_port), "-tls"], "LOGIN"),
            (["--port", str(self.submission_port), "-tls"], "CRAM-MD5"),
            (["--port", str(self.smtps_port), "--tls-on-connect"], "PLAIN"),
        ]
        for connect, mechanism in cases:
            with self.subTest(connect=connect, mechanism=mechanism):
                result = self.swaks(*connect, "-a", mechanism, "-au", "ann", "-ap", PASSWORD)
                self.assertEqual(result.returncode, 0, result.stdout[-2000:])
                self.assertIn("235 2.7.0 Authentication successful", result.stdout)
        messages = self.wait(lambda: len(self.server.mailbox("ann")) == len(cases) and self.server.mailbox("ann"),
                             what="the submitted messages")
        for message in messages:
            received = message.split(b"\r\n\r\n")[0]
            self.assertRegex(received, rb"with ESMTPSA \(TLSv1\.[23] [A-Z0-9_-]+\);")
            self.assertNotIn(b"ann@" + HOST.encode(), received.split(b"Received:")[1].split(b";")[0])
        log = self.server.log()
        self.assertIn(f"authenticated as 'ann@{HOST}'", log)
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(base64.b64encode(f"\0ann\0{PASSWORD}".encode()).decode(), log)

    def test_smtplib_login_and_the_sender_rules(self):
        with smtplib.SMTP(HOST, self.submission_port, timeout=30) as client:
            client.ehlo("client.test")
            self.assertNotIn("auth", client.esmtp_features)  # no AUTH before TLS
            self.assertEqual(client.mail(f"ann@{HOST}")[0], 530)
            client.rset()
            client.starttls(context=self.client_context())
            client.ehlo("client.test")
            self.assertEqual(client.esmtp_features["auth"].split(), ["PLAIN", "LOGIN", "CRAM-MD5"])
            self.assertEqual(client.login(f"ann@{HOST}", PASSWORD)[0], 235)
            code, reply = client.mail(f"bob@{HOST}")
            self.assertEqual((code, reply), (553, b"5.7.1 Sender address not owned by user"))
            self.assertEqual(client.mail(f"ann-alias@{HOST}")[0], 250)  # an alias of the account
            # An authenticated client relays like a trusted one.
            self.assertEqual(client.rcpt("someone@elsewhere.example")[0], 250)

    def test_wrong_passwords_are_delayed_more_each_time_and_end_the_session(self):
        started = time.monotonic()
        with smtplib.SMTP(HOST, self.submission_port, timeout=60) as client:
            client.starttls(context=self.client_context())
            client.ehlo("client.test")
            delays = []
            for attempt in range(3):
                begun = time.monotonic()
                code, _ = client.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0ann\0wrong").decode())
                delays.append(time.monotonic() - begun)
                self.assertEqual(code, 535)
            with self.assertRaises(smtplib.SMTPServerDisconnected):
                client.noop()
        self.assertGreaterEqual(delays[0], 0.9)
        self.assertGreaterEqual(delays[1], 1.9)
        self.assertGreaterEqual(delays[2], 3.9)
        self.assertLess(time.monotonic() - started, 30)
        log = self.server.log()
        self.assertIn("authentication failed for user name 'ann'", log)
        self.assertNotIn("wrong", log.replace("wrong password", ""))


class StartTls(TlsServerCase):

    def session(self):
        raw = socket.create_connection(("127.0.0.1", self.server.port), 10)
        raw.settimeout(10)
        reader = raw.makefile("rb")
        reader.readline()
        return raw, reader

    @staticmethod
    def reply(reader):
        lines = []
        while True:
            line = reader.readline()
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return b"".join(lines)

    def test_commands_pipelined_after_starttls_are_discarded(self):
        raw, reader = self.session()
        raw.sendall(b"EHLO client.test\r\n")
        self.assertIn(b"STARTTLS", self.reply(reader))
        # The injection: a command after STARTTLS in the same packet.
        raw.sendall(b"STARTTLS\r\nMAIL FROM:<evil@attacker.example>\r\n")
        self.assertTrue(self.reply(reader).startswith(b"220 2.0.0"))
        tls = self.client_context().wrap_socket(raw, server_hostname=HOST)
        reader = tls.makefile("rb")
        tls.sendall(b"EHLO client.test\r\n")
        ehlo = self.reply(reader)
        self.assertNotIn(b"STARTTLS", ehlo)
        tls.sendall(b"RCPT TO:<ann@localhost>\r\n")
        self.assertTrue(self.reply(reader).startswith(b"503"), "the injected MAIL was read")
        for command, code in ((b"STARTTLS", b"503"), (b"STARTTLS now", b"501")):
            tls.sendall(command + b"\r\n")
            self.assertTrue(self.reply(reader).startswith(code), command)
        tls.close()

    def test_garbage_instead_of_a_client_hello_ends_the_session(self):
        raw, reader = self.session()
        raw.sendall(b"EHLO client.test\r\n")
        self.reply(reader)
        raw.sendall(b"STARTTLS\r\n")
        self.reply(reader)
        raw.sendall(b"this is no ClientHello\r\n" * 4)
        wait_until(lambda: raw.recv(4096) == b"", 10)
        raw.close()
        self.wait(lambda: "TLS handshake failed" in self.server.log(), what="the failed handshake's log line")

    def test_openssl_s_client_verifies_the_chain(self):
        for args in (["-starttls", "smtp", "-connect", f"127.0.0.1:{self.server.port}"],
                     ["-connect", f"127.0.0.1:{self.smtps_port}"]):
            with self.subTest(args=args):
                result = subprocess.run(["openssl", "s_client", *args, "-CAfile", self.ca.cert,
                                         "-verify_hostname", HOST, "-servername", HOST, "-brief"],
                                        input="QUIT\r\n", capture_output=True, text=True, timeout=30)
                self.assertIn("Verification: OK", result.stderr)
                self.assertRegex(result.stderr, r"Protocol version: TLSv1\.[23]")
        for old in ("-tls1", "-tls1_1"):
            result = subprocess.run(["openssl", "s_client", old, "-connect", f"127.0.0.1:{self.smtps_port}"],
                                    input="", capture_output=True, text=True, timeout=30)
            self.assertNotEqual(result.returncode, 0, f"{old} was accepted")

    def test_a_certificate_replaced_on_disk_serves_the_next_session(self):
        def serial():
            with socket.create_connection(("127.0.0.1", self.smtps_port), 10) as raw:
                context = self.client_context()
                with context.wrap_socket(raw, server_hostname=HOST) as tls:
                    return tls.getpeercert()["serialNumber"]

        before = serial()
        cert, key = self.ca.issue("localhost")
        # As an ACME client's deploy step does: new files over the old names.
        shutil.copy(key, self.key + ".new")
        shutil.copy(cert, self.cert + ".new")
        with open(self.cert) as cert_file, open(self.key) as key_file:
            saved = (cert_file.read(), key_file.read())
        try:
            os.replace(self.key + ".new", self.key)
            os.replace(self.cert + ".new", self.cert)
            self.assertNotEqual(serial(), before)
        finally:
            with open(self.cert, "w") as f:
                f.write(saved[0])
            with open(self.key, "w") as f:
                f.write(saved[1])


class StalledHandshake(TlsServerCase):
    """A client that stops in the handshake is let go at the idle limit."""

    settings = [("SmtpReceiver", "IdleTimeout", 2)]

    def test_a_silent_client_in_the_handshake_is_closed_at_the_idle_limit(self):
        def closed_after(raw):
            begun = time.monotonic()
            raw.settimeout(15)
            while raw.recv(4096):
                pass
            return time.monotonic() - begun

        with socket.create_connection(("127.0.0.1", self.smtps_port), 10) as raw:
            waited = closed_after(raw)  # not one byte of a ClientHello
        self.assertGreaterEqual(waited, 1.5)
        self.assertLess(waited, 8)
        raw, reader = StartTls.session(self)
        raw.sendall(b"EHLO client.test\r\nSTARTTLS\r\n")
        while not reader.readline().startswith(b"220 2.0.0"):
            pass
        raw.sendall(b"\x16\x03\x01")  # the start of a record, and no more
        waited = closed_after(raw)
        raw.close()
        self.assertLess(waited, 8)
        self.wait(lambda: "the handshake took too long" in self.server.log(), what="the time limit's log line")


class OneSessionLimit(TlsServerCase):
    """"MaxSessions" counts the sessions of every port together."""

    settings = [("SmtpReceiver", "MaxSessions", 2)]

    def test_the_limit_holds_across_the_ports(self):
        # The start's own probe of the port has ended first.
        self.wait(lambda: "Connection terminated." in self.server.log(), what="the probe session's end")
        first = socket.create_connection(("127.0.0.1", self.server.port), 10)
        second = socket.create_connection(("127.0.0.1", self.submission_port), 10)
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        for held in (first, second):
            self.assertTrue(held.recv(512).startswith(b"220 "))
        with socket.create_connection(("127.0.0.1", self.submission_port), 10) as third:
            self.assertTrue(third.recv(512).startswith(b"421 "))


class CertificateChecks(TlsServerCase):
    """A certificate that cannot serve fails the start, naming the file; so
    does a TLS port that cannot be opened."""

    def setUp(self):
        pass

    def test_a_bad_certificate_fails_the_start(self):
        expired, expired_key = self.ca.issue("localhost", days=-1)
        _, other_key = self.ca.issue("other")
        unreadable = os.path.join(self.scratch, "missing.pem")
        cases = [
            ((expired, expired_key), expired, "expired"),
            ((self.cert, other_key), other_key, "does not match"),
            ((unreadable, self.key), unreadable, "No such file"),
        ]
        busy = socket.socket()
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        self.addCleanup(busy.close)
        cases.append(((self.cert, self.key), "Cannot open the submission port", "in use"))
        for (cert, key), named, reason in cases:
            with self.subTest(reason=reason):
                server = MailServer(self.dns.port, (), [
                    ("SmtpReceiver", "TlsCertificateFile", cert), ("SmtpReceiver", "TlsKeyFile", key),
                    ("SmtpReceiver", "SmtpsPort", 0), ("SmtpReceiver", "SubmissionPort", busy.getsockname()[1])])
                self.addCleanup(server.cleanup)
                with self.assertRaises(AssertionError) as failure:
                    server.start()
                with open(server.path("var", "output.txt"), errors="replace") as f:
                    output = f.read()
                text = str(failure.exception) + output
                self.assertIn(named, text)
                self.assertIn(reason, text)


class TarvexctlTls(TlsServerCase):

    def setUp(self):
        self.server = MailServer(self.dns.port, ())
        self.addCleanup(self.server.cleanup)

    def test_show_and_set_check_before_storing(self):
        self.assertNotEqual(self.server.tree.ctl("tls", "show").returncode, 0)
        expired, expired_key = self.ca.issue("localhost", days=-1)
        refused = self.server.tree.ctl("tls", "set", expired, expired_key)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("expired", refused.stderr)
        self.assertNotEqual(self.server.tree.ctl("config", "get", "SmtpReceiver", "TlsCertificateFile").returncode, 0)
        self.server.ctl("tls", "set", self.cert, self.key)
        shown = self.server.ctl("tls", "show")
        self.assertIn("Names:      localhost", shown)
        self.assertRegex(shown, r"Days left:  (29|30)\n")


if __name__ == "__main__":
    unittest.main()
