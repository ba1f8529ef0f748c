#!/usr/bin/env bash
# The question about an unknown program, end to end, with the real firewall
# under Xvfb with a tray host: the service runs as root, the windows and the
# programs under test as a desktop user of the administrators' group.
# Programs of our own connect to an echo server the firewall trusts, get
# frozen and asked about; the answers are given with the mouse (and the
# close box), and their effect is read from the programs, the rule store, the
# logs and the kernel's socket table. Also the warning for a dangerous local
# port, the windows leaving (on a signal or killed) while a program is
# frozen, and the service leaving and starting again. Prints one ok/FAIL
# line per case and a final count.
#
#   scripts/sandbox.sh --display bash tests/e2e/consent.sh BUILD_DIR [CASE...]
set -uo pipefail

source "$(dirname "$0")/lib.bash"
require_display_sandbox
BUILD=$(readlink -f "$1")
shift
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/ov-consent.XXXXXX)
# The desktop user reaches the programs; only root writes here.
chmod 755 "$WORK"
PROG="$WORK/prog"
BIN="$WORK/bin"
mkdir -p "$PROG" "$BIN"
prepare_desktop_user

ALERT='Orvanta Firewall'
WARNING='Orvanta Firewall - POZOR!!!'
ECHO_PORT=8080
GUARD_ADDR=10.77.0.1 # an untrusted address of our own on the loopback
GUARD_PORT=12345     # listed in Guard.dat
# frmAlert: client width and the buttons, in twips (left, top, width, height).
ALERT_W=5625
ANO=(2520 1320 975 375)
NE=(4080 1320 975 375)
WARNING_W=7380
OK=(1920 2160 1215 375)

install_program || exit 1
cp "$BUILD/tools/ovecho" "$PROG/"
# The echo server and the client of the port-guard case are trusted, so
# that only the programs under test are asked about; "blocked" is blocked.
printf '[RULES]\r\n%s=2\r\n%s=2\r\n%s=1\r\n' "$PROG/ovecho" "$BIN/guarded" "$BIN/blocked" \
    >"$PROG/Firewall.dat"
ip addr add "$GUARD_ADDR/32" dev lo

# --- helpers -----------------------------------------------------------------

ended() {
    local s
    s=$(state "$1") || return 0
    [[ $s == Z ]]
}
# Visible windows with exactly this title.
windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | sort; }
count_windows() { windows "$1" | grep -c .; }
nwindows() { [[ "$(count_windows "$1")" == "$2" ]]; }
topmost() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE; }
# Clicks a control given in twips, scaled by the window's width in pixels.
click() { # WINDOW FORM_WIDTH_TWIPS LEFT TOP WIDTH HEIGHT
    local wx wy ww x y
    read -r wx wy ww < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4}
        /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} END {print x, y, w}')
    x=$(awk -v o="$wx" -v l="$3" -v w="$5" -v s="$ww" -v f="$2" 'BEGIN {printf "%d", o + (l + w / 2) * s / f}')
    y=$(awk -v o="$wy" -v t="$4" -v h="$6" -v s="$ww" -v f="$2" 'BEGIN {printf "%d", o + (t + h / 2) * s / f}')
    xdotool mousemove "$x" "$y" click 1
}
not() { ! "$@"; }
close_box() { python3 "$ROOT/tests/e2e/xclose.py" "$1"; }

