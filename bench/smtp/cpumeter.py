"""CPU time of a server under load: user + system time of all its processes and threads.

Each server is started inside a cgroup (v2) of the benchmark's own, so that every process it
forks, and every one that has ended meanwhile, is counted ("usage_usec" of the group's cpu.stat).
Where no cgroup v2 hierarchy can be mounted, the time is summed from /proc over the server's
process tree: each live process's own time (all its threads) plus the time of the children it
has reaped (Postfix's master reaps its daemons), which counts an ended process too.
"""

import contextlib
import os
import subprocess
import tempfile

TICKS = os.sysconf("SC_CLK_TCK")


def _mounted_cgroup2():
    """A mount point of the cgroup v2 hierarchy seen by this process, or None."""
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 2 and fields[2] == "cgroup2":
                    return fields[1]
    except OSError:
        pass
    return None


def _own_cgroup():
    """This process's cgroup v2 path ("0::/path" of /proc/self/cgroup)."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            if line.startswith("0::"):
                return line[3:].strip()
    return "/"


class CpuMeter:
    """Makes one cgroup per server under a group of the benchmark's own; removed by close()."""

    def __init__(self):
        self.mount = _mounted_cgroup2()
        self.scratch = None
        if self.mount is None:
            # `ip netns exec` gives the namespace a fresh /sys: mount the hierarchy privately.
            self.scratch = tempfile.mkdtemp(prefix="tarvex-cgroup-")
            if subprocess.run(["mount", "-t", "cgroup2", "none", self.scratch], capture_output=True).returncode:
                os.rmdir(self.scratch)
                self.scratch = None
            else:
                self.mount = self.scratch
        self.home = self.root = None
        if self.mount:
            home = os.path.join(self.mount, _own_cgroup().lstrip("/"))
            root = os.path.join(os.path.dirname(home), f"tarvex-bench-{os.getpid()}")
            try:
                os.makedirs(os.path.join(root, "bench"))
                # A group that holds processes may not hold groups too: the benchmark moves into a
                # leaf of its own, beside which every server gets one.
                self._move(os.path.join(root, "bench"))
                self.home, self.root = home, root
            except OSError:
                with contextlib.suppress(OSError):
                    os.rmdir(os.path.join(root, "bench"))
                    os.rmdir(root)
        self.groups = []

    @property
    def kind(self):
        return "cgroup" if self.root else "/proc"

    @staticmethod
    def _move(group, pid=0):
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(pid or os.getpid()))

    @contextlib.contextmanager
    def starting(self, label):
        """While inside, processes started by this one go to `label`'s group; yields the group or None."""
        if not self.root:
            yield None
            return
        group = os.path.join(self.root, "".join(c if c.isalnum() else "-" for c in label))
        os.makedirs(group, exist_ok=True)
        if group not in self.groups:
            self.groups.append(group)
        self._move(group)
        try:
            yield group
        finally:
            self._move(os.path.join(self.root, "bench"))

    @staticmethod
    def usage_us(group, pid):
        """CPU microseconds used so far by the group, or by the process tree of `pid` without one."""
        if group:
            with open(os.path.join(group, "cpu.stat")) as f:
                for line in f:
                    key, value = line.split()
                    if key == "usage_usec":
                        return int(value)
        return tree_ticks(pid) * 1_000_000 // TICKS

    def close(self):
        if self.root:
            with contextlib.suppress(OSError):
                self._move(self.home)
            for group in [*self.groups, os.path.join(self.root, "bench"), self.root]:
                with contextlib.suppress(OSError):
                    os.rmdir(group)
        if self.scratch:
            subprocess.run(["umount", self.scratch], capture_output=True)
            with contextlib.suppress(OSError):
                os.rmdir(self.scratch)


def _proc_stats():
    """The fields after the command name of every process's /proc/PID/stat, as {pid: fields}."""
    stats = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stats[int(entry)] = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
    return stats


def _tree(root, stats=None):
    """`root` and its descendants (pids), from `stats` (_proc_stats) or /proc as it is now."""
    children = {}
    for pid, fields in (stats if stats is not None else _proc_stats()).items():
        children.setdefault(int(fields[1]), []).append(pid)
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def tree_pss_kb(root):
    """Proportional set size (KB) of `root` and its descendants (smaps_rollup "Pss")."""
    total = 0
    for pid in _tree(root) if root else []:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


class PeakSampler:
    """The highest PSS of a process tree, sampled every `interval` seconds in a thread of its own."""

    def __init__(self, root, interval=0.05):
        import threading
        self.root, self.interval, self.peak_kb = root, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak_kb = max(self.peak_kb, tree_pss_kb(self.root))
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def tree_ticks(root):
    """utime + stime + cutime + cstime (clock ticks) of `root` and its descendants."""
    if not root:
        return 0
    stats = _proc_stats()
    # Fields after the name: state ppid ... utime(14) stime(15) cutime(16) cstime(17).
    return sum(sum(int(v) for v in stats[pid][11:15]) for pid in _tree(root, stats) if pid in stats)
