"""Measures Tarvex and Postfix with the same load generator in one run and
prints every figure as a ratio, with the disk's fsync rate measured in the
same run.  Runs inside a network namespace that holds only loopback
(compare.sh enters one): Postfix listens on 127.0.0.1 and a private port,
Tarvex on another, smtp-sink (the relay target) on 127.0.0.2:25, and a
private nsd on 127.0.0.1:53 names the sink as the exchanger of sink.test.

Figures, each judged against its targets:
  deliver-1k-8, deliver-1k-32, deliver-100k-8: messages per second counted
      in the mailbox (mbox "From " lines), fsync included, and the same load
      on smtp-sink (which writes nothing: the no-disk ceiling); at 32
      connections also the peak memory (PSS of all the server's processes,
      sampled every 50 ms) and the rate against smtp-sink's;
  deliver-1k-32x32: the same with every message for 32 mailboxes (32
      recipients), counted once it is in all of them;
  latency-4k: one whole session (connect ... QUIT, 4 KB) and its one
      transaction (MAIL ... the reply to the final ".") on an idle server;
  idle-1000: 1,000 idle connections, the slowest NOOP, the server's memory;
  relay-4k: a trusted client's 4 KB messages relayed to smtp-sink through DNS
      (the sender in the local domain; "Tarvex DKIM" has a key for it and
      signs every message, judged against Tarvex unsigned as well);
  relay-10m: 10 MB messages relayed the same way over one connection;
  tls-1k-32: 1 KB into the mailbox over 32 connections, every session with
      STARTTLS and one message (both servers hold the same certificate), with
      the handshake's share of a session's time;
  idle-tls-1000: 1,000 idle connections after STARTTLS, the server's memory.
Every figure that sends messages also shows the CPU time per message: the
server's user + system time (all its threads and processes, counted in a
cgroup of its own; bench/smtp/cpumeter.py) over the run, divided by the
messages.  The disk's fdatasync rates are measured after the figures, so no
figure runs right after the thousands of files that test makes and deletes.

With --baseline BUILD_DIR, an earlier build of Tarvex ("Tarvex before") is
measured in the same run, in turn with the other two, so that a change is
judged against figures taken under the same load; relay-4k then has the
earlier build's signed and 16-connection rows as well.
"""

import argparse
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, HERE)

import tarvexlib  # noqa: E402
from peers import postfix  # noqa: E402
from cpumeter import CpuMeter, PeakSampler  # noqa: E402
from sinkdns import SinkDns  # noqa: E402
from tarvexlib import free_loopback_port  # noqa: E402

MAIL_DOMAIN = "bench.test"
MAILBOX_USER = "bench"
# The mailboxes of deliver-1k-32x32: box1 ... box32.
SPREAD_USERS = [f"box{i}" for i in range(1, 33)]
SINK_ZONE = "sink.test"
SINK_ADDRESS = "127.0.0.2"
RELAY_16 = "Tarvex MOC=16"
RELAY_DKIM = "Tarvex DKIM"
BASELINE_DKIM = "Tarvex before DKIM"
BASELINE = "Tarvex before"
BASELINE_16 = "Tarvex before MOC=16"
SINK = "smtp-sink"
MOC_16 = ["OutgoingQueue", "MaximumOutgoingConnections", "16", "--int"]


class Row:
    """One line of the table: a metric of a figure, its unit and its targets.

    target: one target or a list of them, all to be met; None: shown for
    comparison only.  ("ratio", x): Tarvex must reach x times Postfix;
    ("ratio_below", x): Tarvex's value must stay under x times Postfix's;
    ("sink_ratio", x): Tarvex must reach x times smtp-sink under the same
    load; ("below", x) and ("above", x): Tarvex's value must stay under x,
    reach at least x.
    """

    def __init__(self, metric, title, unit, target=None):
        self.metric, self.title, self.unit = metric, title, unit
        self.targets = [] if target is None else list(target) if isinstance(target, list) else [target]
        self.digits = 0 if unit in ("msg/s", "us/msg") else 1 if unit == "MB" else 2


