"""The resolution module on the socket engine against real name servers: two
private nsd instances (127.0.0.1 for "test", 127.0.0.2 for the delegated
"sub.test") and silent servers (127.0.0.3, and 127.0.0.4 for the delegated
"dead.test"), all on one port, in a network namespace with only loopback.
The module runs in tarvex_dns_probe, which prints its answers.
"""

import json
import os
import subprocess
import tempfile
import unittest

from peers import nsd

BUILD_DIR = os.environ.get("TARVEX_BUILD_DIR", "build")
PROBE = os.path.join(BUILD_DIR, "tests", "tarvex_dns_probe")
TIMEOUT_MS = 1000

TEST_ZONE = [
    "multi MX 20 mx2.multi", "multi MX 10 mx1.multi", "multi MX 30 mx3.multi",
    "mx1.multi A 192.0.2.1", "mx2.multi A 192.0.2.2", "mx3.multi A 192.0.2.3",
    "cname MX 10 alias.cname", "alias.cname CNAME real.cname", "real.cname A 192.0.2.10",
    "noaddr MX 10 nothing.noaddr", "noaddr A 192.0.2.11",
    "plain A 192.0.2.12",
    "other MX 10 mx.sub",
    "loop MX 10 mx.loop", "mx.loop A 127.0.0.1",
    "nomail MX 0 .", "nomail A 192.0.2.13", "mixed MX 0 .", "mixed MX 10 mx1.multi",
    "sub NS ns.sub", "ns.sub A 127.0.0.2",
    "dead NS ns.dead", "ns.dead A 127.0.0.4",
]
SUB_ZONE = ["host MX 10 mx", "mx A 192.0.2.20"]
BLOCK_LIST = ["2.0.0.127 A 127.0.0.2"]


def setUpModule():
    global PORT, SERVERS
    reason = nsd.available()
    if reason:
        raise unittest.SkipTest(reason)
    if not os.access(PROBE, os.X_OK):
        raise unittest.SkipTest(f"{PROBE} is not built")
    PORT = nsd.free_port(("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"))
    SERVERS = [
        nsd.Nsd({"test": TEST_ZONE, "bl.test": BLOCK_LIST}, "127.0.0.1", PORT),
        nsd.Nsd({"sub.test": SUB_ZONE}, "127.0.0.2", PORT),
        nsd.SilentServer("127.0.0.3", PORT),
        nsd.SilentServer("127.0.0.4", PORT),
    ]
    try:
        for server in SERVERS:
            server.start()
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    for server in SERVERS:
        server.stop()


def probe(*args, primary="127.0.0.1", secondary=None, smtp_port=2525):
    """The module's answers: {event number: (ms, items)} and {lookup name: (code, address, ms)}."""
    with tempfile.TemporaryDirectory(prefix="tarvex-dns-") as scratch:
        command = [PROBE, "--set", f"DnsHostName={primary}", "--int", f"DnsHostPort={PORT}",
                   "--int", f"DnsRequestTimeout={TIMEOUT_MS}", "--smtp-port", str(smtp_port),
                   "--log", os.path.join(scratch, "maillog.txt")]
        if secondary:
            command += ["--set", f"DnsSecondHostName={secondary}"]
        env = dict(os.environ, TARVEX_REGISTRY=os.path.join(scratch, "registry.db"))
        done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=120, env=env)
        if done.returncode != 0:
            raise AssertionError(f"probe failed ({done.returncode}): {done.stderr}")
    events, lookups = {}, {}
    for line in done.stdout.splitlines():
        record = json.loads(line)
        if "event" in record:
            events[record["event"]] = (record["ms"], record["items"])
        else:
            lookups[record["lookup"]] = (record["code"], record["address"], record["ms"])
    return events, lookups


def address_of(rcpt, **settings):
    events, _ = probe("resolve", rcpt, **settings)
    items = events[1][1]
    assert len(items) == 1, items
    return items[0]["address"]


