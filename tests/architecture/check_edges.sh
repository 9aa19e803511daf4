#!/usr/bin/env bash
# The edge test: configures the source tree afresh into a temporary directory
# to get the link graph (cmake --graphviz), then holds includes and link edges
# to the table in check_edges.py. check_edges.sh SOURCE_DIR QT_INCLUDE_DIR
set -euo pipefail
src=$1 qt=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S "$src" -B "$work/build" --graphviz="$work/graph.dot" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    exit 1
}
exec /usr/bin/python3 "$(dirname "$0")/check_edges.py" "$src" "$qt" --graphviz "$work/graph.dot"
