#!/usr/bin/env bash
# Builds the Debian package build/package/orvanta-firewall_VERSION_ARCH.deb
# from the dev build (configured and built first where needed; scripts/test.sh
# has built it already, so that only the packing is left).
#
#   bash scripts/package.sh
#
# Installed with `apt install ./build/package/orvanta-firewall_*.deb`; never
# on a machine whose own programs the firewall must not act on (tests unpack
# it inside scripts/sandbox.sh only).
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f build/dev/CMakeCache.txt ]] || cmake --preset dev
cmake --build --preset dev
umask 022
mkdir -p build/package
rm -f build/package/orvanta-firewall_*.deb
cpack --config build/dev/CPackConfig.cmake -B build/package
deb=$(ls build/package/orvanta-firewall_*.deb)
echo "package: $deb"
