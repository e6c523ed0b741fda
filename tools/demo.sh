#!/usr/bin/env bash
# The demo of `make run`: makes a demo store in the build tree when there is
# none (host "localhost", SMTP on port 2525, bound to 127.0.0.1; the password
# of root and postmaster is generated and printed this once), lists what it
# holds (domains, the accounts of each, the main settings), then starts the
# IMAP and POP3 siblings (IMAP on 2143 and 2993, POP3 on 2110 and 2995) and
# runs the server in the foreground from its program directory, as the
# console starts it, with its log on standard error.  Ctrl-C stops it, and
# the siblings with it.  Run as root, the servers run as $TARVEX_DEMO_USER
# (default nobody), who is given what they write: Dovecot never runs a mail
# session as root.
# Usage: tools/demo.sh <builddir>
set -euo pipefail

build=${1:?usage: tools/demo.sh <builddir>}
build=$(cd "$build" && pwd)
ctl="$build/bin/tarvexctl"
store=${TARVEX_REGISTRY:-$build/var/registry.db}
export TARVEX_REGISTRY="$store"

if [ ! -x "$ctl" ]; then
    echo "demo: $ctl is missing; build first (make build)" >&2
    exit 1
fi

if [ ! -e "$store" ]; then
    echo "== Making the demo store $store"
    dns=()
    # The server's DNS client speaks IPv4; without an IPv4 name server in
    # resolv.conf the demo falls back to the loopback address.
    if ! grep -Eq '^[[:space:]]*nameserver[[:space:]]+[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' /etc/resolv.conf 2>/dev/null; then
        dns=(--dns 127.0.0.1)
    fi
    "$ctl" init --host localhost --port 2525 --ip 127.0.0.1 "${dns[@]}"
    "$ctl" config set Main LogToConsole 1 --int
    echo
else
    echo "== Demo store $store (exists; remove it to make a new one)"
    echo
fi

echo "== Domains (name, kind, address, description)"
"$ctl" domain list
while read -r domain _; do
    [ -n "$domain" ] || continue
    echo
    echo "== Accounts of $domain (name, type, target, description)"
    "$ctl" user list "$domain"
done < <("$ctl" domain list)

echo
echo "== Settings"
setting() {
    local value
    value=$("$ctl" config get "$@" 2>/dev/null) || value="(not set)"
    printf '%-36s %s\n' "${1:+$1\\}$2" "$value"
}
setting SmtpReceiver SmtpHostName
setting SmtpReceiver SmtpHostPort --int
setting "" PrimaryName
setting DnsResolution DnsHostName
setting IncomingQueue IncomingFileDirectory
setting OutgoingQueue OutgoingFileDirectory

# The siblings' ports (kept when the store has them) and start values.
while read -r section key port; do
    "$ctl" config get "$section" "$key" --int >/dev/null 2>&1 || "$ctl" config set "$section" "$key" "$port" --int
    setting "$section" "$key" --int
done <<'PORTS'
Tarvex-Imap ImapPort 2143
Tarvex-Imap ImapsPort 2993
Tarvex-Pop3 Pop3Port 2110
Tarvex-Pop3 Pop3sPort 2995
PORTS
"$ctl" server install Tarvex-Imap --path "$build/bin/Tarvex_MailAccess" --parameters imap
"$ctl" server install Tarvex-Pop3 --path "$build/bin/Tarvex_MailAccess" --parameters pop3

as_user=()
if [ "$(id -u)" = 0 ]; then
    user=${TARVEX_DEMO_USER:-nobody}
    group=$(id -gn "$user")
    echo
    echo "== Running as root: the servers run as $user, who now owns the store, the queue,"
    echo "   the mailboxes and the logs of the demo (run tarvexctl as $user too:"
    echo "   runuser -u $user -- $ctl ...)"
    mkdir -p "$build/out"
    chown -R "$user:$group" "$build/var" "$build/out"
    while read -r domain _; do
        [ -z "$domain" ] || [ ! -d "$build/$domain" ] || chown -R "$user:$group" "$build/$domain"
    done < <("$ctl" domain list)
    chown "$user:$group" "$build/bin"
    for file in "$build"/bin/*log*.txt "$build"/bin/*log.[0-9][0-9][0-9] "$build/bin/stats.ini"; do
        [ ! -e "$file" ] || chown "$user:$group" "$file"
    done
    as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups)
fi

cd "$build/bin"
siblings=()
stop_siblings() {
    [ ${#siblings[@]} -eq 0 ] || { kill -TERM "${siblings[@]}" 2>/dev/null; wait "${siblings[@]}" 2>/dev/null; }
}
trap stop_siblings EXIT
# Sessions of their own: Ctrl-C reaches the server, and the trap gives each
# sibling one stop request (a second one would end it at once).
for protocol in imap pop3; do
    "${as_user[@]}" setsid ./Tarvex_MailAccess "$protocol" &
    siblings+=($!)
done
echo
echo "== Started the IMAP server (ports 2143, 2993) and the POP3 server (2110, 2995), logs in"
echo "   $build/bin/imaplog.txt and pop3log.txt; reading mail: see \"Reading mail\" in README.md"
echo "== Starting Tarvex_Gui on port 2525 (Ctrl-C stops it and the siblings); mail for"
echo "   root@localhost lands in $build/localhost/root/INBOX"
"${as_user[@]}" ./Tarvex_Gui
