#!/usr/bin/env bash
# Builds what the benchmark needs and runs it: bench/run.sh [--quick]
# Prints the window against a bare receiver on the same loads, the start-up
# of the program it builds beside the bench, and the peer beside and through
# its relay.
# WIRELET_BENCH_RECEIVER_CPUS and WIRELET_BENCH_SENDER_CPUS (taskset lists,
# e.g. 8,9 and 10-13) pin the receivers and the driver that sends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DWIRELET_BUILD_TESTS=OFF -DWIRELET_BUILD_BENCH=ON >/dev/null
cmake --build "$root/build-bench" --target wirelet-bench --target wirelet --target wirelet-peer -j"${JOBS:-8}" >/dev/null
pin=()
if [[ -n ${WIRELET_BENCH_SENDER_CPUS:-} ]]; then
    pin=(taskset -c "$WIRELET_BENCH_SENDER_CPUS")
fi
exec "${pin[@]}" "$root/build-bench/bench/wirelet-bench" "$@"
