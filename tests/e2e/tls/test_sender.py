"""TLS on the server's client side and into it, with real peers: Postfix
delivering into Tarvex with smtp_tls_security_level = encrypt; Postfix
receiving from Tarvex under "TlsPolicy" encrypt and verify (a certificate
of the test's private CA, trusted through SSL_CERT_FILE); aiosmtpd as a
smart host that requires STARTTLS and AUTH; and "may" going on in plain text
when the handshake fails."""

import os
import smtplib
import ssl
import unittest

from mailserver import HOST, MailServerTestCase, wait_until
from tarvexlib import free_loopback_port
from tls.certs import PrivateCaClass

TEXT = "Subject: tls out\r\n\r\nencrypted on the way\r\n"


def postfix_available():
    from peers import postfix
    return postfix.available()


class SenderCase(PrivateCaClass, MailServerTestCase):
    zone = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2"]
    policy = "may"

    def setUp(self):
        pass  # each test makes its server with the settings it needs

    def start_server(self, settings=()):
        server = self.make_server([("SmtpReceiver", "TlsCertificateFile", self.cert),
                                   ("SmtpReceiver", "TlsKeyFile", self.key),
                                   ("SmtpReceiver", "SmtpsPort", 0), ("SmtpReceiver", "SubmissionPort", 0)]
                                  + list(settings))
        # The private CA stands for the system's store.
        server.tree.env["SSL_CERT_FILE"] = self.ca.cert
        self.server = server
        return server.start()

    def wait(self, condition, timeout=20.0, what="the condition", peer=None):
        if not wait_until(condition, timeout):
            lines = [line for line in self.server.log().splitlines()
                     if "SmtpSender" in line or "OutgoingQueue" in line or "ERROR" in line]
            peer_log = peer.log()[-3000:] if peer else ""
            self.fail(f"{what} did not come true within {timeout} s\n" + "\n".join(lines[-60:]) + peer_log)
        return condition()

    def postfix(self, host, port, mail_domain, settings):
        from peers.postfix import PrivatePostfix
        # The namespace's loopback holds 127.0.0.1 only: Postfix's check of
        # inet_interfaces would find no interface for another address, while
        # master.cf still binds to the one given.
        instance = PrivatePostfix(port, host=host, mail_domain=mail_domain,
                                  settings={"inet_interfaces": "all", **settings})
        instance.start()
        self.addCleanup(instance.stop)
        return instance


@unittest.skipIf(postfix_available(), f"no private Postfix: {postfix_available()}")
class WithPostfix(SenderCase):

    def test_postfix_delivers_into_tarvex_with_encrypt(self):
        self.start_server()
        postfix = self.postfix("127.0.0.3", free_loopback_port("127.0.0.3"), "client.test", {
            "smtp_tls_security_level": "encrypt",
            "transport_maps": f"inline:{{ {HOST}=smtp:[127.0.0.1]:{self.server.port} }}",
            "relay_domains": HOST,
            "smtp_tls_loglevel": "1",
        })
        with smtplib.SMTP(postfix.host, postfix.port, timeout=30) as client:
            client.sendmail("someone@client.test", [f"ann@{HOST}"], TEXT)
        messages = self.wait(lambda: self.server.mailbox("ann"), 30, "the message relayed by Postfix", postfix)
        self.assertRegex(messages[0], rb"with ESMTPS \(TLSv1\.[23] [A-Z0-9_-]+\);")
        self.assertIn("TLS connection established to 127.0.0.1", postfix.log())

    def test_postfix_receives_from_tarvex_under_each_policy(self):
        cases = [
            ("encrypt", "elsewhere.test", True, "certificate not verified"),
            ("verify", "mx.remote.test", True, "certificate verified"),
            ("verify", "elsewhere.test", False, "certificate not accepted"),
            ("none", "mx.remote.test", True, "Message sent."),
        ]
        for policy, name, delivered, logged in cases:
            with self.subTest(policy=policy, name=name):
                cert, key = self.ca.issue(name)
                postfix = self.postfix("127.0.0.2", 25, "remote.test", {
                    "smtpd_tls_cert_file": cert, "smtpd_tls_key_file": key,
                    "smtpd_tls_security_level": "may", "smtpd_tls_loglevel": "1"})
                server = self.start_server([("SmtpSender", "TlsPolicy", policy)])
                server.send(f"ann@{HOST}", [postfix.address], TEXT)
                self.wait(lambda: logged in server.log(), 30, f"the log line '{logged}'", postfix)
                if delivered:
                    self.wait(lambda: os.path.exists(postfix.mailbox), 30, "delivery to Postfix", postfix)
                    self.assertEqual("TLS connection established from" in postfix.log(), policy != "none")
                else:
                    self.wait(lambda: server.waiting(), 30, "the message waiting for its retry")
                    self.assertFalse(os.path.exists(postfix.mailbox))
                server.cleanup()
                postfix.stop()