class Figure:
    """One measurement: generator arguments, what it waits on, warm-up messages, its rows."""

    def __init__(self, name, args, rows, wait=None, warmup=0, sink=False):
        self.name, self.args, self.rows, self.wait, self.warmup = name, args, rows, wait, warmup
        self.sink = sink  # also measured on smtp-sink under the same load
        if wait and "latency" not in args:
            # The goal: at most half of Postfix's CPU per received and per relayed message, and
            # under 300 us per received 1 KB message.
            cpu = [("ratio_below", 0.5)] if sink or name == "relay-4k" else []
            if name in ("deliver-1k-8", "deliver-1k-32"):
                cpu.append(("below", 300.0))
            rows.append(Row("cpu_us", rows[0].title + ": CPU per message", "us/msg", cpu or None))


def figures(scale):
    def n(count):
        return str(max(20, int(count * scale)))
    return [
        Figure("deliver-1k-8", ["-c", "8", "-m", n(3000), "-s", "1k"], wait="mbox", warmup=100, sink=True,
               rows=[Row("rate", "1 KB into one mailbox, 8 connections", "msg/s", ("ratio", 2.0))]),
        Figure("deliver-1k-32", ["-c", "32", "-m", n(3000), "-s", "1k"], wait="mbox", warmup=100, sink=True,
               rows=[Row("rate", "1 KB into one mailbox, 32 connections", "msg/s",
                         [("ratio", 3.0), ("sink_ratio", 0.8)]),
                     Row("peak_pss_mb", "1 KB into one mailbox, 32 connections: peak memory (PSS, all processes)",
                         "MB", ("ratio_below", 0.25))]),
        Figure("deliver-100k-8", ["-c", "8", "-m", n(600), "-s", "100k"], wait="mbox", warmup=20, sink=True,
               rows=[Row("rate", "100 KB into one mailbox, 8 connections", "msg/s", ("ratio", 2.0))]),
        Figure("deliver-1k-32x32", ["-c", "32", "-m", n(1500), "-s", "1k", "-r", "32"], wait="spread", warmup=50,
               sink=True, rows=[Row("rate", "1 KB into 32 mailboxes (32 recipients), 32 connections", "msg/s",
                                    ("ratio", 5.0))]),
        Figure("latency-4k", ["--mode", "latency", "-m", n(300)], wait="mbox", warmup=20,
               rows=[Row("transaction_p50", "one 4 KB transaction, idle server: median", "ms", ("below", 1.0)),
                     Row("session_p50", "one 4 KB session, idle server: median", "ms", ("below", 2.0)),
                     Row("session_p99", "one 4 KB session, idle server: p99", "ms")]),
        Figure("idle-1000", ["--mode", "idle", "-c", "1000", "--hold", "2"],
               rows=[Row("noop_max", "1,000 idle connections: slowest NOOP", "ms", ("below", 100.0)),
                     Row("pss_mb", "1,000 idle connections: memory (PSS, all processes)", "MB"),
                     Row("rss_mb", "1,000 idle connections: resident (RSS, all processes)", "MB",
                         ("below", 200.0))]),
        Figure("tls-1k-32", ["-c", "32", "-m", n(3000), "-s", "1k", "--starttls", "--per-session", "1"],
               wait="mbox", warmup=100,
               rows=[Row("rate", "1 KB into one mailbox, 32 connections, STARTTLS and one message a session",
                         "msg/s", ("ratio", 1.5)),
                     Row("handshake_pct", "the same: the TLS handshake's share of a session's time", "%")]),
        Figure("idle-tls-1000", ["--mode", "idle", "-c", "1000", "--hold", "2", "--starttls"],
               rows=[Row("noop_max", "1,000 idle TLS connections: slowest NOOP", "ms", ("below", 100.0)),
                     Row("rss_mb", "1,000 idle TLS connections: resident (RSS, all processes)", "MB",
                         ("ratio_below", 1.0)),
                     Row("pss_mb", "1,000 idle TLS connections: memory (PSS, all processes)", "MB")]),
        Figure("relay-4k", ["-c", "8", "-m", n(2000), "-s", "4k", "--to", f"user@{SINK_ZONE}",
                            "--from", f"loadgen@{MAIL_DOMAIN}"], wait="sink",
               warmup=50, rows=[Row("rate", "4 KB relayed to smtp-sink through DNS, 8 connections", "msg/s",
                                    ("ratio", 1.5))]),
        # End to end, so a lower bound of the client session's own streaming speed.
        Figure("relay-10m", ["-c", "1", "-m", str(max(3, int(10 * scale))), "-s", "10m",
                             "--to", f"user@{SINK_ZONE}"], wait="sink", warmup=1,
               rows=[Row("mib_per_s", "10 MB relayed to smtp-sink, one connection, end to end", "MiB/s",
                         ("above", 50.0))]),
    ]


