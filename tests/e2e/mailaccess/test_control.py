"""The siblings under the console's control channel: `tarvexctl server
start|stop|status` with the short names and "all", from the values that
`tarvexctl init` installs; a second instance refused; a stop, and the
sibling's death by SIGKILL, leave no Dovecot process behind; the console's
AutoStart starts all three servers; Dovecot's log in the siblings' own
log files."""

import os
import signal
import socket
import subprocess
import time

from siblings import SiblingsTestCase, wait_until
import tarvexlib

CHANNELS = {"smtp": "Tarvex-Smtp", "pop3": "Tarvex-Pop3", "imap": "Tarvex-Imap"}


class Control(SiblingsTestCase):
    servers = ()

    def ctl(self, *args):
        return self.tree.ctl(*args, timeout=90)

    def running(self):
        return {name for name, channel in CHANNELS.items() if self.tree.presence_pid(channel)
                and self.ctl("server", "status", channel).returncode == 0}

    def assert_no_dovecot(self, what):
        left = wait_until(lambda: not self.tree.dovecot_processes(), 10)
        self.assertTrue(left, f"Dovecot processes left {what}: {self.tree.dovecot_processes()}")

    def test_start_stop_second_instance_and_kill(self):
        # The siblings' logs roll over as the server's does.
        self.tree.set("Main", "LogMaxSize", 600)
        self.assertEqual(self.ctl("server", "status", "imap").returncode, 3)
        result = self.ctl("server", "start", "all")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.running(), {"smtp", "pop3", "imap"})
        self.assertEqual(self.ctl("server", "status", "all").returncode, 0)
        self.assertTrue(self.tree.listening(self.tree.ports["ImapPort"]))
        self.assertTrue(self.tree.listening(self.tree.ports["Pop3Port"]))

        second = self.tree.run("Tarvex_MailAccess", "imap")
        self.assertEqual(second.returncode, 1)
        self.assertIn("Tarvex-Imap already runs (pid %d); this one ends." % self.tree.presence_pid("Tarvex-Imap"),
                      self.tree.log("imap"))

        result = self.ctl("server", "stop", "imap")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.running(), {"smtp", "pop3"})
        self.assertEqual(self.ctl("server", "status", "all").returncode, 3)
        self.assertFalse(self.tree.listening(self.tree.ports["ImapPort"]))
        log = self.tree.log("imap")
        self.assertRegex(log, r"<TRACE-2>: Dovecot: imap-login: Info: Disconnected")
        self.assertIn("Dovecot ended (exit status 0).", log)
        self.assertTrue(log.rstrip().endswith("Main: Program stopping."), log[-500:])
        self.assertTrue(os.path.exists(self.tree.path("bin", "imaplog.000")))
        self.assertIn("Main: Continued from log file: " + self.tree.path("bin", "imaplog.000"), log)

        # Killed outright, the sibling takes its Dovecot with it.
        pop3 = self.tree.presence_pid("Tarvex-Pop3")
        self.assertTrue(self.tree.dovecot_processes())
        os.kill(pop3, signal.SIGKILL)
        self.assert_no_dovecot("after the POP3 sibling was killed")
        self.assertFalse(self.tree.listening(self.tree.ports["Pop3Port"]))
        # The presence went with the process; the sibling starts again.
        result = self.ctl("server", "start", "pop3")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr + self.tree.log("pop3")[-1500:])
        result = self.ctl("server", "stop", "all")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.running(), set())
        self.assert_no_dovecot("after stop all")

    def test_start_values_ports_and_failed_starts(self):
        # Start values written over, then back to the programs beside tarvexctl.
        self.tree.ctl_ok("server", "install", "pop3", "--path", "/bin/false")
        self.assertEqual(self.ctl("server", "start", "pop3").returncode, 1)
        self.tree.ctl_ok("server", "install", "all")
        self.tree.set("Tarvex-Pop3", "Pop3Port", 0)
        result = self.ctl("server", "start", "pop3")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(self.tree.listening(self.tree.ports["Pop3Port"]))
        self.assertEqual(self.ctl("server", "stop", "pop3").returncode, 0)
        # A port that is taken: Dovecot cannot start, nor can the sibling.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            self.tree.set("Tarvex-Imap", "ImapPort", taken.getsockname()[1])
            result = self.ctl("server", "start", "imap")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Address already in use", self.tree.log("imap"))
        self.assertIn("Dovecot ended by itself", self.tree.log("imap"))
        self.assert_no_dovecot("after a failed start")


