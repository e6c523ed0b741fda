"""`make install` end to end: the build is installed into a scratch prefix
(cmake --install, as `make install PREFIX=...` does) and the installed
programs run once from there, with nothing pointing at the build tree: the
install root's layout, the programs' RPATH, the systemd unit (checked with
systemd-analyze verify where it exists, never started), tarvexctl making the
store of the install root itself, and one run of Tarvex_Gui.

The installed server must start from there, be seen running by the
installed tarvexctl, and stop cleanly on a stop request, with its log on
standard error as the unit has it.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import tarvexlib


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="tarvex-install-")
        result = subprocess.run(["cmake", "--install", tarvexlib.BUILD_DIR, "--prefix", cls.prefix],
                                capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        # Nothing of the test's own surroundings may help the programs: no
        # store or run directory from the environment, no library path.
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("TARVEX_REGISTRY", "TARVEX_RUN_DIR", "LD_LIBRARY_PATH")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def ctl(self, *args):
        return subprocess.run([self.path("bin", "tarvexctl"), *args], capture_output=True, text=True,
                              timeout=60, env=self.env, cwd=self.path("bin"))

    def unit(self):
        with open(self.path("lib", "systemd", "system", "tarvex.service")) as f:
            return f.read()

    def test_layout_and_library_path(self):
        programs = ["Tarvex_Gui", "tarvexctl", "Tarvex_MailAccess"]
        if os.path.exists(tarvexlib.build_program("Tarvex_Config")):
            programs.append("Tarvex_Config")
        for name in programs:
            program = self.path("bin", name)
            self.assertTrue(os.access(program, os.X_OK), program)
            ldd = subprocess.run(["ldd", program], capture_output=True, text=True, env=self.env).stdout
            found = re.search(r"libTarvexDb\.so => (\S+)", ldd)
            self.assertIsNotNone(found, ldd)
            self.assertEqual(os.path.realpath(found.group(1)), self.path("lib", "libTarvexDb.so"))
            self.assertNotIn(tarvexlib.BUILD_DIR, ldd)
        self.assertTrue(os.path.isfile(self.path("lib", "libTarvexDb.so")))
        self.assertEqual(os.path.isdir(self.path("help")),
                         os.path.isdir(os.path.join(tarvexlib.SOURCE_DIR, "help")))

    def test_systemd_unit(self):
        unit = self.unit()
        for line in ("Type=simple", "User=tarvex", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                     "ExecStart=%s" % self.path("bin", "Tarvex_Gui"),
                     "ExecStartPre=%s config set Main LogToConsole 1 --int" % self.path("bin", "tarvexctl")):
            self.assertIn("\n" + line + "\n", unit)
        self.assertNotIn("@", unit.replace("Environment=", ""))  # every placeholder filled in
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("no systemd-analyze")
        result = subprocess.run([analyze, "verify", self.path("lib", "systemd", "system", "tarvex.service")],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_the_installed_server_runs_once(self):
        port = tarvexlib.free_loopback_port()
        init = self.ctl("init", "--host", "localhost", "--ip", "127.0.0.1", "--port", str(port),
                        "--dns", "127.0.0.1", "--password", "secret")
        self.assertEqual(init.returncode, 0, init.stderr)
        # The install root's own store and run directory.
        store = self.path("var", "registry.db")
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)
        # As the unit's ExecStartPre does: the log goes to standard error too.
        pre = self.ctl("config", "set", "Main", "LogToConsole", "1", "--int")
        self.assertEqual(pre.returncode, 0, pre.stderr)

        server = subprocess.Popen([self.path("bin", "Tarvex_Gui")], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.env,
                                  cwd=self.path("bin"))
        try:
            deadline = time.monotonic() + 30
            while server.poll() is None and self.ctl("server", "status").returncode != 0:
                self.assertLess(time.monotonic(), deadline, "the server neither started nor ended")
                time.sleep(0.02)
            if server.poll() is not None:
                self.fail("the server ended at its start (%d):\n%s" % (server.returncode, server.communicate()[1]))
            stop = self.ctl("server", "stop", "--timeout", "60")
            self.assertEqual(stop.returncode, 0, stop.stdout + stop.stderr)
            stdout, stderr = server.communicate(timeout=60)
            self.assertEqual(server.returncode, 0, stderr)
            self.assertIn("Program started.", stderr)
            self.assertIn("Program stopping.", stderr)
            self.assertNotEqual(self.ctl("server", "status").returncode, 0)
        finally:
            if server.poll() is None:
                server.kill()
                server.communicate()


if __name__ == "__main__":
    unittest.main()
