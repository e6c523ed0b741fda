"""Logins to the siblings against the store's accounts: every mechanism
Dovecot offers (IMAP LOGIN and AUTHENTICATE PLAIN, LOGIN, CRAM-MD5; POP3
USER/PASS, APOP and AUTH PLAIN, CRAM-MD5), right and wrong, with both user
name forms; plain-text passwords only over TLS or from the machine itself;
and accounts added, changed and removed with tarvexctl counting at the
next login, with no restart; and the login dictionary's socket, that
Dovecot's passdb asks, spoken to directly: lookups against the store and
malformed requests."""

import base64
import hashlib
import hmac
import imaplib
import json
import os
import poplib
import socket
import stat
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from siblings import HOST, PASSWORD, SiblingsTestCase, insecure_context, make_certificate


def cram_answer(user, password, challenge):
    digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
    return f"{user} {digest}".encode()


def imap_login(client, mechanism, user, password):
    if mechanism == "LOGIN command":
        return client.login(user, password)
    if mechanism == "PLAIN":
        return client.authenticate("PLAIN", lambda _: f"\0{user}\0{password}".encode())
    if mechanism == "LOGIN":
        answers = iter([user.encode(), password.encode()])
        return client.authenticate("LOGIN", lambda _: next(answers))
    return client.authenticate("CRAM-MD5", lambda challenge: cram_answer(user, password, challenge))


def pop3_login(client, mechanism, user, password):
    if mechanism == "USER/PASS":
        client.user(user)
        return client.pass_(password)
    if mechanism == "APOP":
        return client.apop(user, password)
    if mechanism == "PLAIN":
        token = base64.b64encode(f"\0{user}\0{password}".encode()).decode()
        return client._shortcmd(f"AUTH PLAIN {token}")
    challenge = client._shortcmd("AUTH CRAM-MD5")[2:]
    return client._shortcmd(base64.b64encode(cram_answer(user, password, base64.b64decode(challenge))).decode())


HELLO = b"H3\t2\t0\t\tlogins\n"


