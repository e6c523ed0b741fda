"""tarvexctl dns, access and autostart: the console's DNS and Access pages
and its AutoStart item on the command line, with the same checks and texts
as the console."""

from tarvexctl.ctlcase import CtlTestCase

DEFAULT_TRUSTED = ["10.*.*.*", "172.16-31.*.*", "192.168.*.*", "127.0.0.1"]


class DnsTest(CtlTestCase):

    def test_set_checks_and_auto(self):
        self.ctl("dns", "set", "192.0.2.53", "ns2.example.org")
        self.assertEqual(self.rows("dns", "show"), [["primary", "192.0.2.53", "", ""],
                                                     ["secondary", "ns2.example.org", "", ""]])
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "DnsSecondHostName").stdout, "ns2.example.org\n")
        # The secondary stays unless given; "" clears it.
        self.ctl("dns", "set", "ns1.example.org")
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "DnsSecondHostName").stdout, "ns2.example.org\n")
        self.ctl("dns", "set", "ns1.example.org", "")
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "DnsSecondHostName").stdout, "\n")

        for primary, secondary, message in [
                ("ns!.example.org", None, "Primary Host name is not a valid domain name or a valid ip address"),
                ("", None, "Primary Host name cannot be empty."),
                ("ns1.example.org", "1.2.3", "Secondary Host name is not a valid domain name or a valid ip address")]:
            with self.subTest(primary=primary, secondary=secondary):
                args = ["dns", "set", primary] + ([secondary] if secondary is not None else [])
                self.assertEqual(self.ctl(*args, code=1).stderr.strip(), message)
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "DnsHostName").stdout, "ns1.example.org\n")

        # resolv.conf's IPv4 servers, else two public ones; either way valid.
        shown = self.rows("dns", "auto")
        self.assertEqual(shown[0][0], "primary")
        self.assertNotEqual(shown[0][1], "")
        self.assertEqual(self.ctl("config", "get", "DnsResolution", "DnsHostName").stdout.strip(), shown[0][1])


class AccessTest(CtlTestCase):

    def listing(self):
        return [row[:3] for row in self.rows("access", "show")]

    def test_ranges_and_their_checks(self):
        rows = self.listing()
        self.assertEqual([r[1] for r in rows if r[0] == "trusted"], DEFAULT_TRUSTED)
        self.assertEqual([r for r in rows if r[0] != "trusted"],
                         [["blackhole-list", "off", ""], ["relay-list", "off", ""]])

        self.ctl("access", "trusted", "add", "192.168.1.1-50")
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "LocalIpAddresses").stdout.strip(),
                         ";".join(DEFAULT_TRUSTED + ["192.168.1.1-50"]))
        # The filtered list is kept sorted.
        for address in ["198.51.100.*", "192.0.2.1", "10.1.1.1"]:
            self.ctl("access", "filtered", "add", address)
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "DenyIpAddresses").stdout.strip(),
                         "10.1.1.1;192.0.2.1;198.51.100.*")

        for range_, message in [
                ("10.0.0.50-1", "Second component (1) must be greater than first component (50) in item #1."),
                ("10.0.300.1", "Invalid component #1: 300"),
                ("10..0.1", "Null IpV4 address not not valid."),
                ("10.0.0.1x", "Invalid character after ip address range part.")]:
            with self.subTest(range=range_):
                result = self.ctl("access", "filtered", "add", range_, code=1)
                self.assertEqual(result.stderr.strip(), "Error validating IpV4 address: " + message)
        self.assertEqual(self.ctl("access", "trusted", "remove", "1.2.3.4", code=1).stderr.strip(),
                         "1.2.3.4 is not in the trusted list.")

        # Emptied, the trusted list is stored empty and shown as the defaults.
        for range_ in DEFAULT_TRUSTED + ["192.168.1.1-50"]:
            self.ctl("access", "trusted", "remove", range_)
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "LocalIpAddresses").stdout, "\n")
        self.assertEqual([r[1] for r in self.listing() if r[0] == "trusted"], DEFAULT_TRUSTED)

    def test_filters_need_a_valid_zone(self):
        self.assertEqual(self.ctl("access", "blackhole-list", "on", code=1).stderr.strip(),
                         "Blackhole List Name cannot be empty.")
        self.assertEqual(self.ctl("access", "relay-list", "on", "bad!zone", code=1).stderr.strip(),
                         "Open Relay List Name is not a valid domain name: "
                         "Illegal character at position 4 in domain name 'bad!zone'.")
        self.ctl("access", "blackhole-list", "on", "bl.example.org")
        self.ctl("access", "blackhole-list", "off")
        self.assertIn(["blackhole-list", "off", "bl.example.org"], self.listing())
        self.ctl("access", "blackhole-list", "on")
        self.assertIn(["blackhole-list", "on", "bl.example.org"], self.listing())
        self.assertEqual(self.ctl("config", "get", "SmtpReceiver", "UseRealtimeBlackholeList", "--int").stdout,
                         "1\n")


class AutoStartTest(CtlTestCase):

    def test_toggle(self):
        self.assertEqual(self.ctl("autostart").stdout, "off\n")
        self.assertEqual(self.ctl("autostart", "on").stdout, "on\n")
        self.assertEqual(self.ctl("config", "get", "Tarvex_Config", "AutoStart", "--int").stdout, "1\n")
        self.assertEqual(self.ctl("autostart", "off").stdout, "off\n")
        self.ctl("autostart", "maybe", code=2)
