#!/usr/bin/env bash
# Configures and builds one build tree: build.sh DIR [cmake options...]
# WIRELET_JOBS sets the parallel jobs (default: the cores, at most 8).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build}
shift || true
cores=$(nproc)
jobs=${WIRELET_JOBS:-$((cores < 8 ? cores : 8))}
cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$root/$dir" -j"$jobs"
