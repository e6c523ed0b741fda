"""Directories that will hold mail survive a power loss once tarvexctl has
made them: every directory that `init` and `domain add` create (the queue,
the domain and account directories) is fsync'ed after its mkdir, and so is
the directory it was made in.  Watched with strace; skipped where strace
cannot trace."""

import os
import re
import shutil
import subprocess

from tarvexctl.ctlcase import PASSWORD, CtlTestCase

STRACE = shutil.which("strace")
MKDIR = re.compile(r'^\d+ +mkdir(?:at)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]+)", [0-7]+\) = 0')
FSYNC = re.compile(r'^\d+ +fsync\(\d+<([^>]+)>\) = 0')


class DurableDirectoryTest(CtlTestCase):

    def setUp(self):
        super().setUp()
        if not STRACE or subprocess.run([STRACE, "-o", os.devnull, "true"]).returncode != 0:
            self.skipTest("strace cannot trace here")

    def traced_ctl(self, *args):
        log = self.tree.path("var", "strace.txt")
        result = subprocess.run(
            [STRACE, "-f", "-y", "-qq", "-e", "trace=mkdir,mkdirat,fsync", "-o", log,
             self.tree.path("bin", "tarvexctl"), *args],
            capture_output=True, text=True, env=self.tree.env, cwd=self.tree.path("bin"), timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        with open(log) as f:
            return f.read().splitlines()

    def assertNewDirectoriesSynced(self, lines, expected):
        made = {}
        for number, line in enumerate(lines):
            if m := MKDIR.match(line):
                made[os.path.normpath(m.group(1))] = number
        for directory in expected:
            self.assertIn(self.tree.path(*directory), made)
        for directory, at in made.items():
            synced = {os.path.normpath(m.group(1)) for line in lines[at:] if (m := FSYNC.match(line))}
            self.assertIn(directory, synced, f"{directory} made, never synced")
            self.assertIn(os.path.dirname(directory), synced, f"{directory} made, its parent never synced")

    def test_init_and_domain_add(self):
        lines = self.traced_ctl("init", "--host", "localhost", "--port", "2525", "--ip", "127.0.0.1",
                                "--dns", "127.0.0.1", "--password", PASSWORD)
        self.assertNewDirectoriesSynced(lines, [("out",), ("localhost",), ("localhost", "postmaster")])
        lines = self.traced_ctl("domain", "add", "example.org", "--password", PASSWORD)
        self.assertNewDirectoriesSynced(lines, [("example.org",), ("example.org", "root")])
