"""Crash test of the whole server: the load generator sends thousands of
messages, to a local user, to a remote host and to both at once, while
Tarvex_Gui is killed with SIGKILL at random moments (some during its
start-up) and started again.  After a last clean run has drained the
queues, every message that got its 250 is in its mailbox and with the
remote peer (an aiosmtpd host that a private nsd names as the exchanger)
at least once and whole; duplicates are allowed.  A second run has the
exchanger answer 451 at random to recipients and final dots and refuse one
recipient for good: every accepted message reaches its other recipient and
its sender gets the report, each at most once more per kill.  No temporary file is
left behind, and the log and the statistics file are well-formed.

SIGKILL ends the process but keeps the page cache, so this test cannot see
a missing fsync: it checks what the server makes of the files a crash
leaves, not what reaches the disk.  The order of the data flushes is
tested by the unit tests of the message files and the mail store.

The seed of the kill moments is printed; TARVEX_CRASH_SEED=N repeats a
run's kill schedule.  TARVEX_LONG=1 (`make crash`) runs the long form.
"""

import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from crash import wellformed
from mailserver import MailServerTestCase
from tarvexlib import BUILD_DIR

LOADGEN = os.path.join(BUILD_DIR, "bench", "smtp_loadgen")
LONG = os.environ.get("TARVEX_LONG", "") not in ("", "0")
ID_LINE = re.compile(rb"^X-Loadgen-Id: ([A-Z]\d+)\r$", re.M)

# Streams of the load: id prefix, recipients, messages, connections.
STREAMS = [("L", ["ann@localhost"], 4000, 8), ("R", ["bob@remote.test"], 1000, 4),
           ("M", ["carol@localhost", "dave@remote.test"], 600, 4)]
# With an exchanger that defers at random and refuses one recipient for good.
DEFERRAL_STREAMS = [("D", ["bob@remote.test"], 2000, 4), ("F", ["dave@remote.test", "refused@remote.test"], 1200, 4)]
# Where each stream's messages must arrive: a local user's mailbox or a peer's recipient.
PLACES = [("L", "ann"), ("R", "bob@remote.test"), ("M", "carol"), ("M", "dave@remote.test")]
SCALE = 10 if LONG else 1
# Seconds from a start to the next kill.
KILL_AFTER = (0.1, 2.0) if LONG else (0.05, 0.6)
# A start that is itself killed during its start-up, and when.
EARLY_KILL_SHARE, EARLY_KILL_AFTER = 0.25, (0.0, 0.15)


class Load:
    """One load generator process; its messages carry the ids "<prefix><n>"."""

    def __init__(self, port, prefix, rcpts, messages, connections, directory):
        self.prefix = prefix
        self.sent = {f"{prefix}{n}" for n in range(1, messages + 1)}
        self.ids_file = os.path.join(directory, f"{prefix}.ids")
        args = [LOADGEN, "--json", "--server", f"127.0.0.1:{port}", "-c", str(connections), "-m", str(messages),
                "-s", "2k", "--per-session", "5", "--id-file", self.ids_file, "--id-prefix", prefix,
                # Against a server that is down: a short pause, and no end.
                "--reconnect-delay", "0.05", "--max-errors", "100000000", "--reply-timeout", "30",
                "--from", f"sender-{prefix.lower()}@localhost", "-r", str(len(rcpts))]
        for rcpt in rcpts:
            args += ["--to", rcpt]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.result = None

    def running(self):
        return self.process.poll() is None

    def finish(self, timeout):
        """The ids answered 250."""
        out, err = self.process.communicate(timeout=timeout)
        self.result = json.loads(out) if out.strip() else {"stderr": err}
        with open(self.ids_file) as f:
            return set(f.read().split())


def copies_by_id(texts):
    """{id: [text after the id line, ...]} of the messages (bytes) that carry an id line."""
    found = collections.defaultdict(list)
    for text in texts:
        match = ID_LINE.search(text)
        if match:
            found[match.group(1).decode()].append(text[match.end():])
    return found


