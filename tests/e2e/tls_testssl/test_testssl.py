"""testssl.sh, as Debian ships it, judges the server's TLS on the STARTTLS
port and the implicit TLS port: no protocol below TLS 1.2, no weak cipher,
none of its vulnerability checks positive.  `make test` runs its protocol,
cipher-category and vulnerability checks; TARVEX_LONG=1 runs everything it
has (the certificate checks, which judge the test's own CA, aside)."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from mailserver import MailServer
from tarvexlib import free_loopback_port
from tls.certs import PrivateCa

TESTSSL = shutil.which("testssl") or shutil.which("testssl.sh")
LONG = os.environ.get("TARVEX_LONG") == "1"
# Findings about the certificate judge the CA the test made, not the server.
CERTIFICATE_FINDINGS = ("cert", "chain_of_trust", "OCSP", "DNS_CAA", "intermediate", "CRL", "pre_128cipher")
BAD = {"LOW", "MEDIUM", "HIGH", "CRITICAL", "FATAL"}


@unittest.skipUnless(TESTSSL, "testssl.sh is missing (Debian package testssl.sh)")
class TestSsl(unittest.TestCase):

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tarvex-testssl-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        ca = PrivateCa(self.scratch)
        cert, key = ca.issue("localhost")
        self.smtps_port = free_loopback_port()
        self.server = MailServer(53, (), [
            ("SmtpReceiver", "TlsCertificateFile", cert), ("SmtpReceiver", "TlsKeyFile", key),
            ("SmtpReceiver", "SmtpsPort", self.smtps_port), ("SmtpReceiver", "SubmissionPort", 0)])
        self.addCleanup(self.server.cleanup)
        self.server.start()
        self.ca = ca

    def test_starttls_and_implicit_tls_are_clean(self):
        checks = [] if LONG else ["-p", "-s", "-U"]
        runs = {}
        for name, target in (("starttls", ["-t", "smtp", f"127.0.0.1:{self.server.port}"]),
                             ("smtps", [f"127.0.0.1:{self.smtps_port}"])):
            report = os.path.join(self.scratch, f"{name}.json")
            command = [TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "--add-ca", self.ca.cert,
                       "--jsonfile", report, *checks, *target]
            runs[name] = (report, subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                                   stdin=subprocess.DEVNULL, text=True))
        for name, (report, process) in runs.items():
            output, _ = process.communicate(timeout=900)
            with self.subTest(port=name):
                with open(report) as f:
                    findings = json.load(f)
                ids = {finding["id"] for finding in findings}
                for required in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3", "heartbleed", "LUCKY13"):
                    self.assertIn(required, ids, output[-3000:])
                bad = [(f["id"], f["severity"], f["finding"]) for f in findings
                       if f["severity"] in BAD and not f["id"].startswith(CERTIFICATE_FINDINGS)]
                self.assertEqual(bad, [], output[-3000:])
                if LONG:
                    judged_elsewhere = [(f["id"], f["severity"]) for f in findings
                                        if f["severity"] in BAD and f["id"].startswith(CERTIFICATE_FINDINGS)]
                    print(f"\n{name}: certificate findings (the test's CA): {judged_elsewhere}")
                offered = {f["id"] for f in findings if f["id"].startswith("TLS") and f["finding"].startswith("offered")}
                self.assertEqual(offered & {"TLS1", "TLS1_1"}, set())


if __name__ == "__main__":
    unittest.main()