def with_messages(args, count):
    """The generator arguments with the message count replaced by `count`."""
    args = list(args)
    if "-m" in args:
        args[args.index("-m") + 1] = str(count)
    else:
        args += ["-m", str(count)]
    return args


def fsync_rate(directory, threads, new_files, seconds=2.0):
    """fdatasync calls per second in all, over `threads` threads.

    new_files: each call makes a 1 KB file durable as a queue file is (create,
    write, fdatasync, close; the file is removed afterwards, unsynced);
    otherwise each call follows a 4 KB append to a file of the thread's own.
    """
    counts = [0] * threads
    stop = time.monotonic() + seconds

    def work(index):
        if new_files:
            while time.monotonic() < stop:
                path = os.path.join(directory, f"fsync-{index}-{counts[index]}.dat")
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                try:
                    os.write(fd, b"x" * 1024)
                    os.fdatasync(fd)
                finally:
                    os.close(fd)
                os.unlink(path)
                counts[index] += 1
            return
        path = os.path.join(directory, f"fsync-{index}.dat")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            while time.monotonic() < stop:
                os.write(fd, b"x" * 4096)
                os.fdatasync(fd)
                counts[index] += 1
        finally:
            os.close(fd)
            os.unlink(path)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    start = time.monotonic()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / (time.monotonic() - start)


class PostfixTarget:
    """The private Postfix: local delivery to an mbox file, relaying through DNS."""

    label = "Postfix"
    group = None  # its cgroup, set when the benchmark starts it

    def __init__(self, workdir, certificate):
        self.port = free_loopback_port()
        cert, key = certificate
        self.peer = postfix.PrivatePostfix(self.port, workdir=os.path.join(workdir, "postfix"),
                                           mail_domain=MAIL_DOMAIN, mailbox_user=MAILBOX_USER,
                                           settings={"smtpd_tls_cert_file": cert, "smtpd_tls_key_file": key,
                                                     "smtpd_tls_security_level": "may"})
        self.mailbox = self.peer.mailbox
        self.address = self.peer.address
        # The mailboxes of deliver-1k-32x32 beside the one of the other figures.
        self.spread = [os.path.join(self.peer.mail_dir, f"{user}.mbox") for user in SPREAD_USERS]
        entries = [f"{MAILBOX_USER}={self.mailbox}"] + [f"{u}={p}" for u, p in zip(SPREAD_USERS, self.spread)]
        self.peer.settings["alias_maps"] = "inline:{ " + ", ".join(entries) + " }"

    def start(self):
        self.peer.start()
        return None

    def pid(self):
        return self.peer.master_pid()

    def stop(self):
        self.peer.stop()


class SinkTarget:
    """Postfix's smtp-sink under the same load as a server: it writes nothing (the no-disk ceiling)."""

    label = SINK
    group = None

    def __init__(self, workdir):
        self.port = free_loopback_port()
        self.peer = postfix.SmtpSink(self.port, workdir=workdir)
        self.counter_file = self.peer.counter_file

    def start(self):
        try:
            self.peer.start()
        except RuntimeError as error:
            return str(error)
        return None

    def pid(self):
        return self.peer.process.pid if self.peer.process else None

    def stop(self):
        self.peer.stop()


