"""Private Postfix instances for tests and benchmarks: a whole Postfix with its
own configuration, queue and data directories under a scratch directory,
listening on one loopback address and a private port and delivering one local
user to an mbox file; and Postfix's smtp-sink, which swallows mail and counts
it.  Neither ever touches the machine's own Postfix (/etc/postfix, port 25 of
the host).  Both need root (Postfix's master runs as root, mail_owner is the
package's "postfix" user); available() says why they cannot run.
"""

import os
import pwd
import re
import signal
import socket
import subprocess
import time

from .scratchpeer import ScratchPeer, end_process

POSTFIX = "/usr/sbin/postfix"
SMTP_SINK = "/usr/sbin/smtp-sink"
MAIL_OWNER = "postfix"

# Only the services a receiving, delivering and relaying instance uses, none
# chrooted (a chroot would need copies of resolv.conf and the libraries).
_MASTER_CF = """\
{listen} inet  n       -       n       -       -       smtpd
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""


def available():
    """None when private instances can run here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "Postfix's master and smtp-sink need root"
    for program in (POSTFIX, SMTP_SINK):
        if not os.access(program, os.X_OK):
            return f"{program} is missing (Debian package postfix)"
    try:
        pwd.getpwnam(MAIL_OWNER)
    except KeyError:
        return f"the user {MAIL_OWNER!r} of the postfix package is missing"
    return None


def listening(port, host=None):
    """True when some socket listens on TCP `port` (of `host`, else of any address) in this namespace."""
    out = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            address = fields[3].rsplit(":", 1)[0].strip("[]")
            if host is None or address in (host, "0.0.0.0", "*", "::"):
                return True
    return False


