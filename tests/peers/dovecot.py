"""A private Dovecot IMAP server for tests: one user whose INBOX is a given
mbox file (Tarvex's mailbox), with the mbox locks of the convention
(dot-lock and fcntl for writes, fcntl for reads), listening on a loopback
port, in a scratch directory of its own, run in the foreground as a child
of the test and stopped by its pid.  Dovecot serves mail as an
unprivileged user (NOBODY): the mailbox and its directory must be that
user's.  Run it inside a loopback-only network namespace.

    peer = ImapPeer("/path/to/INBOX").start()
    imaplib.IMAP4("127.0.0.1", peer.port).login("ann", PASSWORD)
    peer.stop()
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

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


class ImapPeer:
    """One Dovecot serving `user` (password PASSWORD) with INBOX = `inbox`."""

    def __init__(self, inbox, user="ann", port=None):
        self.dir = tempfile.mkdtemp(prefix="tarvex-imap-")
        if port is None:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
        self.port = port
        self.user = user
        self.process = None
        os.chmod(self.dir, 0o755)
        mail = os.path.join(self.dir, "mail")
        for folder in (mail, os.path.join(self.dir, "home")):
            os.makedirs(folder)
            os.chown(folder, NOBODY, NOBODY)
        config = f"""
base_dir = {self.dir}/run
state_dir = {self.dir}/state
log_path = {self.dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = mbox:{mail}:INBOX={inbox}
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
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  chroot =
}}
"""
        self.config = os.path.join(self.dir, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config)

    def start(self):
        with open(os.path.join(self.dir, "stderr"), "wb") as errors:
            self.process = subprocess.Popen([DOVECOT, "-F", "-c", self.config], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=errors)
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
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)