def dictionary_exchange(path, request):
    """Sends `request` on a fresh connection to the login dictionary; returns all it answered until it closed."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(path)
        answer = b""
        try:  # a server that closes with input unread resets the connection
            s.sendall(request)
            s.shutdown(socket.SHUT_WR)
            while chunk := s.recv(65536):
                answer += chunk
        except ConnectionResetError:
            pass
        return answer


def lookup(path, mechanism, user):
    """The passdb fields of a lookup, or None when not found."""
    answer = dictionary_exchange(path, HELLO + f"Lshared/passdb/{mechanism}/{user}\t{user}\n".encode())
    if answer == b"N\n":
        return None
    assert answer.startswith(b"O") and answer.endswith(b"\n"), answer
    return json.loads(answer[1:-1])


IMAP_MECHANISMS = ("LOGIN command", "PLAIN", "LOGIN", "CRAM-MD5")
POP3_MECHANISMS = ("USER/PASS", "APOP", "PLAIN", "CRAM-MD5")


class Logins(SiblingsTestCase):
    servers = ("imap", "pop3")

    def try_imap(self, mechanism, user, password, **client):
        with self.imap(**client) as imap:
            try:
                return imap_login(imap, mechanism, user, password)[0]
            except imaplib.IMAP4.error as e:
                return "NO " + str(e)

    def try_pop3(self, mechanism, user, password, **client):
        pop3 = self.pop3(**client)
        try:
            return pop3_login(pop3, mechanism, user, password).decode()
        except poplib.error_proto as e:
            return "-ERR " + str(e)
        finally:
            pop3.close()

    def test_every_mechanism_right_and_wrong(self):
        with self.imap() as imap:
            self.assertEqual({f"AUTH={m}" for m in ("PLAIN", "LOGIN", "CRAM-MD5")} - set(imap.capabilities), set())
        cases = [(self.try_imap, m, user) for m in IMAP_MECHANISMS for user in ("root", "ROOT@localhost")]
        cases += [(self.try_pop3, m, user) for m in POP3_MECHANISMS for user in ("root@LOCALHOST", "ann")]
        for attempt, mechanism, user in cases:
            with self.subTest(mechanism=mechanism, user=user, protocol=attempt.__name__):
                self.assertRegex(attempt(mechanism, user, PASSWORD), "^(OK|\\+OK)")
        # Refusals come after Dovecot's delay: they run side by side.
        wrong = [(attempt, mechanism, user, password) for attempt, mechanism, user in cases[::2]
                 for password in ("wrong-" + PASSWORD, PASSWORD.lower())]
        wrong += [(self.try_imap, "LOGIN command", "nobody-here", PASSWORD),
                  (self.try_pop3, "APOP", "root@elsewhere.test", PASSWORD),
                  (self.try_imap, "CRAM-MD5", "postmaster@localhost", "x")]
        began = time.monotonic()
        with ThreadPoolExecutor(len(wrong)) as pool:
            results = list(pool.map(lambda c: c[0](*c[1:]), wrong))
        for case, result in zip(wrong, results):
            self.assertRegex(result, "^(NO|-ERR)", case[1:])
        self.assertGreaterEqual(time.monotonic() - began, 1.5, "a refusal came without Dovecot's delay")

    def test_accounts_changed_with_tarvexctl_count_at_the_next_login(self):
        # Each step's logins run side by side; a refusal takes Dovecot's delay.
        both = [(self.try_imap, "LOGIN command"), (self.try_pop3, "APOP")]

        def logins(user, password):
            with ThreadPoolExecutor(2) as pool:
                return [r[:3] for r in pool.map(lambda c: c[0](c[1], user, password), both)]

        self.tree.ctl_ok("user", "add", HOST, "carl", "--password", "First-1")
        self.assertEqual(logins("carl", "First-1"), ["OK", "+OK"])
        self.tree.ctl_ok("user", "set", HOST, "carl", "Password", "Second-2")
        self.assertEqual(logins("carl", "First-1"), ["NO ", "-ER"])
        self.assertEqual(logins("carl@localhost", "Second-2"), ["OK", "+OK"])
        self.tree.ctl_ok("user", "delete", HOST, "carl")
        self.assertEqual(logins("carl", "Second-2"), ["NO ", "-ER"])
        # An alias has no mailbox to log in to, whatever its password.
        self.tree.ctl_ok("user", "add", HOST, "sales", "--alias-to", "root")
        self.tree.ctl_ok("user", "set", HOST, "sales", "Password", PASSWORD)
        self.assertRegex(self.try_imap("LOGIN command", "sales", PASSWORD), "^NO")

    def test_a_password_file_that_cannot_be_read_is_a_temporary_failure(self):
        # The siblings run as an unprivileged user: a file of mode 0 cannot be opened.  (Dovecot 2.3 still
        # gives a temporary failure its failure delay: the two siblings are asked side by side.)
        path = self.tree.path(HOST, "cram-md5.pwd")
        both = [(self.try_imap, "CRAM-MD5", "root"), (self.try_pop3, "APOP", "root@localhost")]

        def logins():
            with ThreadPoolExecutor(2) as pool:
                return list(pool.map(lambda c: c[0](c[1], c[2], PASSWORD), both))

        os.chmod(path, 0)
        imap, pop3 = logins()
        self.assertRegex(imap, r"^NO .*\[UNAVAILABLE\]")
        self.assertRegex(pop3, r"^-ERR .*\[SYS/TEMP\]")
        self.assertIn(f"dict-server returned failure: Cannot read {path}: Permission denied.", self.tree.log("imap"))
        os.chmod(path, 0o600)
        imap, pop3 = logins()
        self.assertRegex(imap, "^OK")
        self.assertRegex(pop3, r"^\+OK")

    def test_a_store_that_cannot_be_opened_is_a_temporary_failure(self):
        # The login dictionary opens its own connection to the store at its first lookup: a store of mode 0
        # cannot be opened then.
        os.chmod(self.tree.registry, 0)
        try:
            self.assertRegex(self.try_imap("PLAIN", "root", PASSWORD), r"^NO .*\[UNAVAILABLE\]")
        finally:
            os.chmod(self.tree.registry, 0o600)
        self.assertRegex(self.try_imap("PLAIN", "root", PASSWORD), "^OK")

    def test_the_login_dictionary_answers_from_the_store_and_ends_malformed_connections(self):
        path = self.tree.path("var", "mailaccess", "imap", "logins")
        status = os.stat(path)
        self.assertEqual((stat.S_IMODE(status.st_mode), status.st_uid), (0o600, self.tree.uid))

        self.tree.ctl_ok("user", "add", HOST, "dora", "--password", "First-1")
        fields = lookup(path, "PLAIN", "DORA")
        self.assertEqual((fields["user"], fields["password"]), ("dora@localhost", "{PLAIN}First-1"))
        self.assertEqual(fields["userdb_home"], self.tree.path(HOST, "dora"))
        self.assertEqual(lookup(path, "CRAM-MD5", "dora@LOCALHOST")["password"], "{PLAIN}First-1")
        self.tree.ctl_ok("user", "set", HOST, "dora", "Password", 'Se"c\\ond')
        self.assertEqual(lookup(path, "LOGIN", "dora")["password"], '{PLAIN}Se"c\\ond')
        self.tree.ctl_ok("user", "delete", HOST, "dora")
        for mechanism, user in (("PLAIN", "dora"), ("APOP", "dora"), ("PLAIN", "nobody-here"),
                                ("PLAIN", "root@elsewhere.test"), ("PLAIN", "../root")):
            self.assertIsNone(lookup(path, mechanism, user), (mechanism, user))
        # Several requests on one connection; a key of no use to logins is not found.
        self.assertEqual(dictionary_exchange(path, HELLO + b"Lshared/quota/root\tx\nB1\tx\nR1\nB2\tx\nC2\n"),
                         b"N\nO2\n")

        malformed = {
            "no hello": b"Lshared/passdb/PLAIN/root\tx\n",
            "another protocol version": b"H2\t0\t0\t\tlogins\nLshared/passdb/PLAIN/root\tx\n",
            "an unknown command": HELLO + b"Ishared/passdb/\n",
            "a set outside a transaction": HELLO + b"S7\tshared/last-login/127.0.0.8\t1\n",
            "a commit of no transaction": HELLO + b"C7\n",
            "an escape Dovecot never writes": HELLO + b"Lshared/passdb/PLAIN/ro\x01xot\tx\n",
            "an endless line": HELLO + b"L" + b"a" * 20000,
        }
        for name, request in malformed.items():
            with self.subTest(name):
                self.assertEqual(dictionary_exchange(path, request), b"")
        self.assertIn("A malformed request to the login dictionary", self.tree.log("imap"))
        # The dictionary goes on serving Dovecot.
        self.assertRegex(self.try_imap("LOGIN command", "root", PASSWORD), "^OK")


class PlainTextOnlyOverTls(SiblingsTestCase):
    servers = ("imap", "pop3")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certificate_dir = tempfile.TemporaryDirectory()
        cls.certificate = cls.certificate_dir.name
        make_certificate(cls.certificate)

    @classmethod
    def tearDownClass(cls):
        cls.certificate_dir.cleanup()

    def test_plain_text_from_afar_needs_tls(self):
        remote = "127.0.0.9"
        with self.imap(source=remote) as imap:
            self.assertIn("LOGINDISABLED", imap.capabilities)
            with self.assertRaises(imaplib.IMAP4.error):
                imap.login("root", PASSWORD)
        with self.imap(source=remote) as imap:
            imap.starttls(ssl_context=insecure_context())
            self.assertEqual(imap.login("root", PASSWORD)[0], "OK")
        with self.imap(source=remote) as imap:  # the password itself never crosses in the clear
            self.assertEqual(imap_login(imap, "CRAM-MD5", "root", PASSWORD)[0], "OK")
        with self.imap(tls=True) as imap:
            self.assertEqual(imap.login("root@localhost", PASSWORD)[0], "OK")

        pop3 = self.pop3(source=remote)
        with self.assertRaises(poplib.error_proto):
            pop3_login(pop3, "USER/PASS", "root", PASSWORD)
        pop3.close()
        pop3 = self.pop3(source=remote)
        pop3.stls(context=insecure_context())
        self.assertTrue(pop3_login(pop3, "USER/PASS", "root", PASSWORD).startswith(b"+OK"))
        pop3.quit()
        pop3 = self.pop3(tls=True)
        self.assertTrue(pop3_login(pop3, "PLAIN", "root", PASSWORD).startswith(b"+OK"))
        pop3.quit()