class TarvexTarget:
    """Tarvex_Gui in a scratch install root with a store made by tarvexctl, started from its program directory.

    The root lies in `workdir`, beside Postfix's queue and mailbox: the disk whose fsync rate is measured.
    (The same file system elsewhere can differ a lot: without a journal, ext4 passes over inodes deleted
    in the last minutes when it makes a file, so a directory where much was deleted makes files slowly.)
    """

    def __init__(self, label, workdir, settings=(), build=None, certificate=None, dkim=False, prepare=None,
                 spread=False):
        self.label = label
        self.spread_users = SPREAD_USERS if spread else []  # the mailboxes of deliver-1k-32x32
        self.spread = []
        self.dkim = dkim  # a DKIM key (RSA 2048) for the mail domain
        self.prepare = prepare  # called with the install tree just before the server starts
        self.group = None
        self.workdir = workdir
        self.build = build  # another build directory than the one measured
        self.port = free_loopback_port()
        # Room for the thousand idle connections, as Postfix gets its process limit.
        self.settings = [["SmtpReceiver", "MaxSessions", "1200", "--int"], *settings]
        if certificate:
            self.settings += [["SmtpReceiver", "TlsCertificateFile", certificate[0]],
                              ["SmtpReceiver", "TlsKeyFile", certificate[1]],
                              ["SmtpReceiver", "SmtpsPort", "0", "--int"],
                              ["SmtpReceiver", "SubmissionPort", "0", "--int"]]
        self.started_at = None  # monotonic time of the server's start
        self.tree = self.process = None
        self.address = f"{MAILBOX_USER}@{MAIL_DOMAIN}"

    def start(self):
        """Starts the server; returns None, or why it did not start."""
        measured, scratch = tarvexlib.BUILD_DIR, tempfile.tempdir
        tarvexlib.BUILD_DIR = self.build or measured
        tempfile.tempdir = self.workdir
        try:
            missing = [p for p in ("Tarvex_Gui", "tarvexctl")
                       if not os.access(tarvexlib.build_program(p), os.X_OK)]
            if missing:
                return f"{', '.join(missing)} not built in {tarvexlib.BUILD_DIR}"
            self.tree = tarvexlib.InstallRoot(("tarvexctl", "Tarvex_Gui"))
        finally:
            tarvexlib.BUILD_DIR, tempfile.tempdir = measured, scratch
        steps = [["init", "--host", MAIL_DOMAIN, "--port", str(self.port), "--ip", "127.0.0.1",
                  "--dns", "127.0.0.1", "--password", "bench-password"],
                 ["user", "add", MAIL_DOMAIN, MAILBOX_USER, "--password", "-"]]
        steps += [["user", "add", MAIL_DOMAIN, user, "--password", "-"] for user in self.spread_users]
        steps += [["config", "set", *setting] for setting in self.settings]
        if self.dkim:
            steps.append(["dkim", "keygen", MAIL_DOMAIN])
        for step in steps:
            done = self.tree.ctl(*step, input="bench-password\n")
            if done.returncode != 0:
                self.stop()
                return f"tarvexctl {' '.join(step[:2])} failed: {done.stderr.strip()}"
        self.mailbox = self.tree.path(MAIL_DOMAIN, MAILBOX_USER, "INBOX")
        self.spread = [self.tree.path(MAIL_DOMAIN, user, "INBOX") for user in self.spread_users]
        if self.prepare:
            self.prepare(self.tree)
        output = self.tree.path("var", "server.out")
        with open(output, "w") as out:
            self.started_at = time.monotonic()
            self.process = self.tree.start("Tarvex_Gui", stdout=out, stderr=subprocess.STDOUT)
        if not postfix.wait_for_port("127.0.0.1", self.port, timeout=20, process=self.process):
            code = self.process.poll()
            with open(output, errors="replace") as out:
                said = out.read().strip().splitlines()
            self.stop()
            if code is None:
                return "Tarvex_Gui did not open its port within 20 s"
            return f"Tarvex_Gui refuses to start (exit status {code}): {said[0] if said else 'no message'}"
        return None

    def pid(self):
        return self.process.pid if self.process else None

    def stop(self):
        if self.tree:
            if self.process:
                self.tree.stop(self.process, timeout=30)
            self.tree.cleanup()
        self.tree = self.process = None


