"""Server control end to end: `tarvexctl server start|stop|status` against a
server on the real application shell and control channel (the test server
of core/tests, whose eight modules are test modules), and the real
Tarvex_Gui's failed start.

The status must tell the truth for a running, a stopped and a killed server;
a stop request or SIGTERM ends the server within a tick with exit status 0,
a failed start with 1, a critical error with 2.
"""

import os
import shutil
import signal
import subprocess
import time
import unittest

import tarvexlib

TEST_SERVER = os.path.join(tarvexlib.BUILD_DIR, "tests", "tarvex_test_server")


class ServerControlTest(tarvexlib.InstallRootTestCase):
    programs = ("tarvexctl", "Tarvex_Gui")

    def setUp(self):
        super().setUp()
        server = self.tree.path("bin", "tarvex_test_server")
        try:
            os.link(TEST_SERVER, server)
        except OSError:
            shutil.copy2(TEST_SERVER, server)
        init = self.tree.ctl("init", "--host", "localhost", "--port", "2525", "--ip", "127.0.0.1",
                             "--password", "secret")
        self.assertEqual(init.returncode, 0, init.stderr)
        self.assertEqual(self.ctl_ok("config", "get", "", "Path").strip(), self.tree.path("bin", "Tarvex_Gui"))
        self.ctl_ok("config", "set", "", "Path", server)
        self.addCleanup(self.kill_leftover)

    def ctl_ok(self, *args):
        result = self.tree.ctl(*args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def presence_pid(self):
        with open(self.tree.path("var", "run", "MxCtl-Tarvex-Smtp-Watcher")) as f:
            return int(f.read())

    def kill_leftover(self):
        # A server started through tarvexctl is not a child of this test.
        try:
            os.kill(self.presence_pid(), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def status(self):
        result = self.tree.ctl("server", "status")
        return result.returncode, result.stdout.strip()

    def log(self):
        with open(self.tree.path("bin", "maillog.txt"), newline="") as f:
            return f.read()

    def test_status_of_a_running_stopped_and_killed_server(self):
        self.assertEqual(self.status(), (3, "Tarvex-Smtp not running"))

        started = self.ctl_ok("server", "start")
        pid = self.presence_pid()
        self.assertEqual(started.strip(), f"Tarvex-Smtp started (pid {pid})")
        self.assertEqual(self.status(), (0, f"Tarvex-Smtp running (pid {pid})"))
        self.assertIn("already running", self.ctl_ok("server", "start"))

        self.assertEqual(self.ctl_ok("server", "stop").strip(), "Tarvex-Smtp stopped")
        self.assertEqual(self.status(), (3, "Tarvex-Smtp not running"))
        self.assertFalse(os.path.exists(self.tree.path("var", "run", "MxCtl-Tarvex-Smtp-Watcher")))
        log = self.log()
        self.assertIn("<TRACE-0>: Main: Program started.\r\n", log)
        # The stop runs the orderly stop: every module is told, then the
        # dispatcher ends last.
        self.assertIn("<TRACE-0>: RetryManager: System stopping.\r\n", log)
        self.assertTrue(log.endswith("<TRACE-0>: Main: Program stopping.\r\n"), log[-200:])
        self.assertEqual(self.ctl_ok("server", "stop").strip(), "Tarvex-Smtp not running")

        self.ctl_ok("server", "start")
        os.kill(self.presence_pid(), signal.SIGKILL)
        deadline = time.monotonic() + 10
        while self.status()[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.status(), (3, "Tarvex-Smtp not running"))
        # The stale presence file does not keep the next server from starting.
        self.ctl_ok("server", "start")
        self.assertEqual(self.status()[0], 0)
        self.ctl_ok("server", "stop")

    def run_server(self, env_extra=None, **kwargs):
        env = dict(self.tree.env, **(env_extra or {}))
        return self.tree.start("tarvex_test_server", env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, **kwargs)

    def wait_running(self):
        deadline = time.monotonic() + 10
        while self.status()[0] != 0:
            self.assertLess(time.monotonic(), deadline, "the server did not come up")
            time.sleep(0.02)

    def test_stop_request_and_signals_end_the_server_within_a_tick(self):
        for how in ("stop file", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how=how):
                server = self.run_server()
                self.wait_running()
                time.sleep(0.3)  # past the first tick
                asked = time.monotonic()
                if how == "stop file":
                    self.ctl_ok("server", "stop")
                else:
                    os.kill(server.pid, how)
                self.assertEqual(server.wait(timeout=10), 0, server.stderr.read())
                # One tick is 250 ms; the test modules' threads end at once.
                self.assertLess(time.monotonic() - asked, 1.5)
                server.stderr.close()
                server.stdout.close()

    def test_stop_returns_once_the_server_has_ended(self):
        # The orderly stop takes a while here, and `server stop` must wait
        # for all of it.
        server = self.run_server({"TARVEX_TEST_SLOW_STOP_MS": "700"})
        self.wait_running()
        self.assertEqual(self.ctl_ok("server", "stop").strip(), "Tarvex-Smtp stopped")
        self.assertEqual(server.poll(), 0, "tarvexctl said stopped while the server still ran")
        self.assertTrue(self.log().endswith("<TRACE-0>: Main: Program stopping.\r\n"))
        server.stderr.close()
        server.stdout.close()

    def test_the_presence_lasts_until_the_server_has_ended(self):
        # During a slow stop the server still runs: it says so, and a second
        # server (whose start-up scan would take the first one's files) is
        # refused until the first has exited.
        first = self.run_server({"TARVEX_TEST_SLOW_STOP_MS": "2500"})
        self.wait_running()
        os.kill(first.pid, signal.SIGTERM)
        time.sleep(0.6)  # past the tick that sees the stop, well inside the stop
        self.assertIsNone(first.poll())
        self.assertEqual(self.status(), (0, f"Tarvex-Smtp running (pid {first.pid})"))
        second = self.run_server()
        self.assertEqual(second.wait(timeout=10), 1)
        self.assertIn(f"already running (process {first.pid})", second.stderr.read())
        self.assertIsNone(first.poll(), "the first server ended before the second was refused")
        self.assertEqual(first.wait(timeout=10), 0)
        self.assertEqual(self.status(), (3, "Tarvex-Smtp not running"))
        for process in (first, second):
            process.stderr.close()
            process.stdout.close()

    def test_failed_start_and_critical_error(self):
        server = self.run_server({"TARVEX_TEST_FAIL_INIT": "1"})
        self.assertEqual(server.wait(timeout=10), 1)
        error = ("System error: Mandatory configuration string not present.  Class = DnsResolution, "
                 "Property Name = DnsHostName")
        self.assertEqual(server.stderr.read(), error + "\nUnable to initialize application.\n")
        log = self.log()
        self.assertIn("<ERROR-0>: Main: Error occurred initializing system: " + error + "\r\n", log)
        # Nothing keeps running: the framework was stopped before the end.
        self.assertLess(log.index("Error occurred initializing system"), log.index("Program stopping."))
        self.assertEqual(self.status()[0], 3)
        server.stderr.close()
        server.stdout.close()

        server = self.run_server({"TARVEX_TEST_CRITICAL_MS": "50"})
        self.assertEqual(server.wait(timeout=10), 2)
        self.assertIn("<ERROR-0>: Main: Terating program due to critical errors.\r\n", self.log())
        server.stderr.close()
        server.stdout.close()

    def test_a_second_server_of_the_same_name_does_not_start(self):
        first = self.run_server()
        self.wait_running()
        second = self.run_server()
        self.assertEqual(second.wait(timeout=10), 1)
        self.assertIn(f"The server Tarvex-Smtp is already running (process {first.pid}).", second.stderr.read())
        self.assertEqual(self.status(), (0, f"Tarvex-Smtp running (pid {first.pid})"))
        self.assertEqual(self.tree.stop(first), 0)
        for process in (first, second):
            process.stderr.close()
            process.stdout.close()

    def test_start_failures_of_the_console(self):
        self.ctl_ok("config", "set", "", "Path", self.tree.path("bin", "missing"))
        result = self.tree.ctl("server", "start")
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (1, "Unable to start smtp server: Cannot start remote: 2"))
        self.ctl_ok("config", "set", "", "Path", "")
        result = self.tree.ctl("server", "start")
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (1, "Unable to start smtp server: Unable to obtain starting parameters."))
        result = self.tree.ctl("server", "status", "../Tarvex-Smtp")
        self.assertEqual(result.returncode, 1)

    def test_the_real_server_reports_a_failed_start(self):
        # A log that cannot be opened fails the start.
        self.ctl_ok("config", "set", "Main", "LogFileName", self.tree.path("missing", "maillog.txt"))
        result = self.tree.run("Tarvex_Gui")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(result.stderr.endswith("\nUnable to initialize application.\n"), result.stderr)
        self.assertIn("Additional information: Opening log file: System error code: 2.", result.stderr)
        self.assertEqual(self.status()[0], 3)

    def test_a_run_directory_under_an_open_parent_is_refused(self):
        # Every user may rename entries there: the stop channel could be anyone's.
        parent = self.tree.path("var", "open")
        os.makedirs(parent)
        os.chmod(parent, 0o777)
        run = os.path.join(parent, "run")
        result = self.tree.run("tarvex_test_server", env=dict(self.tree.env, TARVEX_RUN_DIR=run))
        self.assertNotEqual(result.returncode, 0, result.stderr)
        text = (f"The control channel of Tarvex-Smtp cannot be opened: The run directory {run} is not safe: "
                f"its parent {parent} may be written by every user and is not sticky.")
        self.assertIn(text, result.stderr)
        self.assertIn(text, self.log())


if __name__ == "__main__":
    unittest.main()
