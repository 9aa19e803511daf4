#!/usr/bin/env bash
# Installs the Debian 12 packages Wirelet needs: by default what building and
# running it needs; with --package also what making its Debian package needs;
# with --test also what its tests need (the package's tools included).
#   scripts/install-deps.sh [--package | --test]
# Quick when everything is already there: apt is only asked for what is missing.
set -euo pipefail

# Building and running.
run_packages=(
    build-essential cmake
    qt6-base-dev qt6-base-dev-tools libqt6test6
    # wirelet-peer's rules files (TOML)
    libtomlplusplus-dev
    # the window's fonts: the bitmap sans-serif, its fallback, the Chinese texts
    fonts-wine fonts-liberation fonts-wqy-microhei
    # scripts/run.sh starts a virtual X server when there is no display
    xvfb
    # the benchmark's paint rows read the X server's damage reports
    libxcb-damage0-dev
)

# Making the Debian package: dpkg-shlibdeps computes its Depends.
package_packages=(dpkg-dev)

# Tests only. One group a line; add new test tools here.
test_packages=(
    # end-to-end tests and screenshots
    xdotool x11-utils imagemagick dbus-x11 dbus-daemon
    at-spi2-core python3-gi gir1.2-atspi-2.0
    # sanitizer runtime for the sanitizer build
    libclang-rt-14-dev
    # setpriv: the settings tests act as an ordinary user to meet real refusals
    util-linux
    # the package and its data files: dpkg-parsechangelog (dpkg-dev), the
    # validators, lintian, and man for the installed pages
    desktop-file-utils appstream mandoc lintian man-db
    # the Wireshark dissector's tests (tshark, dumpcap)
    tshark
    # the soak runs: memcheck (prlimit comes with util-linux above)
    valgrind
    # the fuzz targets build with clang and its libFuzzer (whose runtime comes
    # with libclang-rt-14-dev above)
    clang-14
    # the static checks of scripts/lint.sh
    clang-tidy-14 clang-format-14
)

packages=("${run_packages[@]}")
case ${1:-} in
--package) packages+=("${package_packages[@]}") ;;
--test) packages+=("${package_packages[@]}" "${test_packages[@]}") ;;
"") ;;
*)
    echo "usage: $0 [--package | --test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing ${#missing[@]} missing Debian package(s): ${missing[*]}" >&2
echo "(apt-get update, then apt-get install; this can take a few minutes)" >&2
# wireshark-common (pulled in by tshark) would ask whether ordinary users may
# capture; the answer is no, and nothing is asked.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