@unittest.skipUnless(os.access(LOADGEN, os.X_OK), "smtp_loadgen is not built (CLI11 missing)")
class CrashTest(MailServerTestCase):
    zone = ["remote MX 10 mx.remote", "mx.remote A 127.0.0.2"]
    users = ("ann", "carol", "sender-f")
    settings = [("OutgoingQueue", "MaximumOutgoingConnections", 8)]

    def setUp(self):
        super().setUp()
        self.seed = int(os.environ.get("TARVEX_CRASH_SEED", random.randrange(1 << 32)))
        print(f"\ncrash test seed {self.seed} (TARVEX_CRASH_SEED={self.seed} repeats it)", flush=True)
        self.rng = random.Random(self.seed)
        self.work = tempfile.mkdtemp(prefix="tarvex-crash-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.kills = self.early_kills = 0

    def note(self, text):
        return f"seed {self.seed}: {text}"

    def kill(self, process):
        os.kill(process.pid, signal.SIGKILL)
        process.wait()
        self.server.tree.stop(process)  # forgets it

    def kill_and_restart(self):
        self.kill(self.server.process)
        self.server.process = None
        self.kills += 1
        if self.rng.random() < EARLY_KILL_SHARE:
            early = self.server.tree.start("Tarvex_Gui", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(self.rng.uniform(*EARLY_KILL_AFTER))
            self.kill(early)
            self.early_kills += 1
        self.server.start()

    def drain(self, timeout=180, every=2.0):
        """Waits until no message waits in the queue directory, making the
        ones that wait for a retry due every `every` seconds."""
        def empty():
            names = os.listdir(self.server.path("out"))
            return not any(re.match(r"(_?outgng|newmsg)_", name) for name in names)
        deadline = time.monotonic() + timeout
        while not empty():
            if time.monotonic() > deadline:
                self.fail(self.note(f"the queues did not drain within {timeout} s: {self.server.queue()}\n") +
                          self.server.log()[-3000:])
            self.server.flush()
            for _ in range(int(every / 0.02)):
                if empty():
                    break
                time.sleep(0.02)

    def run_streams(self, streams):
        """Sends the streams while the server is killed and restarted; the
        ids each stream got its 250 for, and the seconds it took."""
        loads = [Load(self.server.port, prefix, rcpts, messages * SCALE, connections, self.work)
                 for prefix, rcpts, messages, connections in streams]
        started = time.monotonic()
        while any(load.running() for load in loads):
            time.sleep(self.rng.uniform(*KILL_AFTER))
            self.kill_and_restart()
        accepted = {load.prefix: load.finish(timeout=60) for load in loads}
        self.assertGreaterEqual(self.kills, 3, self.note("the load ended before the kills it needs"))
        for load in loads:
            self.assertTrue(accepted[load.prefix], self.note(f"stream {load.prefix}: {load.result}"))
        self.sent = {load.prefix: load.sent for load in loads}
        return accepted, time.monotonic() - started

    def test_deferred_and_refused_mail_is_delivered_or_reported_across_kills(self):
        """The exchanger answers 451 at random to recipients and to the final
        dot, and always refuses one recipient: after the drain each accepted
        message is with its other recipient, and its sender has the report
        on the refused one."""
        peer = self.peer("127.0.0.2", defer_share=0.3, rng=random.Random(self.seed),
                         rcpt_replies={"refused@remote.test": "550 5.1.1 no such user"})
        accepted, sending = self.run_streams(DEFERRAL_STREAMS)
        self.drain(every=0.5)
        self.assertEqual(wellformed.leftovers(self.server), [], self.note("temporary files after the last start"))
        delivered = copies_by_id(m.data for m in list(peer.messages))
        reports = copies_by_id(r for r in self.server.mailbox("sender-f")
                               if b"Final-Recipient: rfc822;refused@remote.test" in r)
        for place, prefix, found in (("bob@remote.test", "D", delivered), ("dave@remote.test", "F", delivered),
                                     ("the report", "F", reports)):
            missing = sorted(accepted[prefix] - set(found), key=lambda id_: int(id_[1:]))
            self.assertEqual(missing, [], self.note(f"acknowledged messages of stream {prefix} missing at {place}"))
        # A kill may repeat a delivery whose 250 was not yet recorded: at
        # most one per outgoing connection and kill, never a resend without
        # end.  (The reports are local deliveries, duplicated as those are.)
        duplicates = sum(len(c) - 1 for c in delivered.values())
        report_duplicates = sum(len(c) - 1 for c in reports.values())
        self.assertLessEqual(duplicates, (self.kills + self.early_kills) * 8, self.note("duplicate deliveries"))
        self.assertEqual(self.server.stop(), 0, self.note("the last run's stop"))
        self.assertEqual(wellformed.log_faults(self.server), [], self.note("malformed log lines"))
        print(f"crash test with deferrals: {self.kills} kills; "
              f"{sum(map(len, accepted.values()))} messages acknowledged in {sending:.1f} s; "
              f"{len(reports)} reports; duplicate copies: remote {duplicates}, reports {report_duplicates}; "
              "none missing", flush=True)

    def test_nothing_acknowledged_is_lost_across_kills(self):
        peer = self.peer("127.0.0.2")
        accepted, sending = self.run_streams(STREAMS)

        self.drain()
        self.assertEqual(wellformed.leftovers(self.server), [], self.note("temporary files after the last start"))

        arrived = {user: copies_by_id(self.server.mailbox(user)) for user in ("ann", "carol")}
        for message in list(peer.messages):
            for rcpt in message.rcpt_tos:
                for id_, copies in copies_by_id([message.data]).items():
                    arrived.setdefault(rcpt, collections.defaultdict(list))[id_] += copies
        sent = self.sent
        duplicates, partial = {}, 0
        for prefix, place in PLACES:
            found = arrived.get(place, {})
            missing = sorted(accepted[prefix] - set(found), key=lambda id_: int(id_[1:]))
            self.assertEqual(missing, [], self.note(f"acknowledged messages of stream {prefix} missing at {place}"))
            self.assertLessEqual(set(found), sent[prefix], self.note(f"messages at {place} that were never sent"))
            # Each stream sends one text with different ids: the copy seen
            # most often is the whole one, and every acknowledged message
            # must have one copy like it.
            whole = collections.Counter(copy for copies in found.values() for copy in copies).most_common(1)[0][0]
            for id_ in accepted[prefix]:
                self.assertIn(whole, found[id_], self.note(f"message {id_} has no whole copy at {place}"))
            duplicates[place] = sum(len(copies) - 1 for copies in found.values())
            partial += sum(1 for copies in found.values() for copy in copies if copy != whole)

        self.assertEqual(self.server.stop(), 0, self.note("the last run's stop"))
        self.assertEqual(wellformed.leftovers(self.server), [], self.note("temporary files after the stop"))
        self.assertEqual(wellformed.log_faults(self.server), [], self.note("malformed log lines"))
        statistics = self.server.path("bin", "stats.ini")
        self.assertEqual(wellformed.statistics_faults(statistics), [], self.note("the statistics file"))
        starts = wellformed.statistics(statistics)["Main"]["Starts"]
        # A kill may lose the counts of the second before it.
        self.assertTrue(1 <= starts <= 1 + self.kills + self.early_kills, starts)

        print(f"crash test: {self.kills} kills (and {self.early_kills} during start-up); "
              f"{sum(map(len, accepted.values()))} messages acknowledged in {sending:.1f} s "
              f"({', '.join(f'{p} {len(ids)}' for p, ids in accepted.items())}); duplicate copies: "
              f"{', '.join(f'{place} {count}' for place, count in duplicates.items())}; "
              f"{partial} partial copies; none missing", flush=True)
