#!/usr/bin/env bash
# Builds the firewall and starts it.
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY set) the firewall starts on it,
# for real, from the program folder build/program.
#
# Without a desktop it runs the real program inside the sandbox, on a virtual
# screen with a tray host, next to a small demonstration program that
# connects out. Screenshots (every few seconds) and the logs land in the
# folder given as the first argument (default: ./demo-output). Ctrl-C ends it all.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/deps.sh
cmake --preset dev
cmake --build --preset dev
cmake --install build/dev --prefix build/program >/dev/null

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec build/program/OV_FW
fi

out="$(readlink -f "${1:-demo-output}")"
mkdir -p "$out"
echo "No desktop found: running the firewall in a sandbox with a demonstration program."
echo "Screenshots and logs go to $out. Press Ctrl-C to stop."
exec scripts/sandbox.sh --tray bash "$root/scripts/demo.sh" "$root/build/program" "$root/build/dev" "$out"
