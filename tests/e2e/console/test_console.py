"""Tarvex_Config end to end, offscreen (no display, no notification area):
the screenshots of a store with two domains, the single-instance rule
between two real processes, and AutoStart starting each server once, with
the started processes reaped.  The SMTP server is the core tests' test
server on the real application shell and control channel."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import tarvexlib

TEST_SERVER = os.path.join(tarvexlib.BUILD_DIR, "tests", "tarvex_test_server")
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class ConsoleTest(tarvexlib.InstallRootTestCase):
    programs = ("tarvexctl", "Tarvex_Config")

    def setUp(self):
        super().setUp()
        self.env = dict(self.tree.env, QT_QPA_PLATFORM="offscreen")
        self.ctl_ok("init", "--host", "localhost", "--port", "2525", "--ip", "127.0.0.1", "--dns", "127.0.0.1",
                    "--password", "Secret-1")

    def ctl_ok(self, *args, input=None):
        result = self.tree.ctl(*args, input=input)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def start_console(self):
        return self.tree.start("Tarvex_Config", env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)

    def wait_for(self, condition, what, seconds=15):
        deadline = time.monotonic() + seconds
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_screenshots_of_every_page(self):
        self.ctl_ok("domain", "add", "example.net", "--ip", "192.0.2.7", "--password", "Secret-2")
        self.ctl_ok("user", "add", "example.net", "ann", "--password", "Secret-3")
        self.ctl_ok("user", "add", "localhost", "sales", "--alias-to", "root")
        directory = self.tree.path("shots")
        result = self.tree.run("Tarvex_Config", "--screenshots", directory, env=self.env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        names = sorted(os.listdir(directory))
        self.assertEqual(names, ["00-menu.png", "01-introduction.png", "02-domain.png", "03-dns.png",
                                 "04-accounts.png", "05-statistics.png", "06-access.png",
                                 "07-multiple-domains.png", "08-about.png", "09-server-commands.png",
                                 "10-domain-information.png", "11-ip-address-ranges.png",
                                 "12-add-new-account.png"])
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                self.assertEqual(f.read(8), PNG_MAGIC, name)
        # Rendering writes nothing to the store.
        self.assertEqual(self.ctl_ok("domain", "list").count("\n"), 2)

    def test_a_second_console_ends_and_leaves_the_first(self):
        first = self.start_console()
        socket = self.tree.path("var", "run", "Tarvex_Configure_Window")
        self.wait_for(lambda: os.path.exists(socket), "the first console did not listen")
        second = self.tree.run("Tarvex_Config", env=self.env, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIsNone(first.poll())
        self.assertEqual(self.tree.stop(first), -signal.SIGTERM)
        # A socket left behind is taken over by the next console.
        third = self.start_console()
        time.sleep(0.5)
        self.assertIsNone(third.poll())
        self.tree.stop(third)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def children(self, pid):
        """The console's child processes as {pid: state}."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found[int(entry)] = fields[0]
        return found

    def test_autostart_starts_each_server_once_and_reaps_it(self):
        server = self.tree.path("bin", "tarvex_test_server")
        try:
            os.link(TEST_SERVER, server)
        except OSError:
            shutil.copy2(TEST_SERVER, server)
        self.ctl_ok("config", "set", "", "Path", server)
        # The POP3 server: a shell that notes each start and ends; the IMAP
        # server is not installed.
        marker = self.tree.path("var", "pop3-started")
        self.ctl_ok("server", "install", "Tarvex-Pop3", "--path", "/bin/sh",
                    f"--parameters=-c \"echo started >> {marker}\"")
        self.ctl_ok("autostart", "on")
        self.addCleanup(lambda: self.tree.ctl("server", "stop"))

        console = self.start_console()
        self.wait_for(lambda: os.path.exists(marker), "AutoStart did not reach the POP3 server")
        self.wait_for(lambda: self.tree.ctl("server", "status").returncode == 0, "the SMTP server did not start")
        with open(self.tree.path("var", "run", "MxCtl-Tarvex-Smtp-Watcher")) as f:
            pid = int(f.read())
        # The ended POP3 shell is reaped: no zombie child is left.
        self.wait_for(lambda: "Z" not in self.children(console.pid).values(), "a started server became a zombie")
        self.tree.stop(console)

        # Started again, the console leaves the running server alone.
        console = self.start_console()
        self.wait_for(lambda: self.read(marker).count("\n") == 2, "AutoStart did not run again")
        with open(self.tree.path("bin", "maillog.txt"), newline="") as f:
            self.assertEqual(f.read().count("Program started."), 1)
        with open(self.tree.path("var", "run", "MxCtl-Tarvex-Smtp-Watcher")) as f:
            self.assertEqual(int(f.read()), pid)
        self.tree.stop(console)
        self.ctl_ok("server", "stop")


if __name__ == "__main__":
    unittest.main()
