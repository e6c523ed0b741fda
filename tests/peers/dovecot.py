"""Private stock Dovecot IMAP servers for tests and benchmarks, each in a
scratch directory of its own, listening on one loopback port, run in the
foreground as a child of the caller and stopped by its pid.  They never
touch the machine's own Dovecot (/etc/dovecot, its ports).  Run them inside
a loopback-only network namespace.

PrivateDovecot holds what every instance shares (directories, listener,
start, log, stop); a subclass gives the logins and the mail in settings().
ImapPeer is one user whose INBOX is a given mbox file (Tarvex's mailbox),
with the mbox locks of the convention (dot-lock and fcntl for writes, fcntl
for reads).  Dovecot serves mail as an unprivileged user (NOBODY): the
mailbox and its directory must be that user's.

    peer = ImapPeer("/path/to/INBOX").start()
    imaplib.IMAP4("127.0.0.1", peer.port).login("ann", PASSWORD)
    peer.stop()
"""

import os
import socket
import subprocess
import time

from .ports import free_loopback_ports
from .scratchpeer import ScratchPeer, end_process

DOVECOT = "/usr/sbin/dovecot"
IMAP = "/usr/lib/dovecot/imap"
PASSWORD = "Imap-Secret-1"
NOBODY = 65534  # the mail user: Dovecot does not serve mail as root


def available():
    """None when a private instance can run here, else why not."""
    for path in (DOVECOT, IMAP):
        if not os.access(path, os.X_OK):
            return f"{path} is missing (Debian packages dovecot-core, dovecot-imapd)"
    return None


class PrivateDovecot(ScratchPeer):
    """A Dovecot serving IMAP on 127.0.0.1:`port` (a free one when None).
    With `run_as` (uid, gid) the whole instance runs as that user and its
    scratch directory is that user's; else it runs as the caller (root)."""

    def __init__(self, port=None, run_as=None, prefix="tarvex-dovecot-"):
        super().__init__(None, prefix)
        self.dir = self.workdir
        if port is None:
            port = free_loopback_ports(1)[0]
        self.port = port
        self.run_as = run_as
        self.process = None
        self.config = os.path.join(self.dir, "dovecot.conf")
        os.chmod(self.dir, 0o755)

    def settings(self):
        """The logins and the mail of dovecot.conf: passdb, userdb, mail_location..."""
        raise NotImplementedError

    def start(self):
        with open(self.config, "w") as f:
            f.write(f"""
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
  chroot =
}}
service anvil {{
  chroot =
}}
""" + self.settings())
        user = {}
        if self.run_as:
            uid, gid = self.run_as
            for root, dirs, files in os.walk(self.dir):
                for name in dirs + files + [""]:
                    os.chown(os.path.join(root, name), uid, gid)
            user = dict(user=uid, group=gid, extra_groups=[])
        with open(os.path.join(self.dir, "stderr"), "wb") as errors:
            self.process = subprocess.Popen([DOVECOT, "-F", "-c", self.config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors, **user)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("dovecot ended: " + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("dovecot did not listen: " + self.log())

    def log(self):
        text = ""
        for name in ("dovecot.log", "stderr"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def stop(self):
        end_process(self.process)
        self.process = None
        self.remove_workdir()


class ImapPeer(PrivateDovecot):
    """One Dovecot serving `user` (password PASSWORD) with INBOX = `inbox`."""

    def __init__(self, inbox, user="ann", port=None):
        super().__init__(port, prefix="tarvex-imap-")
        self.inbox = inbox
        self.user = user
        for folder in ("mail", "home"):
            os.makedirs(os.path.join(self.dir, folder))
            os.chown(os.path.join(self.dir, folder), NOBODY, NOBODY)

    def settings(self):
        return f"""
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = mbox:{self.dir}/mail:INBOX={self.inbox}
mbox_write_locks = dotlock fcntl
mbox_read_locks = fcntl
mail_privileged_group =
passdb {{
  driver = static
  args = password={PASSWORD}
}}
userdb {{
  driver = static
  args = uid={NOBODY} gid={NOBODY} home={self.dir}/home
}}
"""