def wait_for_port(host, port, timeout=15.0, process=None):
    """Waits until a TCP connect to host:port succeeds; False on time-out or when `process` ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie has ended; only its parent's wait is missing.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class PrivatePostfix(ScratchPeer):
    """A Postfix instance in `workdir` (made when None) listening on host:port.

    Mail for `mail_domain` goes to the local user `mailbox_user`, whose alias
    delivers it to the mbox file `self.mailbox`.  `relay` maps domains to
    next hops ("[127.0.0.2]:25"); other domains go where DNS points.  Clients
    in `mynetworks` may relay.  `settings` adds or replaces main.cf values.
    """

    def __init__(self, port, host="127.0.0.1", workdir=None, mail_domain="bench.test",
                 mailbox_user="bench", relay=None, mynetworks="127.0.0.0/8", settings=None):
        reason = available()
        if reason:
            raise RuntimeError(f"no private Postfix: {reason}")
        super().__init__(workdir, "tarvex-postfix-")
        self.host, self.port = host, port
        self.config_dir = os.path.join(self.workdir, "etc")
        self.queue_dir = os.path.join(self.workdir, "spool")
        self.data_dir = os.path.join(self.workdir, "data")
        self.mail_dir = os.path.join(self.workdir, "mail")
        self.mailbox = os.path.join(self.mail_dir, f"{mailbox_user}.mbox")
        self.log_file = os.path.join(self.workdir, "maillog")
        self.address = f"{mailbox_user}@{mail_domain}"
        self.started = False
        values = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue_dir,
            "data_directory": self.data_dir,
            "mail_owner": MAIL_OWNER,
            "setgid_group": "postdrop",
            "myhostname": f"postfix.{mail_domain}",
            "mydomain": mail_domain,
            "myorigin": mail_domain,
            "mydestination": mail_domain,
            "inet_interfaces": host,
            "inet_protocols": "ipv4",
            "mynetworks": mynetworks,
            "smtpd_relay_restrictions": "permit_mynetworks reject_unauth_destination",
            "smtpd_banner": "$myhostname ESMTP",
            # Local delivery of the one user to an mbox file (as default_privs).
            "alias_maps": f"inline:{{ {mailbox_user}={self.mailbox} }}",
            "alias_database": "",
            "local_recipient_maps": "$alias_maps",
            "mailbox_size_limit": "0",
            "message_size_limit": "0",
            "biff": "no",
            "append_dot_mydomain": "no",
            "maillog_file": self.log_file,
            "maillog_file_prefixes": self.workdir,
            # Room for a thousand idle sessions from one client address.
            "default_process_limit": "1200",
            "smtpd_client_connection_count_limit": "0",
        }
        if relay:
            entries = ", ".join(f"{domain}=smtp:{hop}" for domain, hop in relay.items())
            values["transport_maps"] = f"inline:{{ {entries} }}"
        values.update(settings or {})
        self.settings = values

    def _postfix(self, *args, check=True):
        return subprocess.run([POSTFIX, "-c", self.config_dir, *args], capture_output=True, text=True,
                              timeout=60, check=check, stdin=subprocess.DEVNULL)

    def _write_config(self):
        os.makedirs(self.config_dir, exist_ok=True)
        for folder in (self.queue_dir, self.data_dir):
            os.makedirs(folder, exist_ok=True)
        # Postfix's processes run as mail_owner and default_privs: they must
        # reach the scratch tree; the data directory and the mailbox
        # directory are theirs.
        os.chmod(self.workdir, 0o755)
        os.makedirs(self.mail_dir, exist_ok=True)
        owner = pwd.getpwnam(MAIL_OWNER)
        os.chown(self.data_dir, owner.pw_uid, owner.pw_gid)
        nobody = pwd.getpwnam("nobody")
        os.chown(self.mail_dir, nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(self.config_dir, "main.cf"), "w") as f:
            for key, value in self.settings.items():
                f.write(f"{key} = {value}\n")
        with open(os.path.join(self.config_dir, "master.cf"), "w") as f:
            f.write(_MASTER_CF.format(listen=f"{self.host}:{self.port}"))

    def start(self):
        self._write_config()
        self._postfix("check")
        result = self._postfix("start", check=False)
        if result.returncode != 0 or not wait_for_port(self.host, self.port):
            log = self.log()
            self.stop()
            raise RuntimeError(f"private Postfix did not start: {result.stderr.strip()}\n{log[-2000:]}")
        self.started = True

    def master_pid(self):
        """The pid of this instance's master process, or None."""
        try:
            with open(os.path.join(self.queue_dir, "pid", "master.pid")) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def log(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Stops the master (its children follow) and waits for it; removes a workdir of our own."""
        pid = self.master_pid()
        if pid is not None and _process_alive(pid):
            self._postfix("stop", check=False)
            deadline = time.monotonic() + 15
            while _process_alive(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if _process_alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.started = False
        self.remove_workdir()

    def clear_mailbox(self):
        try:
            os.unlink(self.mailbox)
        except FileNotFoundError:
            pass

    def queue_empty(self, timeout=10.0):
        """True once no message waits in the instance's queues (within `timeout` seconds)."""
        deadline = time.monotonic() + timeout
        while True:
            waiting = any(files for queue in ("maildrop", "incoming", "active", "deferred", "hold")
                          for _, _, files in os.walk(os.path.join(self.queue_dir, queue)))
            if not waiting or time.monotonic() >= deadline:
                return not waiting
            time.sleep(0.05)


class SmtpSink(ScratchPeer):
    """Postfix's smtp-sink on host:port: accepts every message and throws it away.

    It writes its running counters ("sess=N quit=N mesg=N") to
    `self.counter_file`; messages() reads the count of completed DATA
    transactions.  `options` are more smtp-sink options (for example
    ["-r", "RCPT"] to answer RCPT with 4xx).
    """

    def __init__(self, port, host="127.0.0.1", workdir=None, options=(), backlog=256):
        reason = available()
        if reason:
            raise RuntimeError(f"no smtp-sink: {reason}")
        super().__init__(workdir, "tarvex-sink-")
        self.host, self.port = host, port
        self.counter_file = os.path.join(self.workdir, f"sink-{port}.count")
        self.options = list(options)
        self.backlog = backlog
        self.process = None

    def start(self):
        # -u: smtp-sink drops root after opening its socket; -m: room for
        # every session of a benchmark at once.
        argv = [SMTP_SINK, "-u", MAIL_OWNER, "-c", "-m", "2000", *self.options,
                f"{self.host}:{self.port}", str(self.backlog)]
        with open(self.counter_file, "wb") as out:
            self.process = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        if not wait_for_port(self.host, self.port, process=self.process):
            self.stop()
            raise RuntimeError(f"smtp-sink did not start on {self.host}:{self.port}")

    def messages(self):
        """Messages received so far."""
        try:
            with open(self.counter_file, "rb") as f:
                counts = re.findall(rb"mesg=(\d+)", f.read())
        except OSError:
            return 0
        return int(counts[-1]) if counts else 0

    def stop(self):
        end_process(self.process)
        self.process = None
        self.remove_workdir()
