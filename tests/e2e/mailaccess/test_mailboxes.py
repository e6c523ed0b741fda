"""Tarvex's mailboxes through the siblings: messages delivered by the SMTP
server read back over IMAP and POP3 byte for byte (apart from the trace
line the server puts on top); folders beside INBOX in the account's
directory, flags that last, EXPUNGE and DELE; and expunges and flag
changes in a loop while the server delivers (120 messages, 1,000 with
TARVEX_LONG=1): nothing lost, nothing damaged."""

import os
import re
import hashlib
import smtplib
import threading
import time

from siblings import HOST, PASSWORD, SiblingsTestCase

# The delivery's fields and the server's trace field before the text as sent.
TRACE = re.compile(rb"\AReturn-Path: <[^\r\n]*>\r\nDelivered-To: [^\r\n]*\r\n"
                   rb"Received: [^\r\n]*\r\n(?:[ \t][^\r\n]*\r\n)*")
LONG = os.environ.get("TARVEX_LONG") == "1"

MESSAGES = [
    b"Subject: plain\r\nMessage-ID: <1@test>\r\n\r\nhello\r\n",
    # 8-bit text, a long line, lines that SMTP must dot-stuff, blank lines at the end.
    b"Subject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    b"caf\xc3\xa9 \xe2\x82\xac \xff\xfe\r\n" + b"x" * 990 + b"\r\n.\r\n..two\r\n. \r\nend From here\r\n\r\n\r\n",
    b"Subject: headers only\r\nX-Empty:\r\n\r\n",
    b"Subject: folded\r\nX-Long: one\r\n two\r\n\tthree\r\n\r\nbody\r\n",
]


def separators(mailbox):
    """How many messages the mailbox file holds (its "From - " lines)."""
    try:
        with open(mailbox, "rb") as f:
            return len(re.findall(rb"^From - ", f.read(), re.M))
    except FileNotFoundError:
        return 0


def without_trace(message):
    found = TRACE.match(message)
    assert found, message[:200]
    return message[found.end():]


class ReadingMail(SiblingsTestCase):
    def deliver(self, messages, user="root"):
        mailbox = self.tree.path(HOST, user, "INBOX")
        with smtplib.SMTP("127.0.0.1", self.tree.smtp_port, timeout=30) as client:
            for message in messages:
                client.sendmail("ann@localhost", [f"{user}@{HOST}"], message)
        self.wait(lambda: separators(mailbox) >= len(messages), what="the deliveries")

    def test_delivered_messages_read_back_byte_for_byte(self):
        self.deliver(MESSAGES)
        with self.imap() as imap:
            imap.login("root", PASSWORD)
            self.assertEqual(imap.select("INBOX"), ("OK", [str(len(MESSAGES)).encode()]))
            _, data = imap.fetch("1:*", "(BODY.PEEK[])")
            bodies = [item[1] for item in data if isinstance(item, tuple)]
        self.assertEqual([without_trace(b) for b in bodies], MESSAGES)
        pop3 = self.pop3()
        pop3.user("root@localhost")
        pop3.pass_(PASSWORD)
        self.assertEqual(pop3.stat()[0], len(MESSAGES))
        for number, message in enumerate(MESSAGES, 1):
            lines = pop3.retr(number)[1]
            self.assertEqual(without_trace(b"\r\n".join(lines) + b"\r\n"), message)
        pop3.quit()

    def test_a_new_account_reads_its_first_message(self):
        # Dovecot makes the empty INBOX at the first SELECT; Tarvex then appends to it.
        self.tree.ctl_ok("user", "add", HOST, "dora", "--password", PASSWORD)
        with self.imap() as imap:
            imap.login("dora", PASSWORD)
            self.assertEqual(imap.select("INBOX"), ("OK", [b"0"]))
            self.deliver([MESSAGES[0]], user="dora")
            self.assertEqual(imap.noop()[0], "OK")
            _, data = imap.fetch("1:*", "(BODY.PEEK[])")
            self.assertEqual([without_trace(item[1]) for item in data if isinstance(item, tuple)], [MESSAGES[0]])

    def test_folders_flags_expunge_and_dele(self):
        self.deliver([b"Subject: m%d\r\n\r\nbody %d\r\n" % (n, n) for n in (1, 2, 3, 4)])
        with self.imap() as imap:
            imap.login("root", PASSWORD)
            for folder in ("Archive", "Sent"):
                self.assertEqual(imap.create(folder)[0], "OK")
            imap.select("INBOX")
            self.assertEqual(imap.copy("1", "Archive")[0], "OK")
            imap.store("2", "+FLAGS", "(\\Flagged \\Seen)")
            imap.store("3", "+FLAGS", "(\\Deleted)")
            self.assertEqual(imap.expunge(), ("OK", [b"3"]))
            listed = sorted(re.search(rb'"([^"]+)"$|(\S+)$', line).group(0).strip(b'"')
                            for line in imap.list()[1])
            self.assertEqual(listed, [b"Archive", b"INBOX", b"Sent"])
        # The folders are files beside INBOX in the account's directory.
        self.assertEqual(sorted(os.listdir(self.tree.path(HOST, "root"))), ["Archive", "INBOX", "Sent"])

        with self.imap() as imap:  # a new session sees what the last one left
            imap.login("root@localhost", PASSWORD)
            imap.select("INBOX")
            _, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            seen = [(re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1), item[1].strip())
                    for item in data if isinstance(item, tuple)]
            self.assertEqual([s for _, s in seen], [b"Subject: m1", b"Subject: m2", b"Subject: m4"])
            self.assertEqual(set(seen[1][0].split()), {b"\\Flagged", b"\\Seen"})
            imap.select("Archive")
            _, data = imap.fetch("1", "(BODY.PEEK[])")
            self.assertEqual(without_trace(data[0][1]), b"Subject: m1\r\n\r\nbody 1\r\n")

        def pop3_session(quit):
            pop3 = self.pop3()
            pop3.user("root")
            pop3.pass_(PASSWORD)
            count = pop3.stat()[0]
            pop3.dele(1)
            if quit:
                pop3.quit()
            else:
                pop3.close()  # the deletion is void without QUIT
            return count

        self.assertEqual(pop3_session(quit=False), 3)
        self.assertEqual(pop3_session(quit=True), 3)
        self.assertEqual(pop3_session(quit=True), 2)
        with self.imap() as imap:
            imap.login("root", PASSWORD)
            imap.select("INBOX")
            _, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            self.assertEqual([item[1].strip() for item in data if isinstance(item, tuple)], [b"Subject: m4"])


