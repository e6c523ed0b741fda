"""A private nsd for the relay benchmark: it serves one zone whose MX names
the sink's address, so both servers under test reach the sink through a real
DNS lookup (RFC 1035 MX and A records).  It runs in the foreground from a
scratch directory on 127.0.0.1:53 of the benchmark's own network namespace
and is stopped by its pid; the machine's nsd service is never touched.
"""

import os
import socket
import struct
import subprocess
import time

from peers.scratchpeer import ScratchPeer, end_process

NSD = "/usr/sbin/nsd"

_CONF = """\
server:
    ip-address: {address}
    port: {port}
    username: ""
    chroot: ""
    zonesdir: "{dir}"
    database: ""
    zonelistfile: "{dir}/zone.list"
    xfrdfile: "{dir}/xfrd.state"
    pidfile: "{dir}/nsd.pid"
    logfile: "{dir}/nsd.log"
    server-count: 1
    verbosity: 1
    # Response rate limiting would answer a benchmark's lookups late (the
    # resolver's 5 s retry) once they pass 200 a second.
    rrl-ratelimit: 0
    rrl-whitelist-ratelimit: 0
remote-control:
    control-enable: no
zone:
    name: "{zone}"
    zonefile: "{zone}.zone"
"""

_ZONE = """\
$ORIGIN {zone}.
$TTL 300
@   IN SOA ns.{zone}. hostmaster.{zone}. 1 3600 600 86400 300
@   IN NS  ns.{zone}.
@   IN MX  10 mx.{zone}.
ns  IN A   {address}
mx  IN A   {exchanger}
"""


class SinkDns(ScratchPeer):
    """nsd on address:port answering for `zone`: MX -> mx.<zone> -> `exchanger`."""

    def __init__(self, zone, exchanger, address="127.0.0.1", port=53, workdir=None):
        super().__init__(workdir, "tarvex-nsd-")
        self.zone, self.exchanger, self.address, self.port = zone, exchanger, address, port
        self.process = None

    def start(self):
        values = dict(zone=self.zone, exchanger=self.exchanger, address=self.address, port=self.port,
                      dir=self.workdir)
        conf = os.path.join(self.workdir, "nsd.conf")
        with open(conf, "w") as f:
            f.write(_CONF.format(**values))
        with open(os.path.join(self.workdir, f"{self.zone}.zone"), "w") as f:
            f.write(_ZONE.format(**values))
        check = subprocess.run(["/usr/sbin/nsd-checkconf", conf], capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"nsd configuration refused: {check.stderr.strip()}")
        self.process = subprocess.Popen([NSD, "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self._answers():
            log = self.log()
            self.stop()
            raise RuntimeError(f"nsd did not answer on {self.address}:{self.port}\n{log[-2000:]}")

    def _answers(self, timeout=10.0):
        # One MX question (RFC 1035 section 4.1), asked until it is answered.
        query = struct.pack(">HHHHHH", 0x5a5a, 0x0100, 1, 0, 0, 0)
        for label in self.zone.split("."):
            query += bytes([len(label)]) + label.encode()
        query += b"\0" + struct.pack(">HH", 15, 1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.2)
                try:
                    s.sendto(query, (self.address, self.port))
                    answer = s.recv(512)
                    if answer[:2] == query[:2] and answer[3] & 0x0F == 0 and struct.unpack(">H", answer[6:8])[0] > 0:
                        return True
                except OSError:
                    pass
            time.sleep(0.05)
        return False

    def log(self):
        try:
            with open(os.path.join(self.workdir, "nsd.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        end_process(self.process)
        self.process = None
        self.remove_workdir()
