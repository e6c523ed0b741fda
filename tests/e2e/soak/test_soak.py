"""Soak test of the whole server, bounded: 1,000 connections held open at
once while waves of bad clients come and go (clients that send a byte at a
time, clients that vanish in the middle of DATA, pipelined junk, command
and data lines over 64 KiB, endless lines) and well-behaved smtplib
clients keep sending.  The well-behaved ones must all be served within
their normal time, the server's memory must stay flat while the load
lasts and come back near its start when it is gone, its threads
(/proc/PID/task) and descriptors (/proc/PID/fd) must be back to their
count from before, and no partial file of a vanished client may stay.

"Before" is the server after a warm-up round of the same size (1,000
connections, 150 of them at RCPT at once): what the first round leaves is
sized by the peak, not by the traffic, and stays.  glibc keeps the freed
part of each of its per-thread malloc arenas (up to eight per core), and
SQLite keeps the descriptor of a thread's closed store connection for its
next open while other connections of the process hold their WAL-mode lock
on the file, so the store's descriptors stay at the peak number of
sessions that used the store at once.  The load never has as many at once
as the warm-up, so every descriptor more afterwards is a leak, but for
the store connections that pooled session threads keep (at most one a
thread, and the threads must be back to their count).

TARVEX_LONG=1 (`make soak`) runs the long form (more waves).  A server
built with a sanitizer (`make sanitize`) gets every check but the memory
bounds.
"""

import asyncio
import os
import random
import resource
import smtplib
import socket
import statistics
import struct
import threading
import time

from crash import wellformed
from mailserver import MailServerTestCase, wait_until

LONG = os.environ.get("TARVEX_LONG", "") not in ("", "0")
HELD = 1000          # connections held open through the load
WAVES = 60 if LONG else 8
WARMUP_AT_RCPT = 150  # sessions of the warm-up that use the store at once (a wave: about 60)
WELL_BEHAVED = 4     # smtplib clients sending one message a session, one after another
BODY = "".join(f"line {i:03d} of a well-behaved message, nothing more to it\r\n" for i in range(40))
# Memory: while the load lasts, the last wave may not hold more than the
# first one did plus FLAT_SLACK (the long form levels off about 6 MiB above
# its first wave); once it is gone, the server must be back within
# AFTER_SLACK of its warmed-up start (it comes back about 20 MiB above it:
# the arenas of a thousand busy threads hold more than those of idle ones).
MB = 1024 * 1024
FLAT_SLACK = 16 * MB
AFTER_SLACK = 32 * MB


def process_counts(pid):
    """(VmRSS in bytes, threads, descriptors) of a process."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def descriptors_of(pid, kind):
    """How many of a process's descriptors name something `kind` is true of."""
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += kind(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return count


def store_connections(pid):
    """Open store connections of a process: each holds the store's WAL file; and the mailbox lock
    files it keeps for reuse (a bounded few)."""
    return descriptors_of(pid, lambda target: target.endswith("registry.db-wal") or target.endswith(".spare"))


def instrumented(pid):
    """True when the process runs under a sanitizer, whose shadow memory and
    quarantine make its memory figures mean nothing."""
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line or "libtsan" in line for line in f)


def sockets_of(pid):
    return descriptors_of(pid, lambda target: target.startswith("socket:"))


class Sampler(threading.Thread):
    """Samples the server's memory, threads and sockets every 0.2 s, each
    sample marked with the wave that was running."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.wave = pid, [], 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.2):
            try:
                rss, threads, fds = process_counts(self.pid)
                self.samples.append((self.wave, rss, threads, fds, sockets_of(self.pid)))
            except OSError:
                return

    def stop(self):
        self.stopping.set()
        self.join()

    def of_wave(self, wave):
        return [s for s in self.samples if s[0] == wave]


class WellBehaved(threading.Thread):
    """An smtplib client that sends one message a session until told to
    stop; keeps each session's time and every failure."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.port, self.name = port, name
        self.times, self.failures, self.sent = [], [], 0
        self.stopping = threading.Event()

    def send_one(self):
        start = time.monotonic()
        try:
            with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as client:
                client.sendmail(f"{self.name}@localhost", ["ann@localhost"],
                                f"Subject: {self.name} {self.sent}\r\n\r\n{BODY}")
            self.sent += 1
        except (OSError, smtplib.SMTPException) as error:
            self.failures.append(f"{self.name}: {error!r}")
        self.times.append(time.monotonic() - start)

    def run(self):
        while not self.stopping.is_set():
            self.send_one()

    def stop(self):
        self.stopping.set()
        self.join()


