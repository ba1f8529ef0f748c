# Helpers shared by the end-to-end scripts, sourced by each of them:
#   source "$(dirname "$0")/lib.bash"
# Named .bash, not .sh, so that it is not itself taken for a test.
# fail and install_program read the caller's WORK, BUILD and PROG.

# Ends the script unless it runs inside scripts/sandbox.sh --display.
require_display_sandbox() {
    if [[ "${OV_IN_SANDBOX:-}" != "1" || -z "${DISPLAY:-}" ]]; then
        echo "run me through scripts/sandbox.sh --display" >&2
        exit 2
    fi
}

# Installs the build into the program folder PROG.
install_program() { cmake --install "$BUILD" --prefix "$PROG" >/dev/null; }

pass() { echo "ok: $*"; }
# Reports a failed check with a picture of the screen and ends the script.
# The last lines of the service's and the windows' output and any sanitizer
# report go along, since CI keeps nothing else.
fail() {
    echo "FAIL: $*"
    import -window root "$WORK/failure.png" 2>/dev/null && echo "screen: $WORK/failure.png"
    echo "work files: $WORK"
    local f
    for f in "$WORK/service.log" "$WORK/fw.log" "${OV_SANITIZER_DIR:-/nonexistent}"/*; do
        [[ -f "$f" && ! -L "$f" && -s "$f" ]] || continue
        echo "--- $f (last lines)"
        tail -n 40 "$f"
    done
    exit 1
}

# Polls a command every 0.1 s, at most TENTHS times.
wait_for() { # TENTHS COMMAND...
    local n=$1 i
    shift
    for ((i = 0; i < n; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}
# The state letter of a process (T: stopped), nothing when it is gone.
state() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    s=${s##*) }
    echo "${s%% *}"
}
frozen() { [[ "$(state "$1")" == T ]]; }
# Alive and neither stopped nor a zombie.
running() {
    local s
    s=$(state "$1") || return 1
    [[ $s != T && $s != t && $s != Z ]]
}

# Starts a tray host, with a second try if its panel does not show; sets
# TRAYER and PANEL, fails when there is no panel.
panel() { xdotool search --name '^panel$' 2>/dev/null | head -1; }
start_trayer() {
    local try
    for try in 1 2; do
        trayer --edge bottom --align right --widthtype request --height 32 >/dev/null 2>&1 &
        TRAYER=$!
        wait_for 100 eval '[[ -n "$(panel)" ]]' && break
        kill "$TRAYER" 2>/dev/null
    done
    PANEL=$(panel)
    [[ -n "$PANEL" ]]
}

# --- the service (root) and the windows (the desktop user) ------------------
# The windows and the programs under test run as an unprivileged desktop
# user who belongs to the administrators' group; the service runs as root.
# Neither id needs an entry in /etc/passwd.
DESKTOP_UID=4321
ADMIN_GID=4322

# Hands the sandbox's HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR to the desktop
# user and lets it read XDG_CONFIG_DIRS, which stays root's like /etc/xdg.
prepare_desktop_user() {
    chown -R "$DESKTOP_UID:$DESKTOP_UID" "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
    chmod 755 "$XDG_CONFIG_DIRS"
}
# A folder under WORK the desktop user may write into; prints its path.
user_folder() { # NAME
    mkdir -p "$WORK/$1"
    chown "$DESKTOP_UID:$DESKTOP_UID" "$WORK/$1"
    echo "$WORK/$1"
}
# Runs a program as the desktop user, with no capabilities left to inherit.
# The environment stays (DISPLAY, HOME, XDG_*). In the background, start it
# as "${AS_USER[@]}" PROGRAM ... & so that $! is the program's own pid
# (setpriv replaces itself with the program; a function would not).
AS_USER=(setpriv --reuid="$DESKTOP_UID" --regid="$DESKTOP_UID" --groups="$ADMIN_GID"
    --inh-caps=-all --bounding-set=-all --)
as_user() { "${AS_USER[@]}" "$@"; }

# The service from the program folder PROG, as root, with its control socket
# in WORK/run; started with SIGINT and SIGHUP at their defaults, as from a
# terminal. Sets SERVICE; true once it listens.
SERVICE=""
SOCKET=""
start_service() {
    SOCKET="$WORK/run/control"
    mkdir -p "$WORK/run"
    chmod 755 "$WORK/run"
    # A socket an earlier, killed run left behind.
    rm -f "$SOCKET"
    # Ready once it says so: it takes windows only after its gate runs.
    local before
    before=$(grep -c "běží ve složce" "$WORK/service.log" 2>/dev/null)
    env --default-signal=INT,HUP OV_FW_SOCKET="$SOCKET" OV_FW_ADMIN_GID="$ADMIN_GID" \
        "$PROG/ovfwd" >>"$WORK/service.log" 2>&1 &
    SERVICE=$!
    started() { (($(grep -c "běží ve složce" "$WORK/service.log" 2>/dev/null) > ${before:-0})); }
    wait_for 100 eval 'started || ! kill -0 $SERVICE 2>/dev/null'
    started && [[ -S $SOCKET ]] && kill -0 "$SERVICE" 2>/dev/null
}
# Sends SIGNAL to the service and waits for it to end; sets SERVICE_RC.
SERVICE_RC=""
stop_service() { # SIGNAL
    kill "-$1" "$SERVICE" 2>/dev/null
    local i
    for ((i = 0; i < 100; i++)); do
        [[ "$(state "$SERVICE")" == Z || -z "$(state "$SERVICE")" ]] && break
        sleep 0.1
    done
    [[ "$(state "$SERVICE")" == Z || -z "$(state "$SERVICE")" ]] || return 1
    { wait "$SERVICE"; } 2>/dev/null
    SERVICE_RC=$?
    SERVICE=""
}
# The windows (OV_FW) as the desktop user, connecting to the service's
# socket; extra VAR=VALUE arguments go into its environment. Sets FW.
FW=""
start_windows() { # [VAR=VALUE...]
    "${AS_USER[@]}" env --default-signal=INT,HUP OV_FW_SOCKET="$SOCKET" "$@" "$PROG/OV_FW" \
        >>"$WORK/fw.log" 2>&1 &
    FW=$!
}
# True while the process PID holds a connection to the service's socket.
connected_to_service() { # PID
    ss -Hxp 2>/dev/null | awk -v sock="$SOCKET" -v pid="pid=$1," '
        $5 == sock {served[$8] = 1}
        index($0, pid) {mine[$6] = 1}
        END {for (i in mine) if (i in served) found = 1; exit !found}'
}
