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
fail() {
    echo "FAIL: $*"
    import -window root "$WORK/failure.png" 2>/dev/null && echo "screen: $WORK/failure.png"
    echo "work files: $WORK"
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
