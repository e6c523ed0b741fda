"""What a server leaves on disk, checked strictly: every line of the log
and its backups in the log format, the statistics file as INI with one
section and key each and integer values, and the temporary files that a
start must not leave behind (partial queue files, statistics temporaries,
our mailbox locks).  Shared by the crash and soak scenarios; each check
returns a list of faults, empty when all is well.
"""

import glob
import os
import re

# "%Y-%m-%d %H:%M:%S <TAG-L>: Module: text" and CR LF; the rollover lines
# have an empty tag.
LOG_LINE = re.compile(rb"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d <(?:ERROR|WARNG|TRACE|)-[0-5]>: [A-Za-z][A-Za-z0-9_]*: [^\n]*\r")
INI_SECTION = re.compile(r"\[([^\[\]=]+)\]")
INI_KEY = re.compile(r"([^\[=][^=]*)=(-?\d+)")


def log_files(server):
    """The log and its numbered backups."""
    return sorted(glob.glob(server.path("bin", "maillog.txt")) + glob.glob(server.path("bin", "maillog.[0-9][0-9][0-9]")))


def log_faults(server, limit=10):
    """Lines of the log files that are not in the log format (at most `limit`)."""
    faults = []
    files = log_files(server)
    if not files:
        return ["no log file"]
    for path in files:
        with open(path, "rb") as f:
            content = f.read()
        lines = content.split(b"\n")
        if lines[-1] != b"":
            faults.append(f"{os.path.basename(path)}: the last line has no line end: {lines[-1][:200]!r}")
        for number, line in enumerate(lines[:-1], 1):
            if not LOG_LINE.fullmatch(line):
                faults.append(f"{os.path.basename(path)}:{number}: {line[:200]!r}")
            if len(faults) >= limit:
                return faults
    return faults


def statistics_faults(path):
    """Why the statistics file is not strict INI: sections "[name]" and
    "key=integer" lines, no key outside a section, no name twice (names
    compare without regard to case), a line end after the last line."""
    try:
        with open(path, "rb") as f:
            content = f.read()
    except OSError as error:
        return [f"cannot read {path}: {error}"]
    try:
        text = content.decode("ascii")
    except UnicodeDecodeError:
        return ["the statistics file is not ASCII"]
    if not text.endswith("\n"):
        return ["the statistics file does not end with a line end"]
    faults, sections, section = [], {}, None
    for number, line in enumerate(text[:-1].split("\n"), 1):
        if line == "":
            continue
        if match := INI_SECTION.fullmatch(line):
            name = match.group(1).lower()
            if name in sections:
                faults.append(f"line {number}: section {line} twice")
            section = sections.setdefault(name, set())
        elif match := INI_KEY.fullmatch(line):
            key = match.group(1).lower()
            if section is None:
                faults.append(f"line {number}: a key outside a section: {line!r}")
            elif key in section:
                faults.append(f"line {number}: key {match.group(1)!r} twice in its section")
            else:
                section.add(key)
        else:
            faults.append(f"line {number}: neither a section nor key=integer: {line!r}")
    return faults


def statistics(path):
    """{section: {key: int}} of a statistics file that statistics_faults passed (names as written)."""
    result, section = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if match := INI_SECTION.fullmatch(line):
                section = result.setdefault(match.group(1), {})
            elif match := INI_KEY.fullmatch(line):
                section[match.group(1)] = int(match.group(2))
    return result


def leftovers(server):
    """Temporary files that no start may leave behind: partial incoming and
    outgoing files, the statistics file's temporaries, "INBOX.lock" files."""
    patterns = [("out", "temp_inmsg_*"), ("out", "temp_outmsg_*"), ("bin", "stats.ini.tmp.*"),
                ("*", "*", "INBOX.lock")]
    found = []
    for pattern in patterns:
        found += glob.glob(server.path(*pattern))
    return sorted(os.path.relpath(path, server.path()) for path in found)
