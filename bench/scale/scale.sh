#!/usr/bin/env bash
# How Tarvex's cost grows with the work (bench/scale/scale.py says what is
# measured): CSV files and PNG plots into docs/bench/, inside a network
# namespace of its own that holds only loopback.  Needs root (the namespace,
# Postfix's master, the RAM disk, the cgroup of each server).  Exit status 1
# when a curve that should stay flat does not.
# Usage: bench/scale/scale.sh [BUILD_DIR] [scale.py options: --only startup --scale 0.5 ...]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../run-in-netns.sh" scale "$here/scale.py" "$@"