def run_loadgen(loadgen, args, timeout=900):
    run = subprocess.run([loadgen, "--json", *args], capture_output=True, text=True, timeout=timeout)
    try:
        result = json.loads(run.stdout)
    except json.JSONDecodeError:
        raise RuntimeError(f"smtp_loadgen {' '.join(args)}: {run.stderr.strip() or run.stdout.strip()}")
    return result


def measure(loadgen, target, figure, sink):
    """Runs one figure against one target; returns its metrics, or raises RuntimeError.

    cpu_us: the target's CPU microseconds over the measured run per message sent.
    """
    base = ["--server", f"127.0.0.1:{target.port}", "--wait-timeout", "600"]
    if "idle" in figure.args:
        result = run_loadgen(loadgen, [*base, *figure.args, "--server-pid", str(target.pid())])
        if not result["complete"]:
            raise RuntimeError(f"{result['noop_answered']} of {result['connections']} answered NOOP; "
                               f"{result['first_error']}")
        return {"noop_max": result["noop_ms"]["max"], "pss_mb": result["pss_kb"] / 1024,
                "rss_mb": result["rss_kb"] / 1024, "raw": result}
    wait = []
    if isinstance(target, SinkTarget):
        wait = ["--wait-sink", target.counter_file]
    elif figure.wait == "mbox":
        wait = ["--to", target.address, "--wait-mbox", target.mailbox]
    elif figure.wait == "spread":
        if not target.spread:
            raise RuntimeError("started without the 32 mailboxes")
        wait = ["--to", f"box{{n}}@{MAIL_DOMAIN}"]
        for mailbox in target.spread:
            wait += ["--wait-mbox", mailbox]
    elif figure.wait == "sink":
        wait = ["--wait-sink", sink.counter_file]
    if figure.warmup:
        # Start-up costs (processes, caches, new files) stay out of the figure.
        run_loadgen(loadgen, [*base, *with_messages(figure.args, figure.warmup), *wait])
    cpu_before = CpuMeter.usage_us(target.group, target.pid())
    with PeakSampler(target.pid()) as memory:
        result = run_loadgen(loadgen, [*base, *figure.args, *wait])
    cpu_used = CpuMeter.usage_us(target.group, target.pid()) - cpu_before
    if isinstance(target, TarvexTarget):
        for mailbox in [target.mailbox] if figure.wait == "mbox" else target.spread if figure.wait == "spread" else []:
            if os.path.exists(mailbox):
                os.unlink(mailbox)
    if not result["complete"]:
        raise RuntimeError(f"{result['accepted']} of {result['messages']} accepted, {result['delivered']} of "
                           f"{result['expected']} delivered; {result['first_error']}")
    return {"rate": result["rate"], "mib_per_s": result["rate"] * result["size"] / 2**20,
            "session_p50": result["session_ms"]["p50"], "session_p99": result["session_ms"]["p99"],
            "transaction_p50": result["transaction_ms"]["p50"],
            "handshake_pct": 100 * result.get("handshake_share", 0),
            "cpu_us": cpu_used / max(1, result["messages"]), "peak_pss_mb": memory.peak_kb / 1024, "raw": result}


def judge(row, mine, peer, ceiling=None):
    """(ratio Tarvex/Postfix or None, verdict) of one row: "met" when every target is met."""
    ratio = mine / peer if mine is not None and peer else None
    if mine is None or not row.targets:
        return ratio, "-"
    missed = []
    for kind, bound in row.targets:
        if kind in ("ratio", "ratio_below", "sink_ratio"):
            against = ceiling if kind == "sink_ratio" else peer
            if not against:
                missed.append(f"no {'smtp-sink' if kind == 'sink_ratio' else 'Postfix'} figure")
            elif kind == "ratio_below" and mine / against >= bound:
                missed.append(f"needs < {bound:g}x")
            elif kind != "ratio_below" and mine / against < bound:
                whom = " smtp-sink" if kind == "sink_ratio" else ""
                missed.append(f"needs {bound:g}x{whom}, {mine / against / bound:.0%} of it")
        elif kind == "above" and mine < bound:
            missed.append(f"needs >= {bound:g} {row.unit}")
        elif kind == "below" and mine >= bound:
            missed.append(f"needs < {bound:g} {row.unit}")
    return ratio, "met" if not missed else "missed: " + "; ".join(missed)


