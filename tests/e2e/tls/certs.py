"""A private CA and certificates signed by it, made with the openssl command
in a scratch directory, for the TLS tests: PEM files whose paths the tests
give to Tarvex, Postfix, aiosmtpd and the clients."""

import os
import shutil
import subprocess
import tempfile


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


class PrivateCa:
    """`ca.pem` and `ca.key` in `directory`; issue() makes leaf certificates."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.cert = os.path.join(directory, "ca.pem")
        self.key = os.path.join(directory, "ca.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-days", "30", "-subj", "/CN=Tarvex Test CA", "-keyout", self.key, "-out", self.cert,
                 cwd=directory)
        self.serial = 0

    def issue(self, name, days=30, names=None):
        """(chain file, key file) for a certificate of `name` (subjectAltName `names`, default [name]);
        the chain file holds the leaf and the CA.  days -1: already expired."""
        self.serial += 1
        base = os.path.join(self.directory, f"{name}-{self.serial}")
        key, csr, leaf, chain = (base + suffix for suffix in (".key", ".csr", ".leaf.pem", ".pem"))
        alt = os.path.join(self.directory, f"{name}-{self.serial}.ext")
        with open(alt, "w") as f:
            f.write("subjectAltName=" + ",".join(f"DNS:{n}" for n in (names or [name])) + "\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-subj", f"/CN={name}", "-keyout", key, "-out", csr, cwd=self.directory)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-set_serial",
                 str(1000 + self.serial), "-days", str(days), "-extfile", alt, "-out", leaf,
                 cwd=self.directory)
        with open(chain, "w") as out:
            for part in (leaf, self.cert):
                with open(part) as f:
                    out.write(f.read())
        os.chmod(key, 0o600)
        return chain, key


class PrivateCaClass:
    """A test-case mixin (before the base case): a private CA for the class
    (cls.ca) in a scratch directory removed at the class's end, and a
    certificate of it for "localhost" (cls.cert, cls.key)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scratch = tempfile.mkdtemp(prefix="tarvex-tls-")
        cls.ca = PrivateCa(cls.scratch)
        cls.cert, cls.key = cls.ca.issue("localhost")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)
        super().tearDownClass()
