#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a while, as many
# at once as WIRELET_JOBS allows, then prints the executions of every target.
#
#   tests/fuzz/run.sh [SECONDS [TARGET...]]
#
# SECONDS per target: the argument, else WIRELET_FUZZ_SECONDS, else 60 (what
# scripts/test.sh runs). Each target starts from its seeds (corpus/<target>/)
# and regression inputs (regressions/<target>/); what it learns is kept in
# build-fuzz/fuzz/grown/<target>/ for the next run. An input that crashes or
# breaks a property is saved in build-fuzz/fuzz/artifacts/<target>/, and the
# run fails: fix the fault and commit the input to regressions/<target>/.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/tests/fuzz"
seconds=${1:-${WIRELET_FUZZ_SECONDS:-60}}
shift || true
cores=$(nproc)
jobs=${WIRELET_JOBS:-$((cores < 8 ? cores : 8))}

CXX=clang++-14 "$root/scripts/build.sh" build-fuzz -DWIRELET_FUZZ=ON -DWIRELET_WERROR=ON ||
    exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$here"/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi

out="$root/build-fuzz/fuzz"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
    local target=$1
    local work="$out/grown/$target" artifacts="$out/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    local inputs=("$work" "$here/corpus/$target")
    [ -d "$here/regressions/$target" ] && inputs+=("$here/regressions/$target")
    "$root/build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${inputs[@]}" >"$out/$target.log" 2>&1
    echo $? >"$out/$target.status"
}

mkdir -p "$out"
echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at once"
for target in "${targets[@]}"; do
    rm -f "$out/$target.status"
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n
    done
    run_one "$target" &
done
wait

failed=0
printf '%-18s %14s %8s  %s\n' target executions exec/s result
for target in "${targets[@]}"; do
    log="$out/$target.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    status=$(cat "$out/$target.status" 2>/dev/null || echo 1)
    found=$(find "$out/artifacts/$target" -type f | head -1)
    if [ "$status" = 0 ] && [ -z "$found" ]; then
        result=ok
    else
        result="FAILED (exit $status)"
        failed=1
    fi
    printf '%-18s %14s %8s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$result"
done
if [ $failed -ne 0 ]; then
    for target in "${targets[@]}"; do
        status=$(cat "$out/$target.status" 2>/dev/null || echo 1)
        found=$(find "$out/artifacts/$target" -type f)
        if [ "$status" != 0 ] || [ -n "$found" ]; then
            echo "== $target: last lines of $log"
            tail -n 40 "$out/$target.log"
            [ -n "$found" ] && echo "inputs kept: $found (commit to tests/fuzz/regressions/$target/)"
        fi
    done
    exit 1
fi
