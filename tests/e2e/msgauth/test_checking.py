"""Checks of mail from untrusted clients by the real server, at the end of
data: DKIM of every signature (Python's dkim signs), SPF of MAIL FROM or of
the HELO name judged against Python's spf on one table of records served by
nsd, DMARC of the From: domain for p=none, quarantine and reject, aligned and
not, with and without "DmarcReject" and "SpfReject"; the results in one
Authentication-Results field above the Received line, parsed by authres."""

import os
import unittest
import warnings

import dkim
import dns.resolver
import spf

from mailserver import MailServerTestCase
from msgauth.authpeers import (OUTSIDE, SilentRelay, ed25519_key, header_fields, resolver, results, rsa_key,
                               send_from_outside, txt_strings)

PEM, RECORD = rsa_key()
ED_KEY, ED_RECORD = ed25519_key()
warnings.filterwarnings("ignore", category=DeprecationWarning, module="spf")

# SPF records (zone "test"): the name, its records, and how a message from
# OUTSIDE with MAIL FROM a@<name>.spf.test fares.
SPF_TABLE = {
    "ip4": ['TXT "v=spf1 ip4:127.0.0.20 -all"'],
    "ip4fail": ['TXT "v=spf1 ip4:192.0.2.1 -all"'],
    "a": ['TXT "v=spf1 a -all"', "A 127.0.0.20"],
    "mx": ['TXT "v=spf1 mx -all"', "MX 10 mxhost.spf.test."],
    "include": ['TXT "v=spf1 include:ip4.spf.test -all"'],
    "redirect": ['TXT "v=spf1 redirect=ip4fail.spf.test"'],
    "exists": ['TXT "v=spf1 exists:%{i}.ex.spf.test -all"'],
    "soft": ['TXT "v=spf1 ~all"'],
    "neutral": ['TXT "v=spf1 ?all"'],
    "many": ['TXT "v=spf1 ' + " ".join(f"a:n{i}.spf.test" for i in range(1, 12)) + ' -all"'],
    "twovoid": ['TXT "v=spf1 a:nx1.spf.test a:nx2.spf.test -all"'],
    "void": ['TXT "v=spf1 a:nx1.spf.test a:nx2.spf.test a:nx3.spf.test -all"'],
    "syntax": ['TXT "v=spf1 ip4:300.1.2.3 -all"'],
    "slow": ['TXT "v=spf1 include:x.timeout.spf.test -all"'],
    "nospf": ["A 192.0.2.1"],
}


def spf_zone():
    lines = ["mxhost.spf A 127.0.0.20", "127.0.0.20.ex.spf A 127.0.0.2", 'helo.spf TXT "v=spf1 ip4:127.0.0.20 -all"']
    lines += [f"n{i}.spf A 192.0.2.{i}" for i in range(1, 12)]
    for name, records in SPF_TABLE.items():
        lines += [f"{name}.spf {record}" for record in records]
    return lines


DMARC_ZONE = [
    'none.dm TXT "v=spf1 ?all"', '_dmarc.none.dm TXT "v=DMARC1; p=none"',
    'quar.dm TXT "v=spf1 ?all"', '_dmarc.quar.dm TXT "v=DMARC1; p=quarantine"',
    'rej.dm TXT "v=spf1 ?all"', '_dmarc.rej.dm TXT "v=DMARC1; p=reject"',
    f"sel._domainkey.rej.dm TXT {txt_strings(RECORD)}",
    'rejspf.dm TXT "v=spf1 ip4:127.0.0.20 -all"', '_dmarc.rejspf.dm TXT "v=DMARC1; p=reject"',
    'timeout.dm TXT "v=spf1 ?all"', '_dmarc.timeout.dm TXT "v=DMARC1; p=reject"',
    'sender TXT "v=spf1 ip4:127.0.0.20 -all"', f"sel._domainkey.sender TXT {txt_strings(RECORD)}",
    f"ed._domainkey.sender TXT {txt_strings(ED_RECORD)}",
]

# (From: domain, MAIL FROM, signing domain) -> DMARC result, policy, and the
# reply with "DmarcReject" 1.
DMARC_TABLE = [
    (("none.dm.test", "a@none.dm.test", None), ("fail", "none", 250)),
    (("quar.dm.test", "a@quar.dm.test", None), ("fail", "quarantine", 250)),
    (("rej.dm.test", "a@rej.dm.test", None), ("fail", "reject", 550)),
    (("rej.dm.test", "a@rej.dm.test", "rej.dm.test"), ("pass", "reject", 250)),
    (("rej.dm.test", "a@rej.dm.test", "sender.test"), ("fail", "reject", 550)),
    (("rejspf.dm.test", "a@rejspf.dm.test", None), ("pass", "reject", 250)),
    (("rej.dm.test", "a@ip4.spf.test", None), ("fail", "reject", 550)),
    (("timeout.dm.test", "a@ip4.spf.test", None), ("temperror", None, 451)),
    (("sender.test", "a@sender.test", None), ("none", None, 250)),
]


