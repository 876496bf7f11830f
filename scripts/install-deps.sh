#!/usr/bin/env bash
# Installs what Morvane needs to build, run and test on Debian 12.
# Only packages that are missing are installed, so a second run is quick.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libtorrent-rasterbar-dev libboost-log-dev libboost-dev libssl-dev
    p7zip-full xdelta3
    aria2  # a second BitTorrent client, for tests that download from the mirror
    xvfb xauth iproute2 util-linux
    # A case-insensitive file system for the tests: exFAT in an image on a loop device, through FUSE.
    exfat-fuse exfatprogs
    openbox  # a window manager under Xvfb, for the tests of the window's room (maximize, restore)
    # Fonts the window names: "DejaVu Sans Mono" for the rates; "Courier New" and
    # "Times New Roman" resolve through fontconfig to the metric-compatible Liberation fonts.
    fonts-dejavu-core fonts-liberation2
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
    echo "Installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
