#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build
# (build/), then the static checks (scripts/lint.sh: clang-tidy over every C++
# folder with build/compile_commands.json, the format of every C++ file), once
# under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then
# every fuzz target for WIRELET_FUZZ_SECONDS (default 60) with libFuzzer
# (build-fuzz/, tests/fuzz/run.sh). Every step runs even when one before it
# fails; the exit status is non-zero when any build, test or fuzz target
# failed. Last, once and on its own, the install test (CTest label
# "install": the Debian package installed with apt-get, run, and removed
# again), which is left out of both suites. WIRELET_SOAK_FULL=1 makes the soak
# runs (tests/soak) their long versions; WIRELET_SKIP_SANITIZE=1 leaves out
# the sanitizer suite, WIRELET_SKIP_FUZZ=1 the fuzzing, WIRELET_SKIP_INSTALL=1
# the install test; WIRELET_JOBS sets the parallel jobs (default: cores, at
# most 8).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --test || exit 1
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
    rm -rf "$root/$dir/soak-figures"
    (cd "$root/$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" -LE install) ||
        failed+=("$name tests")
    # The soak runs' figures (tests/soak), whatever the outcome.
    if [ -d "$root/$dir/soak-figures" ]; then
        echo "== $name soak figures"
        cat "$root/$dir/soak-figures"/*.txt
    fi
}

suite normal build -DWIRELET_WERROR=ON

# The static checks, each a step of its own that fails the run.
echo "== clang-tidy (build)"
"$root/scripts/lint.sh" tidy build || failed+=("clang-tidy")
echo "== clang-format"
"$root/scripts/lint.sh" format || failed+=("clang-format")

if [ "${WIRELET_SKIP_SANITIZE:-0}" != 1 ]; then
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    suite sanitizer build-asan -DWIRELET_WERROR=ON -DWIRELET_SANITIZE=ON -DWIRELET_BUILD_BENCH=OFF
fi

if [ "${WIRELET_SKIP_FUZZ:-0}" != 1 ]; then
    echo "== fuzz (build-fuzz)"
    "$root/tests/fuzz/run.sh" || failed+=("fuzz")
fi

# The install test changes the machine's packages for a while (and puts them
# back): nothing else runs beside it, and it runs once.
if [ "${WIRELET_SKIP_INSTALL:-0}" != 1 ]; then
    echo "== install test (build)"
    (cd "$root/build" && ctest --output-on-failure --no-tests=error -L install) ||
        failed+=("install test")
fi

if [ ${#failed[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "All builds and tests passed."
