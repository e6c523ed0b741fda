"""DKIM signatures of the real server, judged by Python's dkim against the key
that tarvexctl printed, published in a private nsd: mail a trusted client
relays with a sender of the local domain is signed with either key type, the
signature is made once and stays in the outgoing file, so a retry sends the
same one; it survives Postfix as the next hop; delivery status reports are
signed too; and mail from a domain without a key goes out unsigned."""

import re
import unittest

import dkim
import dns.resolver
import spf

from mailserver import MailServerTestCase
from peers import nsd, postfix

from msgauth.authpeers import resolver, txt_lookup

ZONE = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2", "pf MX 10 mx.pf", "mx.pf A 127.0.0.3"]


def message(subject, sender="ann@localhost", to="bob@remote.test", lines=0):
    return (f"From: Ann <{sender}>\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Date: Mon, 04 Jan 2027 10:00:00 +0000\r\nMessage-ID: <{subject}@localhost>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "A line.\r\n.A line that began with a dot.\r\n\r\n  spaced   line  \r\n"
            + "".join(f"filler line {n:06d}\r\n" for n in range(lines)) + "end\r\n")


def signatures(data):
    return re.findall(rb"^DKIM-Signature:.*(?:\r?\n[ \t].*)*", data, re.M)


class SigningCase(MailServerTestCase):
    zone = ZONE

    def keygen(self, kind):
        """A key of `kind` for localhost (selector = kind), published in a new nsd; its dnsfunc."""
        out = self.server.ctl("dkim", "keygen", "localhost", "--selector", kind, "--type", kind).strip()
        name, _, strings = out.partition(" IN TXT ")
        self.assertEqual(name, f"{kind}._domainkey.localhost.")
        self.assertTrue(strings.startswith(f'"v=DKIM1; k={kind}; p='), out)
        self.assertEqual(self.server.ctl("dkim", "show", "localhost").strip(), out)
        zone = nsd.Nsd({"localhost": [f"{kind}._domainkey IN TXT {strings}"]})
        zone.start()
        self.addCleanup(zone.stop)
        return txt_lookup(zone.port)


