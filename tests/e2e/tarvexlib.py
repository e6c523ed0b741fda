"""Shared helpers of the end-to-end tests.

An InstallRoot is a scratch install tree (<root>/bin, <root>/lib) holding the
programs of the build under test ($TARVEX_BUILD_DIR), with a store of its own
(<root>/var/registry.db) and its own run directory, so that every path the
programs derive from their install root lands inside it.  Programs run to
completion with run(), or start in the background with start() and are
stopped by pid with stop(); cleanup() stops whatever is left.
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get("TARVEX_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BUILD_DIR = os.environ.get("TARVEX_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
from peers.ports import free_loopback_ports  # noqa: E402  (re-exported)


def build_program(name):
    """Path of a program of the build under test."""
    return os.path.join(BUILD_DIR, "bin", name)


def free_loopback_port(host="127.0.0.1"):
    """A TCP port of the loopback address that was free a moment ago."""
    return free_loopback_ports(1, host)[0]


def _link_or_copy(source, target):
    # The programs find their install root from their own file
    # (/proc/self/exe, dladdr), which resolves symbolic links: a hard link or
    # a copy is needed for them to live in the scratch tree.
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


def wait_until(condition, timeout=20.0, step=0.02):
    """Polls `condition` until it is true (returned) or `timeout` has passed (None)."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value or None
        time.sleep(step)


class InstallRoot:
    """A scratch install tree with the given programs of the build."""

    def __init__(self, programs=("tarvexctl",)):
        self.root = tempfile.mkdtemp(prefix="tarvex-e2e-")
        try:
            for folder in ("bin", "lib", "var"):
                os.makedirs(os.path.join(self.root, folder), exist_ok=True)
            for name in programs:
                _link_or_copy(build_program(name), self.path("bin", name))
            for library in glob.glob(os.path.join(BUILD_DIR, "lib", "*.so*")):
                _link_or_copy(library, self.path("lib", os.path.basename(library)))
        except BaseException:
            # A program missing from the build: leave no scratch tree behind.
            shutil.rmtree(self.root, ignore_errors=True)
            raise
        self.registry = self.path("var", "registry.db")
        self.env = dict(os.environ, TARVEX_REGISTRY=self.registry, TARVEX_RUN_DIR=self.path("var", "run"))
        self._processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, program, *args, input=None, timeout=30, env=None):
        """Runs a program of the tree to its end; returns the CompletedProcess (text)."""
        return subprocess.run([self.path("bin", program), *args], input=input, capture_output=True,
                              text=True, timeout=timeout, env=env or self.env, cwd=self.path("bin"))

    def ctl(self, *args, **kwargs):
        return self.run("tarvexctl", *args, **kwargs)

    def ctl_ok(self, *args):
        """tarvexctl's output; AssertionError when it fails."""
        result = self.ctl(*args)
        if result.returncode != 0:
            raise AssertionError(f"tarvexctl {' '.join(args)}: {result.stdout}{result.stderr}")
        return result.stdout

    def set(self, section, key, value):
        """One value of the configuration; an int is stored as an integer."""
        if isinstance(value, int):
            self.ctl_ok("config", "set", section, key, "--int", "--", str(value))
        else:
            self.ctl_ok("config", "set", section, key, "--", value)

    def start(self, program, *args, **kwargs):
        """Starts a program of the tree in the background; stopped at cleanup at the latest."""
        kwargs.setdefault("env", self.env)
        kwargs.setdefault("cwd", self.path("bin"))
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen([self.path("bin", program), *args], **kwargs)
        self._processes.append(process)
        return process

    def stop(self, process, timeout=10):
        """SIGTERM to the process's pid, then SIGKILL if it has not ended in time; returns its exit code."""
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()
        if process in self._processes:
            self._processes.remove(process)
        return process.returncode

    def cleanup(self):
        for process in list(self._processes):
            self.stop(process)
        shutil.rmtree(self.root, ignore_errors=True)


class InstallRootTestCase(unittest.TestCase):
    """A test case with a fresh InstallRoot per test (self.tree)."""

    programs = ("tarvexctl",)

    def setUp(self):
        self.tree = InstallRoot(self.programs)
        self.addCleanup(self.tree.cleanup)


class RawClient:
    """A client that writes exactly the bytes it is given and reads reply lines."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError(self.buffer)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode()

    def replies(self, count):
        return [self.line() for _ in range(count)]

    def closed(self, timeout=10):
        """True when the server closes the connection (after what is left to read)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buffer += chunk
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()
