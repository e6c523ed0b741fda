"""Private nsd instances for tests and benchmarks: zones in, an address and a
port out.  Each instance lives in a scratch directory of its own (config,
zone files, pid file, log; no database), listens on one loopback address
and a port of the caller's choice or a free one, runs in the foreground
as a child of the test and is stopped by its pid.  It never touches the
machine's own nsd (/etc/nsd, port 53 of the host).  Run it inside a
loopback-only network namespace (tests/tools/netns-run).

    with nsd.Nsd({"example.test": ["@ MX 10 mx1", "mx1 A 192.0.2.1"]}) as server:
        server.address, server.port      # ask here

A zone is its origin and its records as zone-file lines relative to it
("@" is the origin); each zone gets an SOA and an NS record of its own.
SilentServer is a name server that never answers (a bound UDP socket that
nobody reads), for time-outs.
"""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

NSD = "/usr/sbin/nsd"


def available():
    """None when private instances can run here, else the reason they cannot."""
    if not os.access(NSD, os.X_OK):
        return f"{NSD} is missing (Debian package nsd)"
    return None


def free_port(addresses=("127.0.0.1",)):
    """A port free for UDP and TCP on every one of `addresses` a moment ago."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((addresses[0], 0))
            port = probe.getsockname()[1]
        try:
            held = []
            for address in addresses:
                for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                    s = socket.socket(socket.AF_INET, kind)
                    held.append(s)
                    s.bind((address, port))
            return port
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no port is free on " + ", ".join(addresses))


def zone_text(origin, records, address="127.0.0.1", ttl=3600):
    """A zone file: SOA and NS for `origin` (the name server ns.<origin> at
    `address`), then `records` (lines relative to the origin)."""
    origin = origin.rstrip(".")
    lines = [
        f"$ORIGIN {origin}.",
        f"$TTL {ttl}",
        f"@ IN SOA ns.{origin}. hostmaster.{origin}. 1 3600 900 604800 300",
        f"@ IN NS ns.{origin}.",
        f"ns IN A {address}",
    ]
    lines += list(records)
    return "\n".join(lines) + "\n"


def query(address, port, name, qtype=1, timeout=1.0):
    """One UDP query; (rcode, answer count), or None without an answer."""
    qid = int.from_bytes(os.urandom(2), "big")
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.strip(".").split(".") if label)
    packet = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + b"\x00" + struct.pack(">HH", qtype, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(packet, (address, port))
        try:
            data, _ = s.recvfrom(65535)
        except socket.timeout:
            return None
    if len(data) < 12 or struct.unpack(">H", data[:2])[0] != qid:
        return None
    flags, _, answers = struct.unpack(">HHH", data[2:8])
    return flags & 0xF, answers


class Nsd:
    """One private nsd serving `zones` ({origin: [record lines]}) on address:port."""

    def __init__(self, zones, address="127.0.0.1", port=None):
        self.zones = {origin.rstrip("."): list(records) for origin, records in zones.items()}
        self.address = address
        self.port = port
        self.directory = None
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=15.0):
        reason = available()
        if reason:
            raise RuntimeError(reason)
        if self.port is None:
            self.port = free_port((self.address,))
        self.directory = tempfile.mkdtemp(prefix="tarvex-nsd-")
        d = self.directory
        config = [
            "server:",
            f'    ip-address: {self.address}@{self.port}',
            '    username: ""',
            '    chroot: ""',
            f'    zonesdir: "{d}"',
            '    database: ""',
            f'    zonelistfile: "{d}/zone.list"',
            f'    xfrdfile: "{d}/xfrd.state"',
            f'    xfrdir: "{d}"',
            f'    pidfile: "{d}/nsd.pid"',
            f'    logfile: "{d}/nsd.log"',
            "    server-count: 1",
            "    do-ip6: no",
            "    verbosity: 1",
            "    hide-version: yes",
            "remote-control:",
            "    control-enable: no",
        ]
        for i, (origin, records) in enumerate(self.zones.items()):
            name = f"zone{i}.zone"
            with open(os.path.join(d, name), "w") as f:
                f.write(zone_text(origin, records, self.address))
            config += ["zone:", f'    name: "{origin}"', f'    zonefile: "{name}"']
        conf = os.path.join(d, "nsd.conf")
        with open(conf, "w") as f:
            f.write("\n".join(config) + "\n")
        self.process = subprocess.Popen([NSD, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        first = next(iter(self.zones), "")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if query(self.address, self.port, first, 6, 0.2) is not None:
                return self
            time.sleep(0.05)
        log = self.log()
        self.stop()
        raise RuntimeError(f"nsd on {self.address}:{self.port} did not start:\n{log}")

    def log(self):
        try:
            with open(os.path.join(self.directory, "nsd.log")) as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None


class SilentServer:
    """A name server on address:port that never answers."""

    def __init__(self, address="127.0.0.1", port=None):
        self.address = address
        self.port = port
        self._socket = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind((self.address, self.port or 0))
        self.port = self._socket.getsockname()[1]
        return self

    def stop(self):
        if self._socket:
            self._socket.close()
            self._socket = None