def text(subject, from_domain="sender.test", extra="", sign=None, body="Hello.\r\n"):
    message = (f"{extra}From: Someone <someone@{from_domain}>\r\nTo: ann@localhost\r\nSubject: {subject}\r\n"
               f"Message-ID: <{subject}@{from_domain}>\r\n\r\n{body}").encode()
    if sign:
        message = dkim.sign(message, b"sel", sign.encode(), PEM,
                            include_headers=[b"from", b"to", b"subject", b"message-id"]) + message
    return message


def delivered_names(fields):
    """The field names of a stored message after the two that final
    delivery puts first (Return-Path, Delivered-To)."""
    names = [name for name, _ in fields]
    assert names[:2] == ["Return-Path", "Delivered-To"], names[:4]
    return names[2:]


class CheckingCase(MailServerTestCase):
    zone = spf_zone() + DMARC_ZONE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Tarvex and Python's spf both ask through the relay that never
        # answers names with "timeout" in them.
        cls.relay = SilentRelay(("127.0.0.1", cls.dns.port)).__enter__()
        cls.settings = list(cls.settings) + [("DnsResolution", "DnsHostPort", cls.relay.port),
                                             ("DnsResolution", "DnsRequestTimeout", 1000)]

    @classmethod
    def tearDownClass(cls):
        cls.relay.__exit__()
        super().tearDownClass()

    def delivered(self, subject):
        """The message with `subject` in ann's mailbox."""
        marker = f"Subject: {subject}\r\n".encode()
        found = self.wait(lambda: [m for m in self.server.mailbox("ann") if marker in m], what=subject)
        return found[0]

    def send(self, subject, mail_from="a@sender.test", helo="client.test", **kwargs):
        return send_from_outside(self.server.port, mail_from, ["ann@localhost"], text(subject, **kwargs), helo)


class Checking(CheckingCase):

    def test_dkim_pass_and_fail_in_one_field_above_the_received_line(self):
        forged = "Authentication-Results: localhost; dkim=pass header.d=rej.dm.test\r\n"
        foreign = "Authentication-Results: other.example; spf=pass\r\n"
        self.assertEqual(self.send("signed", sign="sender.test", extra=forged + foreign)[0], 250)
        message = self.delivered("signed")
        fields = header_fields(message)
        self.assertEqual(delivered_names(fields)[:2], ["Authentication-Results", "Received"])
        ours = [v for n, v in fields if n == "Authentication-Results" and v.startswith("localhost")]
        self.assertEqual(len(ours), 1, fields)
        self.assertIn(("Authentication-Results", "other.example; spf=pass"), fields)
        self.assertEqual(results(message.replace(foreign.encode(), b""), "localhost"),
                         {"spf": "pass", "dkim": "pass", "dmarc": "none"})
        self.assertIn("header.d=sender.test", ours[0])

        altered = text("altered", sign="sender.test").replace(b"Hello.", b"Hullo.")
        code, _ = send_from_outside(self.server.port, "a@sender.test", ["ann@localhost"], altered)
        self.assertEqual(code, 250)
        self.assertEqual(results(self.delivered("altered"), "localhost")["dkim"], "fail")

        self.send("unsigned")
        self.assertEqual(results(self.delivered("unsigned"), "localhost")["dkim"], "none")

    def test_an_ed25519_signature_passes(self):
        message = text("ed25519")
        message = dkim.sign(message, b"ed", b"sender.test", ED_KEY, signature_algorithm=b"ed25519-sha256",
                            include_headers=[b"from", b"to", b"subject"]) + message
        code, _ = send_from_outside(self.server.port, "a@sender.test", ["ann@localhost"], message)
        self.assertEqual(code, 250)
        delivered = self.delivered("ed25519")
        self.assertEqual(results(delivered, "localhost")["dkim"], "pass")
        self.assertIn("header.s=ed", [v for n, v in header_fields(delivered) if n == "Authentication-Results"][0])

    def test_a_message_larger_than_the_write_buffer_gets_its_field_on_top_whole(self):
        body = "".join(f"line {n:06d} of a long message\r\n" for n in range(8000))
        self.assertEqual(self.send("large", sign="sender.test", body=body)[0], 250)
        message = self.delivered("large")
        self.assertEqual(delivered_names(header_fields(message))[:2], ["Authentication-Results", "Received"])
        self.assertEqual(results(message, "localhost")["dkim"], "pass")
        self.assertTrue(message.rstrip(b"\r\n").endswith(b"line 007999 of a long message"))
        self.assertEqual(message.count(b" of a long message\r\n"), 8000)

    def test_spf_results_agree_with_pythons_spf_on_every_row(self):
        saved = dns.resolver.default_resolver
        dns.resolver.default_resolver = resolver(self.relay.port, timeout=1.0)
        self.addCleanup(setattr, dns.resolver, "default_resolver", saved)
        rows = [(f"a@{name}.spf.test", "client.test") for name in SPF_TABLE] + [("", "helo.spf.test")]
        for mail_from, helo in rows:
            with self.subTest(mail_from=mail_from or "<>", helo=helo):
                subject = f"spf-{mail_from or helo}"
                self.assertEqual(self.send(subject, mail_from=mail_from, helo=helo)[0], 250)
                sender = mail_from or f"postmaster@{helo}"
                oracle = spf.query(i=OUTSIDE, s=sender, h=helo, timeout=2).check()[0]
                self.assertEqual(results(self.delivered(subject), "localhost").get("spf"), oracle)

    def test_dmarc_results_and_policies_without_refusals(self):
        for (domain, mail_from, signer), (result, policy, _) in DMARC_TABLE:
            with self.subTest(domain=domain, mail_from=mail_from, signer=signer):
                subject = f"dmarc-{domain}-{mail_from}-{signer}"
                self.assertEqual(self.send(subject, mail_from=mail_from, from_domain=domain, sign=signer)[0], 250)
                message = self.delivered(subject)
                self.assertEqual(results(message, "localhost").get("dmarc"), result)
                field = [v for n, v in header_fields(message) if n == "Authentication-Results"][0]
                if policy:
                    self.assertIn(f"policy.dmarc={policy}", field)

    def test_a_trusted_client_is_not_checked(self):
        self.server.send("a@ip4fail.spf.test", ["ann@localhost"], text("trusted", from_domain="rej.dm.test"))
        fields = header_fields(self.delivered("trusted"))
        self.assertNotIn("Authentication-Results", [n for n, _ in fields])


