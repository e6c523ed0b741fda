#!/usr/bin/env bash
# The shell entry point of each Python benchmark of bench/: runs SCRIPT in a
# network namespace of its own that holds only loopback, with the build
# directory given first (default: <source>/build) passed as --build.  Without
# root the namespace cannot be made: the run is reported as skipped, status 0.
# Usage: bench/run-in-netns.sh NAME SCRIPT [BUILD_DIR] [script options...]
set -uo pipefail
name=$1
script=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    build=$(cd "$1" && pwd)
    shift
fi
"$root/tests/tools/netns-run" /usr/bin/python3 "$script" --build "$build" "$@"
status=$?
if [ $status = 77 ]; then
    echo "$name: skipped (needs root and iproute2 for its network namespace)"
    status=0
fi
exit $status
