"""tarvexctl init: a store the server can start from, the generated password
printed once, defaults from the system, and refusing to write over an
existing configuration unless --force."""

import os
import re
import socket
import stat

from tarvexctl.ctlcase import PASSWORD, CtlTestCase


def first_ipv4_nameserver():
    with open("/etc/resolv.conf") as f:
        for line in f:
            words = line.split()
            if len(words) >= 2 and words[0] == "nameserver":
                try:
                    socket.inet_pton(socket.AF_INET, words[1])
                    return words[1]
                except OSError:
                    pass
    return None


class InitTest(CtlTestCase):

    def setting(self, section, key, *flags):
        return self.ctl("config", "get", section, key, *flags).stdout.strip()

    def test_init_writes_a_startable_configuration(self):
        self.init()
        self.assertEqual(self.domains(), {"localhost": ("primary", "127.0.0.1", "Primary Domain")})
        self.assertEqual(self.users("localhost"), {"postmaster": ("user", "-", "Postmaster"),
                                                   "root": ("user", "-", "Root User")})
        self.assertEqual(self.passwords("localhost"), {"postmaster": PASSWORD, "root": PASSWORD})
        queue = self.tree.path("out")
        for section, key, value in [("SmtpReceiver", "SmtpHostName", "localhost"), ("", "PrimaryName", "localhost"),
                                    ("DnsResolution", "DnsHostName", "127.0.0.1"),
                                    ("IncomingQueue", "IncomingFileDirectory", queue),
                                    ("OutgoingQueue", "OutgoingFileDirectory", queue)]:
            self.assertEqual(self.setting(section, key), value, key)
        self.assertEqual(self.setting("SmtpReceiver", "SmtpHostPort", "--int"), "2525")
        self.assertDirectory("localhost", "root")
        self.assertDirectory("out")
        self.assertEqual(stat.S_IMODE(os.stat(self.tree.registry).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(queue).st_mode), 0o700, "queued mail is private")

    def test_generated_password_is_printed_once_and_stored(self):
        result = self.ctl("init", "--host", "localhost", "--dns", "127.0.0.1")
        found = re.findall(r"^Password of root and postmaster: (\S+)$", result.stdout, re.M)
        self.assertEqual(len(found), 1, result.stdout)
        self.assertRegex(found[0], r"^[A-Za-z0-9]{16}$")
        self.assertEqual(result.stdout.count(found[0]), 1)
        self.assertEqual(self.passwords("localhost"), {"postmaster": found[0], "root": found[0]})

    def test_defaults_come_from_the_system(self):
        nameserver = first_ipv4_nameserver()
        if nameserver is None:
            self.skipTest("no IPv4 name server in /etc/resolv.conf")
        self.ctl("init", "--host", "localhost", "--password", PASSWORD)
        self.assertEqual(self.setting("DnsResolution", "DnsHostName"), nameserver)
        self.assertEqual(self.setting("SmtpReceiver", "SmtpHostPort", "--int"), "25")
        self.assertEqual(self.ctl("domain", "get", "localhost", "IpAddress").stdout.strip(), "127.0.0.1")

    def test_password_from_standard_input(self):
        self.ctl("init", "--host", "localhost", "--dns", "127.0.0.1", "--password", "-", input="From-Stdin-2\n")
        self.assertEqual(self.passwords("localhost")["root"], "From-Stdin-2")

    def test_existing_configuration_needs_force(self):
        self.init()
        self.ctl("domain", "add", "other.example")
        result = self.ctl("init", "--host", "mail.example", "--dns", "127.0.0.1", code=1)
        self.assertIn("--force", result.stderr)
        self.assertEqual(self.setting("SmtpReceiver", "SmtpHostName"), "localhost")

        # A host name alone is a configuration too.
        self.ctl("domain", "delete", "other.example")
        self.ctl("domain", "delete", "localhost")
        self.ctl("config", "set", "SmtpReceiver", "SmtpHostName", "left.example")
        self.ctl("init", "--host", "mail.example", "--dns", "127.0.0.1", code=1)

        # --force writes the new identity and keeps what else is there.
        self.ctl("domain", "add", "kept.example", "--password", "x")
        self.ctl("init", "--host", "mail.example", "--ip", "192.0.2.1", "--dns", "127.0.0.1",
                 "--password", "New-Secret-3", "--force")
        self.assertEqual(self.setting("SmtpReceiver", "SmtpHostName"), "mail.example")
        self.assertEqual(self.domains()["mail.example"], ("primary", "192.0.2.1", "Primary Domain"))
        self.assertIn("kept.example", self.domains())
        # Again with --force over its own result: the users exist and get the new password.
        self.ctl("init", "--host", "mail.example", "--dns", "127.0.0.1", "--password", "New-Secret-4", "--force")
        self.assertEqual(self.passwords("mail.example"), {"postmaster": "New-Secret-4", "root": "New-Secret-4"})

    def test_bad_values_are_refused_before_anything_is_written(self):
        cases = [
            (("--host", "bad host"), "Host name is not a valid domain name: Illegal character at position 4"),
            (("--host", "localhost", "--ip", "10.0.0.256"),
             "Ip Address is not a valid ip address: Ip Address part 4 is 256, not between 0 and 255."),
            (("--host", "localhost", "--dns", "bad!dns"),
             "Primary Host name is not a valid domain name or a valid ip address"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                args = list(args) + ([] if "--dns" in args else ["--dns", "127.0.0.1"])
                result = self.ctl("init", *args, "--password", PASSWORD, code=1)
                self.assertIn(text, result.stderr)
                self.assertEqual(self.domains(), {})
