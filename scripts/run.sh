#!/usr/bin/env bash
# Builds the firewall and starts it.
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY set) the firewall starts on it,
# for real, from the program folder build/program.
#
# Without a desktop it runs the real program inside the sandbox, on a virtual
# screen with a tray host, next to a small demonstration program that
# connects out. Screenshots (every few seconds) and the logs land in the
# folder given as the first argument (default: demo-output here). Ctrl-C ends it all.
set -euo pipefail
# The output folder is named from where the command was given.
out="$(realpath -m "${1:-$(dirname "$0")/../demo-output}")"
cd "$(dirname "$0")/.."
root="$(pwd)"
bash scripts/deps.sh
cmake --preset dev
# Only what the program folder and the demonstration need.
cmake --build --preset dev --target OV_FW ovnetstat ovdemo ovecho
cmake --install build/dev --prefix build/program >/dev/null

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec build/program/OV_FW
fi

if [[ $(id -u) != 0 ]]; then
    echo "The sandbox (scripts/sandbox.sh) needs root: run this as root." >&2
    exit 1
fi
mkdir -p "$out"
echo "No desktop found: running the firewall in a sandbox with a demonstration program."
echo "Screenshots and logs go to $out. Press Ctrl-C to stop."
exec scripts/sandbox.sh --tray bash "$root/scripts/demo.sh" "$root/build/program" "$root/build/dev" "$out"
