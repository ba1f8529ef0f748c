#!/usr/bin/env bash
# The program in a tray: the icon is embedded, marked while the service is not
# running and unmarked once it runs; its picture changes after a pass of the
# monitor and turns idle five seconds later, a click opens the tray menu, the
# main window opened from it lists at once the two programs that hold
# connections, and its rule menu blocks one of them; a second start of the
# windows leaves one icon and shows the first one's main window. Saves its
# screenshots in the folder named
# by OV_SCREENSHOT_DIR (docs/ for the README), else beside its work files.
# The service runs as root; the windows and the two programs as a desktop
# user of the administrators' group.
#
#   scripts/sandbox.sh --display bash tests/e2e/tray.sh BUILD_DIR
set -euo pipefail

source "$(dirname "$0")/lib.bash"
require_display_sandbox
BUILD=$(readlink -f "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/ov-e2e.XXXXXX)
# The desktop user reaches the programs; only root writes here.
chmod 755 "$WORK"
PROG="$WORK/prog"
SHOTS="${OV_SCREENSHOT_DIR:-$WORK/shots}"
mkdir -p "$PROG" "$SHOTS"
prepare_desktop_user
# Where the desktop user's programs leave their marks.
OUT=$(user_folder out)

install_program

# Two programs of our own on the loopback, both trusted, so nobody is asked.
PY=$(readlink -f /usr/bin/python3)
cp "$PY" "$WORK/pyserver"
cp "$PY" "$WORK/pyclient"
printf '[RULES]\r\n%s=2\r\n%s=2\r\n' "$WORK/pyserver" "$WORK/pyclient" >"$PROG/Firewall.dat"
cat >"$WORK/server.py" <<'PY'
import socket, sys, threading
work, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(16)
def serve(c, n):
    try:
        while c.recv(100): pass
    except OSError: pass
    open(f"{work}/cut.server.{n}", "w").close()
n = 0
while True:
    c, _ = s.accept(); n += 1
    threading.Thread(target=serve, args=(c, n), daemon=True).start()
PY
cat >"$WORK/client.py" <<'PY'
import socket, sys, time
work, port, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = socket.create_connection(("127.0.0.1", port))
try:
    while c.recv(100): pass
except OSError: pass
open(f"{work}/cut.client.{tag}", "w").close()
time.sleep(3600)
PY
export PYTHONHOME=/usr

start_trayer || fail "no tray host"

# --- the windows start before the service -------------------------------
SOCKET="$WORK/run/control" # where start_service puts it
start_windows
ICON=""
for _ in $(seq 1 100); do
    ICON=$(xwininfo -tree -id "$PANEL" | awk '/"OV_FW"/ {print $1; exit}')
    [[ -n "$ICON" ]] && break
    sleep 0.1
done
[[ -n "$ICON" ]] || fail "the icon was not embedded in the tray"
pass "icon $ICON embedded in the tray"
eval "$(xwininfo -id "$ICON" | awk '/Absolute upper-left X/ {print "IX=" $4} /Absolute upper-left Y/ {print "IY=" $4} /Width/ {print "IW=" $2} /Height/ {print "IH=" $2}')"
picture() { import -window root -crop "${IW}x${IH}+${IX}+${IY}" +repage rgb:- 2>/dev/null | md5sum | cut -c1-32; }

# The main window is hidden at start.
if xdotool search --onlyvisible --name '^Orvanta Firewall$' >/dev/null 2>&1; then
    fail "the main window is visible at start"
fi
pass "main window hidden at start"

# The picture once it has not changed for nine seconds; empty when it never
# settles. The idle picture comes five seconds after the last full cycle, and
# after a pass one more cycle follows a second or more later (longer on a
# loaded machine): a shorter wait could take the traffic picture for settled.
settled() {
    local last now since=0 i
    last=$(picture)
    for ((i = 0; i < 400; i++)); do
        sleep 0.1
        now=$(picture)
        if [[ "$now" == "$last" ]]; then
            ((++since >= 90)) && { echo "$now"; return 0; }
        else
            last=$now
            since=0
        fi
    done
    return 1
}

# --- without the service: the idle picture carries the mark ---------------
AWAY_PIC=$(settled) || fail "the picture never settled without the service"
import -window root -crop "${IW}x${IH}+${IX}+${IY}" +repage "$SHOTS/tray-no-service.png"
pass "picture settled while the service is away"

start_service || fail "the service did not start: $(cat "$WORK/service.log")"
BACK=0
for _ in $(seq 1 100); do
    [[ "$(picture)" != "$AWAY_PIC" ]] && { BACK=1; break; }
    sleep 0.1
done
[[ $BACK == 1 ]] || fail "the picture kept the mark after the service started"
IDLE_PIC=$(settled) || fail "the picture never settled with the service"
[[ "$IDLE_PIC" != "$AWAY_PIC" ]] || fail "the idle picture is the same with and without the service"
import -window root -crop "${IW}x${IH}+${IX}+${IY}" +repage "$SHOTS/tray-idle.png"
import -window root "$SHOTS/screen-at-start.png"
pass "the mark went when the service came; the idle picture differs from the one without it"

PORT=47001
"${AS_USER[@]}" "$WORK/pyserver" "$WORK/server.py" "$OUT" $PORT &
sleep 0.5
"${AS_USER[@]}" "$WORK/pyclient" "$WORK/client.py" "$OUT" $PORT one &
BUSY_PIC=""
for _ in $(seq 1 40); do
    p=$(picture)
    [[ "$p" != "$IDLE_PIC" ]] && { BUSY_PIC=$p; break; }
    sleep 0.1
done
[[ -n "$BUSY_PIC" ]] || fail "the picture did not change after a connection"
pass "picture changed after a pass"
# Idle again five seconds after the last full cycle: the picture settles on
# one that is not the traffic picture. (The idle picture seen before may
# still have been the start picture, when no cycle had run yet.)
AFTER_PIC=$(settled) || fail "the picture never settled after the pass"
[[ "$AFTER_PIC" != "$BUSY_PIC" ]] || fail "the picture did not turn idle again"
pass "idle picture again after the passes ended"

# --- a click on the icon opens the tray menu --------------------------------
# The tray menu opens above the icon: watch that part of the screen.
above() {
    local x=$((IX + IW - 400)) y=$((IY - 120))
    ((x < 0)) && x=0
    ((y < 0)) && y=0
    import -window root -crop "400x120+${x}+${y}" +repage rgb:- 2>/dev/null | md5sum | cut -c1-32
}
BEFORE=$(above)
xdotool mousemove $((IX + IW / 2)) $((IY + IH / 2)) click 1
MENU=0
for _ in $(seq 1 30); do
    [[ "$(above)" != "$BEFORE" ]] && { MENU=1; break; }
    sleep 0.1
done
[[ $MENU == 1 ]] || fail "a click on the icon opened no menu"
pass "click on the icon opened the tray menu"
sleep 0.3
import -window root -crop "420x140+$((IX + IW - 420))+$((IY - 140 + IH))" +repage "$SHOTS/tray-menu.png"
xdotool key Down Return # "Zobrazit hlavní okno"
MAIN=""
for _ in $(seq 1 30); do
    MAIN=$( (xdotool search --onlyvisible --name "^Orvanta Firewall$" 2>/dev/null || true) | head -1)
    [[ -n "$MAIN" ]] && break
    sleep 0.1
done
[[ -n "$MAIN" ]] || fail "the tray menu did not show the main window"
pass "main window shown from the tray menu"

# The rows of the list in the window's picture: "TRUST ASK BLOCK" icons.
rows() {
    local MX MY MW MH
    eval "$(xwininfo -id "$MAIN" | awk '/Absolute upper-left X/ {print "MX=" $4}
        /Absolute upper-left Y/ {print "MY=" $4} /Width/ {print "MW=" $2} /Height/ {print "MH=" $2}')"
    import -window root -crop "${MW}x${MH}+${MX}+${MY}" +repage -depth 8 rgb:- 2>/dev/null |
        env -u PYTHONHOME python3 "$ROOT/tests/e2e/rows.py" "$MW" "$MH"
}
# Nothing connected since the passes ended: the window lists at once the two
# programs that hold connections.
wait_for 30 eval '[[ "$(rows)" == "2 0 0" ]]' || fail "the main window lists $(rows), not the two programs"
import -window root "$SHOTS/main-window-from-tray.png"
pass "the main window opened on a quiet machine lists both programs"

# --- a pass while the window is shown lists the programs ------------------
"${AS_USER[@]}" "$WORK/pyclient" "$WORK/client.py" "$OUT" $PORT two &
wait_for 50 eval '[[ "$(rows)" == "3 0 0" ]]' || fail "the third program was not listed: $(rows)"
sleep 0.3
import -window "$MAIN" "$SHOTS/main-window.png"
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
pass "main window at ${X},${Y} listing the sandbox's programs (docs/main-window.png)"

# --- the rule menu blocks the first row's program -------------------------
# The list starts 48 px below the client area's top (720 twips at 96 dpi),
# under its header.
xdotool mousemove $((X + 60)) $((Y + 48 + 30)) click 3
sleep 0.5
import -window root "$SHOTS/rule-menu.png"
xdotool key Down Down Down Return # "Blokovat <program>"
CUT=""
for _ in $(seq 1 50); do
    CUT=$(ls "$OUT" | grep '^cut\.' || true)
    [[ -n "$CUT" ]] && break
    sleep 0.1
done
grep -Eq "^$WORK/py(server|client)=1" <(tr -d '\r' <"$PROG/Firewall.dat") ||
    fail "no Block rule was stored: $(cat "$PROG/Firewall.dat")"
[[ -n "$CUT" ]] || fail "Block cut no connection"
pass "Block from the rule menu stored the rule and cut the connection ($CUT)"
sleep 0.5
import -window "$MAIN" "$SHOTS/main-window-blocked.png"

# --- a second start shows the first one's main window and ends ------------
env -u PYTHONHOME python3 "$ROOT/tests/e2e/xclose.py" "$MAIN"
wait_for 30 eval '! xdotool search --onlyvisible --name "^Orvanta Firewall$" >/dev/null 2>&1' ||
    fail "the main window did not hide"
FIRST=$FW
start_windows
SECOND=$FW
FW=$FIRST
wait_for 100 eval '! kill -0 $SECOND 2>/dev/null' || fail "the second start did not end"
wait "$SECOND" || fail "the second start ended with an error"
wait_for 50 eval 'xdotool search --onlyvisible --name "^Orvanta Firewall$" >/dev/null 2>&1' ||
    fail "the second start did not show the main window"
sleep 1
ICONS=$(xwininfo -tree -id "$PANEL" | grep -c '"OV_FW"' || true)
[[ "$ICONS" == 1 ]] || fail "$ICONS tray icons after a second start"
kill -0 "$FIRST" || fail "the first program ended"
pass "a second start showed the first one's main window, left one tray icon and ended"

# --- the service stops: the mark comes back -------------------------------
stop_service TERM || fail "the service did not end on SIGTERM"
STOPPED_PIC=$(settled) || fail "the picture never settled after the service stopped"
[[ "$STOPPED_PIC" == "$AWAY_PIC" ]] || fail "the idle picture without the service lost its mark"
pass "the mark came back when the service stopped"
kill "$FW" 2>/dev/null
echo "all tray checks passed"
