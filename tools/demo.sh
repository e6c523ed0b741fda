#!/usr/bin/env bash
# The demo of `make run`: makes a demo store in the build tree when there is
# none (host "localhost", SMTP on port 2525, bound to 127.0.0.1; the password
# of root and postmaster is generated and printed this once), lists what it
# holds (domains, the accounts of each, the main settings), then runs the
# server in the foreground from its program directory, as the console starts
# it, with its log on standard error.  Ctrl-C stops it.  TLS: a self-signed
# certificate for "localhost" is made under <builddir>/var/tls on the first
# run; STARTTLS is offered on 2525, implicit TLS listens on 2465 and
# submission on 2587.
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

tls="$build/var/tls"
if [ ! -e "$tls/cert.pem" ] || [ ! -e "$tls/key.pem" ]; then
    echo "== Making a self-signed certificate for localhost in $tls"
    mkdir -p "$tls"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
        -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null)
    echo
fi
# Set on the first run, and for a store made before TLS came.
set_default() {
    "$ctl" config get "$1" "$2" "${@:4}" >/dev/null 2>&1 || "$ctl" config set "$1" "$2" "${@:4}" -- "$3"
}
set_default SmtpReceiver TlsCertificateFile "$tls/cert.pem"
set_default SmtpReceiver TlsKeyFile "$tls/key.pem"
set_default SmtpReceiver SmtpsPort 2465 --int
set_default SmtpReceiver SubmissionPort 2587 --int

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
setting SmtpReceiver SmtpsPort --int
setting SmtpReceiver SubmissionPort --int
setting SmtpReceiver TlsCertificateFile
setting "" PrimaryName
setting DnsResolution DnsHostName
setting IncomingQueue IncomingFileDirectory
setting OutgoingQueue OutgoingFileDirectory

echo
echo "== DNS records localhost would publish (tarvexctl dns-records localhost)"
"$ctl" dns-records localhost 2>/dev/null || true

echo
echo "== Starting Tarvex_Gui on port 2525 (STARTTLS), 2465 (TLS) and 2587 (submission)"
echo "   (Ctrl-C stops it); mail for root@localhost lands in $build/localhost/root/INBOX"
echo "   Try: swaks -tls -s localhost:2587 -a PLAIN -au root -ap '<password>' -t root@localhost -f root@localhost"
cd "$build/bin"
exec ./Tarvex_Gui