async def read_reply(reader):
    """The last line of one reply (bytes); EOF raises."""
    while True:
        line = await reader.readuntil(b"\n")
        if len(line) < 4 or line[3:4] != b"-":
            return line.rstrip(b"\r\n")


async def open_session(port, ehlo=True):
    reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
    await read_reply(reader)
    if ehlo:
        writer.write(b"EHLO soak.test\r\n")
        await read_reply(reader)
    return reader, writer


async def ends_with(reader, expected, timeout=30):
    """Reads replies until the connection closes; true when the last one starts with `expected`."""
    last = b""
    try:
        async with asyncio.timeout(timeout):
            while True:
                last = await read_reply(reader)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    return last.startswith(expected)


class Wave:
    """One wave of bad clients; `faults` collects what they saw that they should not have."""

    def __init__(self, port, number, rng):
        self.port, self.number, self.rng = port, number, rng
        self.faults, self.slow_ids = [], []
        self.clients = 0

    async def slow(self, index):
        """A whole transaction, one byte at a time."""
        ident = f"S{self.number}-{index}"
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        await read_reply(reader)
        script = [b"HELO slow.test\r\n", b"MAIL FROM:<slow@localhost>\r\n", b"RCPT TO:<bob@localhost>\r\n",
                  b"DATA\r\n", f"Subject: slow\r\nX-Soak-Id: {ident}\r\n\r\none byte at a time\r\n.\r\n".encode(),
                  b"QUIT\r\n"]
        replies = []
        for command in script:
            for byte in command:
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(0.01)
            replies.append((await read_reply(reader))[:3])
        writer.close()
        if replies != [b"250", b"250", b"250", b"354", b"250", b"221"]:
            self.faults.append(f"slow client {ident}: {replies}")
        else:
            self.slow_ids.append(ident)

    async def vanish(self, index):
        """MAIL, RCPT, DATA and part of the text, then gone: with the last
        bytes (FIN in their segment), after a pause, or by a reset."""
        reader, writer = await open_session(self.port)
        writer.write(b"MAIL FROM:<gone@localhost>\r\nRCPT TO:<carol@localhost>\r\nDATA\r\n")
        replies = [(await read_reply(reader))[:3] for _ in range(3)]
        if replies != [b"250", b"250", b"354"]:
            self.faults.append(f"vanishing client {index}: {replies}")
        writer.write(b"Subject: never finished\r\n\r\n" + b"partial text line\r\n" * self.rng.randrange(1, 400))
        how = index % 3
        if how == 1:
            await writer.drain()
            await asyncio.sleep(0.2)
        elif how == 2:
            await writer.drain()
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.close()

    async def junk(self, index):
        """Pipelined junk: binary garbage, broken commands, commands out of order, then QUIT."""
        reader, writer = await open_session(self.port)
        lines = []
        for _ in range(200):
            kind = self.rng.randrange(4)
            if kind == 0:
                lines.append(bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 80))).replace(b"\n", b""))
            elif kind == 1:
                lines.append(self.rng.choice([b"MAIL", b"RCPT TO:<>", b"DATA", b"RSET", b"VRFY x", b"HELO", b""]))
            else:
                lines.append(self.rng.choice([b"MAIL FROM:<a@localhost>", b"RCPT TO:<a b@localhost>",
                                              b"NOOP", b"EHLO " + b"x" * 300]))
        # A DATA after an accepted MAIL takes the rest as text: the "." ends
        # it (refused, without recipients) before the QUIT.
        writer.write(b"\r\n".join(lines) + b"\r\n.\r\nQUIT\r\n")
        if not await ends_with(reader, b"221"):
            self.faults.append(f"junk client {index}: no 221 at the end")
        writer.close()

    async def long_command(self, index):
        reader, writer = await open_session(self.port)
        writer.write(b"NOOP " + b"x" * (100 * 1024) + b"\r\nNOOP\r\nQUIT\r\n")
        replies = [(await read_reply(reader))[:3] for _ in range(3)]
        if replies != [b"500", b"250", b"221"]:
            self.faults.append(f"long command line {index}: {replies}")
        writer.close()

    async def long_data_line(self, index):
        reader, writer = await open_session(self.port)
        writer.write(b"MAIL FROM:<long@localhost>\r\nRCPT TO:<carol@localhost>\r\nDATA\r\n")
        for _ in range(3):
            await read_reply(reader)
        writer.write(b"Subject: long\r\n\r\n" + b"y" * (100 * 1024) + b"\r\nshort\r\n.\r\nQUIT\r\n")
        replies = [await read_reply(reader), (await read_reply(reader))[:3]]
        if replies != [b"500 5.5.2 Line too long.", b"221"]:
            self.faults.append(f"long data line {index}: {replies}")
        writer.close()

    async def endless_line(self, index):
        """Two MiB without a line end, then gone."""
        reader, writer = await open_session(self.port)
        chunk = b"z" * 65536
        for _ in range(32):
            writer.write(chunk)
            await writer.drain()
        writer.close()

    async def run(self):
        clients = ([self.slow(i) for i in range(10)] + [self.vanish(i) for i in range(30)] +
                   [self.junk(i) for i in range(10)] + [self.long_command(i) for i in range(5)] +
                   [self.long_data_line(i) for i in range(5)] + [self.endless_line(i) for i in range(3)])
        self.clients = len(clients)
        results = await asyncio.gather(*clients, return_exceptions=True)
        self.faults += [f"wave {self.number}: {result!r}" for result in results if isinstance(result, BaseException)]


