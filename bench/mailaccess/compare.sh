#!/usr/bin/env bash
# The IMAP sibling against a stock private Dovecot on the same mailbox, in
# one run inside a loopback-only network namespace (bench/mailaccess/
# compare.py says what is measured).  Needs root; the machine's own Dovecot
# is never started.
# Usage: bench/mailaccess/compare.sh [BUILD_DIR] [compare.py options: --messages 1000 --rounds 30]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../run-in-netns.sh" compare "$here/compare.py" "$@"