def wakeups(pid):
    """Context switches of every thread of `pid` so far: each sleep that ended counts one."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            total += sum(int(line.split()[1]) for line in f if line.split(":")[0].endswith("ctxt_switches"))
    return total


class IdleSibling(SiblingsTestCase):
    servers = ("imap",)

    def test_it_sleeps_until_dovecot_ends_and_then_reports_it(self):
        sibling = self.tree.servers["imap"]
        self.assertTrue(self.tree.listening(self.tree.ports["ImapPort"]))
        time.sleep(0.5)  # Dovecot's processes have settled
        before = wakeups(sibling.pid)
        time.sleep(2)
        # A wait that wakes by itself would have woken eight times or more.
        self.assertLessEqual(wakeups(sibling.pid) - before, 1)

        with open(f"/proc/{sibling.pid}/task/{sibling.pid}/children") as f:
            (master,) = map(int, f.read().split())
        os.kill(master, signal.SIGKILL)
        self.assertEqual(sibling.wait(timeout=20), 1)
        log = self.tree.log("imap")
        self.assertIn("Dovecot ended by itself (signal 9); see the lines before.", log)
        self.assertTrue(log.rstrip().endswith("Main: Program stopping."), log[-500:])
        self.assertTrue(wait_until(lambda: not self.tree.dovecot_processes(), 10), self.tree.dovecot_processes())


class UnreadableStore(SiblingsTestCase):
    servers = ()

    def test_a_store_that_cannot_be_read_at_the_start_is_no_set_of_defaults(self):
        # The siblings run as an unprivileged user: a store of mode 0 cannot be opened.
        os.chmod(self.tree.registry, 0)
        result = self.tree.run("Tarvex_MailAccess", "imap", timeout=60)
        os.chmod(self.tree.registry, 0o600)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        log = self.tree.log("imap")
        self.assertIn("Cannot read the store (error 2: ", log)
        self.assertNotIn("Dovecot started", log)
        self.tree.start_server("imap")


class ConsoleAutoStart(SiblingsTestCase):
    servers = ()

    def setUp(self):
        if not os.path.exists(tarvexlib.build_program("Tarvex_Config")):
            self.skipTest("no Tarvex_Config in this build")
        super().setUp()
        tarvexlib._link_or_copy(tarvexlib.build_program("Tarvex_Config"), self.tree.path("bin", "Tarvex_Config"))

    def test_autostart_starts_the_three_servers(self):
        self.tree.ctl_ok("autostart", "on")
        env = dict(self.tree.env, QT_QPA_PLATFORM="offscreen")
        console = self.tree.start("Tarvex_Config", env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: self.tree.ctl("server", "stop", "all", timeout=90))
        ok = wait_until(lambda: all(self.tree.presence_pid(c) and
                                    self.tree.listening(self.tree.ports[p])
                                    for c, p in (("Tarvex-Imap", "ImapPort"), ("Tarvex-Pop3", "Pop3Port")))
                        and self.tree.listening(self.tree.smtp_port), 30)
        self.assertTrue(ok, "AutoStart did not start the three servers:\n" + self.tree.log("imap")[-2000:])
        self.tree.stop(console)
        result = self.tree.ctl("server", "stop", "all", timeout=90)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(wait_until(lambda: not self.tree.dovecot_processes(), 10))
