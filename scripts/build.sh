#!/usr/bin/env bash
# Configures and builds one build tree: build.sh DIR [cmake options...]
# DIR is relative to the source tree unless absolute. WIRELET_JOBS sets the
# parallel jobs (default: the cores, at most 8); WIRELET_TARGETS, when set,
# names the only targets to build (space-separated), else everything is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
case $dir in /*) ;; *) dir=$root/$dir ;; esac
cores=$(nproc)
jobs=${WIRELET_JOBS:-$((cores < 8 ? cores : 8))}
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for target in ${WIRELET_TARGETS:-}; do
    targets+=(--target "$target")
done
cmake --build "$dir" -j"$jobs" "${targets[@]}"
