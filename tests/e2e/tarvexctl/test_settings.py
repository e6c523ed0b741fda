"""tarvexctl config, stats and ip: values of the server key, the statistics
file by section, and address registrations."""

import sqlite3
import time

from tarvexctl.ctlcase import PASSWORD, CtlTestCase


class ConfigTest(CtlTestCase):

    def test_string_and_integer_values(self):
        self.ctl("config", "set", "SmtpReceiver", "LocalIpAddresses", "10.*.*.*;192.168.1.*")
        self.ctl("config", "set", "SmtpReceiver", "SmtpMaxRcpts", "100", "--int")
        self.ctl("config", "set", "", "Parameters", "--", "-v --flag")
        self.ctl("config", "set", "Main", "Offset", "-5", "--int")
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "LocalIpAddresses").stdout,
                         "10.*.*.*;192.168.1.*\n")
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "SmtpMaxRcpts", "--int").stdout, "100\n")
        self.assertEqual(self.ctl("config", "get", "", "Parameters").stdout, "-v --flag\n")
        self.assertEqual(self.ctl("config", "get", "Main", "Offset", "--int").stdout, "-5\n")
        result = self.ctl("config", "get", "SmtpReceiver", "Missing", code=1)
        self.assertEqual(result.stderr.strip(), "SmtpReceiver\\Missing is not set.")
        self.ctl("config", "set", "SmtpReceiver", "SmtpMaxRcpts", "many", "--int", code=1)

    def stored(self, key):
        """A value of the store as it is written, read past tarvexctl (which never shows a secret)."""
        with sqlite3.connect(self.tree.registry) as db:
            rows = db.execute("SELECT data FROM reg_value WHERE fold = ?", (key.upper(),)).fetchall()
        return [row[0] for row in rows]

    def test_a_secret_is_read_from_standard_input(self):
        self.ctl("config", "set", "DnsResolution", "SmartHostPassword", "-", input="Relay-Secret-1\r\n")
        self.assertEqual(self.stored("SmartHostPassword"), ["Relay-Secret-1"])
        self.ctl("config", "set", "dnsresolution", "SMARTHOSTPASSWORD", "-", input="Relay-Secret-2\nmore\n")
        self.assertEqual(self.stored("SmartHostPassword"), ["Relay-Secret-2"])
        result = self.ctl("config", "set", "DnsResolution", "SmartHostPassword", "-", input="", code=1)
        self.assertEqual(result.stderr, "No value on standard input.\n")
        result = self.ctl("config", "set", "DnsResolution", "SmartHostPassword", "-", "--int", input="abc\n", code=1)
        self.assertNotIn("abc", result.stderr)
        self.assertEqual(self.stored("SmartHostPassword"), ["Relay-Secret-2"])
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "SmartHostPassword").stdout,
                         "(set; a secret is not shown)\n")
        # The command line still works; any other value "-" is itself.
        self.ctl("config", "set", "DnsResolution", "SmartHostPassword", "Relay-Secret-3")
        self.assertEqual(self.stored("SmartHostPassword"), ["Relay-Secret-3"])
        self.ctl("config", "set", "DnsResolution", "SmartHostUser", "-", input="not read\n")
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "SmartHostUser").stdout, "-\n")

    def test_domain_database_is_not_a_config_section(self):
        # A leading backslash names the domains and accounts, whose checks
        # (and hidden passwords) only the domain and user commands keep.
        self.init()
        for args in [("get", "\\localhost\\root", "Password"), ("get", "\\.", "Marker"),
                     ("set", "\\made.example", "Description", "no checks")]:
            with self.subTest(args=args):
                result = self.ctl("config", *args, code=1)
                self.assertEqual(result.stdout, "")
                self.assertNotIn(PASSWORD, result.stderr)
        self.assertEqual(list(self.domains()), ["localhost"])


class StatsTest(CtlTestCase):

    def test_statistics_by_section(self):
        self.ctl("config", "set", "", "StartingDirectory", self.tree.path("bin") + "/")
        self.assertEqual(self.ctl("stats").stdout, "")
        with open(self.tree.path("bin", "stats.ini"), "w") as f:
            f.write("[Main]\nStarts=3\nLastStart;date=86400\n[SmtpReceiver]\nReceivedMessages=12\n")
        lines = self.ctl("stats").stdout.splitlines()
        self.assertEqual(lines[0], "[Main]")
        self.assertEqual(lines[1].split(), ["Starts", "3"])
        self.assertEqual(lines[2].split()[:2], ["LastStart;date", "86400"])
        # The console's date form (ctime's, without its line end).
        self.assertEqual(lines[2].split()[2:], time.strftime("%a %b %e %H:%M:%S %Y", time.localtime(86400)).split())
        self.assertEqual(lines[3], "[SmtpReceiver]")
        self.assertEqual(lines[4].split(), ["ReceivedMessages", "12"])

    def test_file_option(self):
        path = self.tree.path("var", "elsewhere.ini")
        with open(path, "w") as f:
            f.write("[OutgoingQueue]\nQueued=1\n")
        self.assertEqual(self.ctl("stats", "--file", path).stdout.splitlines()[0], "[OutgoingQueue]")


class IpTest(CtlTestCase):

    def test_register_check_unregister(self):
        self.ctl("ip", "check", "10.1.2.3", code=1)
        self.ctl("ip", "register", "10.1.2.3")
        self.assertEqual(self.ctl("ip", "check", "10.1.2.3").stdout, "10.1.2.3 registered\n")
        self.ctl("ip", "unregister", "10.1.2.3")
        self.assertEqual(self.ctl("ip", "check", "10.1.2.3", code=1).stdout, "10.1.2.3 not registered\n")
        self.ctl("ip", "unregister", "10.1.2.3", code=1)

    def test_expiry(self):
        self.ctl("ip", "register", "10.1.2.4", "--no-expiry")
        self.ctl("ip", "check", "10.1.2.4", "--max-age", "0")
        # A registration an hour old (the store keeps its time in seconds).
        self.ctl("config", "set", "IpAddress", "10.1.2.5", str(int(time.time()) - 3600), "--int")
        self.ctl("ip", "check", "10.1.2.5", code=1)
        self.ctl("ip", "check", "10.1.2.5", "--max-age", "7200")

    def test_addresses_are_checked(self):
        result = self.ctl("ip", "register", "10.0.0.256", code=1)
        self.assertEqual(result.stderr.strip(),
                         "10.0.0.256 is not a valid ip address: Ip Address part 4 is 256, not between 0 and 255.")
