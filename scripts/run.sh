#!/usr/bin/env bash
# Builds the firewall and starts it.
#
# With a desktop (DISPLAY or WAYLAND_DISPLAY set) the firewall starts on it,
# for real: its service as root (through sudo when not run as root) from a
# root-owned copy of the program folder, its windows as the desktop user
# (SUDO_USER when run through sudo; never as root). Closing the windows
# ends the service too.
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
cmake --build --preset dev --target OV_FW ovfwd ovnetstat ovdemo ovecho
cmake --install build/dev --prefix build/program >/dev/null

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    if [[ $(id -u) == 0 ]]; then
        desktop_user="${SUDO_USER:-}"
        if [[ -z "$desktop_user" || "$desktop_user" == root ]]; then
            echo "The windows never run as root: run this as the desktop user (it asks for" >&2
            echo "sudo for the service), or through sudo from that user." >&2
            exit 1
        fi
        as_root=()
        as_desktop_user=(runuser -u "$desktop_user" --)
    else
        desktop_user="$(id -un)"
        as_root=(sudo)
        as_desktop_user=()
    fi
    # The service starts only from a folder that root owns all the way up
    # and nobody else may write to: a fresh copy of its own under /tmp.
    prog="$("${as_root[@]}" mktemp -d /tmp/orvanta-firewall.XXXXXX)"
    "${as_root[@]}" chmod 755 "$prog"
    "${as_root[@]}" cmake --install build/dev --prefix "$prog" >/dev/null
    socket=/run/orvanta-firewall/control
    # The desktop user's group administers this firewall.
    "${as_root[@]}" env OV_FW_SOCKET="$socket" OV_FW_ADMIN_GID="$(id -g "$desktop_user")" \
        "$prog/ovfwd" &
    service=$!
    stop_service() {
        "${as_root[@]}" kill -TERM "$service" 2>/dev/null
        wait "$service" 2>/dev/null
        "${as_root[@]}" rm -rf "$prog"
    }
    trap stop_service EXIT
    trap 'exit 130' INT TERM
    for _ in $(seq 1 100); do
        [[ -S "$socket" ]] && break
        kill -0 "$service" 2>/dev/null || { echo "The firewall's service did not start." >&2; exit 1; }
        sleep 0.1
    done
    "${as_desktop_user[@]}" env OV_FW_SOCKET="$socket" "$prog/OV_FW" || true
    exit 0
fi

if [[ $(id -u) != 0 ]]; then
    echo "The sandbox (scripts/sandbox.sh) needs root: run this as root." >&2
    exit 1
fi
mkdir -p "$out"
echo "No desktop found: running the firewall in a sandbox with a demonstration program."
echo "Screenshots and logs go to $out. Press Ctrl-C to stop."
exec scripts/sandbox.sh --tray bash "$root/scripts/demo.sh" "$root/build/program" "$root/build/dev" "$out"
