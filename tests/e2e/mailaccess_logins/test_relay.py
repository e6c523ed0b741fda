"""Relaying after a login: a client on an address the SMTP server does not
trust may relay once it has logged in to a sibling from that address (the
login registers it in the store as the session starts), for the 900 seconds the
receiver allows; a refused login registers nothing."""

import hmac
import poplib
import smtplib
import time

from siblings import PASSWORD, SiblingsTestCase

CLIENT = "127.0.0.9"
# The receiver's answer to an unknown client: "... please try logging in again."
REFUSED = (451, True)


class RelayAfterLogin(SiblingsTestCase):
    def rcpt(self, source=CLIENT):
        with smtplib.SMTP("127.0.0.1", self.tree.smtp_port, timeout=30, source_address=(source, 0)) as smtp:
            smtp.ehlo("client.test")
            smtp.mail("ann@localhost")
            code, text = smtp.rcpt("someone@remote.example")
            return 250 if code == 250 else (code, b"logging in again" in text)

    def registration(self, address):
        result = self.tree.ctl("config", "get", "IpAddress", address, "--int")
        return int(result.stdout) if result.returncode == 0 else None

    def test_relay_after_a_pop3_login_until_the_registration_ages(self):
        self.assertEqual(self.rcpt(), REFUSED)
        pop3 = self.pop3(source=CLIENT)
        pop3.apop("root", PASSWORD)  # no plain-text password from afar without TLS
        pop3.quit()
        registered = self.registration(CLIENT)
        self.assertIsNotNone(registered)
        self.assertLessEqual(abs(registered - time.time()), 60)
        self.assertEqual(self.rcpt(), 250)
        # Aged past the receiver's 900 seconds: refused again.
        self.tree.set("IpAddress", CLIENT, int(time.time()) - 901)
        self.assertEqual(self.rcpt(), REFUSED)

    def test_an_imap_login_registers_and_a_refused_one_does_not(self):
        with self.imap(source="127.0.0.10") as imap:
            imap.authenticate("CRAM-MD5", lambda c: b"root " + hmac.new(PASSWORD.encode(), c, "md5").hexdigest().encode())
        self.assertEqual(self.rcpt("127.0.0.10"), 250)
        pop3 = self.pop3(source="127.0.0.11")
        with self.assertRaises(poplib.error_proto):
            pop3.apop("root", "wrong-" + PASSWORD)
        pop3.close()
        self.assertIsNone(self.registration("127.0.0.11"))
        self.assertEqual(self.rcpt("127.0.0.11"), REFUSED)
