#!/usr/bin/env bash
# The demo of `make run`: makes a demo store in the build tree when there is
# none (host "localhost", SMTP on port 2525, bound to 127.0.0.1; the password
# of root and postmaster is generated and printed this once), lists what it
# holds (domains, the accounts of each, the main settings), then runs the
# server in the foreground from its program directory, as the console starts
# it, with its log on standard error.  Ctrl-C stops it.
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
    echo "== A DKIM key for localhost: mail it relays for localhost senders is signed"
    "$ctl" dkim keygen localhost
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

echo
echo "== DNS records localhost would publish (tarvexctl dns-records localhost)"
"$ctl" dns-records localhost 2>/dev/null || true

echo
echo "== Starting Tarvex_Gui on port 2525 (Ctrl-C stops it); mail for root@localhost lands in"
echo "   $build/localhost/root/INBOX"
cd "$build/bin"
exec ./Tarvex_Gui
