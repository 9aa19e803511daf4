#!/usr/bin/env bash
# Installs what is missing, builds the program and the peer, and starts Wirelet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
echo "Building wirelet and wirelet-peer in build/ ..." >&2
WIRELET_TARGETS="wirelet wirelet-peer" "$root/scripts/build.sh" build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting Wirelet on a virtual X server (xvfb-run)." >&2
    exec xvfb-run -a "$root/build/app/wirelet"
fi
echo "Starting build/app/wirelet" >&2
exec "$root/build/app/wirelet"
