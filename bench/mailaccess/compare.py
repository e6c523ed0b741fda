"""The IMAP sibling against a stock Dovecot on the same mailbox, in one run:
login, then SELECT INBOX and FETCH of the headers of its 1,000 messages.
Both are the machine's Dovecot; the sibling's logins go through the store
(its login dictionary answers the passdb, and the last_login plugin's write
to it registers the client's address), the stock instance's through a
passwd-file.  Printed: the median
login time of each and their difference (goal: under 5 ms more for the
sibling), and the median time of SELECT plus FETCH of each with their ratio
(stock / sibling; goal: at least 0.9).  Rounds alternate between the two.
Runs as root inside a network namespace (bench/mailaccess/compare.sh)."""

import argparse
import imaplib
import os
import smtplib
import statistics
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests"))
from peers.dovecot import PrivateDovecot  # noqa: E402


class StockDovecot(PrivateDovecot):
    """A stock private Dovecot, run as uid:gid, on `home`'s INBOX with a passwd-file
    (user root@localhost) and its index files apart from the sibling's."""

    def __init__(self, home, port, uid, gid, password):
        super().__init__(port, run_as=(uid, gid), prefix="tarvex-bench-stock-")
        self.home, self.uid, self.gid, self.password = home, uid, gid, password
        os.makedirs(os.path.join(self.dir, "index"))
        self.passwd = os.path.join(self.dir, "passwd")
        with open(self.passwd, "w") as f:
            f.write(f"root@localhost:{{PLAIN}}{password}:{uid}:{gid}::{home}::\n")

    def settings(self):
        user = subprocess.run(["id", "-nu", str(self.uid)], capture_output=True, text=True).stdout.strip()
        group = subprocess.run(["id", "-ng", str(self.uid)], capture_output=True, text=True).stdout.strip()
        index = f"{self.dir}/index/%d/%n"
        return f"""
instance_name = bench-stock
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
first_valid_uid = {self.uid}
auth_mechanisms = plain
passdb {{
  driver = passwd-file
  args = {self.passwd}
}}
userdb {{
  driver = passwd-file
  args = {self.passwd}
}}
mail_location = mbox:%h:INBOX=%h/INBOX:INDEX={index}:CONTROL={index}
mbox_write_locks = dotlock fcntl
"""


def one_round(port, user, password):
    began = time.perf_counter()
    imap = imaplib.IMAP4("127.0.0.1", port)
    imap.login(user, password)
    logged_in = time.perf_counter()
    count = int(imap.select("INBOX")[1][0])
    _, data = imap.fetch("1:*", "(BODY.PEEK[HEADER])")
    fetched = time.perf_counter()
    imap.logout()
    headers = sum(1 for item in data if isinstance(item, tuple))
    assert headers == count, (headers, count)
    return (logged_in - began) * 1000, (fetched - logged_in) * 1000, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    os.environ["TARVEX_BUILD_DIR"] = args.build
    from siblings import HOST, PASSWORD, SiblingTree, unavailable, wait_until
    from tarvexlib import free_loopback_ports

    reason = unavailable()
    if reason:
        print("compare: skipped:", reason)
        return 0
    tree = SiblingTree()
    stock = None
    try:
        tree.start_server("smtp")
        with smtplib.SMTP("127.0.0.1", tree.smtp_port) as smtp:
            for n in range(args.messages):
                smtp.sendmail("ann@localhost", ["root@localhost"],
                              b"Subject: message %d\r\nFrom: ann@localhost\r\nTo: root@localhost\r\n\r\n%s\r\n"
                              % (n, b"body line\r\n" * 20))
        inbox = tree.path(HOST, "root", "INBOX")
        if not wait_until(lambda: open(inbox, "rb").read().count(b"\nFrom - ") + 1 >= args.messages, 120):
            raise SystemExit("the messages were not all delivered")
        tree.stop(tree.servers.pop("smtp"))
        tree.start_server("imap")
        (stock_port,) = free_loopback_ports(1)
        stock = StockDovecot(tree.path(HOST, "root"), stock_port, tree.uid, tree.gid, PASSWORD)
        try:
            stock.start()
        except RuntimeError as error:
            raise SystemExit("the stock Dovecot did not start: " + str(error)[-2000:])
        servers = {"siblings": (tree.ports["ImapPort"], "root"), "stock": (stock_port, "root@localhost")}
        for name, (port, user) in servers.items():  # index files built, caches warm
            one_round(port, user, PASSWORD)
        results = {name: [] for name in servers}
        for n in range(args.rounds):
            order = list(servers) if n % 2 == 0 else list(reversed(servers))
            for name in order:
                results[name].append(one_round(*servers[name], PASSWORD))
        login = {name: statistics.median(r[0] for r in rows) for name, rows in results.items()}
        fetch = {name: statistics.median(r[1] for r in rows) for name, rows in results.items()}
        count = results["siblings"][0][2]
        print(f"IMAP login + SELECT + FETCH of the headers of {count} messages, {args.rounds} rounds each")
        print(f"{'':28} {'siblings':>10} {'stock':>10}")
        print(f"{'login, median ms':28} {login['siblings']:10.2f} {login['stock']:10.2f}"
              f"   siblings - stock: {login['siblings'] - login['stock']:+.2f} ms (goal < 5)")
        print(f"{'SELECT + FETCH, median ms':28} {fetch['siblings']:10.2f} {fetch['stock']:10.2f}"
              f"   stock / siblings: {fetch['stock'] / fetch['siblings']:.2f} (goal >= 0.9)")
        return 0
    finally:
        if stock is not None:
            stock.stop()
        tree.cleanup()


if __name__ == "__main__":
    sys.exit(main())
