#!/usr/bin/env bash
# Installs the Debian 12 packages Wirelet needs to build, run and test.
# Quick when everything is already there: apt is only asked for what is missing.
set -euo pipefail

packages=(
    build-essential cmake
    qt6-base-dev qt6-base-dev-tools libqt6test6
    fonts-wine fonts-wqy-microhei fonts-liberation
    # end-to-end tests and screenshots
    xvfb xdotool x11-utils imagemagick dbus-x11 dbus-daemon
    at-spi2-core python3-gi gir1.2-atspi-2.0
    # sanitizer runtime for the sanitizer build
    libclang-rt-14-dev
    # setpriv: the settings tests act as an ordinary user to meet real refusals
    util-linux
    # tests only: packaging/validate.sh and check-peer-manpage.sh check the
    # desktop entry, the metainfo, the man pages and the Debian changelog
    desktop-file-utils appstream mandoc dpkg-dev
    # tests only: the Wireshark dissector's tests (tshark, dumpcap)
    tshark
    # tests only: the fuzz targets build with clang and its libFuzzer (whose
    # runtime comes with libclang-rt-14-dev above)
    clang-14
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
# tests only: wireshark-common (pulled in by tshark) would ask whether ordinary
# users may capture; the answer is no, and nothing is asked.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
