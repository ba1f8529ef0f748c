#!/usr/bin/env bash
# The processes that serve the display are never frozen: a Wayland
# compositor listening on the display's socket when the firewall starts, and
# an X window manager that announces itself after the firewall started. Both
# then connect as unknown programs, and so does a plain program, which is
# frozen and asked about, while the two keep running. The service runs as
# root; the windows, the display's processes and the plain program as the
# desktop user, whose window the question goes to.
#
#   scripts/sandbox.sh --display bash tests/e2e/displayguard.sh BUILD_DIR
set -uo pipefail

source "$(dirname "$0")/lib.bash"
require_display_sandbox
BUILD=$(readlink -f "$1")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d /tmp/ov-guard.XXXXXX)
# The desktop user reaches the programs; only root writes here.
chmod 755 "$WORK"
PROG="$WORK/prog"
mkdir -p "$PROG"
prepare_desktop_user
# Where the desktop user's programs leave their marks.
OUT=$(user_folder out)
PORT=8090
RECHECK_S=3 # DisplayGuard::kRecheckMs

install_program || exit 1
# Copies of the interpreter, so that each helper is a program of its own;
# only the server is trusted.
PY=$(readlink -f /usr/bin/python3)
for name in pyserver pycompositor pywm pyother; do cp "$PY" "$WORK/$name"; done
export PYTHONHOME=/usr
printf '[RULES]\r\n%s=2\r\n' "$WORK/pyserver" >"$PROG/Firewall.dat"

"${AS_USER[@]}" "$WORK/pyserver" -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16); held = []
while True: held.append(s.accept()[0])' $PORT &
# The compositor: listens on the display's socket, connects once GO exists.
export WAYLAND_DISPLAY=wayland-e2e
"${AS_USER[@]}" "$WORK/pycompositor" -c '
import os, socket, sys, time
path, ready, go, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
l = socket.socket(socket.AF_UNIX); l.bind(path); l.listen(4)
open(ready, "w").close()
while not os.path.exists(go): time.sleep(0.1)
c = socket.create_connection(("127.0.0.1", port)); open(ready + ".connected", "w").close()
time.sleep(3600)' "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" "$OUT/compositor" "$OUT/go" $PORT &
COMPOSITOR=$!
wait_for 50 test -e "$OUT/compositor" || fail "the compositor did not start"

# Qt on X11 even with a Wayland display named, as where its plugin is missing.
start_service || fail "the service did not start: $(cat "$WORK/service.log")"
start_windows QT_QPA_PLATFORM=xcb
wait_for 150 eval 'xdotool search --onlyvisible --pid $FW >/dev/null 2>&1' ||
    fail "the firewall showed no window"

"${AS_USER[@]}" "$WORK/pywm" "$ROOT/tests/e2e/fakewm.py" "$OUT/wm" "$OUT/go" $PORT &
WM=$!
wait_for 50 test -e "$OUT/wm" || fail "the window manager did not start"
# The firewall looks for the window manager again within RECHECK_S seconds.
sleep $((RECHECK_S * 2))
touch "$OUT/go"
# Their connections are held at the gate while they are asked about: the
# firewall has met them once it logged them as unknown programs.
met() { cat "$PROG"/Logs/Security/* 2>/dev/null | grep -qF "\"$1\""; }
wait_for 50 met "$WORK/pywm" || fail "the window manager's connection was not met"
wait_for 50 met "$WORK/pycompositor" || fail "the compositor's connection was not met"

"${AS_USER[@]}" "$WORK/pyother" -c '
import socket, sys, time
c = socket.create_connection(("127.0.0.1", int(sys.argv[1]))); time.sleep(3600)' $PORT &
OTHER=$!
# The plain program met after the two is frozen: by then both were seen.
wait_for 100 frozen $OTHER || fail "the plain program was not frozen"
pass "the plain program is frozen"
sleep 1
running $WM || fail "the window manager was frozen (state $(state $WM))"
pass "the window manager runs"
running $COMPOSITOR || fail "the compositor was frozen (state $(state $COMPOSITOR))"
pass "the compositor runs"

kill -CONT $OTHER $WM $COMPOSITOR 2>/dev/null
kill $FW 2>/dev/null
wait $FW 2>/dev/null
stop_service TERM || fail "the service did not end on SIGTERM"
rm -rf "$WORK"
echo "3 passed, 0 failed"