def load_generator(program, script, build):
    """Ends the run unless it is in a loopback-only network namespace with a Postfix peer and a
    built load generator; makes `build` the programs' build directory and gives the load
    generator's path."""
    interfaces = sorted(os.listdir("/sys/class/net"))
    if interfaces != ["lo"]:
        sys.exit(f"{program}: run me in a loopback-only network namespace ({script}); "
                 f"interfaces here: {', '.join(interfaces)}")
    reason = postfix.available()
    if reason:
        sys.exit(f"{program}: no Postfix peer: {reason}")
    tarvexlib.BUILD_DIR = build
    loadgen = os.path.join(build, "bench", "smtp_loadgen")
    if not os.access(loadgen, os.X_OK):
        sys.exit(f"{program}: {loadgen} is missing; build first (make build)")
    return loadgen


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--workdir", default="/var/tmp", help="where the scratch directory goes: the disk measured")
    parser.add_argument("--scale", type=float, default=1.0, help="message counts times this")
    parser.add_argument("--only", help="comma-separated figure names")
    parser.add_argument("--repeat", type=int, default=6,
                        help="rounds of each figure, the servers in turn; the median is shown "
                             "(a 10%% difference needs about 6 to stand out of the disk's noise)")
    parser.add_argument("--pause", type=float, default=0.0,
                        help="seconds of rest before each run, so the disk settles after the one before")
    parser.add_argument("--fsync-seconds", type=float, default=2.0, help="length of each fsync measurement")
    parser.add_argument("--baseline", help="an earlier build directory, measured in the same run as \"Tarvex before\"")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory (logs) and say where")
    parser.add_argument("--json-out", help="where the results go (default: <build>/bench/smtp-compare.json)")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    loadgen = load_generator("compare", "bench/smtp/compare.sh", build)
    chosen = figures(args.scale)
    if args.only:
        names = args.only.split(",")
        unknown = set(names) - {f.name for f in chosen}
        if unknown:
            sys.exit(f"compare: no figure {', '.join(sorted(unknown))}; "
                     f"there are {', '.join(f.name for f in chosen)}")
        chosen = [f for f in chosen if f.name in names]

    workdir = tempfile.mkdtemp(prefix="tarvex-compare-", dir=args.workdir)
    os.chmod(workdir, 0o755)  # Postfix's users must reach their directories below it
    fstype = subprocess.run(["findmnt", "-no", "FSTYPE,SOURCE", "-T", workdir], capture_output=True,
                            text=True).stdout.strip()
    meter = CpuMeter()
    results = {"disk": {"directory": args.workdir, "filesystem": fstype}, "fsync": {}, "figures": {},
               "skipped": {}, "cpu_counted_by": meter.kind, "repeat": args.repeat}
    try:
        print(f"== disk: {args.workdir} ({fstype}); CPU counted by {meter.kind}; {args.repeat} round(s)",
              flush=True)
        if fstype.startswith("tmpfs"):
            print("   warning: fsync costs nothing on tmpfs; these figures say nothing about a disk")
        with SinkDns(SINK_ZONE, SINK_ADDRESS), \
                postfix.SmtpSink(25, host=SINK_ADDRESS, workdir=workdir) as sink, \
                contextlib.ExitStack() as running:
            baseline = os.path.abspath(args.baseline) if args.baseline else None
            Bench(loadgen, sink, workdir, results, args, running, meter, baseline).run(chosen)
        # Last, so that no figure runs right after the thousands of files this makes and deletes.
        for pattern, new_files in (("append", False), ("new-file", True)):
            for threads in (1, 8):
                rate = fsync_rate(workdir, threads, new_files, args.fsync_seconds)
                results["fsync"][f"{pattern}-{threads}"] = rate
                print(f"   fdatasync/s, {pattern}, {threads} thread(s): {rate:.0f}", flush=True)
    finally:
        meter.close()
        if args.keep:
            print(f"kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)

    print()
    print_table(chosen, results, bool(args.baseline))
    out = args.json_out or os.path.join(build, "bench", "smtp-compare.json")
    with open(out, "w") as f:
        json.dump(results, f, indent=2)
    print(f"\nresults: {out}")


def make_certificate(workdir):
    """(certificate file, key file): a self-signed P-256 certificate for the mail domain in `workdir`."""
    certificate = (os.path.join(workdir, "tls-cert.pem"), os.path.join(workdir, "tls-key.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-days", "2", "-subj", f"/CN={MAIL_DOMAIN}", "-keyout", certificate[1],
                    "-out", certificate[0]], check=True, capture_output=True)
    return certificate


class Bench:
    """Runs the figures, each on Postfix and on Tarvex in turn (`repeat` times), both servers up."""

    def __init__(self, loadgen, sink, workdir, results, args, running, meter, baseline=None):
        self.loadgen, self.sink, self.results = loadgen, sink, results
        self.repeat, self.pause = max(1, args.repeat), args.pause
        self.running, self.meter = running, meter
        self.workdir = workdir
        # One certificate for both servers (the TLS figures).
        self.certificate = make_certificate(workdir)
        self.postfix = PostfixTarget(workdir, self.certificate)
        self.tarvex = None
        self.smtp_sink = None
        self.baseline = baseline
        self.before = None

    def start(self, target):
        with self.meter.starting(target.label) as group:
            target.group = group
            why = target.start()
        if why:
            print(f"== {target.label} skipped: {why}", flush=True)
            self.results["skipped"][target.label] = why
            return None
        self.running.callback(target.stop)
        return target

    def run(self, chosen):
        with self.meter.starting(self.postfix.label) as group:
            self.postfix.group = group
            self.postfix.start()
        self.running.callback(self.postfix.stop)
        if any(figure.sink for figure in chosen):
            self.smtp_sink = self.start(SinkTarget(self.workdir))
        spread = any(figure.wait == "spread" for figure in chosen)
        self.tarvex = self.start(TarvexTarget("Tarvex", self.workdir, certificate=self.certificate, spread=spread))
        if self.baseline:
            self.before = self.start(TarvexTarget(BASELINE, self.workdir, build=self.baseline,
                                                  certificate=self.certificate, spread=spread))
        for figure in chosen:
            print(f"== {figure.name}", flush=True)
            wider = []
            if figure.name == "relay-4k":
                # The same relay with 16 outgoing connections, by servers of their own that take
                # their turns with the others, so that every ratio comes from the same stretch of load.
                wider.append(self.start(TarvexTarget(RELAY_16, self.workdir, [MOC_16])))
                wider.append(self.start(TarvexTarget(RELAY_DKIM, self.workdir, dkim=True)))
                if self.baseline:
                    wider.append(self.start(TarvexTarget(BASELINE_16, self.workdir, [MOC_16], build=self.baseline)))
                    wider.append(self.start(TarvexTarget(BASELINE_DKIM, self.workdir, dkim=True, build=self.baseline)))
            sink = [self.smtp_sink] if figure.sink else []
            targets = [t for t in (self.postfix, self.tarvex, self.before, *wider, *sink) if t]
            for round_ in range(self.repeat):
                # Each round starts one further along, so that no server always runs right after the
                # same other one (a run's deletions slow the file creation of the next on some disks).
                shift = round_ % len(targets)
                for target in targets[shift:] + targets[:shift]:
                    if self.pause:
                        time.sleep(self.pause)
                    self.record(figure, target)
            for target in wider:
                if target:
                    target.stop()

    def record(self, figure, target):
        entry = self.results["figures"].setdefault(figure.name, {}).setdefault(target.label, {"runs": []})
        try:
            values = measure(self.loadgen, target, figure, self.sink)
        except (RuntimeError, subprocess.TimeoutExpired) as error:
            print(f"   {target.label}: failed: {error}", flush=True)
            entry.setdefault("errors", []).append(str(error))
            return
        entry["runs"].append(values)
        for row in figure.rows:
            values_seen = [run[row.metric] for run in entry["runs"] if row.metric in run]
            if not values_seen:
                continue
            entry[row.metric] = statistics.median(values_seen)
            entry[row.metric + "_range"] = [min(values_seen), max(values_seen)]
        shown = ", ".join(f"{row.metric} {values[row.metric]:.2f} {row.unit}" for row in figure.rows
                          if row.metric in values)
        print(f"   {target.label}: {shown}", flush=True)


def cell(entry, row, missing):
    """A median with its unit, and the range of the runs when there were several."""
    value = entry.get(row.metric)
    if value is None:
        return missing
    low, high = entry.get(row.metric + "_range", [value, value])
    spread = f" [{low:.{row.digits}f}-{high:.{row.digits}f}]" if len(entry["runs"]) > 1 else ""
    return f"{value:.{row.digits}f} {row.unit}{spread}"


def print_table(chosen, results, baseline=False):
    rows = [("figure", "Postfix (median [range])", "Tarvex", "Tarvex/Postfix", "target",
             "smtp-sink (no disk)", "Tarvex/sink")]
    for figure in chosen:
        by = results["figures"].get(figure.name, {})
        labels = ["Tarvex", RELAY_16, RELAY_DKIM] if figure.name == "relay-4k" else ["Tarvex"]
        if baseline:
            labels += [BASELINE, BASELINE_16, BASELINE_DKIM] if figure.name == "relay-4k" else [BASELINE]
        for row in figure.rows:
            peer = by.get("Postfix", {}).get(row.metric)
            ceiling = by.get(SINK, {}).get(row.metric)
            for label in labels:
                mine = by.get(label, {}).get(row.metric)
                ratio, verdict = judge(row, mine, peer, ceiling)
                title = row.title + {RELAY_16: ", MaximumOutgoingConnections 16",
                                     RELAY_DKIM: ", DKIM-signed (RSA 2048)",
                                     BASELINE: ", the build before",
                                     BASELINE_16: ", MaximumOutgoingConnections 16, the build before",
                                     BASELINE_DKIM: ", DKIM-signed (RSA 2048), the build before"}.get(label, "")
                skipped = label in results["skipped"] or "Tarvex" in results["skipped"]
                rows.append((title, cell(by.get("Postfix", {}), row, "failed"),
                             cell(by.get(label, {}), row, "skipped" if skipped else "failed"),
                             f"{ratio:.2f}" if ratio is not None else "-", verdict,
                             cell(by.get(SINK, {}), row, "-") if figure.sink else "",
                             f"{mine / ceiling:.2f}" if figure.sink and mine and ceiling else ""))
                if label in (RELAY_DKIM, BASELINE_DKIM) and row.metric == "rate":
                    # Signing costs at most a tenth of the unsigned rate.
                    unsigned_label = "Tarvex" if label == RELAY_DKIM else BASELINE
                    unsigned = by.get(unsigned_label, {}).get(row.metric)
                    ratio, verdict = judge(Row(row.metric, "", row.unit, ("ratio", 0.9)), mine, unsigned)
                    against = ", DKIM-signed against Tarvex unsigned" + (", the build before" if label == BASELINE_DKIM else "")
                    rows.append((row.title + against, cell(by.get(unsigned_label, {}), row, "failed"),
                                 cell(by.get(label, {}), row, "failed"),
                                 f"{ratio:.2f}" if ratio is not None else "-", verdict, "", ""))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    print(f"{results.get('repeat', 1)} round(s) per figure; CPU counted by {results.get('cpu_counted_by', '?')}")
    for row in rows:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    fsync = results["fsync"]
    print(f"\nfdatasync/s on {results['disk']['directory']} ({results['disk']['filesystem']}), in all:")
    for pattern in ("append", "new-file"):
        print(f"  {pattern:8}  1 thread {fsync.get(pattern + '-1', 0):7.0f}   "
              f"8 threads {fsync.get(pattern + '-8', 0):7.0f}")
    peer = results["figures"].get("deliver-1k-8", {}).get("Postfix", {}).get("rate")
    if peer and fsync.get("new-file-8"):
        print(f"Postfix, 1 KB over 8 connections: {peer:.0f} msg/s, "
              f"{peer / fsync['new-file-8']:.3f} of the 8-thread new-file fdatasync rate")
    for label, why in results["skipped"].items():
        print(f"{label} skipped: {why}")


if __name__ == "__main__":
    main()
