#!/usr/bin/env bash
# Runs every Google Benchmark program of the build (build/bench/bench_*),
# each in a scratch install root so that no benchmark touches a real store.
# The SMTP load generator (build/bench/smtp_loadgen) takes a server to
# drive: bench/smtp/compare.sh runs it.
set -euo pipefail
build=${1:-build}
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  scratch=$(mktemp -d)
  TARVEX_REGISTRY="$scratch/registry.db" TARVEX_RUN_DIR="$scratch/run" TARVEX_SCRATCH="$scratch" \
    "$b" || status=1
  rm -rf "$scratch"
done
exit $status
