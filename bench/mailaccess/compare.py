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
import shutil
import smtplib
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))


def stock_dovecot(directory, home, port, uid, gid, password):
    """A stock private Dovecot on `home`'s INBOX with a passwd-file; returns (process, conf)."""
    for sub in ("run", "state", "index"):
        os.makedirs(os.path.join(directory, sub))
    passwd = os.path.join(directory, "passwd")
    with open(passwd, "w") as f:
        f.write(f"root@localhost:{{PLAIN}}{password}:{uid}:{gid}::{home}::\n")
    user = subprocess.run(["id", "-nu", str(uid)], capture_output=True, text=True).stdout.strip()
    group = subprocess.run(["id", "-ng", str(uid)], capture_output=True, text=True).stdout.strip()
    conf = os.path.join(directory, "dovecot.conf")
    with open(conf, "w") as f:
        f.write(f"""base_dir = {directory}/run
state_dir = {directory}/state
instance_name = bench-stock
protocols = imap
listen = 127.0.0.1
log_path = /dev/stderr
ssl = no
default_login_user = {user}
default_internal_user = {user}
default_internal_group = {group}
first_valid_uid = {uid}
auth_mechanisms = plain
passdb {{
  driver = passwd-file
  args = {passwd}
}}
userdb {{
  driver = passwd-file
  args = {passwd}
}}
mail_location = mbox:%h:INBOX=%h/INBOX:INDEX={directory}/index/%d/%n:CONTROL={directory}/index/%d/%n
mbox_write_locks = dotlock fcntl
service imap-login {{
  inet_listener imap {{
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
  chroot =
}}
service anvil {{
  chroot =
}}
""")
    for root, dirs, files in os.walk(directory):
        for name in dirs + files + [""]:
            os.chown(os.path.join(root, name), uid, gid)
    process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf], user=uid, group=gid, extra_groups=[],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=open(os.path.join(directory, "log.txt"), "a"))
    return process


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
    from siblings import HOST, PASSWORD, SiblingTree, distinct_ports, unavailable, wait_until

    reason = unavailable()
    if reason:
        print("compare: skipped:", reason)
        return 0
    tree = SiblingTree()
    stock_dir = tempfile.mkdtemp(prefix="tarvex-bench-stock-")
    os.chmod(stock_dir, 0o755)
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
        (stock_port,) = distinct_ports(1)
        stock = stock_dovecot(os.path.join(stock_dir, "d"), tree.path(HOST, "root"), stock_port, tree.uid,
                              tree.gid, PASSWORD)
        if not wait_until(lambda: tree.listening(stock_port), 20):
            log = os.path.join(stock_dir, "d", "log.txt")
            raise SystemExit("the stock Dovecot did not start: " +
                             (open(log).read()[-2000:] if os.path.exists(log) else "no log"))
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
            stock.terminate()
            stock.wait(30)
        shutil.rmtree(stock_dir, ignore_errors=True)
        tree.cleanup()


if __name__ == "__main__":
    sys.exit(main())
