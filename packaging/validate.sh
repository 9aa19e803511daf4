#!/usr/bin/env bash
# Validates the package's data files as they will be installed: the desktop
# entry, the AppStream metainfo, both man pages, the icons, the Debian changelog
# and copyright. The .in templates are configured with the version first, as
# CMake's configure_file does.
#   packaging/validate.sh [VERSION]
# VERSION defaults to the one of project() in the top CMakeLists.txt.
# Needs desktop-file-utils, appstream, mandoc and dpkg-dev.
# Exit status: 0 all valid, 1 a problem (each one is listed), 2 cannot run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
id=io.github.wirelet.Wirelet

cannot() {
    echo "validate.sh: $*" >&2
    exit 2
}
for tool in desktop-file-validate appstreamcli mandoc dpkg-parsechangelog; do
    command -v "$tool" >/dev/null || cannot "$tool is missing (scripts/install-deps.sh installs it)"
done

version=${1:-$(sed -nE 's/^[[:space:]]*project\([^)]*VERSION[[:space:]]+([0-9][0-9.]*).*/\1/p' \
    "$top/CMakeLists.txt" | head -n 1)}
[ -n "$version" ] || cannot "no VERSION in the project() of $top/CMakeLists.txt"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

problems=0
checked=0 # problems when the current group of checks began
begin() { checked=$problems; }
# Reports a group of checks as passed when it found no problem.
passed() { [ "$problems" -ne "$checked" ] || echo "ok: $1"; }
problem() {
    echo "FAIL: $*"
    problems=$((problems + 1))
}
# Runs a check: its output is shown, and it fails on a non-zero exit status or
# on an output line matching the pattern $1 (findings a tool reports yet passes).
check() {
    local findings=$1 name=$2
    shift 2
    local output status=0
    output=$("$@" 2>&1) || status=$?
    [ -z "$output" ] || printf '%s\n' "$output"
    if [ "$status" -ne 0 ]; then
        problem "$name (exit status $status)"
    elif [ -n "$findings" ] && grep -qE "$findings" <<<"$output"; then
        problem "$name"
    else
        echo "ok: $name"
    fi
}

# The installed layout, configured as the install rules will produce it.
stage=$work/stage/usr/share
mkdir -p "$stage/applications" "$stage/metainfo" "$stage/man/man1"
configure() { # template output
    sed "s/@PROJECT_VERSION@/$version/g" "$1" >"$2"
    if grep -qE '@[A-Za-z_][A-Za-z0-9_]*@' "$2"; then
        problem "${1#"$top"/}: a variable other than @PROJECT_VERSION@ is left unset:" \
            "$(grep -oE '@[A-Za-z_][A-Za-z0-9_]*@' "$2" | sort -u | tr '\n' ' ')"
    fi
}
cp "$here/$id.desktop" "$stage/applications/"
configure "$here/$id.metainfo.xml.in" "$stage/metainfo/$id.metainfo.xml"
configure "$here/man/wirelet.1.in" "$stage/man/man1/wirelet.1"
configure "$here/man/wirelet-peer.1.in" "$stage/man/man1/wirelet-peer.1"

# Hints fail too: one (two main categories) means the entry shows twice in
# some menus.
check '(error|warning|hint):' "desktop entry" desktop-file-validate "$stage/applications/$id.desktop"

# validate-tree validates every metainfo file of the tree and also checks that
# its launchable desktop entry is there. Infos fail too; pedantic notes do not.
check '^ *[IWE]: ' "AppStream metainfo" appstreamcli validate-tree --no-net "$work/stage"
grep -q "<release version=\"$version\"" "$stage/metainfo/$id.metainfo.xml" ||
    problem "the metainfo has no release $version"

for page in wirelet wirelet-peer; do
    check '' "man page $page(1)" mandoc -T lint -W warning "$stage/man/man1/$page.1"
done

# Each PNG must be the size its folder names (its IHDR width and height).
begin
for size in 16 22 24 32 48 64 128 256; do
    png=$here/icons/${size}x${size}/$id.png
    if [ ! -f "$png" ]; then
        problem "icon ${size}x${size} is missing"
        continue
    fi
    read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
        awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
    if [ "$w" != "$size" ] || [ "$h" != "$size" ]; then
        problem "icon ${size}x${size} is ${w}x${h}"
    fi
done
grep -q 'viewBox="0 0 128 128"' "$here/icons/scalable/$id.svg" ||
    problem "the scalable icon has no 128x128 viewBox"
passed "icons"

# The latest Debian changelog entry is this version (a Debian revision aside),
# and so is the upstream changelog's latest heading.
begin
changelog_version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version \
    2>"$work/changelog.err") || problem "debian/changelog cannot be parsed"
# A badly formed entry is only warned about, on stderr.
[ ! -s "$work/changelog.err" ] || problem "debian/changelog: $(cat "$work/changelog.err")"
[ "${changelog_version%-*}" = "$version" ] ||
    problem "debian/changelog's latest entry is $changelog_version, not $version"
grep -m1 '^## ' "$top/CHANGELOG.md" | grep -q "^## $version " ||
    problem "CHANGELOG.md's latest heading is not $version"
passed "changelogs"

# debian/copyright is machine-readable, and its MIT text is the one in LICENSE
# (LICENSE without its title and copyright lines).
begin
head -n 1 "$here/debian/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    problem "debian/copyright does not start with the DEP-5 Format line"
awk 'text {print} /^$/ {blank = 1; next} blank && /^License: MIT$/ {text = 1} {blank = 0}' \
    "$here/debian/copyright" | sed 's/^ //; s/^\.$//' >"$work/copyright-mit"
tail -n +5 "$top/LICENSE" | diff -u - "$work/copyright-mit" >"$work/licence.diff" ||
    problem "debian/copyright's MIT text differs from LICENSE: $(cat "$work/licence.diff")"
passed "copyright"

if [ "$problems" -ne 0 ]; then
    echo "validate.sh: $problems problem(s), version $version"
    exit 1
fi
echo "validate.sh: all valid, version $version"
