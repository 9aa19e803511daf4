#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build
# (build/), once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), then every fuzz target for WIRELET_FUZZ_SECONDS (default 60)
# with libFuzzer (build-fuzz/, tests/fuzz/run.sh). Every step runs even when one
# before it fails; the exit status is non-zero when any build, test or fuzz
# target failed. WIRELET_SKIP_SANITIZE=1 leaves out the sanitizer suite,
# WIRELET_SKIP_FUZZ=1 the fuzzing; WIRELET_JOBS sets the parallel jobs
# (default: cores, at most 8).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" || exit 1
cores=$(nproc)
jobs=${WIRELET_JOBS:-$((cores < 8 ? cores : 8))}
export WIRELET_JOBS=$jobs

failed=()

# suite NAME DIR [cmake options...]: builds DIR and runs its tests.
suite() {
    local name=$1 dir=$2
    shift 2
    echo "== $name build ($dir)"
    if ! "$root/scripts/build.sh" "$dir" "$@"; then
        failed+=("$name build")
        return
    fi
    echo "== $name tests ($dir)"
    (cd "$root/$dir" && ctest --output-on-failure --no-tests=error -j"$jobs") || failed+=("$name tests")
}

suite normal build -DWIRELET_WERROR=ON
if [ "${WIRELET_SKIP_SANITIZE:-0}" != 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    suite sanitizer build-asan -DWIRELET_WERROR=ON -DWIRELET_SANITIZE=ON -DWIRELET_BUILD_BENCH=OFF
fi

if [ "${WIRELET_SKIP_FUZZ:-0}" != 1 ]; then
    echo "== fuzz (build-fuzz)"
    "$root/tests/fuzz/run.sh" || failed+=("fuzz")
fi

if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "All builds and tests passed."
