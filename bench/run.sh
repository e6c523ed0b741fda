#!/usr/bin/env bash
# Runs every benchmark program of the build (build/bench/*), each in a
# scratch install root so that no benchmark touches a real store.
set -euo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  scratch=$(mktemp -d)
  TARVEX_REGISTRY="$scratch/registry.db" TARVEX_RUN_DIR="$scratch/run" TARVEX_SCRATCH="$scratch" \
    "$b" || status=1
  rm -rf "$scratch"
done
exit $status
