#!/usr/bin/env bash
# Runs a command inside a sandbox of its own: a fresh network namespace (only
# loopback, up), a fresh process namespace (the command's processes are the
# only ones it can see, freeze, kill or cut), private HOME and XDG folders.
#
#   scripts/sandbox.sh [--display] [--tray] [--cgroup] COMMAND [ARGS...]
#
#   --display  start Xvfb on a private :42 and export DISPLAY
#   --tray     also start a tray host (trayer); implies --display
#   --cgroup   make a cgroup v2 of this sandbox's own, move the sandbox into
#              it before anything else starts, export its folder as
#              OV_FW_CGROUP (the service attaches its socket hooks there, not
#              to the machine's root cgroup), and remove it at the end.
#              Without it OV_FW_FASTPATH=0: no socket hooks at all.
#
# Everything started inside ends when COMMAND ends. Never run the firewall
# or its system tests outside this script.
set -euo pipefail

display=0
tray=0
cgroup=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --display) display=1; shift ;;
        --tray) display=1; tray=1; shift ;;
        --cgroup) cgroup=1; shift ;;
        --inner) shift; break ;;
        *) break ;;
    esac
done

if [[ "${OV_IN_SANDBOX:-}" != "1" ]]; then
    if [[ $# -eq 0 ]]; then
        echo "usage: $0 [--display] [--tray] [--cgroup] COMMAND [ARGS...]" >&2
        exit 2
    fi
    flags=()
    [[ $display == 1 ]] && flags+=(--display)
    [[ $tray == 1 ]] && flags+=(--tray)
    [[ $cgroup == 1 ]] && flags+=(--cgroup)
    exec unshare --net --pid --mount --fork --mount-proc --kill-child \
        env OV_IN_SANDBOX=1 bash "$(readlink -f "$0")" "${flags[@]}" --inner "$@"
fi

# --- inside the sandbox -----------------------------------------------------
sandbox_cgroup=""
home_cgroup=""
if [[ $cgroup == 1 ]]; then
    # The cgroup v2 mount (on a hybrid layout the unified one next to v1).
    cgroot="$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") { if ($(i + 1) == "cgroup2" && $4 == "/") print $5; break } }' /proc/self/mountinfo | head -n 1)"
    home_cgroup="$cgroot$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)"
    if [[ -n "$cgroot" ]] && sandbox_cgroup="$(mktemp -d "$cgroot/ov-sandbox.XXXXXX" 2>/dev/null)"; then
        # This shell first: everything it starts from now on is inside.
        if echo $$ > "$sandbox_cgroup/cgroup.procs"; then
            export OV_FW_CGROUP="$sandbox_cgroup"
        else
            rmdir "$sandbox_cgroup"
            sandbox_cgroup=""
        fi
    fi
    if [[ -z "$sandbox_cgroup" ]]; then
        echo "$0: no cgroup v2 of the sandbox's own could be made; OV_FW_CGROUP stays unset" >&2
    fi
fi
if [[ -z "$sandbox_cgroup" ]]; then
    # Without a cgroup of its own, a service started here would attach its
    # socket hooks to the machine's root cgroup and judge the machine's own
    # programs: the fast path stays off, and what needs it is skipped.
    export OV_FW_FASTPATH=0
    unset OV_FW_CGROUP
fi
ip link set lo up
export HOME="$(mktemp -d /tmp/ov-home.XXXXXX)"
export XDG_CONFIG_HOME="$(mktemp -d /tmp/ov-config.XXXXXX)"
export XDG_CONFIG_DIRS="$(mktemp -d /tmp/ov-xdg.XXXXXX)"
export XDG_RUNTIME_DIR="$(mktemp -d /tmp/ov-run.XXXXXX)"
chmod 700 "$XDG_RUNTIME_DIR"
export OV_SANDBOX=1

# Under the sanitizers every program writes its reports into the folder the
# options name (log_path). Programs here may run as a user who cannot reach
# that folder (a build tree under a private home), and a report that cannot
# be written is lost: they write into a folder of the sandbox's own, and what
# is found there is moved into the named folder at the end (the one folder
# the test preset names for both sanitizers).
report_dir=""
san_target=""
for var in ASAN_OPTIONS UBSAN_OPTIONS; do
    opts="${!var:-}"
    [[ "$opts" =~ (^|:)log_path=([^:]+)/([^/:]*)(:|$) ]] || continue
    san_target="${BASH_REMATCH[2]}"
    if [[ -z "$report_dir" ]]; then
        report_dir="$(mktemp -d /tmp/ov-reports.XXXXXX)"
        chmod 1777 "$report_dir"
    fi
    export "$var=${opts/log_path=${BASH_REMATCH[2]}\//log_path=$report_dir/}"
done
# The end-to-end scripts show what is there when a check fails.
if [[ -n "$report_dir" ]]; then export OV_SANITIZER_DIR="$report_dir"; fi

cleanup() {
    jobs -p | xargs -r kill -CONT 2>/dev/null || true
    jobs -p | xargs -r kill 2>/dev/null || true
    rm -rf "$HOME" "$XDG_CONFIG_HOME" "$XDG_CONFIG_DIRS" "$XDG_RUNTIME_DIR"
    if [[ -n "$sandbox_cgroup" ]]; then
        echo $$ > "$home_cgroup/cgroup.procs" 2>/dev/null || true
        # Whatever is left inside is ours: it ends before the cgroup goes.
        for _ in $(seq 1 100); do
            rmdir "$sandbox_cgroup" 2>/dev/null && break
            xargs -r kill -KILL < "$sandbox_cgroup/cgroup.procs" 2>/dev/null || true
            sleep 0.05
        done
    fi
    if [[ -n "$report_dir" ]]; then
        # Only the reports themselves: plain files, never a link or a pipe
        # that someone else put into the shared folder.
        local reports=() f
        for f in "$report_dir"/*; do
            [[ -f "$f" && ! -L "$f" ]] && reports+=("$f")
        done
        if ((${#reports[@]} > 0)); then
            if ! mkdir -p -- "$san_target" || ! cp -- "${reports[@]}" "$san_target/"; then
                echo "$0: sanitizer reports left in $report_dir" >&2
                return 0
            fi
        fi
        rm -rf -- "$report_dir"
    fi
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
