#!/usr/bin/env bash
# Installs everything the build, the tests and the sandbox need (Debian 12, as root).
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 libgl-dev libxcb1-dev
    xvfb trayer xdotool x11-utils imagemagick fonts-dejavu-core
    nlohmann-json3-dev
    iproute2 util-linux procps python3 libcap2-bin
    lintian dpkg-dev fakeroot file librsvg2-bin
    libnetfilter-queue-dev libmnl-dev iptables nftables
    locales
    libbpf-dev bpftool
    libsystemd-dev
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    SUDO=""
    [[ $(id -u) -ne 0 ]] && SUDO=sudo
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
