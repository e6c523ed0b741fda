"""How Tarvex's cost grows with the work: CSV files and PNG plots (matplotlib) in docs/bench/.

Runs inside a loopback-only network namespace (scale.sh enters one), with the same private
Postfix, smtp-sink, nsd and load generator as bench/smtp/compare.py:
  receive  1 KB into one mailbox at 1, 8, 32, 128 and 512 connections, Tarvex and Postfix:
           messages/s, CPU per message, p99 transaction time;
  relay    4 KB relayed to smtp-sink at 1, 2, 4, 8, 16 and 32 outgoing connections, the queue
           on the disk and on a RAM disk (tmpfs);
  startup  1,000, 10,000 and 100,000 messages waiting at the start: time to the first accepted
           connection, resident memory, descriptors (flat: no descriptor per waiting message);
  mailbox  delivery into a mailbox of 1 MB, 100 MB and 2 GB (flat: time per append);
  idle     1,000 and 10,000 idle connections: resident memory per connection (flat), slowest NOOP.
Every curve that should stay flat says so in its title and is checked: the exit status is 1
when one is not.  Each point is short; --scale and the size options make a run shorter or longer.
"""

import argparse
import contextlib
import csv
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "bench", "smtp"))

import compare  # noqa: E402
from compare import (MAIL_DOMAIN, MAILBOX_USER, SINK_ADDRESS, SINK_ZONE, PostfixTarget,  # noqa: E402
                     TarvexTarget, make_certificate, postfix, run_loadgen)
from cpumeter import CpuMeter  # noqa: E402
from sinkdns import SinkDns  # noqa: E402


def numbers(text):
    return [int(v) for v in text.split(",") if v]


class Flatness:
    """The checks of the curves that should stay flat: the largest point may cost at most
    `ratio` times the smallest, plus `slack` (for figures near zero)."""

    def __init__(self):
        self.failures = []

    def check(self, what, xs, ys, ratio, slack=0.0):
        if len(ys) < 2:
            return True
        low, high = ys[0], ys[-1]
        ok = high <= low * ratio + slack
        verdict = "flat" if ok else f"NOT FLAT: {high:.3g} at {xs[-1]} against {low:.3g} at {xs[0]}"
        print(f"   check {what}: {verdict} (allowed: {ratio:g}x + {slack:g})", flush=True)
        if not ok:
            self.failures.append(what)
        return ok


def write_csv(out_dir, name, header, rows):
    path = os.path.join(out_dir, f"{name}.csv")
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)
    return path


