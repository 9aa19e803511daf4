#!/usr/bin/env bash
# Builds the Debian package: installs what is missing for it, configures DIR
# (default build-deb) for /usr with neither tests nor benchmarks, builds the
# program and the peer, and runs `cpack -G DEB`, leaving wirelet_VERSION_ARCH.deb
# in DIR and its path on the last line of the output.
#   scripts/package.sh [DIR] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-deb}
shift || true
case $dir in /*) ;; *) dir=$root/$dir ;; esac
"$root/scripts/install-deps.sh" --package >&2
echo "Building the program for /usr in $dir ..." >&2
"$root/scripts/build.sh" "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DWIRELET_BUILD_TESTS=OFF \
    -DWIRELET_BUILD_BENCH=OFF "$@" >&2
echo "Packing (cpack -G DEB) ..." >&2
rm -f "$dir"/wirelet_*.deb
(cd "$dir" && cpack -G DEB -B "$dir" >"$dir/cpack.log" 2>&1) || {
    cat "$dir/cpack.log" >&2
    exit 1
}
rm -rf "$dir/_CPack_Packages"
ls "$dir"/wirelet_*.deb