class SmartHostLogin(SenderCase):

    def smart_host(self, **settings):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert, key = self.ca.issue("smart.test")
        context.load_cert_chain(cert, key)
        return self.peer("127.0.0.5", tls_context=context, logins={"relay-user": "relay-Pass-1"}, **settings)

    def forward(self, password):
        return [("DnsResolution", "DnsForward", 1), ("DnsResolution", "DnsSmartHost", "127.0.0.5"),
                ("DnsResolution", "SmartHostUser", "relay-user"), ("DnsResolution", "SmartHostPassword", password)]

    def test_the_smart_host_login_over_starttls(self):
        smart = self.smart_host()
        server = self.start_server(self.forward("relay-Pass-1"))
        server.send(f"ann@{HOST}", ["far@away.example"], TEXT)
        self.wait(lambda: smart.messages, 30, "delivery to the smart host")
        self.assertEqual(smart.messages[0].rcpt_tos, ["far@away.example"])
        self.assertEqual(smart.auth_results, [("relay-user", "PLAIN", True)])
        self.assertNotIn("relay-Pass-1", server.log())
        for section, key in [("DnsResolution", "SmartHostPassword"), ("dnsresolution", "SMARTHOSTPASSWORD")]:
            self.assertNotIn("relay-Pass-1", server.ctl("config", "get", section, key))

    def test_implicit_tls_on_port_465(self):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert, key = self.ca.issue("smart.test")
        context.load_cert_chain(cert, key)
        smart = self.peer("127.0.0.5", port=465, implicit_tls=context, logins={"relay-user": "relay-Pass-1"})
        server = self.start_server(self.forward("relay-Pass-1") + [("DnsResolution", "SmartHostPort", 465)])
        server.send(f"ann@{HOST}", ["far@away.example"], TEXT)
        self.wait(lambda: smart.messages, 30, "delivery to the smart host on port 465")
        self.assertEqual(smart.auth_results, [("relay-user", "PLAIN", True)])
        self.assertNotIn("STARTTLS", " ".join(smart.commands).upper())

    def test_a_refused_login_keeps_the_message_for_later(self):
        smart = self.smart_host()
        server = self.start_server(self.forward("wrong-Pass-2"))
        server.send(f"ann@{HOST}", ["far@away.example"], TEXT)
        self.wait(lambda: server.waiting(), 30, "the message waiting for its retry")
        self.assertEqual(smart.messages, [])
        log = server.log()
        self.assertIn("Smart host refused the login as 'relay-user': 535", log)
        self.assertNotIn("wrong-Pass-2", log)

    def test_may_sends_in_plain_text_when_the_handshake_fails(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert, key = self.ca.issue("old.test")
        context.load_cert_chain(cert, key)
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("ALL:@SECLEVEL=0")
        old = self.peer("127.0.0.2", tls_context=context, tls_required=False, greeting=["220 old.test ESMTP"])
        server = self.start_server()
        server.send(f"ann@{HOST}", ["someone@remote.test"], TEXT)
        self.wait(lambda: old.messages, 30, "delivery in plain text")
        self.assertEqual(sum(1 for c in old.commands if c.upper().startswith("STARTTLS")), 1, server.log()[-3000:])
        self.assertIn("again without TLS", server.log())


if __name__ == "__main__":
    unittest.main()
