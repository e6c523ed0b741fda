"""What the local fault scenarios share: a server whose deferred messages are
tried again within a test's patience, messages left in its incoming
directory as a crash would leave them, and counts of what arrived.
TARVEX_LONG=1 (`make faults`) runs the long forms with more messages."""

import os
import re

from mailserver import MailServerTestCase, wait_until

LONG = os.environ.get("TARVEX_LONG", "") not in ("", "0")
SCALE = 10 if LONG else 1
# Deferred messages come back after 100 ms, at most 400 ms.
FAST_RETRY = (("IncomingQueue", "RetryFirstMs", 100), ("IncomingQueue", "RetryMaxMs", 400))
SUBJECT = re.compile(rb"^Subject: (\S+)\r?$", re.M)


def leave_incoming(directory, number, sender, rcpts, subject, body=b"body\r\n"):
    """An incoming file "newmsg_<number>.msg" as an earlier run leaves it."""
    envelope = f"From: {sender}\r\n" + "".join(f"To: {r}\r\n" for r in rcpts) + "\r\n"
    with open(os.path.join(directory, f"newmsg_{number}.msg"), "wb") as f:
        f.write(envelope.encode() + f"Subject: {subject}\r\n\r\n".encode() + body)


def subjects(messages):
    """The Subject of each message (bytes), in order."""
    found = []
    for message in messages:
        match = SUBJECT.search(message)
        found.append(match.group(1).decode() if match else None)
    return found


class FaultTestCase(MailServerTestCase):
    settings = FAST_RETRY

    def incoming(self):
        directory = self.server.path("out")
        return sorted(n for n in os.listdir(directory) if n.startswith("newmsg"))

    def wait_log(self, text, timeout=20.0):
        return self.wait(lambda: text in self.server.log(), timeout, what=f"the log line {text!r}")

    def assert_no_outgoing(self):
        self.assertEqual([n for n in os.listdir(self.server.path("out")) if "outgng" in n], [],
                         "a local message was routed out")


__all__ = ["FaultTestCase", "leave_incoming", "subjects", "wait_until", "LONG", "SCALE", "FAST_RETRY"]