def plot(out_dir, name, title, panels, xlabel, logx=False):
    """panels: [(panel title, y label, {curve label: (xs, ys)})] side by side, one PNG."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 4.2), squeeze=False)
    for axis, (panel_title, ylabel, curves) in zip(axes[0], panels):
        for label, (xs, ys) in curves.items():
            axis.plot(xs, ys, marker="o", label=label)
        axis.set_title(panel_title, fontsize=10)
        axis.set_xlabel(xlabel)
        axis.set_ylabel(ylabel)
        if logx:
            axis.set_xscale("log")
            ticks = sorted({x for xs, _ in curves.values() for x in xs})
            axis.set_xticks(ticks)
            axis.set_xticklabels([f"{x:,}" for x in ticks], fontsize=8)
            axis.minorticks_off()
        axis.set_ylim(bottom=0)
        axis.grid(True, alpha=0.3)
        axis.legend(fontsize=8)
    figure.suptitle(title)
    figure.tight_layout()
    path = os.path.join(out_dir, f"{name}.png")
    figure.savefig(path, dpi=90)
    plt.close(figure)
    return path


class Scale:
    def __init__(self, args, loadgen, workdir, meter, sink):
        self.args, self.loadgen, self.workdir, self.meter, self.sink = args, loadgen, workdir, meter, sink
        self.flat = Flatness()
        self.running = contextlib.ExitStack()

    def n(self, count):
        return max(20, int(count * self.args.scale))

    def start(self, target):
        with self.meter.starting(target.label) as group:
            target.group = group
            why = target.start()
        if why:
            raise RuntimeError(f"{target.label} did not start: {why}")
        return target

    def send(self, target, args, wait):
        """One measured load run; the loadgen's result with "cpu_us" per message added."""
        base = ["--server", f"127.0.0.1:{target.port}", "--wait-timeout", "600"]
        before = CpuMeter.usage_us(target.group, target.pid())
        result = run_loadgen(self.loadgen, [*base, *args, *wait])
        result["cpu_us"] = (CpuMeter.usage_us(target.group, target.pid()) - before) / max(1, result["messages"])
        if not result["complete"]:
            raise RuntimeError(f"{target.label}: {result['accepted']} of {result['messages']} accepted, "
                               f"{result['delivered']} delivered; {result['first_error']}")
        return result

    # -- receive ---------------------------------------------------------------------------
    def receive(self):
        print("== receive: 1 KB into one mailbox", flush=True)
        servers = [self.start(PostfixTarget(self.workdir, make_certificate(self.workdir))),
                   self.start(TarvexTarget("Tarvex", self.workdir))]
        rows, curves = [], {s.label: {"rate": [], "cpu": [], "p99": []} for s in servers}
        try:
            for connections in numbers(self.args.connections):
                count = self.n(max(200, min(3000, 100 * connections)))
                for server in servers:
                    wait = ["--to", server.address, "--wait-mbox", server.mailbox]
                    run_loadgen(self.loadgen, ["--server", f"127.0.0.1:{server.port}", "-c", str(connections),
                                               "-m", str(max(connections, 20)), "-s", "1k", *wait])
                    runs = []
                    for _ in range(self.args.rounds):
                        runs.append(self.send(server, ["-c", str(connections), "-m", str(count), "-s", "1k"], wait))
                    rate = statistics.median(r["rate"] for r in runs)
                    cpu = statistics.median(r["cpu_us"] for r in runs)
                    p99 = statistics.median(r["transaction_ms"]["p99"] for r in runs)
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(server.mailbox)
                    print(f"   {server.label}, {connections} connections: {rate:.0f} msg/s, {cpu:.0f} us/msg, "
                          f"p99 {p99:.2f} ms", flush=True)
                    rows.append((server.label, connections, count, f"{rate:.1f}", f"{cpu:.1f}", f"{p99:.3f}"))
                    curves[server.label]["rate"].append((connections, rate))
                    curves[server.label]["cpu"].append((connections, cpu))
                    curves[server.label]["p99"].append((connections, p99))
        finally:
            for server in servers:
                server.stop()
        write_csv(self.args.out, "receive", ["server", "connections", "messages", "msgs_per_s", "cpu_us_per_msg",
                                             "p99_transaction_ms"], rows)

        def series(key):
            return {label: tuple(zip(*c[key])) for label, c in curves.items() if c[key]}
        plot(self.args.out, "receive", "Receiving 1 KB into one mailbox",
             [("messages/s", "msgs/s", series("rate")), ("CPU per message", "us", series("cpu")),
              ("p99 transaction time", "ms", series("p99"))], "connections", logx=True)

    # -- relay -----------------------------------------------------------------------------
    def relay(self):
        print("== relay: 4 KB to smtp-sink through DNS, 8 connections in", flush=True)
        rows, curves = [], {}
        spools = [("disk", self.workdir)]
        ramdisk = None
        if "tmpfs" in self.args.spool:
            ramdisk = tempfile.mkdtemp(prefix="tarvex-ram-", dir=self.workdir)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,mode=755", "none", ramdisk]).returncode == 0:
                spools.append(("RAM disk", ramdisk))
            else:
                print("   no RAM disk (mount -t tmpfs failed)", flush=True)
        spools = [s for s in spools if s[0] == "RAM disk" or "disk" in self.args.spool]
        count = self.n(2000)
        # With --baseline, each point is measured with that build too, the two
        # alternating, so that a change is judged against the tree without it.
        builds = [(None, "")] + ([(self.args.baseline, " (baseline)")] if self.args.baseline else [])
        try:
            for spool, directory in spools:
                for outgoing in numbers(self.args.outgoing):
                    for build, suffix in builds:
                        label = f"{spool}{suffix}"
                        server = self.start(TarvexTarget(f"Tarvex {label} MOC={outgoing}", directory, [
                            ["OutgoingQueue", "MaximumOutgoingConnections", str(outgoing), "--int"]], build=build))
                        try:
                            wait = ["--to", f"user@{SINK_ZONE}", "--wait-sink", self.sink.counter_file]
                            run_loadgen(self.loadgen, ["--server", f"127.0.0.1:{server.port}", "-c", "8", "-m",
                                                       "50", "-s", "4k", *wait])
                            runs = [self.send(server, ["-c", "8", "-m", str(count), "-s", "4k"], wait)
                                    for _ in range(self.args.rounds)]
                        finally:
                            server.stop()
                        rate = statistics.median(r["rate"] for r in runs)
                        cpu = statistics.median(r["cpu_us"] for r in runs)
                        print(f"   {label}, {outgoing} outgoing: {rate:.0f} msg/s, {cpu:.0f} us/msg", flush=True)
                        rows.append((label, outgoing, count, f"{rate:.1f}", f"{cpu:.1f}"))
                        curves.setdefault(label, ([], []))
                        curves[label][0].append(outgoing)
                        curves[label][1].append(rate)
            for label, (xs, ys) in curves.items():
                if len(xs) > 1 and ys[-1] > 0:
                    print(f"   {label}: {xs[0]} outgoing against {xs[-1]}: {ys[0] / ys[-1]:.2f}", flush=True)
        finally:
            if ramdisk:
                subprocess.run(["umount", ramdisk])
                os.rmdir(ramdisk)
        write_csv(self.args.out, "relay", ["spool", "outgoing_connections", "messages", "msgs_per_s",
                                           "cpu_us_per_msg"], rows)
        plot(self.args.out, "relay", "Relaying 4 KB to smtp-sink (8 connections in)",
             [("messages/s by outgoing connections", "msgs/s", curves)], "MaximumOutgoingConnections", logx=True)

    # -- start-up --------------------------------------------------------------------------
    def startup(self):
        print("== startup: messages waiting in the incoming queue", flush=True)
        rows, xs, times, memory, descriptors = [], [], [], [], []
        for waiting in numbers(self.args.waiting):
            def leave(tree, waiting=waiting):
                directory = tree.path("out")
                os.makedirs(directory, exist_ok=True)
                body = b"Subject: waiting\r\n\r\n" + b"x" * 900 + b"\r\n"
                envelope = f"From: loadgen@loadgen.test\r\nTo: {MAILBOX_USER}@{MAIL_DOMAIN}\r\n\r\n".encode()
                for number in range(1, waiting + 1):
                    with open(os.path.join(directory, f"newmsg_{number}.msg"), "wb") as f:
                        f.write(envelope + body)
                os.sync()
            server = TarvexTarget("Tarvex", self.workdir, prepare=leave)
            try:
                self.start(server)
                with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
                    banner = s.recv(512)
                first = time.monotonic() - server.started_at
                if not banner.startswith(b"220"):
                    raise RuntimeError(f"start-up with {waiting} waiting: banner {banner[:60]!r}")
                # The highest figures while the waiting messages are worked on.
                rss = fds = 0
                until = time.monotonic() + self.args.startup_watch
                while time.monotonic() < until:
                    rss = max(rss, process_rss_kb(server.pid()))
                    fds = max(fds, len(os.listdir(f"/proc/{server.pid()}/fd")))
                    time.sleep(0.05)
            finally:
                server.stop()
            print(f"   {waiting} waiting: first connection after {first * 1000:.0f} ms, resident {rss / 1024:.1f} MB, "
                  f"{fds} descriptors", flush=True)
            rows.append((waiting, f"{first * 1000:.1f}", rss, fds))
            xs.append(waiting)
            times.append(first * 1000)
            memory.append(rss / 1024)
            descriptors.append(fds)
        write_csv(self.args.out, "startup", ["waiting_messages", "first_connection_ms", "peak_rss_kb",
                                             "peak_descriptors"], rows)
        self.flat.check("start-up descriptors", xs, descriptors, 1.0, 16)
        self.flat.check("start-up time to the first connection", xs, times, 2.0, 500)
        plot(self.args.out, "startup", "Start-up with messages waiting",
             [("time to the first accepted connection (flat)", "ms", {"Tarvex": (xs, times)}),
              ("resident memory, highest in the first seconds", "MB", {"Tarvex": (xs, memory)}),
              ("descriptors, highest in the first seconds (flat)", "open descriptors", {"Tarvex": (xs, descriptors)})],
             "messages waiting", logx=True)

    # -- mailbox size ----------------------------------------------------------------------
    def mailbox(self):
        print("== mailbox: delivery into a mailbox that is already large", flush=True)
        sizes = numbers(self.args.mailbox_mb)
        server = self.start(TarvexTarget("Tarvex", self.workdir))
        count = self.n(1000)
        costs = {size: [] for size in sizes}
        wait = ["--to", server.address, "--wait-mbox", server.mailbox]
        try:
            # At least three rounds (each is short): one slow flush must not make a curve look steep.
            for _ in range(max(3, self.args.rounds)):
                for size in sizes:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(server.mailbox)
                    run_loadgen(self.loadgen, ["--server", f"127.0.0.1:{server.port}", "-c", "1", "-m", "1",
                                               "-s", "1k", *wait])
                    # The mailbox grows to its size as a hole after the first message (a sparse file:
                    # what an append may cost is the file's size, not the blocks behind it).
                    with open(server.mailbox, "r+b") as f:
                        f.seek(size * 2**20 - 2)
                        f.write(b"\n\n")
                    result = self.send(server, ["-c", "8", "-m", str(count), "-s", "1k"], wait)
                    costs[size].append(1000.0 / result["rate"])
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(server.mailbox)
            server.stop()
        ms = [statistics.median(costs[size]) for size in sizes]
        for size, cost in zip(sizes, ms):
            print(f"   {size} MB mailbox: {cost:.3f} ms per message", flush=True)
        write_csv(self.args.out, "mailbox", ["mailbox_mb", "messages", "ms_per_append"],
                  [(size, count, f"{cost:.4f}") for size, cost in zip(sizes, ms)])
        self.flat.check("time per append by mailbox size", sizes, ms, 1.5, 0.2)
        plot(self.args.out, "mailbox", "Delivery into a large mailbox (1 KB, 8 connections)",
             [("time per append (flat)", "ms per message", {"Tarvex": (sizes, ms)})], "mailbox size (MB)",
             logx=True)

    # -- idle connections ------------------------------------------------------------------
    def idle(self):
        print("== idle connections", flush=True)
        counts = numbers(self.args.idle)
        server = self.start(TarvexTarget("Tarvex", self.workdir, [
            ["SmtpReceiver", "MaxSessions", str(max(counts) + 500), "--int"]]))
        rows, per, slowest = [], [], []
        try:
            base = process_rss_kb(server.pid())
            for count in counts:
                result = run_loadgen(self.loadgen, ["--server", f"127.0.0.1:{server.port}", "--mode", "idle",
                                                    "-c", str(count), "--hold", "1", "--setup-timeout", "120",
                                                    "--server-pid", str(server.pid())], timeout=600)
                answered = result["noop_answered"]
                if not answered:
                    raise RuntimeError(f"none of {count} answered NOOP; {result['first_error']}")
                kb = (result["rss_kb"] - base) / answered
                print(f"   {count} idle: {answered} answered NOOP, {kb:.1f} KB resident per connection, slowest NOOP "
                      f"{result['noop_ms']['max']:.1f} ms", flush=True)
                if not result["complete"]:
                    # Shown, and failed: a connection that is never served is a finding.
                    print(f"   {count - answered} of {count} connections were not served: {result['first_error']}",
                          flush=True)
                    self.flat.failures.append(f"idle: {count - answered} of {count} not served")
                rows.append((count, answered, result["rss_kb"], f"{kb:.2f}", f"{result['noop_ms']['max']:.2f}"))
                per.append(kb)
                slowest.append(result["noop_ms"]["max"])
        finally:
            server.stop()
        write_csv(self.args.out, "idle", ["connections", "answered_noop", "rss_kb", "rss_kb_per_connection",
                                          "slowest_noop_ms"],
                  rows)
        self.flat.check("resident memory per idle connection", counts, per, 1.5, 4)
        plot(self.args.out, "idle", "Idle connections",
             [("resident memory per connection (flat)", "KB", {"Tarvex": (counts, per)}),
              ("slowest NOOP", "ms", {"Tarvex": (counts, slowest)})], "idle connections", logx=True)


