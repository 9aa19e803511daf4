#!/usr/bin/env bash
# Regenerates the committed PNG icons from their SVG sources, for maintainers
# after an edit of an SVG; the build only installs the committed files.
# Needs rsvg-convert (Debian package librsvg2-bin).
#   packaging/render-icons.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
icons="$here/icons"
id=io.github.wirelet.Wirelet
scalable="$icons/scalable/$id.svg"
# The scalable drawing blurs into mud at 16 px, so that size has its own
# drawing on the pixel grid.
small="$icons/source/$id-16.svg"

command -v rsvg-convert >/dev/null || {
    echo "render-icons.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
    exit 1
}

for size in 16 22 24 32 48 64 128 256; do
    source="$scalable"
    [ "$size" -eq 16 ] && source="$small"
    mkdir -p "$icons/${size}x${size}"
    rsvg-convert --width "$size" --height "$size" --format png \
        --output "$icons/${size}x${size}/$id.png" "$source"
    echo "${size}x${size}/$id.png from ${source#"$here"/}"
done