class SoakTest(MailServerTestCase):
    users = ("ann", "bob", "carol")
    settings = [("SmtpReceiver", "MaxSessions", HELD + 200)]

    def setUp(self):
        # A thousand connections at each end; the server inherits the limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 3 * HELD:
            self.skipTest(f"the descriptor limit {hard} is too low for {HELD} connections")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        super().setUp()
        self.pid = self.server.process.pid

    def idle_counts(self, timeout=30):
        """(rss, threads, descriptors) once the sessions have ended: threads
        and descriptors the same for two seconds."""
        counts = []

        def settled():
            counts.append(process_counts(self.pid))
            return len(counts) >= 10 and len({c[1:] for c in counts[-10:]}) == 1
        wait_until(settled, timeout, 0.2)
        return counts[-1]

    async def hold(self, count):
        """Opens `count` sessions, a hundred at a time; each says EHLO and waits."""
        held = []
        for start in range(0, count, 100):
            held += await asyncio.gather(*[open_session(self.server.port) for _ in range(start, min(count, start + 100))])
        return held

    async def warm_up(self):
        """The full number of connections, and many sessions at RCPT at once; then all QUIT."""
        held = await self.hold(HELD)
        at_rcpt = await self.hold(WARMUP_AT_RCPT)
        for reader, writer in at_rcpt:
            writer.write(b"MAIL FROM:<warm@localhost>\r\nRCPT TO:<ann@localhost>\r\n")
        for reader, writer in at_rcpt:
            self.assertEqual([(await read_reply(reader))[:3] for _ in range(2)], [b"250", b"250"])
        await self.quit(held + at_rcpt)

    async def quit(self, sessions):
        for reader, writer in sessions:
            writer.write(b"QUIT\r\n")
        for reader, writer in sessions:
            await ends_with(reader, b"221")
            writer.close()

    async def load(self, sampler, clients):
        """Holds the connections, starts the well-behaved clients once they
        are open (a burst of a hundred connects may overflow the listen
        backlog, and a dropped SYN costs a client a second), runs the waves."""
        held = await self.hold(HELD)
        for client in clients:
            client.start()
        rng = random.Random(12)
        waves = []
        for number in range(1, WAVES + 1):
            sampler.wave = number
            wave = Wave(self.server.port, number, rng)
            await wave.run()
            waves.append(wave)
            # The held sessions are still there and answer.
            for reader, writer in rng.sample(held, 20):
                writer.write(b"NOOP\r\n")
                self.assertEqual((await read_reply(reader))[:3], b"250")
        for client in clients:
            client.stop()
        sampler.wave = WAVES + 1
        await self.quit(held)
        return waves

    def test_a_thousand_connections_and_bad_clients(self):
        # The normal time of a well-behaved session, the fresh server's
        # figures, then the warm-up round and the figures to compare with.
        warmup = WellBehaved(self.server.port, "warmup")
        for _ in range(40):
            warmup.send_one()
        self.assertEqual(warmup.failures, [])
        normal = statistics.median(warmup.times[10:])
        fresh = self.idle_counts()
        asyncio.run(self.warm_up())
        before = self.idle_counts()
        before_connections = store_connections(self.pid)

        sampler = Sampler(self.pid)
        sampler.start()
        clients = [WellBehaved(self.server.port, f"good{i}") for i in range(WELL_BEHAVED)]
        started = time.monotonic()
        waves = asyncio.run(self.load(sampler, clients))
        duration = time.monotonic() - started

        # The partial files of vanished clients go with their sessions.
        self.assertTrue(wait_until(lambda: not [n for n in os.listdir(self.server.path("out"))
                                                if n.startswith("temp_inmsg_")], 10),
                        f"partial files left: {os.listdir(self.server.path('out'))}")
        after = self.idle_counts()
        sampler.stop()

        faults = [fault for wave in waves for fault in wave.faults]
        self.assertEqual(faults, [])
        failures = [failure for client in clients for failure in client.failures]
        self.assertEqual(failures, [])
        times = sorted(t for client in clients for t in client.times)
        sent = sum(client.sent for client in clients)
        # Served within their normal time: the median session as on an idle
        # server give or take the machine's noise, none held up for long.
        self.assertLess(statistics.median(times), max(10 * normal, normal + 0.05), (normal, times[-10:]))
        self.assertLess(times[-1], max(2.0, 50 * normal), (normal, times[-10:]))

        peak_sockets = max(s[4] for s in sampler.samples)
        self.assertGreaterEqual(peak_sockets, HELD, "the server never held the connections")
        first = max(s[1] for s in sampler.of_wave(1))
        last = max(s[1] for s in sampler.of_wave(WAVES))
        if not instrumented(self.pid):
            self.assertLessEqual(last, first + FLAT_SLACK, f"memory grew from wave 1 to wave {WAVES}")
            self.assertLessEqual(after[0], before[0] + AFTER_SLACK, "memory after the load")
        # A pooled session thread keeps the store connection it opened, so
        # the store's connections are bounded by the threads, not by the
        # traffic; every other descriptor must be back to its count.
        connections = (store_connections(self.pid), before_connections)
        self.assertLessEqual(connections[0], after[1], "store connections beyond the threads that hold them")
        self.assertEqual((after[1], after[2] - connections[0]), (before[1], before[2] - connections[1]),
                         "threads and descriptors before and after the load")

        # What the clients left: every slow message arrived, nothing of the
        # vanished or refused ones, and the log and statistics are well-formed.
        slow = {ident for wave in waves for ident in wave.slow_ids}
        arrived = {line.split(b": ")[1].strip().decode() for message in self.server.mailbox("bob")
                   for line in message.split(b"\n") if line.startswith(b"X-Soak-Id: ")}
        self.assertEqual(arrived, slow)
        self.assertEqual(self.server.mailbox("carol"), [])
        self.assertTrue(wait_until(lambda: len(self.server.mailbox("ann")) == 40 + sent, 20),
                        (len(self.server.mailbox("ann")), 40 + sent))
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(wellformed.leftovers(self.server), [])
        self.assertEqual(wellformed.log_faults(self.server), [])
        stats = self.server.path("bin", "stats.ini")
        self.assertEqual(wellformed.statistics_faults(stats), [])
        self.assertEqual(wellformed.statistics(stats)["SmtpReceiver"]["RemoteConnections"], 0)

        peak = max(s[1] for s in sampler.samples)
        print(f"\nsoak: {duration:.1f} s, {WAVES} waves of {waves[0].clients} bad clients beside {HELD} held connections "
              f"(peak {peak_sockets} sockets, {max(s[2] for s in sampler.samples)} threads); "
              f"{sent} well-behaved sessions: median {statistics.median(times) * 1000:.1f} ms, "
              f"max {times[-1] * 1000:.1f} ms (idle median {normal * 1000:.1f} ms); "
              f"RSS {fresh[0] / MB:.1f} MiB fresh, {before[0] / MB:.1f} MiB warmed up, {first / MB:.1f} MiB in wave 1, {last / MB:.1f} MiB in wave "
              f"{WAVES}, {peak / MB:.1f} MiB peak, {after[0] / MB:.1f} MiB after; "
              f"threads {before[1]} -> {after[1]}, descriptors {fresh[2]} fresh, {before[2]} -> {after[2]}", flush=True)
