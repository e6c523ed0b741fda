#!/usr/bin/env bash
# Makes the README's screenshots of the console: a demo store with two
# domains and a few accounts in a scratch directory (nothing of the build's
# own store is touched), then `Tarvex_Config --screenshots` renders the menu,
# every page and the dialogs from it, offscreen.
# Usage: tools/screenshots.sh <builddir> [<outdir>]   (default docs/screenshots)
set -euo pipefail

build=$(cd "${1:?usage: tools/screenshots.sh <builddir> [<outdir>]}" && pwd)
out=${2:-$(dirname "$0")/../docs/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d /tmp/tarvex-screenshots-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

export TARVEX_REGISTRY=$scratch/registry.db TARVEX_RUN_DIR=$scratch/run QT_QPA_PLATFORM=offscreen
ctl() { "$build/bin/tarvexctl" "$@" >/dev/null; }
secret() { head -c 12 /dev/urandom | base64; }

ctl init --host mail.example.org --ip 192.0.2.10 --dns 192.0.2.53 --password "$(secret)"
ctl config set Main BaseDir "$scratch/mail/"
ctl domain add example.net --ip 192.0.2.20 --description "Sales office" --password "$(secret)"
ctl user add mail.example.org ann --description "Ann Example" --password "$(secret)"
ctl user add mail.example.org sales --alias-to ann --description "Sales enquiries"
ctl user add mail.example.org joe --forward-to joe@elsewhere.example --description "Joe (away)"
ctl user add example.net bob --description "Bob Example" --password "$(secret)"
ctl dns set 192.0.2.53 192.0.2.54
ctl access trusted add 10.1.0.1-50
ctl access filtered add 198.51.100.*
ctl access filtered add 203.0.113.7
ctl access blackhole-list on bl.example.org
ctl config set "" StartingDirectory "$scratch/"
now=$(date +%s)
cat > "$scratch/stats.ini" <<STATS
[Main]
Starts=12
LastStart;date=$((now - 3600))
[SmtpReceiver]
Connections=1840
ReceivedMessages=1622
RefusedRelay=37
[AccountHandler]
LocalDeliveries=1571
Forwards=44
[OutgoingQueue]
SentMessages=210
Retries=9
STATS

"$build/bin/Tarvex_Config" --screenshots "$out" 2> >(grep -v 'plugin does not support\|XDG_RUNTIME_DIR' >&2)
