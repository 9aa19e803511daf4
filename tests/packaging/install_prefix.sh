#!/usr/bin/env bash
# Configures TREE for the install prefix PREFIX, builds what is installed and
# installs it there with `cmake --install`, replacing an earlier run's files.
#   install_prefix.sh SOURCE_DIR TREE PREFIX
set -euo pipefail
src=$1 tree=$2 prefix=$3
rm -rf "$prefix"
WIRELET_TARGETS="wirelet wirelet-peer packaging_data" "$src/scripts/build.sh" "$tree" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DWIRELET_BUILD_TESTS=OFF -DWIRELET_BUILD_BENCH=OFF
cmake --install "$tree" >/dev/null
for file in bin/wirelet bin/wirelet-peer share/applications/io.github.wirelet.Wirelet.desktop \
    share/man/man1/wirelet.1.gz share/doc/wirelet/copyright; do
    [ -e "$prefix/$file" ] || {
        echo "cmake --install left out $file" >&2
        exit 1
    }
done
echo "installed under $prefix"
