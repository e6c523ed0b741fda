"""Runs a benchmark program beside a private nsd that serves 1,000 domains,
each with one exchanger and its address (d0.bench.test ... d999.bench.test),
on 127.0.0.1 of the current (loopback-only) network namespace.  The server
is named to the program in TARVEX_BENCH_DNS ("address:port").
Usage: with_nsd.py PROGRAM [ARG...]
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from peers import nsd  # noqa: E402

DOMAINS = 1000


def main():
    reason = nsd.available()
    if reason:
        print(f"with_nsd: {reason}", file=sys.stderr)
        return 77
    records = []
    for i in range(DOMAINS):
        records += [f"d{i} MX 10 mx.d{i}", f"mx.d{i} A 192.0.2.{i % 250 + 1}"]
    with nsd.Nsd({"bench.test": records}) as server:
        env = dict(os.environ, TARVEX_BENCH_DNS=f"{server.address}:{server.port}")
        return subprocess.run(sys.argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
