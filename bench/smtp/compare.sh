#!/usr/bin/env bash
# Measures Tarvex and a private Postfix with the same SMTP load generator in
# one run, inside a network namespace of its own that holds only loopback,
# and prints each figure with its ratio (bench/smtp/compare.py says which).
# Needs root (the namespace, Postfix's master, port 25 of the sink inside the
# namespace).  The machine's own Postfix is never started: nothing may
# listen on port 25 of the host afterwards that did not before.
# Usage: bench/smtp/compare.sh [BUILD_DIR] [compare.py options: --scale 0.5 --only deliver-1k-8,...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

port25() { ss -Hltn 'sport = :25' 2>/dev/null | wc -l; }
before=$(port25)
"$here/../run-in-netns.sh" compare "$here/compare.py" "$@"
status=$?
after=$(port25)
if [ "$after" -gt "$before" ]; then
    echo "compare: something listens on port 25 of the host now that did not before" >&2
    status=1
fi
exit $status
