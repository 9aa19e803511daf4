#!/usr/bin/env bash
# Installs what is missing, builds, and starts Wirelet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: starting Wirelet on a virtual X server (xvfb-run)." >&2
    exec xvfb-run -a "$root/build/app/wirelet"
fi
exec "$root/build/app/wirelet"