class Resolution(unittest.TestCase):
    def test_exchangers_in_preference_order(self):
        events, _ = probe("resolve", "ann@multi.test,bob@multi.test")
        items = events[1][1]
        self.assertEqual([i["rcpts"] for i in items], [["ann@multi.test"], ["bob@multi.test"]])
        for item in items:
            self.assertEqual(item["host"], "multi.test")
            self.assertEqual(item["address"], "192.0.2.1(mx1.multi.test),192.0.2.2(mx2.multi.test),"
                                              "192.0.2.3(mx3.multi.test)")

    def test_an_exchanger_reached_through_a_cname(self):
        self.assertEqual(address_of("x@cname.test"), "192.0.2.10(real.cname.test)")

    def test_an_exchanger_without_address_is_no_destination(self):
        # The domain has an address record, which must not be used.
        self.assertEqual(address_of("x@noaddr.test"), "")

    def test_no_such_domain_and_no_exchanger(self):
        self.assertEqual(address_of("x@gone.test"), "0.0.0.0(gone.test)")
        self.assertEqual(address_of("x@plain.test"), "192.0.2.12(plain.test)")

    def test_a_referral_to_the_second_server(self):
        self.assertEqual(address_of("x@host.sub.test"), "192.0.2.20(mx.sub.test)")
        # An exchanger in the delegated zone of another domain.
        self.assertEqual(address_of("x@other.test"), "192.0.2.20(mx.sub.test)")

    def test_a_server_that_never_answers_then_the_secondary(self):
        events, _ = probe("resolve", "x@multi.test", primary="127.0.0.3", secondary="127.0.0.1")
        ms, items = events[1]
        self.assertTrue(items[0]["address"].startswith("192.0.2.1(mx1.multi.test)"), items)
        self.assertGreaterEqual(ms, TIMEOUT_MS)
        events, _ = probe("resolve", "x@multi.test", primary="127.0.0.3")
        ms, items = events[1]
        self.assertEqual(items[0]["address"], "timeout")
        self.assertGreaterEqual(ms, TIMEOUT_MS)
        self.assertLess(ms, 4 * TIMEOUT_MS)

    def test_a_dead_domain_delays_only_its_own_message(self):
        events, _ = probe("resolve", "x@host.dead.test", "resolve", "y@multi.test")
        dead_ms, dead = events[1]
        good_ms, good = events[2]
        self.assertTrue(good[0]["address"].startswith("192.0.2.1"), good)
        self.assertLess(good_ms, TIMEOUT_MS)
        self.assertEqual(dead[0]["address"], "timeout")
        self.assertGreaterEqual(dead_ms, TIMEOUT_MS)

    def test_a_block_list_zone(self):
        _, lookups = probe("lookup", "2.0.0.127.bl.test", "lookup", "3.0.0.127.bl.test")
        self.assertEqual(lookups["2.0.0.127.bl.test"][:2], (0, "127.0.0.2"))
        self.assertEqual(lookups["3.0.0.127.bl.test"][:2], (0, "0.0.0.0"))

    def test_mail_that_loops_back_to_this_host(self):
        events, _ = probe("resolve", "x@loop.test", smtp_port=25)
        item = events[1][1][0]
        self.assertEqual(item["address"], "")
        self.assertEqual(item["failed"], ["550 5.4.6 Mail for loop.test loops back to this host"])

    def test_a_null_mx(self):
        # RFC 7505: the domain takes no mail, and its address must not be
        # tried; a null MX beside real exchangers names nothing.
        events, _ = probe("resolve", "x@nomail.test,y@nomail.test")
        for item in events[1][1]:
            self.assertEqual(item["address"], "")
            self.assertEqual(item["failed"], ["556 5.1.10 Recipient address has null MX"])
        self.assertEqual(address_of("x@mixed.test"), "192.0.2.1(mx1.multi.test)")


if __name__ == "__main__":
    unittest.main()