class Signing(SigningCase):

    def test_both_key_types_pass_at_a_third_party_verifier(self):
        peer = self.peer("127.0.0.2")
        # The second message of each is larger than the server's write buffer.
        for n, (kind, lines) in enumerate((("rsa", 0), ("ed25519", 0), ("rsa", 9000), ("ed25519", 9000))):
            with self.subTest(kind=kind, lines=lines):
                lookup = self.keygen(kind)
                self.server.send("ann@localhost", ["bob@remote.test"], message(f"{kind}{lines}", lines=lines))
                self.wait(lambda: len(peer.messages) > n, what="the relayed message")
                data = peer.messages[n].data
                found = signatures(data)
                self.assertEqual(len(found), 1, data[:2000])
                algorithm = b"ed25519-sha256" if kind == "ed25519" else b"rsa-sha256"
                self.assertIn(b"a=" + algorithm, found[0])
                self.assertRegex(found[0], rb"c=relaxed/relaxed")
                self.assertRegex(found[0].replace(b"\r\n", b"").replace(b"\t", b""),
                                 rb"h=(?i:from:to:subject:date:message-id:mime-version:content-type);")
                self.assertTrue(dkim.verify(data, dnsfunc=lookup), data[:2000])

    def test_a_retry_sends_the_signature_of_the_outgoing_file(self):
        lookup = self.keygen("rsa")
        peer = self.peer("127.0.0.2", replies={"END#1": "451 4.3.0 try later"})
        self.server.send("ann@localhost", ["bob@remote.test"], message("retry"))
        self.wait(lambda: self.server.waiting(), what="the message waiting for its retry")
        [name] = self.server.outgoing_files()
        with open(self.server.path("out", name), "rb") as f:
            stored = signatures(f.read())
        self.assertEqual(len(stored), 1)
        peer.replies = {}
        self.server.flush()
        self.wait(lambda: peer.messages, what="the retried message")
        self.assertEqual(signatures(peer.messages[0].data), stored)
        self.assertTrue(dkim.verify(peer.messages[0].data, dnsfunc=lookup))

    def test_the_signature_survives_postfix_as_the_next_hop(self):
        reason = postfix.available()
        if reason:
            self.skipTest(reason)
        lookup = self.keygen("rsa")
        # The namespace's loopback holds 127.0.0.1 only as an address of its
        # own: Postfix takes every interface, its listener names 127.0.0.3.
        relay = postfix.PrivatePostfix(25, host="127.0.0.3", mail_domain="pf.test", mailbox_user="bob",
                                       settings={"inet_interfaces": "all"})
        relay.start()
        self.addCleanup(relay.stop)
        self.server.send("ann@localhost", ["bob@pf.test"], message("postfix", to="bob@pf.test"))
        self.wait(lambda: relay.queue_empty(0) and _read(relay.mailbox), what="delivery by Postfix")
        stored = _read(relay.mailbox)
        # The mbox's own "From " line is not in the message.
        data = stored.split(b"\n", 1)[1]
        self.assertIn(b"Received: from", data)
        self.assertTrue(dkim.verify(data, dnsfunc=lookup), data[:2000])

    def test_delivery_status_reports_are_signed_for_the_primary_domain(self):
        lookup = self.keygen("ed25519")
        self.peer("127.0.0.2", replies={"END": "554 5.6.0 content refused"})
        self.server.send("ann@localhost", ["bob@remote.test"], message("refused"))
        report = self.wait(lambda: self.server.mailbox("ann"), what="the delivery status report")[0]
        self.assertIn(b"554", report)
        # The first signature is the report's; the reported message's own
        # follows among the reported header fields.
        found = signatures(report)
        self.assertIn(b"d=localhost", found[0])
        self.assertIn(b"s=ed25519", found[0])
        self.assertTrue(dkim.verify(report, dnsfunc=lookup), report[:2000])

    def test_the_records_dns_records_prints_are_what_the_domain_needs(self):
        self.server.ctl("domain", "add", "pub.test", "--password", "Pub-Secret-1")
        self.server.ctl("dkim", "keygen", "pub.test")
        printed = self.server.ctl("dns-records", "pub.test").strip().splitlines()
        self.assertEqual(printed[0], "pub.test. IN MX 10 localhost.")
        self.assertIn("localhost. IN A 127.0.0.1", printed)
        self.assertIn('pub.test. IN TXT "v=spf1 mx -all"', printed)
        self.assertIn(self.server.ctl("dkim", "show", "pub.test").strip(), printed)
        self.assertEqual(printed[-1], '_dmarc.pub.test. IN TXT "v=DMARC1; p=none; rua=mailto:postmaster@pub.test"')
        self.assertNotEqual(self.server.tree.ctl("dns-records", "elsewhere.test").returncode, 0)
        # Published as printed (each record in the zone of its name), they
        # pass the server's mail at Python's spf and dkim.
        zones = {"pub.test": [], "localhost": []}
        for line in printed:
            name, rest = line.split(" ", 1)
            origin = "localhost" if name == "localhost." else "pub.test"
            relative = name[:-len(origin) - 2] or "@"
            zones[origin].append(f"{relative} {rest}")
        zone = nsd.Nsd(zones)
        zone.start()
        self.addCleanup(zone.stop)
        saved = dns.resolver.default_resolver
        dns.resolver.default_resolver = resolver(zone.port)
        self.addCleanup(setattr, dns.resolver, "default_resolver", saved)
        self.assertEqual(spf.check2(i="127.0.0.1", s="ann@pub.test", h="localhost")[0], "pass")
        peer = self.peer("127.0.0.2")
        self.server.send("ann@pub.test", ["bob@remote.test"], message("published", sender="ann@pub.test"))
        self.wait(lambda: peer.messages, what="the relayed message")
        self.assertIn(b"d=pub.test", signatures(peer.messages[0].data)[0])
        self.assertTrue(dkim.verify(peer.messages[0].data, dnsfunc=txt_lookup(zone.port)))

    def test_a_forward_is_signed_when_a_trusted_client_sent_it_and_only_then(self):
        from msgauth.authpeers import send_from_outside
        lookup = self.keygen("rsa")
        self.server.ctl("user", "add", "localhost", "fwd", "--forward-to", "bob@remote.test")
        peer = self.peer("127.0.0.2")
        # A forward alone is signed in its copy; a message for a forward and
        # a remote recipient, which the session signed, keeps its one signature.
        rcpts = lambda: sorted(r for m in peer.messages for r in m.rcpt_tos)
        self.server.send("ann@localhost", ["fwd@localhost"], message("forward", to="fwd@localhost"))
        self.wait(lambda: rcpts() == ["bob@remote.test"], what="the forward")
        self.server.send("ann@localhost", ["fwd@localhost", "carl@remote.test"], message("both"))
        self.wait(lambda: len(rcpts()) == 3, what="the forward and the relayed copy")
        for got in peer.messages:
            self.assertEqual(len(signatures(got.data)), 1, got.rcpt_tos)
            self.assertTrue(dkim.verify(got.data, dnsfunc=lookup), got.rcpt_tos)
        # Mail from outside that claims the local domain is forwarded unsigned.
        count = len(peer.messages)
        code, _ = send_from_outside(self.server.port, "ann@localhost", ["fwd@localhost"],
                                    message("forged", to="fwd@localhost"))
        self.assertEqual(code, 250)
        self.wait(lambda: len(peer.messages) > count, what="the forwarded forgery")
        self.assertEqual(signatures(peer.messages[-1].data), [])
        self.assertIn(b"Authentication-Results: localhost;", peer.messages[-1].data)

    def test_a_sender_without_a_key_goes_out_unsigned(self):
        self.keygen("rsa")
        peer = self.peer("127.0.0.2")
        self.server.send("someone@elsewhere.test", ["bob@remote.test"],
                         message("foreign", sender="someone@elsewhere.test"))
        self.wait(lambda: peer.messages, what="the relayed message")
        self.assertEqual(signatures(peer.messages[0].data), [])


