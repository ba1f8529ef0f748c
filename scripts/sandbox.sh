#!/usr/bin/env bash
# Runs a command inside a sandbox of its own: a fresh network namespace (only
# loopback, up), a fresh process namespace (the command's processes are the
# only ones it can see, freeze, kill or cut), private HOME and XDG folders.
#
#   scripts/sandbox.sh [--display] [--tray] COMMAND [ARGS...]
#
#   --display  start Xvfb on a private :42 and export DISPLAY
#   --tray     also start a tray host (trayer); implies --display
#
# Everything started inside ends when COMMAND ends. Never run the firewall
# or its system tests outside this script.
set -euo pipefail

display=0
tray=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --display) display=1; shift ;;
        --tray) display=1; tray=1; shift ;;
        --inner) shift; break ;;
        *) break ;;
    esac
done

if [[ "${OV_IN_SANDBOX:-}" != "1" ]]; then
    if [[ $# -eq 0 ]]; then
        echo "usage: $0 [--display] [--tray] COMMAND [ARGS...]" >&2
        exit 2
    fi
    flags=()
    [[ $display == 1 ]] && flags+=(--display)
    [[ $tray == 1 ]] && flags+=(--tray)
    exec unshare --net --pid --mount --fork --mount-proc --kill-child \
        env OV_IN_SANDBOX=1 bash "$(readlink -f "$0")" "${flags[@]}" --inner "$@"
fi

# --- inside the sandbox -----------------------------------------------------
ip link set lo up
export HOME="$(mktemp -d /tmp/ov-home.XXXXXX)"
export XDG_CONFIG_HOME="$(mktemp -d /tmp/ov-config.XXXXXX)"
export XDG_CONFIG_DIRS="$(mktemp -d /tmp/ov-xdg.XXXXXX)"
export XDG_RUNTIME_DIR="$(mktemp -d /tmp/ov-run.XXXXXX)"
chmod 700 "$XDG_RUNTIME_DIR"
export OV_SANDBOX=1

cleanup() {
    jobs -p | xargs -r kill -CONT 2>/dev/null || true
    jobs -p | xargs -r kill 2>/dev/null || true
    rm -rf "$HOME" "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS" "$XDG_RUNTIME_DIR"
}
trap cleanup EXIT

if [[ $display == 1 ]]; then
    # A private socket folder and no lock file, so that :42 never meets the
    # machine's own X servers nor another sandbox's.
    mkdir -p /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
    Xvfb :42 -screen 0 1280x800x24 -nolisten tcp -nolock >/dev/null 2>&1 &
    export DISPLAY=:42
    for _ in $(seq 1 100); do
        [[ -S /tmp/.X11-unix/X42 ]] && break
        sleep 0.05
    done
    unset QT_QPA_PLATFORM
    if [[ $tray == 1 ]]; then
        trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 &
        sleep 0.5
    fi
fi

"$@"
