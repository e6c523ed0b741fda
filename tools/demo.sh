#!/usr/bin/env bash
# The demo of `make run`: makes a demo store in the build tree when there is
# none (host "localhost", SMTP on port 2525, bound to 127.0.0.1; the password
# of root and postmaster is generated and printed this once), lists what it
# holds (domains, the accounts of each, the main settings), then starts the
# IMAP and POP3 siblings (IMAP on 2143 and 2993, POP3 on 2110 and 2995) and
# runs the server in the foreground from its program directory, as the
# console starts it, with its log on standard error.  Ctrl-C stops it, and
# the siblings with it.  TLS: a self-signed certificate for "localhost" is
# made under <builddir>/var/tls on the first run; STARTTLS is offered on
# 2525, implicit TLS listens on 2465 and submission on 2587 (and the
# siblings use it for STARTTLS and their TLS ports).  Run as root, the
# servers run as $TARVEX_DEMO_USER (default nobody), who is given what they
# write: Dovecot never runs a mail session as root.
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
# Integer settings that the store holds only once they are set.
setting_or_default() {
    local value
    value=$("$ctl" config get "$1" "$2" --int 2>/dev/null) || value="$3 (default)"
    printf '%-36s %s\n' "$1\\$2" "$value"
}
setting_or_default SmtpReceiver EsmtpExtensions 1
setting_or_default SmtpReceiver RejectUnknownRecipients 1

echo
echo "== DNS records localhost would publish (tarvexctl dns-records localhost)"
"$ctl" dns-records localhost 2>/dev/null || true

# The siblings' ports (kept when the store has them) and start values.
while read -r section key port; do
    set_default "$section" "$key" "$port" --int
    setting "$section" "$key" --int
done <<'PORTS'
Tarvex-Imap ImapPort 2143
Tarvex-Imap ImapsPort 2993
Tarvex-Pop3 Pop3Port 2110
Tarvex-Pop3 Pop3sPort 2995
PORTS
"$ctl" server install imap
"$ctl" server install pop3

as_user=()
if [ "$(id -u)" = 0 ]; then
    user=${TARVEX_DEMO_USER:-nobody}
    group=$(id -gn "$user")
    echo
    echo "== Running as root: the servers run as $user, who now owns the store, the queue,"
    echo "   the mailboxes, the certificate and the logs of the demo (run tarvexctl as"
    echo "   $user too: runuser -u $user -- $ctl ...)"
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
echo "== Starting Tarvex_Gui on port 2525 (STARTTLS), 2465 (TLS) and 2587 (submission)"
echo "   (Ctrl-C stops it and the siblings); mail for root@localhost lands in"
echo "   $build/localhost/root/INBOX"
echo "   Try: swaks -tls -s localhost:2587 -a PLAIN -au root -ap '<password>' -t root@localhost -f root@localhost"
"${as_user[@]}" ./Tarvex_Gui
