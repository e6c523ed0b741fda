"""The test case of the tarvexctl scenario: a scratch install tree, tarvexctl
run with an expected exit code, and readers for its listings and for the
files it leaves (mailbox directories, the password file)."""

import os

from tarvexlib import InstallRootTestCase

PASSWORD = "Init-Secret-1"


class CtlTestCase(InstallRootTestCase):

    def ctl(self, *args, code=0, input=None):
        """Runs tarvexctl and checks its exit code; returns the CompletedProcess."""
        result = self.tree.ctl(*args, input=input)
        self.assertEqual(result.returncode, code,
                         f"tarvexctl {' '.join(args)}\nstdout: {result.stdout}\nstderr: {result.stderr}")
        return result

    def init(self, *extra, code=0):
        return self.ctl("init", "--host", "localhost", "--port", "2525", "--ip", "127.0.0.1",
                        "--dns", "127.0.0.1", "--password", PASSWORD, *extra, code=code)

    def rows(self, *args):
        """A listing as rows; the last column (a description) may hold blanks."""
        rows = []
        for line in self.ctl(*args).stdout.splitlines():
            head = line.split(None, 3)
            rows.append(head + [""] * (4 - len(head)))
        return rows

    def domains(self):
        """domain list as {name: (kind, ip, description)}, in listing order."""
        return {row[0]: tuple(row[1:]) for row in self.rows("domain", "list")}

    def users(self, domain):
        """user list as {name: (type, target, description)}."""
        return {row[0]: tuple(row[1:]) for row in self.rows("user", "list", domain)}

    def passwords(self, domain):
        """The domain's cram-md5.pwd as {account: password}."""
        with open(self.tree.path(domain, "cram-md5.pwd"), newline="") as f:
            return dict(line.rstrip("\r\n").split("\t", 1) for line in f if line.strip())

    def assertDirectory(self, *parts, exists=True):
        self.assertEqual(os.path.isdir(self.tree.path(*parts)), exists, self.tree.path(*parts))
