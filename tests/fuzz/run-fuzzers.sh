#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build (TARVEX_FUZZ=ON) for a bounded
# time, a few at once.  Each starts from its committed corpus
# (<folder>/fuzz/corpus/<name>/, read only) and keeps the inputs it finds in
# BUILD/fuzz/corpus/<name>/; a finding is written to BUILD/fuzz/findings/<name>/
# and fails the run.  Keep a fixed finding's input in the committed corpus:
# `make test` replays it.
# Usage: run-fuzzers.sh BUILD_DIR SECONDS_PER_TARGET [PARALLEL] [NAME_REGEX]
set -u

build=${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS [PARALLEL] [NAME_REGEX]}
seconds=${2:?usage: run-fuzzers.sh BUILD_DIR SECONDS [PARALLEL] [NAME_REGEX]}
parallel=${3:-4}
only=${4:-.}
list="$build/fuzz/targets.txt"
[ -s "$list" ] || { echo "run-fuzzers: no $list (configure with -DTARVEX_FUZZ=ON)" >&2; exit 2; }

# A finding must stop its program with a report (ASan and UBSan abort,
# libFuzzer catches the abort); leaks count as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
    local name=$1 binary=$2 seeds=$3
    local work="$build/fuzz/corpus/$name" findings="$build/fuzz/findings/$name"
    mkdir -p "$work" "$findings" "$build/fuzz/logs"
    "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$findings/" "$work" "$seeds" >"$build/fuzz/logs/$name.log" 2>&1
    echo $? >"$build/fuzz/logs/$name.status"
}

names=()
while read -r name binary seeds; do
    [[ "$name" =~ $only ]] || continue
    [ -x "$binary" ] || { echo "run-fuzzers: $binary is not built" >&2; exit 2; }
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
    echo "fuzzing $name for ${seconds}s"
    rm -rf "$build/fuzz/findings/$name" "$build/fuzz/logs/$name.status"
    run_one "$name" "$binary" "$seeds" &
    names+=("$name")
done <"$list"
wait
[ "${#names[@]}" -gt 0 ] || { echo "run-fuzzers: no target matches '$only'" >&2; exit 2; }

failed=0
for name in "${names[@]}"; do
    status=$(cat "$build/fuzz/logs/$name.status" 2>/dev/null || echo '?')
    log="$build/fuzz/logs/$name.log"
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    found=$(find "$build/fuzz/findings/$name" -type f | wc -l)
    if [ "$status" != 0 ] || [ "$found" -ne 0 ]; then
        failed=1
        echo "FINDING $name (exit $status, ${runs:-?} runs): $log"
        find "$build/fuzz/findings/$name" -type f -printf '    %p\n'
    else
        echo "ok      $name: ${runs:-?} runs, no finding"
    fi
done
exit $failed