def numbered(n):
    """Message n, whose body proves it whole: its number and a digest of it."""
    text = b"message %d " % n * (1 + n % 40)
    return (b"Subject: n%d\r\nX-Check: %s\r\n\r\n%s\r\n" % (n, hashlib.sha256(text).hexdigest().encode(), text))


class ChangesWhileDelivering(SiblingsTestCase):
    servers = ("smtp", "imap")
    count = 1000 if LONG else 120

    def test_expunges_and_flags_while_the_server_delivers(self):
        done = threading.Event()
        round_done = threading.Event()
        errors = []

        # Batches of ten, each sent while a round of the client runs.
        def sender():
            try:
                with smtplib.SMTP("127.0.0.1", self.tree.smtp_port, timeout=60) as client:
                    for n in range(self.count):
                        if n % 10 == 0:
                            round_done.wait(5)
                            round_done.clear()
                        client.sendmail("ann@localhost", [f"root@{HOST}"], numbered(n))
            except Exception as e:  # reported by the test below
                errors.append(e)
            finally:
                done.set()

        thread = threading.Thread(target=sender)
        thread.start()
        self.addCleanup(thread.join)
        expunged = []
        history = []  # (round, uid, n) of every expunge
        with self.imap() as imap:
            imap.login("root", PASSWORD)
            imap.select("INBOX")
            rounds = 0
            deadline = time.monotonic() + 120
            while True:
                sent = done.is_set()
                imap.noop()
                _, data = imap.uid("FETCH", "1:*", "(FLAGS BODY.PEEK[])")
                messages = [item for item in data if isinstance(item, tuple)]
                to_expunge = []
                unflagged = 0
                for item in messages:
                    uid = re.search(rb"UID (\d+)", item[0]).group(1).decode()
                    body = without_trace(item[1])
                    n = int(re.search(rb"Subject: n(\d+)", body).group(1))
                    self.assertEqual(body, numbered(n))
                    if b"\\Flagged" not in item[0]:
                        imap.uid("STORE", uid, "+FLAGS", "(\\Flagged)")
                        unflagged += 1
                    elif n % 2:
                        to_expunge.append((uid, n))
                for uid, n in to_expunge:
                    imap.uid("STORE", uid, "+FLAGS", "(\\Deleted)")
                    expunged.append(n)
                    history.append((rounds, uid, n))
                imap.expunge()
                rounds += 1
                round_done.set()
                # Until every message sent has been delivered, flagged and,
                # if odd, expunged.
                if sent and not unflagged and len(expunged) + len(messages) - len(to_expunge) >= self.count:
                    break
                self.assertLess(time.monotonic(), deadline, "the deliveries did not all arrive")
            # Whatever the last round did not expunge is still there, whole.
            _, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[])")
            remaining = [int(re.search(rb"Subject: n(\d+)", item[1]).group(1)) for item in data
                         if isinstance(item, tuple)]
        self.assertEqual(errors, [])
        thread.join()
        with open(self.tree.path(HOST, "root", "INBOX"), "rb") as f:
            stored = re.findall(rb"^Subject: n(\d+)\r$", f.read(), re.M)
        seen = sorted(expunged + remaining)
        twice = sorted({n for n in seen if seen.count(n) > 1})
        self.assertEqual(seen, list(range(self.count)),
                         f"seen twice: {twice}; in the file now: {[n for n in twice if stored.count(b'%d' % n)]}; "
                         f"expunges: {[h for h in history if h[2] in twice]}\n"
                         + "\n".join(re.findall(r".*(?:Error|Warning):.*", self.tree.log("imap"))))
        self.assertGreater(len(expunged), 0)
        self.assertGreater(rounds, 1)
        self.assertNotRegex(self.tree.log("imap"), r"Dovecot: .*(Error|Fatal|Panic):")