def process_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


PARTS = ("receive", "relay", "startup", "mailbox", "idle")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--workdir", default="/var/tmp", help="where the scratch directory goes: the disk measured")
    parser.add_argument("--out", default=os.path.join(SOURCE_DIR, "docs", "bench"), help="CSV and PNG files")
    parser.add_argument("--only", help=f"comma-separated parts: {', '.join(PARTS)}")
    parser.add_argument("--scale", type=float, default=1.0, help="message counts times this")
    parser.add_argument("--rounds", type=int, default=1, help="runs per point (the median is plotted)")
    parser.add_argument("--connections", default="1,8,32,128,512")
    parser.add_argument("--outgoing", default="1,2,4,8,16,32")
    parser.add_argument("--spool", default="disk,tmpfs", help="disk, tmpfs or both")
    parser.add_argument("--baseline", help="relay: a build directory measured too, alternating with --build")
    parser.add_argument("--waiting", default="1000,10000,100000")
    parser.add_argument("--startup-watch", type=float, default=2.0,
                        help="seconds after the first connection over which memory and descriptors are sampled")
    parser.add_argument("--mailbox-mb", default="1,100,2048")
    parser.add_argument("--idle", default="1000,10000")
    args = parser.parse_args()

    loadgen = compare.load_generator("scale", "bench/scale/scale.sh", os.path.abspath(args.build))
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.exit("scale: matplotlib is missing (python3-matplotlib; make bench-deps)")
    parts = args.only.split(",") if args.only else list(PARTS)
    unknown = set(parts) - set(PARTS)
    if unknown:
        sys.exit(f"scale: no part {', '.join(sorted(unknown))}; there are {', '.join(PARTS)}")
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="tarvex-scale-", dir=args.workdir)
    os.chmod(workdir, 0o755)
    meter = CpuMeter()
    started = time.monotonic()
    try:
        with SinkDns(SINK_ZONE, SINK_ADDRESS), \
                postfix.SmtpSink(25, host=SINK_ADDRESS, workdir=workdir) as sink:
            scale = Scale(args, loadgen, workdir, meter, sink)
            for part in parts:
                try:
                    getattr(scale, part)()
                except (RuntimeError, subprocess.TimeoutExpired, OSError) as error:
                    print(f"   {part} failed: {error}", flush=True)
                    scale.flat.failures.append(f"{part} (failed)")
    finally:
        meter.close()
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"\n{len(parts)} part(s) in {time.monotonic() - started:.0f} s; CSV and PNG files in {args.out}")
    if scale.flat.failures:
        print(f"not flat or failed: {', '.join(scale.flat.failures)}")
        sys.exit(1)


if __name__ == "__main__":
    main()