class Refusing(CheckingCase):
    settings = [("SmtpReceiver", "DmarcReject", 1), ("SmtpReceiver", "SpfReject", 1)]

    def test_dmarc_reject_refuses_only_what_fails_a_reject_policy(self):
        for (domain, mail_from, signer), (_, _, code) in DMARC_TABLE:
            with self.subTest(domain=domain, mail_from=mail_from, signer=signer):
                subject = f"refuse-{domain}-{mail_from}-{signer}"
                got, reply = self.send(subject, mail_from=mail_from, from_domain=domain, sign=signer)
                self.assertEqual(got, code, reply)
                if code == 550:
                    self.assertEqual(reply, f"5.7.1 Rejected by DMARC policy of {domain}")
                if code == 451:
                    self.assertTrue(reply.startswith("4.7.0 "), reply)
                if code == 250:
                    self.delivered(subject)
        # A refused message leaves no file behind.
        self.wait(lambda: not [n for n in os.listdir(self.server.path("out")) if "inmsg" in n or "newmsg" in n],
                  what="an empty incoming queue")

    def test_spf_reject_refuses_a_fail_and_defers_a_missing_answer(self):
        for name, code in (("ip4fail", 550), ("slow", 451), ("soft", 250), ("void", 250)):
            with self.subTest(name=name):
                got, reply = self.send(f"spf-refuse-{name}", mail_from=f"a@{name}.spf.test")
                self.assertEqual(got, code, reply)
                if code == 550:
                    self.assertEqual(reply, f"5.7.1 Rejected by SPF policy of {name}.spf.test")
                if code == 451:
                    self.assertTrue(reply.startswith("4.7.0 "), reply)


class SecondaryServer(MailServerTestCase):
    """A primary name server that never answers: the checks get their
    answers from the secondary, within the time-out."""

    zone = DMARC_ZONE

    def test_the_secondary_answers_when_the_primary_is_silent(self):
        from peers import nsd
        silent = nsd.SilentServer("127.0.0.5", self.dns.port).start()
        self.addCleanup(silent.stop)
        server = self.make_server([("DnsResolution", "DnsHostName", "127.0.0.5"),
                                   ("DnsResolution", "DnsSecondHostName", "127.0.0.1"),
                                   ("DnsResolution", "DnsRequestTimeout", 1000)])
        self.server.stop()
        self.server = server.start()
        code, _ = send_from_outside(server.port, "a@sender.test", ["ann@localhost"],
                                    text("secondary", sign="sender.test"))
        self.assertEqual(code, 250)
        marker = b"Subject: secondary\r\n"
        message = self.wait(lambda: [m for m in server.mailbox("ann") if marker in m], what="delivery")[0]
        self.assertEqual(results(message, "localhost"), {"spf": "pass", "dkim": "pass", "dmarc": "none"})


if __name__ == "__main__":
    unittest.main()