class AuthenticatedSubmission(SigningCase):
    """A client from outside that logs in relays like a trusted one: its
    mail is signed and not checked."""

    def make_server(self, settings=()):
        import shutil
        import tempfile
        from tarvexlib import free_loopback_port
        from tls.certs import PrivateCa
        scratch = tempfile.mkdtemp(prefix="tarvex-msgauth-tls-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.ca = PrivateCa(scratch)
        cert, key = self.ca.issue("localhost")
        self.submission_port = free_loopback_port()
        return super().make_server([("SmtpReceiver", "TlsCertificateFile", cert),
                                    ("SmtpReceiver", "TlsKeyFile", key),
                                    ("SmtpReceiver", "SubmissionPort", self.submission_port), *settings])

    def test_a_logged_in_client_from_outside_is_signed_and_not_checked(self):
        import smtplib
        import ssl
        from mailserver import PASSWORD
        from msgauth.authpeers import OUTSIDE
        lookup = self.keygen("ed25519")
        peer = self.peer("127.0.0.2")
        with smtplib.SMTP("localhost", self.submission_port, source_address=(OUTSIDE, 0), timeout=30) as client:
            client.starttls(context=ssl.create_default_context(cafile=self.ca.cert))
            client.ehlo("client.test")
            client.login("ann@localhost", PASSWORD)
            client.sendmail("ann@localhost", ["bob@remote.test"], message("submitted").encode())
        self.wait(lambda: peer.messages, what="the submitted message")
        data = peer.messages[0].data
        self.assertTrue(dkim.verify(data, dnsfunc=lookup), data[:2000])
        self.assertNotIn(b"Authentication-Results", data)


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


if __name__ == "__main__":
    unittest.main()