rules_section() { # SECTION KEY -> value
    tr -d '\r' <"$PROG/Firewall.dat" | awk -v sec="[$1]" -v k="$2" \
        '/^\[/ {s = $0; next} s == sec && index($0, k "=") == 1 {print substr($0, length(k) + 2)}'
}
rule_of() { rules_section RULES "$1"; }
# True once the firewall has met N connections of PROGRAM: each connection
# gets one traffic line when it is first seen (read anew on every call).
met() { # PROGRAM N
    [[ "$(traffic | grep -cF -- "Outbound - $1 poslal data ")" -ge "$2" ]]
}
# The connection marks live in the service's memory: the rule file never has them.
no_marks_in_file() { ! grep -qsF '[ALREADY]' "$PROG/Firewall.dat"; }
security() { cat "$PROG"/Logs/Security/* 2>/dev/null; }
traffic() { cat "$PROG"/Logs/Traffic/* 2>/dev/null; }
count_in() { "$1" | grep -cF -- "$2"; }
low_line() { echo "Low - Neznámá aplikace \"$1\" se pokusila připojit k síti."; }
blocked_line() { echo "Blocked - $1 Přenos byl zablokován. Vzdálený počítač byl $2 na portu $3."; }

# The local port of a process's established connection to PORT.
local_port() { # PID PORT
    ss -Htnp state established "( dport = :$2 )" |
        awk -v p="pid=$1," 'index($0, p) {n = split($3, a, ":"); print a[n]; exit}'
}
established() { [[ -n "$1" ]] && ss -Htn state established "( sport = :$1 )" | grep -q .; }
has_port() { [[ -n "$(local_port "$1" "$2")" ]]; }
# The local port of a process's connection to PORT still waiting for its
# first answer (its first packet held at the gate: connect() blocks).
held_port() { # PID PORT
    ss -Htnp state syn-sent "( dport = :$2 )" |
        awk -v p="pid=$1," 'index($0, p) {n = split($3, a, ":"); print a[n]; exit}'
}
held() { [[ -n "$(held_port "$1" "$2")" ]]; }
# The client's connect() was refused (a reset): nothing reached the server.
refused() { grep -q "^connect: Connection refused" "$1"; }
nrefused() { [[ "$(grep -c "^connect: Connection refused" "$1")" -ge "$2" ]]; }

# Starts a copy of the demonstration client under NAME; sets CPID and COUT.
NOUT=0
CASE_PIDS=()
client() { # NAME HOST PORT INTERVAL_MS [COUNT]
    [[ -x "$BIN/$1" ]] || cp "$BUILD/tools/ovdemo" "$BIN/$1"
    COUT="$WORK/$1.$((++NOUT)).out"
    "${AS_USER[@]}" "$BIN/$1" "$2" "$3" "$4" ${5:+"$5"} >"$COUT" 2>&1 &
    CPID=$!
    CASE_PIDS+=("$CPID")
}

PANEL=""
icon_embedded() { xwininfo -tree -id "$PANEL" 2>/dev/null | grep -q '"OV_FW"'; }
# The windows are started with SIGINT and SIGHUP at their defaults, as from a
# terminal, not ignored as for a background job of a script; they are ready
# once the icon is in the tray and they are connected to the service.
start_fw() {
    start_windows
    wait_for 150 icon_embedded && wait_for 50 connected_to_service "$FW"
}
FW_RC=""
stop_fw() { # SIGNAL
    kill "-$1" "$FW" 2>/dev/null
    wait_for 100 ended "$FW" || return 1
    { wait "$FW"; } 2>/dev/null
    FW_RC=$?
    FW=""
}

# Ends the clients of a case and closes what its windows left open.
reap() {
    for p in "${CASE_PIDS[@]}"; do
        kill -CONT "$p" 2>/dev/null
        kill "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    CASE_PIDS=()
    for w in $(windows "$ALERT") $(windows "$WARNING"); do close_box "$w"; done
    wait_for 30 nwindows "$ALERT" 0
    wait_for 30 nwindows "$WARNING" 0
}

PASSED=0
FAILED=0
WHY=""
check() { # MESSAGE COMMAND...
    local msg=$1
    shift
    "$@" && return 0
    WHY=$msg
    return 1
}
run_case() {
    local name=$1
    WHY=""
    if [[ -z "$SERVICE" ]] || ! running "$SERVICE"; then start_service || true; fi
    if [[ -z "$FW" ]] || ! running "$FW"; then start_fw || true; fi
    if "$name"; then
        pass "$name"
        PASSED=$((PASSED + 1))
    else
        echo "FAIL: $name: $WHY"
        import -window root "$WORK/fail-$name.png" 2>/dev/null && echo "  screen: $WORK/fail-$name.png"
        FAILED=$((FAILED + 1))
    fi
    reap
}

# Waits for the client to be frozen and its question window to be shown;
# sets WIN to the window.
asked() { # PID
    check "the program $1 was not frozen" wait_for 100 frozen "$1" || return 1
    check "no question window appeared" wait_for 50 nwindows "$ALERT" 1 || return 1
    WIN=$(windows "$ALERT")
}
# The program asked about waits in connect() for the answer; sets HELD to
# the local port of its held connection.
held_asked() { # PID
    asked "$1" || return 1
    check "the connection asked about was not held" wait_for 30 held "$1" $ECHO_PORT || return 1
    HELD=$(held_port "$1" $ECHO_PORT)
}
# The question window takes no clicks for its first 700 ms: waits past that.
GUARD_S=0.8
click_question() { # BUTTON...
    sleep $GUARD_S
    click "$WIN" $ALERT_W "$@"
}

# --- cases -------------------------------------------------------------------

case_question() {
    client asked 127.0.0.1 $ECHO_PORT 60000
    local pid=$CPID
    asked "$pid" || return 1
    check "the question window is not topmost" topmost "$WIN" || return 1
    check "the question window belongs to another process" \
        [ "$(xprop -id "$WIN" _NET_WM_PID | awk '{print $3}')" == "$FW" ] || return 1
    check "no \"Low\" line with the path" \
        [ "$(count_in security "$(low_line "$BIN/asked")")" == 1 ] || return 1
    check "the connection mark was written to the rule file" no_marks_in_file || return 1
    import -window root "$WORK/question.png" 2>/dev/null
}

case_answer_no() {
    client refused 127.0.0.1 $ECHO_PORT 60000
    local pid=$CPID out=$COUT
    held_asked "$pid" || return 1
    click_question "${NE[@]}"
    check "\"Ne\" did not close the window" wait_for 50 nwindows "$ALERT" 0 || return 1
    check "\"Ne\" did not thaw the program" wait_for 50 running "$pid" || return 1
    # The held connection is refused before it exists: connect() fails.
    check "the program's held connection was not refused" wait_for 50 refused "$out" ||
        { WHY="$WHY (the program saw: $(head -1 "$out"))"; return 1; }
    check "the refused connection reached the server" not grep -q "^answer: " "$out" || return 1
    check "the refused connection is still held" not held "$pid" $ECHO_PORT || return 1
    check "rule \"1\" was not stored: '$(rule_of "$BIN/refused")'" \
        [ "$(rule_of "$BIN/refused")" == 1 ] || return 1
    check "no \"Blocked\" traffic line" \
        [ "$(count_in traffic "$(blocked_line "$BIN/refused" 127.0.0.1 $ECHO_PORT)")" -ge 1 ] || return 1
}

case_answer_yes() {
    # Connects, holds the connection 4 s, pauses 4 s, connects again.
    client trusted 127.0.0.1 $ECHO_PORT 4000 2
    local pid=$CPID out=$COUT
    held_asked "$pid" || return 1
    click_question "${ANO[@]}"
    check "\"Ano\" did not close the window" wait_for 50 nwindows "$ALERT" 0 || return 1
    check "\"Ano\" did not thaw the program" wait_for 50 running "$pid" || return 1
    # The held connection itself goes on: the same port, answered by the server.
    check "\"Ano\" did not let the held connection through" wait_for 50 established "$HELD" ||
        return 1
    check "the held connection got no answer" wait_for 50 grep -q "^answer: hello 0" "$out" ||
        return 1
    check "rule \"2\" was not stored" [ "$(rule_of "$BIN/trusted")" == 2 ] || return 1
    # The next connection is trusted: answered by the server, no question.
    check "the next connection got no answer" wait_for 150 grep -q "^answer: hello 1" "$out" ||
        return 1
    check "the program saw a connection end" not grep -q "^connection ended" "$out" || return 1
    check "a second question was asked" nwindows "$ALERT" 0 || return 1
    check "the program was asked about twice" \
        [ "$(count_in security "$(low_line "$BIN/trusted")")" == 1 ] || return 1
    check "a connection of a trusted program was blocked" \
        [ "$(count_in traffic "Blocked - $BIN/trusted ")" == 0 ] || return 1
}

case_close_box() {
    client dismissed 127.0.0.1 $ECHO_PORT 60000
    local pid=$CPID out=$COUT
    held_asked "$pid" || return 1
    close_box "$WIN"
    check "the close box did not close the window" wait_for 50 nwindows "$ALERT" 0 || return 1
    check "the close box did not thaw the program" wait_for 50 running "$pid" || return 1
    # The close box refuses the held connection (as "Ne" does, but without
    # storing a rule): connect() fails and nothing reaches the server.
    check "the close box did not refuse the held connection" wait_for 50 refused "$out" || return 1
    check "the refused connection reached the server" not grep -q "^answer: " "$out" || return 1
    check "the refused connection is still held" not held "$pid" $ECHO_PORT || return 1
    check "the close box stored a rule" [ -z "$(rule_of "$BIN/dismissed")" ] || return 1
    check "the close box blocked" [ "$(count_in traffic "Blocked - $BIN/dismissed ")" == 0 ] || return 1
    check "the program saw a connection end" not grep -q "^connection ended" "$out" || return 1
}

case_same_program_once() {
    client twice 127.0.0.1 $ECHO_PORT 60000
    local first=$CPID out1=$COUT
    held_asked "$first" || return 1
    local port1=$HELD
    # A second process of the same program: its question is already open, so
    # its connection waits at the gate for the same answer, and the process
    # is frozen like the first until then.
    client twice 127.0.0.1 $ECHO_PORT 60000
    local second=$CPID out=$COUT
    check "the second connection was not held" wait_for 50 held "$second" $ECHO_PORT || return 1
    local port2
    port2=$(held_port "$second" $ECHO_PORT)
    sleep 0.5
    check "a second window opened" nwindows "$ALERT" 1 || return 1
    check "the second process was not frozen" wait_for 30 frozen "$second" || return 1
    check "the second connection got through unanswered" not grep -q "^answer: " "$out" || return 1
    check "the second connection stopped being held" held "$second" $ECHO_PORT || return 1
    check "the program was asked about twice" \
        [ "$(count_in security "$(low_line "$BIN/twice")")" == 1 ] || return 1
    # One answer for both: each held connection goes on.
    click_question "${ANO[@]}"
    check "\"Ano\" did not close the window" wait_for 50 nwindows "$ALERT" 0 || return 1
    check "the first process was not thawed" wait_for 50 running "$first" || return 1
    check "the second process was not thawed" wait_for 50 running "$second" || return 1
    check "the first process got no answer" wait_for 50 grep -q "^answer: hello 0" "$out1" ||
        return 1
    check "the second process got no answer" wait_for 50 grep -q "^answer: hello 0" "$out" || return 1
    check "the first held connection did not go on" established "$port1" || return 1
    check "the second held connection did not go on" established "$port2" || return 1
    # The firewall has met the second connection once it logged it.
    check "the second connection was never met" wait_for 50 met "$BIN/twice" 2 || return 1
    check "a connection was refused" not grep -q "^connect: " "$out1" "$out" || return 1
    check "rule \"2\" was not stored" [ "$(rule_of "$BIN/twice")" == 2 ] || return 1
}

case_two_programs_two_windows() {
    client first 127.0.0.1 $ECHO_PORT 60000
    local a=$CPID
    client second 127.0.0.1 $ECHO_PORT 60000
    local b=$CPID
    check "the first program was not frozen" wait_for 100 frozen "$a" || return 1
    check "the second program was not frozen" wait_for 100 frozen "$b" || return 1
    check "not two windows: $(count_windows "$ALERT")" wait_for 50 nwindows "$ALERT" 2 || return 1
    check "not one \"Low\" line each" \
        [ "$(count_in security "$(low_line "$BIN/first")")$(count_in security "$(low_line "$BIN/second")")" == 11 ] ||
        return 1
    import -window root "$WORK/two-questions.png" 2>/dev/null
    # Each window thaws its own program: close one, the other stays frozen.
    close_box "$(windows "$ALERT" | head -1)"
    check "closing one window left two" wait_for 50 nwindows "$ALERT" 1 || return 1
    check "closing one window did not thaw exactly one program" \
        wait_for 50 eval '{ running '"$a"' && frozen '"$b"'; } || { running '"$b"' && frozen '"$a"'; }' ||
        return 1
    close_box "$(windows "$ALERT" | head -1)"
    check "closing the other window did not thaw the other program" \
        wait_for 50 eval "running $a && running $b" || return 1
}

case_dangerous_port() {
    "${AS_USER[@]}" "$PROG/ovecho" $GUARD_PORT $GUARD_ADDR >/dev/null 2>&1 &
    CASE_PIDS+=($!)
    sleep 0.2
    # A trusted program connects twice to the listed port, from an untrusted
    # address: the server's end of the first connection is cut and warned
    # about; the pair is examined once per run, so the second one is not.
    # Each connection is held 3 s, so that the cut of the first comes while
    # the program still holds it even when the listing that finds it is slow.
    client guarded $GUARD_ADDR $GUARD_PORT 3000 2
    local out=$COUT
    check "no warning window" wait_for 100 nwindows "$WARNING" 1 || return 1
    check "the connection was not cut when the warning was shown" \
        not established $GUARD_PORT || return 1
    local win
    win=$(windows "$WARNING")
    check "the warning window is not topmost" topmost "$win" || return 1
    import -window root "$WORK/warning.png" 2>/dev/null
    check "the program did not see its connection end" \
        wait_for 50 grep -q "^connection ended: " "$out" || return 1
    check "no \"Blocked\" traffic line" \
        [ "$(count_in traffic "Blocked -  Přenos byl zablokován. Vzdálený počítač byl $GUARD_ADDR na portu")" -ge 1 ] ||
        return 1
    check "the second connection got no answer" wait_for 100 grep -q "^answer: hello 1" "$out" || return 1
    check "the same pair was warned about twice" nwindows "$WARNING" 1 || return 1
    check "not one \"Moderate\" line: $(count_in security "Moderate - ")" \
        [ "$(count_in security "Moderate - Nebezpečí na portu $GUARD_PORT, který dovolil spojení z $GUARD_ADDR. Tento port je ")" == 1 ] ||
        return 1
    check "the trusted program was asked about" nwindows "$ALERT" 0 || return 1
    click "$win" $WARNING_W "${OK[@]}"
    check "\"OK\" did not close the warning" wait_for 50 nwindows "$WARNING" 0 || return 1
}

lows() { count_in security "$(low_line "$1")"; }
nlows() { [[ "$(lows "$1")" == "$2" ]]; }
# Either frozen with its question shown, or running with no question open.
asked_or_let_be() { # PID
    { frozen "$1" && nwindows "$ALERT" 1; } || { running "$1" && nwindows "$ALERT" 0; }
}

# The windows leave on a signal (as after "Ukončit") with a program frozen
# for their question: the service thaws it and keeps running, and the
# windows started again are asked about the program's next process.
case_windows_leave() {
    local pid asks=0
    for sig in TERM INT HUP; do
        client leaving 127.0.0.1 $ECHO_PORT 60000
        pid=$CPID
        asked "$pid" || { WHY="before SIG$sig: $WHY"; return 1; }
        asks=$((asks + 1))
        check "not $asks \"Low\" lines" nlows "$BIN/leaving" $asks || return 1
        check "SIG$sig: the windows did not end" stop_fw "$sig" || return 1
        check "SIG$sig: exit status $FW_RC" [ "$FW_RC" == 0 ] || return 1
        check "SIG$sig: the program was not thawed within a second" wait_for 10 running "$pid" ||
            return 1
        check "SIG$sig: the tray icon stayed" wait_for 30 eval '! icon_embedded' || return 1
        check "SIG$sig: the service ended with the windows" running "$SERVICE" || return 1
        check "SIG$sig: leaving stored a rule" [ -z "$(rule_of "$BIN/leaving")" ] || return 1
        check "the windows did not start again" start_fw || return 1
        sleep 0.5
        check "SIG$sig: the met connection was asked about again" nwindows "$ALERT" 0 || return 1
        check "SIG$sig: the met connection was frozen again" running "$pid" || return 1
        kill "$pid" 2>/dev/null
    done
}

# The windows killed outright with a program frozen for their question: the
# service thaws it within a second, refuses its held connection (the window
# went away), and goes on enforcing the rules alone.
case_windows_killed() {
    client orphaned 127.0.0.1 $ECHO_PORT 60000
    local pid=$CPID orphan_out=$COUT
    held_asked "$pid" || return 1
    check "SIGKILL: the windows did not end" stop_fw KILL || return 1
    check "SIGKILL: the program was not thawed within a second" wait_for 10 running "$pid" ||
        return 1
    check "the service ended with the windows" running "$SERVICE" || return 1
    check "the held connection was not refused when the windows went away" \
        wait_for 50 refused "$orphan_out" || return 1
    check "the orphaned program was asked about twice" nlows "$BIN/orphaned" 1 || return 1
    # With no window left, each new connection of a blocked program is
    # still refused at the gate, and logged.
    local before
    before=$(count_in traffic "$(blocked_line "$BIN/blocked" 127.0.0.1 $ECHO_PORT)")
    client blocked 127.0.0.1 $ECHO_PORT 300 3
    local b=$CPID out=$COUT
    check "the blocked program's connections were not refused: $(grep -c . "$out")" \
        wait_for 50 nrefused "$out" 3 || return 1
    check "a blocked connection reached the server" not grep -q "^answer: " "$out" || return 1
    check "the blocked program's connection is listed" not has_port "$b" $ECHO_PORT || return 1
    check "not a \"Blocked\" traffic line per refused connection" \
        wait_for 30 eval '[ "$(count_in traffic "$(blocked_line "$BIN/blocked" 127.0.0.1 $ECHO_PORT)")" -ge $((before + 3)) ]' ||
        return 1
    check "the blocked program was frozen" not frozen "$b" || return 1
    check "a question window opened with no windows running" nwindows "$ALERT" 0 || return 1
}

# The service leaving on a signal with a program frozen thaws it and lets
# its held connection through; every start meets that same connection anew
# (the gate never saw it); a killed service's freeze is undone by the next
# start, from its journal, while the gate it left lets everything through
# until then; after a start, new connections are decided by the gate again.
case_signals_and_restart() {
    client restarted 127.0.0.1 $ECHO_PORT 60000
    local pid=$CPID out=$COUT port
    held_asked "$pid" || return 1
    port=$HELD
    local asks=1
    for sig in TERM INT HUP; do
        check "SIG$sig: the service did not end" stop_service "$sig" || return 1
        check "SIG$sig: exit status $SERVICE_RC" [ "$SERVICE_RC" == 0 ] || return 1
        check "SIG$sig: the program was left frozen" running "$pid" || return 1
        check "SIG$sig: the question stayed open" wait_for 30 nwindows "$ALERT" 0 || return 1
        check "SIG$sig: the windows ended with the service" running "$FW" || return 1
        # Leaving, the service lets the held connection go on.
        check "SIG$sig: the held connection did not go on" \
            wait_for 50 grep -q "^answer: hello 0" "$out" || return 1
        check "SIG$sig: the program saw its connection end or refused" \
            not grep -q "^connection ended\|^connect: " "$out" || return 1
        check "the service did not start again" start_service || return 1
        asks=$((asks + 1))
        check "after SIG$sig and a start: not $asks \"Low\" lines" \
            wait_for 50 nlows "$BIN/restarted" $asks || return 1
        check "the same connection was not met with the same port" \
            [ "$(local_port "$pid" $ECHO_PORT)" == "$port" ] || return 1
        check "a connection mark was written to the rule file" no_marks_in_file || return 1
        check "the windows did not connect again" wait_for 30 connected_to_service "$FW" || return 1
        # Met before the windows were back, it was asked to nobody and not
        # frozen; met after, it was asked about in the windows.
        check "after SIG$sig and a start: frozen unasked or asked unfrozen" \
            wait_for 30 asked_or_let_be "$pid" || return 1
        if frozen "$pid"; then
            close_box "$(windows "$ALERT")"
            check "the close box did not thaw the program" wait_for 50 running "$pid" || return 1
        fi
    done
    # A new process, asked about while the windows are connected: its
    # connection is held at the gate.
    client restarted 127.0.0.1 $ECHO_PORT 60000
    local second=$CPID second_out=$COUT
    held_asked "$second" || { WHY="after the starts: $WHY"; return 1; }
    # Killed outright, the service thaws nothing; the next start does.
    check "SIGKILL: the service did not end" stop_service KILL || return 1
    check "SIGKILL: the program was thawed without the service" frozen "$second" || return 1
    check "SIGKILL: the question stayed open" wait_for 30 nwindows "$ALERT" 0 || return 1
    # Trusted meanwhile, so that the next start does not ask again.
    awk -v l="$BIN/restarted=2" '{print} /^\[RULES\]/ {print l (/\r$/ ? "\r" : "")}' \
        "$PROG/Firewall.dat" >"$WORK/rules.tmp" && mv "$WORK/rules.tmp" "$PROG/Firewall.dat"
    check "the trust rule was not written" [ "$(rule_of "$BIN/restarted")" == 2 ] || return 1
    # The killed service's gate lets everything through, even a blocked program.
    client blocked 127.0.0.1 $ECHO_PORT 60000
    local bypassed=$CPID bypassed_out=$COUT
    check "SIGKILL: the gate left behind held or refused a connection" \
        wait_for 50 grep -q "^answer: hello 0" "$bypassed_out" || return 1
    kill "$bypassed" 2>/dev/null
    check "the service did not start again" start_service || return 1
    check "the next start did not thaw the program" wait_for 100 running "$second" || return 1
    check "the thawed program's connection did not go on" \
        wait_for 50 grep -q "^answer: hello 0" "$second_out" || return 1
    check "the windows did not connect again" wait_for 30 connected_to_service "$FW" || return 1
    sleep 0.5
    check "the program was asked about again" nwindows "$ALERT" 0 || return 1
    check "the program was frozen again" eval "running $pid && running $second" || return 1
    # After the start, the gate decides new connections again.
    local before
    before=$(count_in traffic "$(blocked_line "$BIN/blocked" 127.0.0.1 $ECHO_PORT)")
    client blocked 127.0.0.1 $ECHO_PORT 60000
    local b_out=$COUT
    check "after the start, a blocked program's connection was not refused" \
        wait_for 50 refused "$b_out" || return 1
    check "after the start, a blocked connection reached the server" \
        not grep -q "^answer: " "$b_out" || return 1
    check "after the start, no \"Blocked\" line for the refused connection" \
        wait_for 30 eval '[ "$(count_in traffic "$(blocked_line "$BIN/blocked" 127.0.0.1 $ECHO_PORT)")" -gt $before ]' ||
        return 1
    client newcomer 127.0.0.1 $ECHO_PORT 60000
    held_asked "$CPID" || { WHY="after the start: $WHY"; return 1; }
}

# --- run ---------------------------------------------------------------------

if ! start_trayer; then
    echo "FAIL: no tray host"
    exit 1
fi
"${AS_USER[@]}" "$PROG/ovecho" $ECHO_PORT 127.0.0.1 >/dev/null 2>&1 &
SERVER=$!

CASES=("$@")
[[ ${#CASES[@]} == 0 ]] && CASES=(case_question case_answer_no case_answer_yes case_close_box
    case_same_program_once case_two_programs_two_windows case_dangerous_port
    case_windows_leave case_windows_killed case_signals_and_restart)
for c in "${CASES[@]}"; do
    run_case "$c"
done

[[ -n "$FW" ]] && stop_fw TERM
[[ -n "$SERVICE" ]] && stop_service TERM
kill "$SERVER" "$TRAYER" 2>/dev/null
if [[ $FAILED == 0 ]]; then
    rm -rf "$WORK"
    echo "$PASSED passed, $FAILED failed"
    exit 0
fi
echo "$PASSED passed, $FAILED failed (work files: $WORK)"
exit 1
