#!/usr/bin/env bash
# The IMAP sibling against a stock private Dovecot on the same mailbox, in
# one run inside a loopback-only network namespace (bench/mailaccess/
# compare.py says what is measured).  Needs root; the machine's own Dovecot
# is never started.
# Usage: bench/mailaccess/compare.sh [BUILD_DIR] [compare.py options: --messages 1000 --rounds 30]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$(cd "$1" && pwd)
    shift
fi
"$root/tests/tools/netns-run" /usr/bin/python3 "$here/compare.py" --build "$build" "$@"
status=$?
if [ $status = 77 ]; then
    echo "compare: skipped (needs root and iproute2 for its network namespace)"
    status=0
fi
exit $status
