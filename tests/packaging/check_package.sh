#!/usr/bin/env bash
# Checks the Debian package that package_build made: its control fields, every
# file it holds (nothing missing, nothing more) with its mode, the data files as
# installed (validators, man pages), the peer's version, and lintian.
#   check_package.sh DEB_DIR SOURCE_DIR VERSION
set -euo pipefail
deb_dir=$1 src=$2 version=$3
id=io.github.wirelet.Wirelet

debs=("$deb_dir"/wirelet_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || {
    echo "expected one wirelet_*.deb in $deb_dir, found: ${debs[*]}" >&2
    exit 1
}
deb=${debs[0]}
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

problems=0
problem() {
    echo "FAIL: $*"
    problems=$((problems + 1))
}
expect_field() { # field expected-value
    local value
    value=$(dpkg-deb -f "$deb" "$1")
    [ "$value" = "$2" ] || problem "$1 is '$value', not '$2'"
}

[ "$(basename "$deb")" = "wirelet_${version}_${arch}.deb" ] || problem "file name $(basename "$deb")"
expect_field Package wirelet
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Maintainer "Wirelet developers <wirelet@example.invalid>"
expect_field Section net
expect_field Priority optional
# Depends: the libraries found in the binaries (toml++'s for the peer's rules),
# and the window's two fonts.
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/ .*//')
for needed in fonts-wine fonts-wqy-microhei libqt6widgets6 libqt6gui6 libqt6core6 libc6 libstdc++6 \
    libtomlplusplus3; do
    grep -qxF "$needed" <<<"$depends_names" || problem "Depends lacks $needed: $depends"
done
[ -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)" ] || problem "no extended description"

# Every file, by path and mode.
root=$work/root
dpkg -x "$deb" "$root"
{
    echo "755 usr/bin/wirelet"
    echo "755 usr/bin/wirelet-peer"
    echo "644 usr/share/applications/$id.desktop"
    echo "644 usr/share/metainfo/$id.metainfo.xml"
    echo "644 usr/share/icons/hicolor/scalable/apps/$id.svg"
    for size in 16 22 24 32 48 64 128 256; do
        echo "644 usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
    done
    echo "644 usr/share/man/man1/wirelet.1.gz"
    echo "644 usr/share/man/man1/wirelet-peer.1.gz"
    for doc in README.md LICENSE CHANGELOG.md copyright changelog.gz; do
        echo "644 usr/share/doc/wirelet/$doc"
    done
    for example in echo login misbehave; do
        echo "644 usr/share/doc/wirelet/examples/$example.toml"
    done
} | sort >"$work/expected"
# The Wireshark dissector, once there is one, goes to Wireshark's Lua plugins.
dissector_pattern='^644 usr/lib/[^/]+/wireshark/plugins/wirelet\.lua$'
(cd "$root" && find . -type f -printf '%m %P\n' | sort) >"$work/found"
if [ -f "$src/tools/wireshark/wirelet.lua" ]; then
    grep -qE "$dissector_pattern" "$work/found" || problem "the Wireshark dissector is missing"
fi
grep -vE "$dissector_pattern" "$work/found" | diff -u "$work/expected" - >"$work/files.diff" ||
    problem "the package's files differ from those expected (- missing, + extra):
$(cat "$work/files.diff")"

# The files as installed: the same data, configured for this version.
cmp -s "$root/usr/share/doc/wirelet/copyright" "$src/packaging/debian/copyright" ||
    problem "copyright differs from packaging/debian/copyright"
zcat "$root/usr/share/doc/wirelet/changelog.gz" | cmp -s - "$src/packaging/debian/changelog" ||
    problem "changelog.gz is not packaging/debian/changelog"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$id.metainfo.xml" ||
    problem "the metainfo has no release $version"
grep -qx "Exec=wirelet" "$root/usr/share/applications/$id.desktop" ||
    problem "the desktop entry does not start wirelet"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || problem "desktop-file-validate"
appstreamcli validate-tree --no-net "$root" || problem "appstreamcli validate-tree"
for page in wirelet wirelet-peer; do
    mandoc -T lint -W warning "$root/usr/share/man/man1/$page.1.gz" || problem "mandoc: $page.1.gz"
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.Os Wirelet $version$" ||
        problem "$page.1.gz is not configured for $version"
done
peer_version=$("$root/usr/bin/wirelet-peer" --version) || problem "wirelet-peer --version failed"
[ "$peer_version" = "wirelet-peer $version" ] || problem "wirelet-peer --version says '$peer_version'"

# lintian: no error and no warning. (Informational tags are not checked: the
# header word "Opeate" is the window's own text, not a typo to correct.)
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>"$work/lintian.err"; then
    problem "lintian reports errors or warnings (above)"
fi
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true

if [ "$problems" -ne 0 ]; then
    echo "check_package: $problems problem(s) in $(basename "$deb")"
    exit 1
fi
echo "check_package: $(basename "$deb") holds $(wc -l <"$work/found") files, all as expected"
